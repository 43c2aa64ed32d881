#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "finalization/ConfidenceSummary.h"
#include "insertion/DraftDeliveryMode.h"
#include "platform/AudioBufferStream.h"
#include "platform/ClassicSpeech.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/SpeechAnalysis.h"
#include "platform/WorkItem.h"
#include "recognition/AnalyzerStream.h"
#include "recognition/BufferConverter.h"
#include "recognition/CapsCommandReconstruction.h"
#include "recognition/EnginePath.h"
#include "recognition/SessionTapSink.h"
#include "recognition/preview/PreviewSidecar.h"
#include "recognition/SessionTelemetry.h"

namespace vk {

// The live drafts of one session: its delivery mode, the throttle and the
// start gate. Main thread only.
struct LiveDraftQueue {
  DraftDeliveryMode mode = DraftDeliveryMode::finalInsertOnly;
  WorkItem flushWork;
  WorkItem startGateWork;
  std::optional<WallTime> startGateDeadline;
  std::optional<std::string> pendingText;
  std::optional<WallTime> lastPush;
  static constexpr double interval = 0.08;

  void clearStartGate() {
    startGateWork.cancel();
    startGateDeadline.reset();
  }
  // No live draft is waiting any more: the gate, the throttled push and its text go.
  void dropPending() {
    clearStartGate();
    flushWork.cancel();
    pendingText.reset();
  }
};

// One dictation session: made when the session starts, dropped at teardown.
// A callback that finds another session (or none) in the recogniser is stale.
// Everything here starts empty, so a new session never sees an old one's
// texts, timers, caches or counters. Written on the main thread by the
// recogniser and its engine paths; the audio thread sees only `tap()`.
class RecognitionSession {
 public:
  RecognitionSession(uint64_t id, std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<const Clock> clock)
      : tap_(std::make_shared<SessionTapSink>(id, std::move(mainQueue), std::move(clock))), id_(id) {}
  RecognitionSession(const RecognitionSession&) = delete;
  RecognitionSession& operator=(const RecognitionSession&) = delete;

  uint64_t id() const { return id_; }

  // What the session's taps write; a const session only reads it.
  const std::shared_ptr<SessionTapSink>& tap() { return tap_; }
  std::shared_ptr<const SessionTapSink> tap() const { return tap_; }

  // How the session's engine runs it; chosen when the session is made.
  std::shared_ptr<EnginePath> enginePath;
  // The Dual path, when the session runs one.
  DualPath* dual() { return enginePath ? enginePath->dual() : nullptr; }
  const DualPath* dual() const { return enginePath ? std::as_const(*enginePath).dual() : nullptr; }

  // Life cycle.
  std::optional<uint64_t> startUptimeNanoseconds, stopUptimeNanoseconds, finalizeUptimeNanoseconds;
  bool stopRequested = false;
  bool didFinalize = false;
  bool allowLiveUpdates = false;
  std::string committedTranscriptText;
  std::string finalPrefix;
  bool clmWarmupDeferred = false;

  // Timers of this session; they go with it.
  WorkItem safetyTimer, autoStopTimer, startupProbeTimer, clmWarmupBudgetTimer, recoveryRetryTimer;

  // Auto-stop (the tap's stamps are in `tap`).
  std::optional<WallTime> lastPreviewTextChangeTime;
  int autoStopStallDeferrals = 0;

  // Startup recovery (Dual keeps its own in its path).
  bool startupFallbackAttempted = false;
  int startupRecoveryAttempts = 0;

  // Classic recognition.
  std::vector<std::string> classicResetHints;
  std::optional<ConfidenceSummary> lastFinalConfidenceSummary;

  // Caps cues the classic side heard, for the primary's formatting.
  std::optional<CachedCapsTrigger> cachedCapsTrigger;
  std::optional<CachedCapsOff> cachedCapsOff;
  bool cachedCapsNewlineBefore = false;

  // The live preview sidecar, made when the session first starts one.
  PreviewSidecar& previewSidecar() {
    if (!previewSidecar_) previewSidecar_ = std::make_unique<PreviewSidecar>(tap_);
    return *previewSidecar_;
  }
  bool previewSidecarActive() const { return previewSidecar_ && previewSidecar_->isActive(); }
  bool sessionUsedPreviewSidecar() const { return previewSidecar_ && previewSidecar_->wasUsed(); }
  bool hasClassicLivePreview() const { return previewSidecar_ && previewSidecar_->hasClassicPreview(); }
  // Ends what the sidecar runs; the next start makes a new one.
  void endPreviewSidecar() { previewSidecar_.reset(); }

  // Stop phrase.
  std::optional<std::string> pendingStopCommandPhrase;
  int pendingStopCommandHits = 0;

  LiveDraftQueue drafts;

 private:
  const std::shared_ptr<SessionTapSink> tap_;
  const uint64_t id_;
  std::unique_ptr<PreviewSidecar> previewSidecar_;
};

}  // namespace vk
