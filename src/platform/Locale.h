#pragma once

#include <optional>
#include <string>

namespace vk {

// A locale named by its identifier ("en_US", "en-GB", "de").
class Locale {
 public:
  explicit Locale(std::string identifier) : identifier_(std::move(identifier)) {}
  const std::string& identifier() const { return identifier_; }
  // The language part ("en" for "en_US"); none when the identifier has none.
  std::optional<std::string> languageCode() const;
  // The region part ("US" for "en_US", "GB" for "en-gb"); none without one.
  std::optional<std::string> regionCode() const;
  // The language's name in English ("German" for "de_DE"); none when unknown.
  std::optional<std::string> languageName() const;
  bool operator==(const Locale&) const = default;

 private:
  std::string identifier_;
};

// The user's current locale, following changes of the system setting.
class LocaleSource {
 public:
  virtual ~LocaleSource() = default;
  virtual Locale current() const = 0;
};

}  // namespace vk
