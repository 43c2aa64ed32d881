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
