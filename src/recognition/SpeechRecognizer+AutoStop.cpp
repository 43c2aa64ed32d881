/*
 * Ends a listening session once the speaker has gone quiet. scheduleAutoStop works out from the
 * last speech and the last preview text change when two idle seconds will be up, and arms a timer
 * for that moment in place of the one before. When it goes off, fireAutoStop measures again and
 * either stops or goes back to scheduleAutoStop, because speech or text may have arrived
 * meanwhile. Both return at once when the session number is no longer current.
 */
#include <algorithm>

#include "core/Log.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

namespace {

constexpr double idleThreshold = 2.0;
constexpr double shortestDelay = 0.1;
// The count must exceed this, so two stalled firings in a row are put off and the third stops the
// session.
constexpr int stalledFiringsTolerated = 2;

std::optional<double> secondsSince(WallTime now, const std::optional<WallTime>& then) {
  if (!then) return std::nullopt;
  return std::chrono::duration<double>(now - *then).count();
}

}  // namespace

void SpeechRecognizer::scheduleAutoStop(uint64_t session) {
  if (!current(session)) return;
  session_->cancelAutoStop();
  const WallTime now = services_.clock->now();
  const auto lastSpeech = session_->tap()->with([](const SessionTapSink::State& s) { return s.lastSpeechAudioTime; });
  const auto sinceSpeech = secondsSince(now, lastSpeech);
  const auto sincePreview = secondsSince(now, session_->lastPreviewTextChangeTime());

  // Two seconds after the later of the last speech and the last text change.
  double delay = idleThreshold;
  if (sincePreview) {
    delay = idleThreshold - *sincePreview;
    if (sinceSpeech) delay = std::max(delay, idleThreshold - *sinceSpeech);
  } else if (sinceSpeech) {
    delay = idleThreshold - *sinceSpeech;
  }
  // Speech 0.5 s ago and text 1.5 s ago give max(0.5, 1.5) = 1.5 s. Speech 3 s ago and text 5 s
  // ago give -1, which the floor raises to 0.1.
  delay = std::max(delay, shortestDelay);

  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  session_->armAutoStop(delay, [weak, session] {
    if (auto self = weak.lock()) self->fireAutoStop(session);
  });
}

void SpeechRecognizer::fireAutoStop(uint64_t session) {
  if (!current(session) || !isListening_.value()) return;
  // A hold of the trigger key took the session off auto-stop after this timer
  // was armed: the key's release ends it, not a pause while the key is down.
  if (!autoStopEnabled_) return;
  const WallTime now = services_.clock->now();
  const auto [lastTap, lastSpeech] =
      session_->tap()->with([](const SessionTapSink::State& s) { return std::make_pair(s.lastTapBufferTime, s.lastSpeechAudioTime); });
  const auto tapAge = secondsSince(now, lastTap);
  const auto speechAge = secondsSince(now, lastSpeech);
  const auto previewAge = secondsSince(now, session_->lastPreviewTextChangeTime());

  // Without recent buffers the speech age proves nothing, as the speaker may be talking into a
  // stalled tap. This test therefore comes before the idle tests.
  if (!tapAge || *tapAge >= idleThreshold) {
    if (session_->countAutoStopStall() > stalledFiringsTolerated) {
      log("Auto-stop: audio stall persisted, stopping with best effort");
      stopInternally();
    } else {
      log("Auto-stop: deferred (audio tap stalled " + std::to_string(session_->autoStopStallDeferrals()) + "/" +
          std::to_string(stalledFiringsTolerated + 1) + ")");
      scheduleAutoStop(session);
    }
    return;
  }
  session_->clearAutoStopStalls();
  if (speechAge && *speechAge < idleThreshold) {
    log("Auto-stop: deferred (speech audio still active)");
    scheduleAutoStop(session);
  } else if (previewAge && *previewAge < idleThreshold) {
    log("Auto-stop: deferred (preview text still changing)");
    scheduleAutoStop(session);
  } else {
    log("Auto-stop: preview text idle, stopping");
    stopInternally();
  }
}

}  // namespace vk
