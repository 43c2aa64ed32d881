#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Environment.h"
#include "platform/linux/AccessibilityRelay.h"
#include "platform/linux/PosixProcesses.h"

namespace vk::linux_backend {

class X11Connection;

// The session's accessibility bus, looked up and greeted once at start-up,
// within a bound, before Qt or AT-SPI connect to it: both wait for its answer
// without one (Qt on the main thread, and Qt then ends the process), so a bus
// that accepts and never answers, or answers only the greeting, would hold
// the program before it ever starts.
struct AccessibilityBus {
  static constexpr double answerTimeoutSeconds = 1.5;
  static constexpr const char* addressVariable = "AT_SPI_BUS_ADDRESS";
  // An address libdbus refuses without trying to connect.
  static constexpr const char* unreachableAddress = "disabled:";

  // Where it is, as AT-SPI looks: $AT_SPI_BUS_ADDRESS, the root window's
  // AT_SPI_BUS, then the session bus's org.a11y.Bus. The address is set only
  // when, in time, the bus took in a client that greets it as Qt's and
  // AT-SPI's do and then answered that client's question.
  static AccessibilityBus find(const Environment& environment, X11Connection* x,
                               double timeoutSeconds = answerTimeoutSeconds);

  struct Connected {
    // Bounds the libraries' waits on the bus: keep it while either may speak.
    std::unique_ptr<AccessibilityRelay> relay;
    // For what the program starts: the session's own accessibility bus, as
    // the user gave it, not our relay (which goes when we do).
    ChildEnvironment children;
  };

  // Hands the bus to Qt's accessibility bridge (without one, an address it
  // cannot reach, so the bridge stays off at once) and to AT-SPI, and makes
  // Qt's session-bus connection, all on the main thread. Call after the
  // application object and before any thread that speaks libdbus starts:
  // two registrations at once on libdbus's connections can wait on each
  // other for ever. From then on both libraries reach the bus through the
  // relay, whenever they connect: our own environment names it for good.
  Connected connectQt(const Environment& environment, AccessibilityRelay::Reporter report) const;

  std::optional<std::string> address;
  // Why there is none, for the log; empty when the session has no such bus.
  std::string failure;
};

}  // namespace vk::linux_backend
