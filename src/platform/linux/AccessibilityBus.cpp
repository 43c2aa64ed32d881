#include "platform/linux/AccessibilityBus.h"

#include <QAccessible>
#include <QDBusConnection>
#include <dbus/dbus.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/linux/X11Connection.h"

namespace vk::linux_backend {

namespace {

using Clock = std::chrono::steady_clock;

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Turns the connection until `done` holds, it fails, or the deadline passes.
bool turnUntil(sd_bus* bus, Clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (sd_bus_wait(bus, static_cast<uint64_t>(left)) < 0) return false;
  }
  return true;
}

// A connection to the bus at `address`, started without waiting; none when
// the address is unusable.
BusPtr startConnection(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  BusPtr bus(raw);
  if (sd_bus_set_address(bus.get(), address.c_str()) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
      sd_bus_start(bus.get()) < 0)
    return nullptr;
  return bus;
}

// True when the bus at `address` took us in (its answer to our Hello) in
// time. sd-bus connects without waiting, so a bus that never takes the
// connection in costs no more than the bound.
bool greets(const std::string& address, Clock::time_point deadline) {
  auto bus = startConnection(address);
  return bus && turnUntil(bus.get(), deadline, [&] { return sd_bus_is_ready(bus.get()) > 0; });
}

struct ConnectionClose {
  // Closed before the last reference goes: libdbus ends the process otherwise.
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionClose>;
struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;
struct PendingUnref {
  void operator()(DBusPendingCall* pending) const { dbus_pending_call_unref(pending); }
};
using PendingPtr = std::unique_ptr<DBusPendingCall, PendingUnref>;

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

// The bus daemon's answer to `method`, turning the connection ourselves:
// libdbus's own blocking call waits without a bound while the greeting is
// still going on.
bool daemonAnswers(DBusConnection* connection, const char* method, Clock::time_point deadline) {
  MessagePtr call(
      dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method));
  const int left = millisecondsLeft(deadline);
  DBusPendingCall* raw = nullptr;
  if (left <= 0 || !call || !dbus_connection_send_with_reply(connection, call.get(), &raw, left) || !raw) return false;
  PendingPtr pending(raw);
  while (!dbus_pending_call_get_completed(pending.get())) {
    const int remaining = millisecondsLeft(deadline);
    if (remaining <= 0 || !dbus_connection_read_write_dispatch(connection, remaining)) return false;
  }
  MessagePtr reply(dbus_pending_call_steal_reply(pending.get()));
  return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

// True when the bus takes in a libdbus client, as Qt's bridge and AT-SPI are,
// and answers it once more, all before the deadline. libdbus greets a bus step
// by step where sd-bus sends its greeting at once, and it waits for its Hello
// without a bound of ours: a bus that answers sd-bus's greeting and then
// stops would hold Qt or AT-SPI for 25 s, and Qt then ends the process.
bool answersLibdbus(const std::string& address, Clock::time_point deadline) {
  DBusError error;
  dbus_error_init(&error);
  ConnectionPtr connection(dbus_connection_open_private(address.c_str(), &error));
  dbus_error_free(&error);
  return connection && daemonAnswers(connection.get(), "Hello", deadline) &&
         daemonAnswers(connection.get(), "GetId", deadline);
}

// sd-bus first: libdbus's connect waits for a bus whose queue of connections
// is full, and only sd-bus's answer shows that this one takes them in.
bool answers(const std::string& address, Clock::time_point deadline) {
  return greets(address, deadline) && answersLibdbus(address, deadline);
}

// The address the session bus's accessibility service gives out; none when
// there is no such service or no answer in time.
std::optional<std::string> askSessionBus(const std::string& sessionBus, Clock::time_point deadline,
                                         std::string* failure) {
  auto bus = startConnection(sessionBus);
  if (!bus) return std::nullopt;
  struct Reply {
    bool done = false;
    std::optional<std::string> address;
  } reply;
  sd_bus_slot* rawSlot = nullptr;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0 ||
      sd_bus_call_method_async(
          bus.get(), &rawSlot, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
          +[](sd_bus_message* message, void* data, sd_bus_error*) -> int {
            auto* r = static_cast<Reply*>(data);
            r->done = true;
            const char* text = nullptr;
            if (!sd_bus_message_is_method_error(message, nullptr) && sd_bus_message_read(message, "s", &text) > 0 &&
                text && *text)
              r->address = text;
            return 1;
          },
          &reply, "") < 0) {
    return std::nullopt;
  }
  SlotPtr slot(rawSlot);
  if (!turnUntil(bus.get(), deadline, [&] { return reply.done; })) {
    *failure = "the session bus did not say where the accessibility bus is";
    return std::nullopt;
  }
  return reply.address;
}

}  // namespace

AccessibilityBus AccessibilityBus::find(const Environment& environment, X11Connection* x, double timeoutSeconds) {
  const auto deadline = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(std::ceil(timeoutSeconds * 1e6)));
  AccessibilityBus found;
  std::optional<std::string> address = environment.get(addressVariable);
  if (address && address->empty()) address.reset();
  if (!address && x) {
    address = x->bytesProperty(x->root(), x->atom("AT_SPI_BUS"));
    if (address && address->empty()) address.reset();
  }
  if (!address) {
    auto session = environment.get("DBUS_SESSION_BUS_ADDRESS");
    if (session && !session->empty()) address = askSessionBus(*session, deadline, &found.failure);
  }
  if (!address) return found;
  if (answers(*address, deadline)) {
    found.address = address;
  } else {
    found.failure = "the accessibility bus did not answer";
  }
  return found;
}

AccessibilityBus::Connected AccessibilityBus::connectQt(const Environment& environment,
                                                        AccessibilityRelay::Reporter report) const {
  Connected connected;
  std::optional<std::string> handed = address;
  if (address) {
    connected.relay =
        AccessibilityRelay::start(*address, environment.get("XDG_RUNTIME_DIR").value_or(""), std::move(report));
    // An address the relay cannot carry (not a Unix socket) goes to the
    // libraries as it is, bounded by the check alone.
    if (connected.relay) handed = connected.relay->address();
  }
  // Qt reads the variable once, when its bridge is made: here, at the first
  // question whether accessibility is on.
  const char* previous = std::getenv(addressVariable);
  const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
  connected.children.restore(addressVariable, kept);
  setenv(addressVariable, handed ? handed->c_str() : unreachableAddress, 1);
  QAccessible::isActive();
  // AT-SPI reads it each time it connects, at its first question and again
  // after a cut, so it stays; without a bus AT-SPI is not started, and the
  // session is as it was.
  if (!handed) {
    if (kept) {
      setenv(addressVariable, kept->c_str(), 1);
    } else {
      unsetenv(addressVariable);
    }
  }
  QDBusConnection::sessionBus();
  return connected;
}

}  // namespace vk::linux_backend
