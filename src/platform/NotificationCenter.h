#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/Published.h"

namespace vk {

// One value of a notification's payload: text, a number or a Boolean.
using NotificationValue = std::variant<std::string, double, bool>;
// A notification's payload: a flat dictionary keyed by strings.
using NotificationPayload = std::map<std::string, NotificationValue>;

// What a notification may carry. Anything larger is refused whole: no honest
// draft comes near these sizes, and a flood of them must not grow our memory.
inline constexpr size_t maxNotificationNameBytes = 255;
inline constexpr size_t maxNotificationPayloadBytes = size_t{256} << 10;
inline constexpr size_t maxNotificationPayloadKeys = 32;

struct Notification {
  std::string name;
  NotificationPayload payload;
  // The bus's name for the connection that posted it.
  std::string sender;
};

// The payload as it travels: one JSON object of strings, numbers and Booleans.
std::string encodeNotificationPayload(const NotificationPayload& payload);
// Reads a travelling payload. A document that is not an object, is too large
// or too deep, or has too many keys gives none and `error` says why; a value
// of another kind (null, an array, an object) is left out, as if absent.
std::optional<NotificationPayload> decodeNotificationPayload(std::string_view bytes, std::string* error = nullptr);

// Typed reads; a value of another kind counts as absent, except that numbers
// and Booleans read as each other (1 and true).
std::optional<std::string> payloadString(const NotificationPayload& payload, const std::string& key);
std::optional<double> payloadNumber(const NotificationPayload& payload, const std::string& key);
std::optional<bool> payloadBool(const NotificationPayload& payload, const std::string& key);

// Stops an observation when destroyed (or cancelled).
using NotificationObservation = Subscription;

// Notifications between the programs of one login session, by name, each with
// a small payload. Posting and observing happen on the main thread; handlers
// run on the main queue, one at a time, in the order the notifications came.
class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification& notification)>;

  virtual ~NotificationCenter() = default;
  // Sends at once to every observer of `name`; nothing waits for them.
  virtual void post(const std::string& name, const NotificationPayload& payload) = 0;
  // Receives the notifications called `name` that the program owning the
  // well-known name `from` posts while it owns it; everyone else's are
  // dropped, so another program cannot speak in its place.
  [[nodiscard]] virtual NotificationObservation observe(const std::string& name, const std::string& from,
                                                        Handler handler) = 0;
};

}  // namespace vk
