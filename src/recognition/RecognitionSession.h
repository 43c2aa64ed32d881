#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "finalization/ConfidenceSummary.h"
#include "insertion/DraftDeliveryMode.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/WorkItem.h"
#include "recognition/CapsCommandReconstruction.h"
#include "recognition/EnginePath.h"
#include "recognition/RecognizerTextHelpers.h"
#include "recognition/SessionTapSink.h"
#include "recognition/preview/PreviewSidecar.h"
#include "recognition/SessionTelemetry.h"

namespace vk {

// The live drafts of one session: its delivery mode, the throttle and the
// start gate. Main thread only.
class LiveDraftQueue {
 public:
  // At most one push per interval, in seconds.
  static constexpr double interval = 0.08;

  DraftDeliveryMode mode() const { return mode_; }
  void setMode(DraftDeliveryMode mode) { mode_ = mode; }
  const std::optional<std::string>& pendingText() const { return pendingText_; }
  const std::optional<WallTime>& lastPush() const { return lastPush_; }
  const std::optional<WallTime>& startGateDeadline() const { return startGateDeadline_; }
  bool flushPending() const { return flushWork_.isPending(); }

  // Whether the start gate holds a text offered at `now` back; a gate whose
  // time has come opens.
  bool startGateHolds(WallTime now) {
    if (!startGateDeadline_) return false;
    if (now < *startGateDeadline_) return true;
    clearStartGate();
    return false;
  }
  // How long a text offered at `now` must wait for the throttle; none when it may go.
  std::optional<double> throttleWait(WallTime now) const {
    if (!lastPush_) return std::nullopt;
    const double since = std::chrono::duration<double>(now - *lastPush_).count();
    if (since < interval) return interval - since;
    return std::nullopt;
  }
  // The newest held text wins.
  void hold(const std::string& text) { pendingText_ = text; }
  // The held text, when there is one worth pushing; it is taken.
  std::optional<std::string> takePendingText() {
    if (!pendingText_ || pendingText_->empty()) return std::nullopt;
    return std::exchange(pendingText_, std::nullopt);
  }
  // A text went out at `now`; nothing older waits any more.
  void markPushed(WallTime now) {
    lastPush_ = now;
    pendingText_.reset();
  }
  void forgetLastPush() { lastPush_.reset(); }

  // The flush of the held text, armed once until it runs.
  void armFlush(WorkItem flush) { flushWork_ = std::move(flush); }
  void flushRan() { flushWork_ = WorkItem(); }
  void armStartGate(WallTime deadline, WorkItem release) {
    startGateDeadline_ = deadline;
    startGateWork_ = std::move(release);
  }
  void startGateReleased() {
    startGateWork_ = WorkItem();
    startGateDeadline_.reset();
  }
  void clearStartGate() {
    startGateWork_.cancel();
    startGateDeadline_.reset();
  }
  // No live draft is waiting any more: the gate, the throttled push and its text go.
  void dropPending() {
    clearStartGate();
    flushWork_.cancel();
    pendingText_.reset();
  }

 private:
  DraftDeliveryMode mode_ = DraftDeliveryMode::finalInsertOnly;
  WorkItem flushWork_;
  WorkItem startGateWork_;
  std::optional<WallTime> startGateDeadline_;
  std::optional<std::string> pendingText_;
  std::optional<WallTime> lastPush_;
};

// The caps cues the classic side heard, kept for the primary's formatting.
class CapsCueCache {
 public:
  const std::optional<CachedCapsTrigger>& trigger() const { return trigger_; }
  const std::optional<CachedCapsOff>& capsOff() const { return capsOff_; }
  bool newlineBefore() const { return newlineBefore_; }
  void cacheTrigger(CachedCapsTrigger trigger) { trigger_ = std::move(trigger); }
  // What the reconstruction reads and updates.
  CapsCommandCache forReconstruction() { return CapsCommandCache{trigger_, capsOff_, newlineBefore_}; }
  void clear() {
    trigger_.reset();
    capsOff_.reset();
    newlineBefore_ = false;
  }

 private:
  std::optional<CachedCapsTrigger> trigger_;
  std::optional<CachedCapsOff> capsOff_;
  bool newlineBefore_ = false;
};

// A stop phrase must end two partial texts in a row: a recogniser that shows
// it once and then revises it does not stop the session.
class StopPhraseTracker {
 public:
  // The stop phrase a partial text ends with, or none; true when it is the
  // second in a row, which starts over.
  bool record(const std::optional<std::string>& phrase) {
    if (!phrase) {
      reset();
      return false;
    }
    if (pendingPhrase_ == *phrase) {
      if (++hits_ >= 2) {
        reset();
        return true;
      }
      return false;
    }
    pendingPhrase_ = *phrase;
    hits_ = 1;
    return false;
  }
  void reset() {
    pendingPhrase_.reset();
    hits_ = 0;
  }
  const std::optional<std::string>& pendingPhrase() const { return pendingPhrase_; }
  int hits() const { return hits_; }

 private:
  std::optional<std::string> pendingPhrase_;
  int hits_ = 0;
};

// How far the startup recovery of a session (Dual keeps its own) has gone.
class StartupRecoveryCounters {
 public:
  int attempts() const { return attempts_; }
  // Counts a retry; returns its number.
  int countAttempt() { return ++attempts_; }
  bool fallbackAttempted() const { return fallbackAttempted_; }
  void markFallbackAttempted() { fallbackAttempted_ = true; }

 private:
  int attempts_ = 0;
  bool fallbackAttempted_ = false;
};

// One dictation session: made when the session starts, dropped at teardown.
// A callback that finds another session (or none) in the recogniser is stale.
// Everything here starts empty, so a new session never sees an old one's
// texts, timers, caches or counters. Changed on the main thread by the
// recogniser and its engine paths; the audio thread sees only `tap()`.
class RecognitionSession {
 public:
  RecognitionSession(uint64_t id, std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<const Clock> clock)
      : tap_(std::make_shared<SessionTapSink>(id, mainQueue, std::move(clock))),
        mainQueue_(std::move(mainQueue)),
        id_(id) {}
  RecognitionSession(const RecognitionSession&) = delete;
  RecognitionSession& operator=(const RecognitionSession&) = delete;

  uint64_t id() const { return id_; }

  // What the session's taps write; a const session only reads it.
  const std::shared_ptr<SessionTapSink>& tap() { return tap_; }
  std::shared_ptr<const SessionTapSink> tap() const { return tap_; }

  // How the session's engine runs it; chosen when the session is made. A
  // caller that may see the session end keeps the returned path alive.
  void setPath(std::shared_ptr<EnginePath> path) { path_ = std::move(path); }
  const std::shared_ptr<EnginePath>& path() { return path_; }
  const EnginePath* path() const { return path_.get(); }
  // The path leaves the session, which keeps none.
  std::shared_ptr<EnginePath> takePath() { return std::move(path_); }
  // The Dual path, when the session runs one.
  DualPath* dual() { return path_ ? path_->dual() : nullptr; }
  const DualPath* dual() const { return path_ ? std::as_const(*path_).dual() : nullptr; }

  // Life cycle, in uptime nanoseconds.
  std::optional<uint64_t> startUptimeNanoseconds() const { return startUptime_; }
  std::optional<uint64_t> stopUptimeNanoseconds() const { return stopUptime_; }
  std::optional<uint64_t> finalizeUptimeNanoseconds() const { return finalizeUptime_; }
  void markStarted(uint64_t uptime) { startUptime_ = uptime; }
  void markStopped(uint64_t uptime) { stopUptime_ = uptime; }
  // Finalising begins: once, and the live drafts end.
  void beginFinalizing(uint64_t uptime) {
    didFinalize_ = true;
    allowLiveUpdates_ = false;
    drafts_.dropPending();
    finalizeUptime_ = uptime;
  }
  bool didFinalize() const { return didFinalize_; }
  // Its text has been inserted or kept, or its task ended without: nothing
  // of its finalisation is left to run.
  bool finalizationEnded() const { return finalizationEnded_; }
  void markFinalizationEnded() { finalizationEnded_ = true; }
  // A newer session started while this stopped one was still finishing: the
  // recogniser's published texts are the newer one's now, and this one keeps
  // its own live text here.
  bool isSetAside() const { return setAsideText_.has_value(); }
  const std::string& setAsideText() const { return *setAsideText_; }
  void setAside(std::string shownText) { setAsideText_ = std::move(shownText); }
  // The window the session's text is for (the inserter's target when it started).
  const std::optional<int32_t>& targetPID() const { return targetPID_; }
  void setTargetPID(std::optional<int32_t> pid) { targetPID_ = pid; }
  // The user asked the session to stop, or took that back.
  bool stopRequested() const { return stopRequested_; }
  void markStopRequested() { stopRequested_ = true; }
  void withdrawStopRequest() { stopRequested_ = false; }
  bool allowLiveUpdates() const { return allowLiveUpdates_; }
  void setLiveUpdatesAllowed(bool allowed) { allowLiveUpdates_ = allowed; }
  // The custom language model's warm-up ran out of time at the start.
  bool clmWarmupDeferred() const { return clmWarmupDeferred_; }
  void setClmWarmupDeferred(bool deferred) { clmWarmupDeferred_ = deferred; }

  // Texts: what the session would insert, and its finished segments.
  const std::string& committedTranscriptText() const { return committed_; }
  void commit(const std::string& text) { committed_ = text; }
  const std::string& finalPrefix() const { return finalPrefix_; }
  void setFinalPrefix(const std::string& prefix) { finalPrefix_ = prefix; }
  void appendToFinalPrefix(const std::string& segment) { finalPrefix_ = appendSegment(finalPrefix_, segment); }

  // Timers of this session; they go with it. Arming one again replaces it.
  void armSafetyTimer(double seconds, Job fire) { safetyTimer_ = mainQueue_->asyncAfter(seconds, std::move(fire)); }
  void cancelSafetyTimer() { safetyTimer_.cancel(); }
  bool safetyTimerPending() const { return safetyTimer_.isPending(); }
  void armAutoStop(double seconds, Job fire) { autoStopTimer_ = mainQueue_->asyncAfter(seconds, std::move(fire)); }
  void cancelAutoStop() { autoStopTimer_.cancel(); }
  bool autoStopPending() const { return autoStopTimer_.isPending(); }
  void armStartupProbe(double seconds, Job fire) { startupProbeTimer_ = mainQueue_->asyncAfter(seconds, std::move(fire)); }
  void cancelStartupProbe() { startupProbeTimer_.cancel(); }
  void armWarmupBudget(double seconds, Job fire) { clmWarmupBudgetTimer_ = mainQueue_->asyncAfter(seconds, std::move(fire)); }
  void armRecoveryRetry(double seconds, Job fire) { recoveryRetryTimer_ = mainQueue_->asyncAfter(seconds, std::move(fire)); }

  // Auto-stop (the tap's stamps are in `tap`).
  const std::optional<WallTime>& lastPreviewTextChangeTime() const { return lastPreviewTextChange_; }
  void notePreviewTextChange(WallTime time) { lastPreviewTextChange_ = time; }
  int autoStopStallDeferrals() const { return autoStopStallDeferrals_; }
  // Counts a firing that found the tap stalled; returns the count.
  int countAutoStopStall() { return ++autoStopStallDeferrals_; }
  void clearAutoStopStalls() { autoStopStallDeferrals_ = 0; }

  StartupRecoveryCounters& startupRecovery() { return startupRecovery_; }

  // The primary's last final confidences, and the caps cues.
  const std::optional<ConfidenceSummary>& lastFinalConfidenceSummary() const { return lastFinalConfidence_; }
  void keepFinalConfidence(ConfidenceSummary summary) { lastFinalConfidence_ = std::move(summary); }
  CapsCueCache& caps() { return caps_; }
  const CapsCueCache& caps() const { return caps_; }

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

  StopPhraseTracker& stopPhrase() { return stopPhrase_; }
  const StopPhraseTracker& stopPhrase() const { return stopPhrase_; }

  LiveDraftQueue& drafts() { return drafts_; }
  const LiveDraftQueue& drafts() const { return drafts_; }

  // A retry starts without what the failed start heard: pending drafts,
  // auto-stop and probe timers, caps cues and confidences.
  void forgetStartForRetry() {
    drafts_.dropPending();
    drafts_.forgetLastPush();
    autoStopTimer_.cancel();
    startupProbeTimer_.cancel();
    caps_.clear();
    lastFinalConfidence_.reset();
  }

 private:
  const std::shared_ptr<SessionTapSink> tap_;
  const std::shared_ptr<MainQueue> mainQueue_;
  const uint64_t id_;
  std::shared_ptr<EnginePath> path_;

  std::optional<uint64_t> startUptime_, stopUptime_, finalizeUptime_;
  bool stopRequested_ = false;
  bool didFinalize_ = false;
  bool finalizationEnded_ = false;
  std::optional<std::string> setAsideText_;
  std::optional<int32_t> targetPID_;
  bool allowLiveUpdates_ = false;
  bool clmWarmupDeferred_ = false;
  std::string committed_;
  std::string finalPrefix_;

  WorkItem safetyTimer_, autoStopTimer_, startupProbeTimer_, clmWarmupBudgetTimer_, recoveryRetryTimer_;

  std::optional<WallTime> lastPreviewTextChange_;
  int autoStopStallDeferrals_ = 0;
  StartupRecoveryCounters startupRecovery_;

  std::optional<ConfidenceSummary> lastFinalConfidence_;
  CapsCueCache caps_;

  StopPhraseTracker stopPhrase_;
  LiveDraftQueue drafts_;
  std::unique_ptr<PreviewSidecar> previewSidecar_;
};

}  // namespace vk
