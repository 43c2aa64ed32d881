/*
 * Carries partial recognition texts to the bridge as live drafts, no faster than the session's
 * LiveDraftQueue allows. A text entering queueLiveUpdate is either held, by the start gate or the
 * throttle, or marked as pushed and sent on after one main-queue hop. Held text comes back through
 * a delayed flush or the gate's release; both jobs look the session up again by number and do
 * nothing once it is no longer current.
 */
#include <algorithm>

#include "core/InputMethodProtocol.h"
#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

namespace {
constexpr double liveUpdateStartGateSeconds = 0.05;
}  // namespace

// The target cannot take every partial result: at most one push per interval,
// the newest text wins, and the last one is flushed rather than lost.
void SpeechRecognizer::queueLiveUpdate(const std::string& text, uint64_t session) {
  RecognitionSession* s = current(session);
  if (!isLiveOutputEnabled() || !s) return;
  LiveDraftQueue& drafts = s->drafts();
  if (drafts.mode() == DraftDeliveryMode::finalInsertOnly) return;
  verboseLog("SpeechRecognizer: queueLiveUpdate session=" + std::to_string(session) +
             " length=" + std::to_string(unicode::graphemeCount(text)));
  const WallTime now = services_.clock->now();

  // The gate is asked before the throttle, and no flush is armed here: releaseLiveUpdateStartGate
  // takes the held text when the gate opens.
  if (drafts.startGateHolds(now)) {
    drafts.hold(text);
    return;
  }
  if (const auto wait = drafts.throttleWait(now)) {
    drafts.hold(text);
    // One flush serves the whole wait. Of three partials inside one interval the first arms it and
    // the other two only replace the held text, so the third is what goes out.
    if (!drafts.flushPending()) {
      std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
      drafts.armFlush(services_.mainQueue->asyncAfter(*wait, [weak, session] {
        if (auto self = weak.lock()) self->flushLiveUpdate(session);
      }));
    }
    return;
  }
  drafts.markPushed(now);
  pushLiveText(text, session);
}

void SpeechRecognizer::flushLiveUpdate(uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s) return;
  LiveDraftQueue& drafts = s->drafts();
  // Reported even when no text is left, since queueLiveUpdate arms no new flush while one counts
  // as pending.
  drafts.flushRan();
  auto text = drafts.takePendingText();
  if (!text) return;
  drafts.markPushed(services_.clock->now());
  pushLiveText(*text, session);
}

// Never inside a result handler: always one main-queue hop later.
void SpeechRecognizer::pushLiveText(const std::string& text, uint64_t session) {
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services_.mainQueue->async([weak, text, session] {
    if (auto self = weak.lock()) self->sendLiveDraft(text, session);
  });
}

void SpeechRecognizer::sendLiveDraft(const std::string& text, uint64_t session) {
  if (!bridge_) return;
  if (RecognitionSession* s = current(session); s && typedDraftsWaitForOlderSession(*s)) {
    s->drafts().hold(text);
    verboseLog("SpeechRecognizer: typed draft of session=" + std::to_string(session) +
               " waits for an older dictation to go in");
    return;
  }
  bridge_->updateMarkedText(text, session, false);
}

// The bridge's own mode counts while this session is the active one there; otherwise the mode kept
// in the session's queue does.
DraftDeliveryMode SpeechRecognizer::liveDraftMode(const RecognitionSession& s) const {
  if (bridge_ && bridge_->activeSessionIdentifier() == im_protocol::sessionText(s.id())) return bridge_->activeMode();
  return s.drafts().mode();
}

bool SpeechRecognizer::typedDraftsWaitForOlderSession(const RecognitionSession& s) const {
  if (liveDraftMode(s) != DraftDeliveryMode::eventTypedDraft) return false;
  // With session 7 typing into process 400, a set-aside session 5 for process 400 makes it wait;
  // session 5 for process 512, or session 9, does not.
  return std::any_of(setAside_.begin(), setAside_.end(), [&s](const std::shared_ptr<RecognitionSession>& older) {
    return older->id() < s.id() && older->targetPID() == s.targetPID();
  });
}

// The first drafts of a Local AI session would disturb its starting capture.
void SpeechRecognizer::armLiveUpdateStartGate(uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s) return;
  LiveDraftQueue& drafts = s->drafts();
  drafts.clearStartGate();
  if (engine_ != SpeechEngine::parakeetTDT) return;
  const WallTime deadline = services_.clock->now() + std::chrono::duration_cast<WallTime::duration>(
                                                         std::chrono::duration<double>(liveUpdateStartGateSeconds));
  log("ParakeetEngine: delaying live insertion " + formatFixed(liveUpdateStartGateSeconds, 2) +
      "s to protect startup capture");
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  drafts.armStartGate(deadline, services_.mainQueue->asyncAfter(liveUpdateStartGateSeconds, [weak, session] {
    if (auto self = weak.lock()) self->releaseLiveUpdateStartGate(session);
  }));
}

void SpeechRecognizer::releaseLiveUpdateStartGate(uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s) return;
  LiveDraftQueue& drafts = s->drafts();
  // The gate must be open before the text is queued again, or queueLiveUpdate would hold it once
  // more with no job left to release it.
  drafts.startGateReleased();
  if (auto text = drafts.takePendingText()) queueLiveUpdate(*text, session);
}

}  // namespace vk
