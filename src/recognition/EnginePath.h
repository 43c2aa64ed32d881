#pragma once

#include <cstdint>

namespace vk {

class DualPath;

// How one kind of engine runs a dictation session. The session owns its path
// from the start; the recogniser starts it once the session is set up (after
// the custom language model's warm-up) and stops it when capture ends. A new
// engine is a new class behind this, nothing more. Main thread only.
class EnginePath {
 public:
  virtual ~EnginePath() = default;
  // Starts recognition for the session.
  virtual void start() = 0;
  // Capture has ended: ends the engine's input and arms what finalises the
  // session. Also called when capture ends before `start`.
  virtual void stop() = 0;
  // After the stop: whether the engine is still working on its final; the
  // safety timer waits for it.
  virtual bool finalStillPending() const { return false; }
  // Puts the session's tap back on the audio engine that still runs; false
  // when the path cannot.
  virtual bool reinstallTap() { return false; }
  // What a retry must not inherit: the recognisers the path started end; the
  // path itself stays.
  virtual void releaseRecognizers() {}
  // An analyzer path that could not start runs the classic recogniser
  // instead for the rest of its session.
  virtual void startClassicFallback() {}
  // The safety timer fired, or the startup probe at `now` (uptime): the path
  // logs what its engine did so far.
  virtual void noteSafetyTimeout() {}
  virtual void noteStartupProbe(uint64_t /*now*/) {}
  // The Dual path, when this is one.
  virtual DualPath* dual() { return nullptr; }
  virtual const DualPath* dual() const { return nullptr; }
};

}  // namespace vk
