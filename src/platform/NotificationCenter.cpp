/*
 * Turns a notification's payload into JSON text and back, and reads single values out of the
 * result by type. Decoding passes bytes through a size check, a bounded parse, an object check and
 * a key count before it copies a value, so a refused document yields no partial payload. The typed
 * readers then work on the decoded map and give none for an absent key.
 */
#include "platform/NotificationCenter.h"

#include <nlohmann/json.hpp>

#include "platform/BoundedJson.h"

namespace vk {

namespace {
// A payload is one flat object: nothing below its values is ever built.
constexpr size_t payloadDepth = 2;
}  // namespace

std::string encodeNotificationPayload(const NotificationPayload& payload) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& entry : payload) {
    // Each variant alternative becomes the matching JSON kind. The JSON library writes NaN and
    // infinity as null, which decodeNotificationPayload leaves out.
    std::visit([&object, &entry](const auto& v) { object[entry.first] = v; }, entry.second);
  }
  // Text that is not UTF-8 travels with replacement characters rather than
  // stopping the post.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<NotificationPayload> decodeNotificationPayload(std::string_view bytes, std::string* error) {
  auto fail = [error](const std::string& why) -> std::optional<NotificationPayload> {
    if (error) *error = why;
    return std::nullopt;
  };
  // Checked before parsing, so an oversized payload costs no parse work.
  if (bytes.size() > maxNotificationPayloadBytes) return fail("payload of " + std::to_string(bytes.size()) + " bytes");
  std::string why;
  auto document = parseBoundedJson(bytes, &why, payloadDepth);
  if (!document) return fail(why);
  if (!document->is_object()) return fail("payload is not an object");
  if (document->size() > maxNotificationPayloadKeys) return fail("payload of " + std::to_string(document->size()) + " keys");
  NotificationPayload payload;
  for (auto& [key, value] : document->items()) {
    if (value.is_string()) {
      payload.emplace(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      payload.emplace(key, value.get<bool>());
    } else if (value.is_number()) {
      // Integers become doubles too: 3 arrives as 3.0, and beyond 2^53 neighbouring integers can
      // merge.
      payload.emplace(key, value.get<double>());
    }
  }
  return payload;
}

std::optional<std::string> payloadString(const NotificationPayload& payload, const std::string& key) {
  auto found = payload.find(key);
  if (found == payload.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  return std::nullopt;
}

std::optional<double> payloadNumber(const NotificationPayload& payload, const std::string& key) {
  auto found = payload.find(key);
  if (found == payload.end()) return std::nullopt;
  if (const auto* number = std::get_if<double>(&found->second)) return *number;
  if (const auto* flag = std::get_if<bool>(&found->second)) return *flag ? 1.0 : 0.0;
  return std::nullopt;
}

// Every non-zero number reads as true, 0.5 included; text is never interpreted, so the string
// "true" gives none.
std::optional<bool> payloadBool(const NotificationPayload& payload, const std::string& key) {
  auto found = payload.find(key);
  if (found == payload.end()) return std::nullopt;
  if (const auto* flag = std::get_if<bool>(&found->second)) return *flag;
  // A number stands for a Boolean the way the other side's number objects do.
  if (const auto* number = std::get_if<double>(&found->second)) return *number != 0;
  return std::nullopt;
}

}  // namespace vk
