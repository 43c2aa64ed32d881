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

// What the audio thread records for one session, behind one lock. The tap
// holds the sink, never the recogniser or the session, so the last owner of
// either is never the audio thread.
class SessionTapSink {
 public:
  struct State {
    std::optional<WallTime> lastTapBufferTime;
    std::optional<WallTime> lastSpeechAudioTime;
    SpeechAnalyzerSessionTelemetry standaloneSATelemetry;
    std::shared_ptr<AudioBufferStream> previewSidecarInputContinuation;
    // Set with the continuation: the tap converts for the sidecar with these,
    // never with the main thread's analyzer format and converter.
    std::optional<AudioFormat> previewSidecarFormat;
    std::shared_ptr<BufferConverter> previewSidecarConverter;
    // Local AI without a sidecar: its classic live preview hears the tap too.
    std::shared_ptr<ClassicRecognitionRequest> classicLivePreviewRequest;
  };

  SessionTapSink(uint64_t session, std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<const Clock> clock)
      : session_(session), mainQueue_(std::move(mainQueue)), clock_(std::move(clock)) {}

  uint64_t session() const { return session_; }
  // Where the audio thread sends everything but its own records.
  MainQueue& mainQueue() const { return *mainQueue_; }
  const Clock& clock() const { return *clock_; }
  // Buffers still count; false once the session stopped listening.
  bool isOpen() const { return open_.load(); }
  void close() { open_ = false; }
  // True for the first caller only: the capture became active once.
  bool claimCaptureActive() {
    bool expected = false;
    return captureActive_.compare_exchange_strong(expected, true);
  }
  bool captureBecameActive() const { return captureActive_.load(); }

  // Runs `f` with the state under the lock; any thread. Keep `f` short.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(lock_);
    return f(state_);
  }
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(lock_);
    return f(static_cast<const State&>(state_));
  }

 private:
  const uint64_t session_;
  const std::shared_ptr<MainQueue> mainQueue_;
  const std::shared_ptr<const Clock> clock_;
  std::atomic<bool> open_{true};
  std::atomic<bool> captureActive_{false};
  mutable std::mutex lock_;
  State state_;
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
  // The analyzer of the session's path, if that path runs one.
  AnalyzerStream* analyzerStream() const { return enginePath ? enginePath->analyzerStream() : nullptr; }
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

  // Live preview sidecar (its input continuation is in `tap`).
  std::shared_ptr<SpeechAnalyzer> previewSidecarAnalyzer;
  std::optional<TranscriberModule> previewSidecarTranscriber;
  std::optional<CancelToken> previewSidecarTask;
  std::shared_ptr<ClassicRecognitionRequest> classicLivePreviewRequest;
  std::shared_ptr<ClassicRecognitionTask> classicLivePreviewTask;
  bool previewSidecarActive = false;
  bool sessionUsedPreviewSidecar = false;

  // Stop phrase.
  std::optional<std::string> pendingStopCommandPhrase;
  int pendingStopCommandHits = 0;

  LiveDraftQueue drafts;

 private:
  const std::shared_ptr<SessionTapSink> tap_;
  const uint64_t id_;
};

}  // namespace vk
