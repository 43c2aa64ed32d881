#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/AudioDevices.h"

namespace vk::linux_backend {

// What the sound server says about one sink or source.
struct PulseDevice {
  AudioDirection direction = AudioDirection::output;
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  std::string bus;  // the "device.bus" property; empty when unset
  pa_sample_spec sampleFormat{};
  pa_cvolume volume{};
};

struct PulseDefaults {
  std::string sinkName;
  std::string sourceName;
  bool operator==(const PulseDefaults&) const = default;
};

// One client connection to the sound server with a loop thread of its own.
// Everything that touches the context or a stream of it holds the loop's lock;
// callbacks run on the loop thread with the lock held. The context connects on
// first use and again after the server went away.
class PulseConnection {
 public:
  // How long a connection or a query waits for the server's answer. A server
  // that answers nothing (stopped, or stuck) would otherwise hold the caller
  // for libpulse's own 30 s, the user's quit among them.
  static constexpr double answerSeconds = 2.0;
  // How long a stream waits to become ready: longer, since a real device may
  // wake slowly (a Bluetooth headset changing profile takes seconds).
  static constexpr double streamStartSeconds = 5.0;

  // `server`: none for the user's server as libpulse finds it.
  PulseConnection(std::optional<std::string> server, std::string clientName);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Holds the loop's lock for its lifetime. The lock is recursive, so a
  // callback on the loop thread may take it again.
  class Locked {
   public:
    explicit Locked(const PulseConnection& connection);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // The ready context, connecting when needed (within `answerSeconds`); null
  // with the reason in `error`.
  // Needs the lock taken once; never from the loop thread, which would wait for itself.
  pa_context* readyContext(std::string* error);
  // Waits, lock held, until the operation has run; false when it was cancelled
  // (the connection went away), could not be started, or had no answer within
  // `answerSeconds` (it is cancelled then).
  bool await(pa_operation* operation);
  // Waits, lock held once, until `answered` holds or `seconds` have passed on
  // the loop's clock; whether it holds. Needs a context from `readyContext`;
  // never from the loop thread. Callbacks that change what `answered` reads
  // must `signal`.
  bool waitForAnswer(const std::function<bool()>& answered, double seconds = answerSeconds);
  // Waits, lock held, until a callback signals.
  void wait() const;
  // Wakes every thread waiting on the loop; for callbacks that finish a wait.
  void signal() const;
  bool inLoopThread() const;
  pa_mainloop_api* api() const;

  // Synchronous queries; each takes the lock itself, so the caller must not
  // hold it (a wait under a lock taken twice never wakes). None when the
  // server cannot be reached, the object does not exist, or on the loop thread.
  std::optional<PulseDefaults> defaults();
  std::optional<PulseDevice> deviceByName(AudioDirection direction, const std::string& name);
  std::optional<PulseDevice> deviceByIndex(AudioDirection direction, uint32_t index);
  // 0 on success, else a libpulse error code.
  int setSinkVolume(uint32_t index, const pa_cvolume& volume);

  // Run on the connecting thread, lock held, each time the context becomes ready.
  void setOnReady(std::function<void(pa_context*)> handler) { onReady_ = std::move(handler); }
  // Run on the loop thread when a ready context fails or the server goes away.
  void setOnLost(std::function<void()> handler) { onLost_ = std::move(handler); }

 private:
  static void contextStateChanged(pa_context* context, void* self);
  void dropContext();

  std::optional<std::string> server_;
  std::string clientName_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool contextWasReady_ = false;
  std::function<void(pa_context*)> onReady_;
  std::function<void()> onLost_;
};

// The description of a libpulse error code.
std::string pulseErrorText(int code);
// Why a wait of `seconds` gave up: "no answer within <seconds> s".
std::string noAnswerText(double seconds);
// Ends a stream on the server, lock held, and unsets every callback of ours:
// now, or once ready when the server is still making it (it cannot be ended
// before, and would then play or record for good). The caller still unrefs it.
void endStream(pa_stream* stream);

}  // namespace vk::linux_backend
