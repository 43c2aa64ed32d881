/*
 * Turns loosely typed JSON settings into bools, numbers and strings, and keeps such settings in
 * memory in two layers. Each typed reader fetches its value through the virtual `object()`, so the
 * conversions work the same over whatever store a subclass provides. In the in-memory store a
 * stored value hides the registered default of the same key.
 */
#include "platform/Defaults.h"

#include <cmath>
#include <cstdlib>

#include "platform/BoundedJson.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

// A leading number is enough, since `strtod` stops at the first character it cannot use: "12 px"
// gives 12, "px" gives none.
std::optional<double> numberFromString(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<bool> Defaults::optionalBool(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    auto s = unicode::lowercased(v->get<std::string>());
    if (s == "yes" || s == "true") return true;
    if (s == "no" || s == "false") return false;
    if (auto n = numberFromString(s)) return *n != 0;
    // Unrecognised text counts as false, not as none, so a caller's fallback does not apply to it.
    return false;
  }
  return std::nullopt;
}

std::optional<double> Defaults::optionalDouble(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return numberFromString(v->get<std::string>());
  return std::nullopt;
}

bool Defaults::boolValue(const std::string& key) const { return optionalBool(key).value_or(false); }

double Defaults::doubleValue(const std::string& key) const { return optionalDouble(key).value_or(0.0); }

long long Defaults::integer(const std::string& key) const {
  auto v = object(key);
  // Integers skip the double path, which would round those beyond 2^53: 9007199254740993 would
  // come back as 9007199254740992.
  if (v && v->is_number_integer()) return v->get<long long>();
  double d = doubleValue(key);
  if (!std::isfinite(d)) return 0;
  // Casting a double outside the range of long long is undefined, so values near either end
  // saturate first. The rest truncate towards zero: "3.9" gives 3.
  if (d >= 9.2e18) return 9223372036854775807LL;
  if (d <= -9.2e18) return -9223372036854775807LL - 1;
  return static_cast<long long>(d);
}

std::optional<std::string> Defaults::string(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<long long>());
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

std::optional<nlohmann::json> decodeSettings(std::string_view bytes, std::string* error) {
  auto settings = parseBoundedJson(bytes, error);
  // Valid JSON such as `[1]` parses but has no keys to look up, so it is refused here.
  if (settings && !settings->is_object()) {
    if (error) *error = "the settings are not a JSON object";
    return std::nullopt;
  }
  return settings;
}

std::optional<nlohmann::json> MemoryDefaults::object(const std::string& key) const {
  auto it = stored_.find(key);
  if (it != stored_.end()) return *it;
  auto r = registered_.find(key);
  if (r != registered_.end()) return r->second;
  return std::nullopt;
}

bool MemoryDefaults::hasStoredValue(const std::string& key) const { return stored_.contains(key); }

void MemoryDefaults::set(const std::string& key, nlohmann::json value) {
  // Null means removal, so the registered default shows through again.
  if (value.is_null()) {
    remove(key);
    return;
  }
  stored_[key] = std::move(value);
}

void MemoryDefaults::remove(const std::string& key) { stored_.erase(key); }

void MemoryDefaults::registerDefaults(const std::map<std::string, nlohmann::json>& values) {
  // Merges into earlier registrations: a repeated key takes the new value, and other keys stay.
  for (auto& [k, v] : values) registered_[k] = v;
}

std::optional<nlohmann::json> MemoryDefaults::registeredValue(const std::string& key) const {
  auto r = registered_.find(key);
  if (r == registered_.end()) return std::nullopt;
  return r->second;
}

}  // namespace vk
