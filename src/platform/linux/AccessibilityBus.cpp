#include "platform/linux/AccessibilityBus.h"

#include <QAccessible>
#include <QDBusConnection>
#include <systemd/sd-bus.h>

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

// True when the bus at `address` took us in (its answer to our Hello) in time.
bool answers(const std::string& address, Clock::time_point deadline) {
  auto bus = startConnection(address);
  return bus && turnUntil(bus.get(), deadline, [&] { return sd_bus_is_ready(bus.get()) > 0; });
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

void AccessibilityBus::connectQt() const {
  // Qt reads the variable once, when its bridge is made: here, at the first
  // question whether accessibility is on.
  const char* previous = std::getenv(addressVariable);
  const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv(addressVariable, address ? address->c_str() : unreachableAddress, 1);
  QAccessible::isActive();
  // AT-SPI, started later, takes the same bus; without one it is not started,
  // and what we start ourselves sees the session as it was.
  if (!address) {
    if (kept) {
      setenv(addressVariable, kept->c_str(), 1);
    } else {
      unsetenv(addressVariable);
    }
  }
  QDBusConnection::sessionBus();
}

}  // namespace vk::linux_backend
