#include "core/Log.h"
#include "platform/Unicode.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

namespace {
constexpr double liveUpdateStartGateSeconds = 0.05;

// The held-back text, when there is one worth pushing; the field is emptied.
std::optional<std::string> takePendingLiveText(SpeechRecognizerDraftController& drafts) {
  if (!drafts.pendingLiveText || drafts.pendingLiveText->empty()) return std::nullopt;
  std::optional<std::string> text = std::move(drafts.pendingLiveText);
  drafts.pendingLiveText.reset();
  return text;
}
}  // namespace

// The target cannot take every partial result: at most one push per interval,
// the newest text wins, and the last one is flushed rather than lost.
void SpeechRecognizer::queueLiveUpdate(const std::string& text, uint64_t session) {
  if (!isLiveOutputEnabled() || session != sessionID) return;
  auto& drafts = *draftController;
  if (drafts.activeDraftDeliveryMode == DraftDeliveryMode::finalInsertOnly) return;
  verboseLog("SpeechRecognizer: queueLiveUpdate session=" + std::to_string(session) +
             " length=" + std::to_string(unicode::graphemeCount(text)));
  const WallTime now = services.clock->now();

  if (drafts.liveUpdateStartGateDeadline) {
    if (now < *drafts.liveUpdateStartGateDeadline) {
      drafts.pendingLiveText = text;
      return;
    }
    drafts.clearLiveUpdateStartGate();
  }

  if (drafts.lastLiveUpdate) {
    const double since = std::chrono::duration<double>(now - *drafts.lastLiveUpdate).count();
    if (since < drafts.liveUpdateInterval) {
      drafts.pendingLiveText = text;
      if (!drafts.liveUpdateWork) {
        std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
        drafts.liveUpdateWork = services.mainQueue->asyncAfter(drafts.liveUpdateInterval - since, [weak, session] {
          if (auto self = weak.lock()) self->flushLiveUpdate(session);
        });
      }
      return;
    }
  }
  drafts.lastLiveUpdate = now;
  drafts.pendingLiveText.reset();
  pushLiveText(text, session);
}

void SpeechRecognizer::flushLiveUpdate(uint64_t session) {
  if (session != sessionID) return;
  auto& drafts = *draftController;
  drafts.liveUpdateWork = WorkItem();
  auto text = takePendingLiveText(drafts);
  if (!text) return;
  drafts.lastLiveUpdate = services.clock->now();
  pushLiveText(*text, session);
}

// Never inside a result handler: always one main-queue hop later.
void SpeechRecognizer::pushLiveText(const std::string& text, uint64_t session) {
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services.mainQueue->async([weak, text, session] {
    auto self = weak.lock();
    if (self && self->draftController->bridge) self->draftController->bridge->updateMarkedText(text, session, false);
  });
}

// The first drafts of a Local AI session would disturb its starting capture.
void SpeechRecognizer::armLiveUpdateStartGate(uint64_t session) {
  auto& drafts = *draftController;
  drafts.clearLiveUpdateStartGate();
  if (engine != SpeechEngine::parakeetTDT) return;
  drafts.liveUpdateStartGateDeadline =
      services.clock->now() + std::chrono::duration_cast<WallTime::duration>(
                                  std::chrono::duration<double>(liveUpdateStartGateSeconds));
  log("ParakeetEngine: delaying live insertion " + formatFixed(liveUpdateStartGateSeconds, 2) +
      "s to protect startup capture");
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  drafts.liveUpdateStartGateWork = services.mainQueue->asyncAfter(liveUpdateStartGateSeconds, [weak, session] {
    if (auto self = weak.lock()) self->releaseLiveUpdateStartGate(session);
  });
}

void SpeechRecognizer::releaseLiveUpdateStartGate(uint64_t session) {
  if (session != sessionID) return;
  auto& drafts = *draftController;
  drafts.liveUpdateStartGateWork = WorkItem();
  drafts.liveUpdateStartGateDeadline.reset();
  if (auto text = takePendingLiveText(drafts)) queueLiveUpdate(*text, session);
}

}  // namespace vk
