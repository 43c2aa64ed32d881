#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

namespace {
constexpr double liveUpdateStartGateSeconds = 0.05;

// The held-back text, when there is one worth pushing; the field is emptied.
std::optional<std::string> takePendingLiveText(LiveDraftQueue& drafts) {
  if (!drafts.pendingText || drafts.pendingText->empty()) return std::nullopt;
  std::optional<std::string> text = std::move(drafts.pendingText);
  drafts.pendingText.reset();
  return text;
}
}  // namespace

// The target cannot take every partial result: at most one push per interval,
// the newest text wins, and the last one is flushed rather than lost.
void SpeechRecognizer::queueLiveUpdate(const std::string& text, uint64_t session) {
  RecognitionSession* s = current(session);
  if (!isLiveOutputEnabled() || !s) return;
  auto& drafts = s->drafts();
  if (drafts.mode == DraftDeliveryMode::finalInsertOnly) return;
  verboseLog("SpeechRecognizer: queueLiveUpdate session=" + std::to_string(session) +
             " length=" + std::to_string(unicode::graphemeCount(text)));
  const WallTime now = services_.clock->now();

  if (drafts.startGateDeadline) {
    if (now < *drafts.startGateDeadline) {
      drafts.pendingText = text;
      return;
    }
    drafts.clearStartGate();
  }

  if (drafts.lastPush) {
    const double since = std::chrono::duration<double>(now - *drafts.lastPush).count();
    if (since < drafts.interval) {
      drafts.pendingText = text;
      if (!drafts.flushWork) {
        std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
        drafts.flushWork = services_.mainQueue->asyncAfter(drafts.interval - since, [weak, session] {
          if (auto self = weak.lock()) self->flushLiveUpdate(session);
        });
      }
      return;
    }
  }
  drafts.lastPush = now;
  drafts.pendingText.reset();
  pushLiveText(text, session);
}

void SpeechRecognizer::flushLiveUpdate(uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s) return;
  auto& drafts = s->drafts();
  drafts.flushWork = WorkItem();
  auto text = takePendingLiveText(drafts);
  if (!text) return;
  drafts.lastPush = services_.clock->now();
  pushLiveText(*text, session);
}

// Never inside a result handler: always one main-queue hop later.
void SpeechRecognizer::pushLiveText(const std::string& text, uint64_t session) {
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services_.mainQueue->async([weak, text, session] {
    auto self = weak.lock();
    if (self && self->bridge_) self->bridge_->updateMarkedText(text, session, false);
  });
}

// The first drafts of a Local AI session would disturb its starting capture.
void SpeechRecognizer::armLiveUpdateStartGate(uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s) return;
  auto& drafts = s->drafts();
  drafts.clearStartGate();
  if (engine_ != SpeechEngine::parakeetTDT) return;
  drafts.startGateDeadline =
      services_.clock->now() + std::chrono::duration_cast<WallTime::duration>(
                                  std::chrono::duration<double>(liveUpdateStartGateSeconds));
  log("ParakeetEngine: delaying live insertion " + formatFixed(liveUpdateStartGateSeconds, 2) +
      "s to protect startup capture");
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  drafts.startGateWork = services_.mainQueue->asyncAfter(liveUpdateStartGateSeconds, [weak, session] {
    if (auto self = weak.lock()) self->releaseLiveUpdateStartGate(session);
  });
}

void SpeechRecognizer::releaseLiveUpdateStartGate(uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s) return;
  auto& drafts = s->drafts();
  drafts.startGateWork = WorkItem();
  drafts.startGateDeadline.reset();
  if (auto text = takePendingLiveText(drafts)) queueLiveUpdate(*text, session);
}

}  // namespace vk
