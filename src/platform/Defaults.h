#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vk {

// The application's settings domain. Values are JSON scalars or containers;
// the typed readers convert the way a settings store usually does (numbers and
// "YES"/"true" strings read as Bools, numeric strings as numbers).
class Defaults {
 public:
  virtual ~Defaults() = default;

  // The stored value, else the registered default, else none.
  virtual std::optional<nlohmann::json> object(const std::string& key) const = 0;
  // Whether the user's domain holds a value (registered defaults do not count).
  virtual bool hasStoredValue(const std::string& key) const = 0;
  virtual void set(const std::string& key, nlohmann::json value) = 0;
  virtual void remove(const std::string& key) = 0;
  virtual void registerDefaults(const std::map<std::string, nlohmann::json>& values) = 0;
  // The registered default alone, whatever the user stored.
  virtual std::optional<nlohmann::json> registeredValue(const std::string& key) const = 0;

  bool boolValue(const std::string& key) const;
  long long integer(const std::string& key) const;
  double doubleValue(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> optionalBool(const std::string& key) const;
  std::optional<double> optionalDouble(const std::string& key) const;
};

// The settings of a file's bytes: one JSON object, bounded in nesting. None,
// with `error` saying why, for anything else.
std::optional<nlohmann::json> decodeSettings(std::string_view bytes, std::string* error = nullptr);

// Settings kept in memory: the simulated desktop's, and the base of the file-backed one.
class MemoryDefaults : public Defaults {
 public:
  std::optional<nlohmann::json> object(const std::string& key) const override;
  bool hasStoredValue(const std::string& key) const override;
  void set(const std::string& key, nlohmann::json value) override;
  void remove(const std::string& key) override;
  void registerDefaults(const std::map<std::string, nlohmann::json>& values) override;
  std::optional<nlohmann::json> registeredValue(const std::string& key) const override;

 protected:
  nlohmann::json stored_ = nlohmann::json::object();
  std::map<std::string, nlohmann::json> registered_;
};

}  // namespace vk
