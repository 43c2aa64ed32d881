#pragma once

#include <cstdint>
#include <string>

namespace vk {

// The decoder a final after the paste came from.
enum class LateFinalSide { primary, classic };

// What the finalisation subsystem does for the recogniser's sessions. The
// owner sets it on the recogniser; built with the finalisation subsystem.
class SessionFinalization {
 public:
  virtual ~SessionFinalization() = default;
  // The session's one-shot assembly and insertion of the final text; ignores
  // a stale or already finalised session. Main thread.
  virtual void finalizePaste(uint64_t sessionID) = 0;
  // The per-session teardown of the recogniser. Main thread.
  virtual void cleanupSession(bool keepAudioEngineRunning, bool keepPreCapture, bool preCaptureFlag) = 0;
  // A decoder's final that came after the session pasted without it: never
  // inserted, it goes in the session's record beside what was pasted. Main thread.
  virtual void recordLateFinal(uint64_t sessionID, const std::string& text, LateFinalSide side) = 0;
  // No decoder of the session can deliver a final any more. Main thread.
  virtual void lateFinalsEnded(uint64_t sessionID) = 0;
  // After each finalised session: release the speech framework when the
  // recent confidences say it has degraded. Main thread.
  virtual void deepDisconnectIfDegraded() = 0;
  // At quit: every text decided or still on its way goes into the history,
  // nothing more into the field. Main thread.
  virtual void recordUnfinishedAtQuit() = 0;
};

}  // namespace vk
