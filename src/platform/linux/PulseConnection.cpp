/*
 * Turns libpulse's callback interface into calls that block until the server answers or a time
 * limit passes. A query takes the loop's lock, gets a connected context from readyContext, starts
 * an operation with a Pending value on its own stack and waits in await; the callback on the loop
 * thread fills that value and signals. waitForAnswer underlies both connecting and queries, and
 * limits the wait with a timer on the same loop. A failed context is replaced on the next call,
 * and the two handlers tell the owner when one becomes ready or is lost.
 */
#include "platform/linux/PulseConnection.h"

#include <stdexcept>

#include "platform/NumberFormat.h"

namespace vk::linux_backend {

namespace {

// A query in flight: the callbacks fill it and wake the waiting thread.
template <typename Value>
struct Pending {
  PulseConnection* connection;
  std::optional<Value> value;
};

// Serves sinks and sources alike, since the fields read here have the same names in both. The
// strings are copied because libpulse's info lasts only for the callback.
template <typename Info>
PulseDevice deviceFrom(const Info& info, AudioDirection direction) {
  PulseDevice device;
  device.direction = direction;
  device.index = info.index;
  device.name = info.name ? info.name : "";
  device.description = info.description ? info.description : "";
  if (const char* bus = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_BUS)) device.bus = bus;
  device.sampleFormat = info.sample_spec;
  device.volume = info.volume;
  return device;
}

// libpulse calls this with endOfList 0 for the object found, then once more with a positive value,
// or with a negative one on failure. The value is set in the first case alone, so it stays empty
// for an unknown object.
template <typename Info>
void deviceInfoArrived(pa_context*, const Info* info, int endOfList, void* userdata, AudioDirection direction) {
  auto* pending = static_cast<Pending<PulseDevice>*>(userdata);
  if (endOfList == 0 && info) pending->value = deviceFrom(*info, direction);
  pending->connection->signal();
}

void sinkInfoArrived(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
  deviceInfoArrived(c, info, eol, userdata, AudioDirection::output);
}

void sourceInfoArrived(pa_context* c, const pa_source_info* info, int eol, void* userdata) {
  deviceInfoArrived(c, info, eol, userdata, AudioDirection::input);
}

void serverInfoArrived(pa_context*, const pa_server_info* info, void* userdata) {
  auto* pending = static_cast<Pending<PulseDefaults>*>(userdata);
  if (info) {
    pending->value = PulseDefaults{info->default_sink_name ? info->default_sink_name : "",
                                   info->default_source_name ? info->default_source_name : ""};
  }
  pending->connection->signal();
}

void successArrived(pa_context*, int success, void* userdata) {
  auto* pending = static_cast<Pending<bool>*>(userdata);
  pending->value = success != 0;
  pending->connection->signal();
}

// Lives in waitForAnswer's frame, which frees the timer event before it returns.
struct AnswerTimer {
  PulseConnection* connection;
  bool passed = false;
};

void answerTimePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* timer = static_cast<AnswerTimer*>(userdata);
  timer->passed = true;
  timer->connection->signal();
}

// Points at nothing of ours: the context keeps the stream until it ends.
void endWhenReady(pa_stream* stream, void*) {
  if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
}

}  // namespace

void endStream(pa_stream* stream) {
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
    pa_stream_set_state_callback(stream, &endWhenReady, nullptr);
    return;
  }
  // Unset before the disconnect, which changes the stream's state and would otherwise call back
  // into the owner.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
}

std::string pulseErrorText(int code) {
  const char* text = pa_strerror(code);
  return text ? text : "unknown error " + std::to_string(code);
}

PulseConnection::PulseConnection(std::optional<std::string> server, std::string clientName)
    : server_(std::move(server)), clientName_(std::move(clientName)), loop_(pa_threaded_mainloop_new()) {
  if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) throw std::runtime_error("cannot start a PulseAudio loop thread");
}

// The context goes first, under the lock, while its loop still exists. The lock must be released
// before the stop, which waits for the loop thread to finish, and that thread needs the lock to
// get there.
PulseConnection::~PulseConnection() {
  {
    Locked lock(*this);
    dropContext();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

PulseConnection::Locked::Locked(const PulseConnection& connection) : loop_(connection.loop_) {
  pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Locked::~Locked() { pa_threaded_mainloop_unlock(loop_); }

// libpulse lets go of the lock during the wait and takes it again before returning, so anything
// read earlier may have changed.
void PulseConnection::wait() const { pa_threaded_mainloop_wait(loop_); }

// The 0 means that the signalling thread does not wait for the woken one to take notice.
void PulseConnection::signal() const { pa_threaded_mainloop_signal(loop_, 0); }

bool PulseConnection::inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

pa_mainloop_api* PulseConnection::api() const { return pa_threaded_mainloop_get_api(loop_); }

// contextWasReady_ makes the lost handler run once for a context that had been ready, and not for
// one that fails while still connecting. The signal comes with every change, since readyContext
// waits on the state.
void PulseConnection::contextStateChanged(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (!PA_CONTEXT_IS_GOOD(state) && self->contextWasReady_) {
    self->contextWasReady_ = false;
    if (self->onLost_) self->onLost_();
  }
  self->signal();
}

void PulseConnection::dropContext() {
  if (!context_) return;
  // Without its callbacks the context can be disconnected without running the lost handler: a drop
  // of our own is not reported as a loss.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  contextWasReady_ = false;
}

pa_context* PulseConnection::readyContext(std::string* error) {
  auto fail = [&](std::string why) -> pa_context* {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (inLoopThread()) return fail("the sound server cannot be asked from its own loop thread");
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  // A context that has failed cannot connect again, so a new one takes its place.
  dropContext();
  context_ = pa_context_new(api(), clientName_.c_str());
  if (!context_) return fail("cannot create a sound server context");
  pa_context_set_state_callback(context_, &PulseConnection::contextStateChanged, this);
  // A dictation tool must not start a sound server of its own.
  if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::string why = "no sound server: " + pulseErrorText(pa_context_errno(context_));
    dropContext();
    return fail(std::move(why));
  }
  // A server that takes the socket and then answers nothing (stopped, or
  // stuck) would hold us for libpulse's own 30 s; dropped, the context is
  // made afresh on the next call.
  const bool settled = waitForAnswer([this] {
    // Connecting, authorizing and setting the name are good states short of ready and keep the
    // wait going; a failure ends it at once.
    const pa_context_state_t state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled) {
    dropContext();
    return fail("no sound server: " + noAnswerText(answerSeconds));
  }
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    std::string why = "no sound server: " + pulseErrorText(pa_context_errno(context_));
    dropContext();
    return fail(std::move(why));
  }
  contextWasReady_ = true;
  if (onReady_) onReady_(context_);
  return context_;
}

std::string noAnswerText(double seconds) { return "no answer within " + formatShortest(seconds) + " s"; }

// Any signal on the loop wakes the wait, whatever it was for, so the condition is tested again
// each time. It is tested first as well, so an answer already there costs no wait, and once more
// at the end, so one that arrives together with the timer still counts.
bool PulseConnection::waitForAnswer(const std::function<bool()>& answered, double seconds) {
  AnswerTimer timer{this};
  // The timer takes an absolute time in microseconds: 2.0 seconds become 2000000 added to the
  // loop's clock.
  pa_time_event* event = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(seconds * PA_USEC_PER_SEC), &answerTimePassed, &timer);
  while (!answered() && !timer.passed) wait();
  // The timer points into this frame. Freed under the lock, it cannot fire meanwhile.
  if (event) api()->time_free(event);
  return answered();
}

// Takes over the caller's reference to the operation; null means that the request could not be
// started. True says only that the operation ran to its end, not that the object exists, so
// callers still look at their pending value.
bool PulseConnection::await(pa_operation* operation) {
  if (!operation) return false;
  waitForAnswer([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  // A late answer finds no callbacks: they write into the caller's frame.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

// A server without a default sink or source gives an empty name, for which deviceByName in turn
// returns nothing.
std::optional<PulseDefaults> PulseConnection::defaults() {
  Locked lock(*this);
  pa_context* context = readyContext(nullptr);
  if (!context) return std::nullopt;
  Pending<PulseDefaults> pending{this, std::nullopt};
  if (!await(pa_context_get_server_info(context, &serverInfoArrived, &pending))) return std::nullopt;
  return pending.value;
}

std::optional<PulseDevice> PulseConnection::deviceByName(AudioDirection direction, const std::string& name) {
  Locked lock(*this);
  pa_context* context = readyContext(nullptr);
  if (!context || name.empty()) return std::nullopt;
  Pending<PulseDevice> pending{this, std::nullopt};
  pa_operation* operation = direction == AudioDirection::output
                                ? pa_context_get_sink_info_by_name(context, name.c_str(), &sinkInfoArrived, &pending)
                                : pa_context_get_source_info_by_name(context, name.c_str(), &sourceInfoArrived, &pending);
  if (!await(operation)) return std::nullopt;
  return pending.value;
}

std::optional<PulseDevice> PulseConnection::deviceByIndex(AudioDirection direction, uint32_t index) {
  Locked lock(*this);
  pa_context* context = readyContext(nullptr);
  if (!context || index == PA_INVALID_INDEX) return std::nullopt;
  Pending<PulseDevice> pending{this, std::nullopt};
  pa_operation* operation = direction == AudioDirection::output
                                ? pa_context_get_sink_info_by_index(context, index, &sinkInfoArrived, &pending)
                                : pa_context_get_source_info_by_index(context, index, &sourceInfoArrived, &pending);
  if (!await(operation)) return std::nullopt;
  return pending.value;
}

// Fails in two ways: the operation does not finish, or the server answers that it did not succeed.
// The context's last error may be 0 in either case, so a fallback code keeps a failure from
// looking like success.
int PulseConnection::setSinkVolume(uint32_t index, const pa_cvolume& volume) {
  Locked lock(*this);
  pa_context* context = readyContext(nullptr);
  if (!context) return PA_ERR_CONNECTIONREFUSED;
  Pending<bool> pending{this, std::nullopt};
  if (!await(pa_context_set_sink_volume_by_index(context, index, &volume, &successArrived, &pending)))
    return pa_context_errno(context) ? pa_context_errno(context) : PA_ERR_UNKNOWN;
  if (!pending.value || !*pending.value) return pa_context_errno(context) ? pa_context_errno(context) : PA_ERR_NOENTITY;
  return 0;
}

}  // namespace vk::linux_backend
