#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ClassicSpeech.h"
#include "platform/Clock.h"
#include "platform/WorkItem.h"
#include "recognition/AnalyzerStream.h"
#include "recognition/EnginePath.h"
#include "recognition/SessionTelemetry.h"
#include "recognition/analyzer/AnalyzerTelemetry.h"
#include "recognition/dual/DualContext.h"
#include "recognition/dual/DualTapRecords.h"

namespace vk {

// The Dual session: the analyzer (primary) and the classic recogniser
// (secondary) on one microphone tap. Each start is a numbered attempt of the
// session and an object of its own; only the current attempt's tap and
// results count, and dropping an attempt ends its classic recogniser. The
// classic side's results are kept as evidence for the decision at
// finalisation. Main thread only, except the tap block.
class DualPath final : public EnginePath, public std::enable_shared_from_this<DualPath> {
 public:
  static std::shared_ptr<DualPath> create(std::unique_ptr<DualContext> context);
  ~DualPath() override;

  void start() override;
  void stop() override;
  DualPath* dual() override { return this; }
  const DualPath* dual() const override { return this; }

  // MARK: what the session's other parts ask of it

  // Capture is about to end: logs the stop and lets a pending recovery go.
  void captureWillEnd();
  // Finalisation began: the fast finalise has nothing more to do, and a
  // primary left unjudged at the stop is judged.
  void finalizationBegan();
  // What a retry must not inherit: the attempt and its classic recogniser.
  void releaseCapture();
  // The startup probe or health check found the capture dead.
  void startupRecovery(SessionEngineKind kind, const std::string& reason);
  // Whether a hotkey stop waits for a recovery under way, and its end.
  bool shouldDeferStop();
  void resolveStartupRecovery(const std::string& reason);
  // The startup probe's verdict on the current attempt; false for another attempt.
  bool isCurrentAttempt(int attempt) const;
  // A primary result: false when it belongs to a replaced attempt. Counts it
  // and logs the first, late and periodic ones.
  bool acceptPrimaryResult(int attempt, bool standalone, bool isFinal);
  void notePrimaryAlternatives(const std::string& display, const std::vector<std::string>& alternatives);
  void logPrimaryEvent(int attempt, bool standalone, bool isFinal, size_t textChars);
  // The classic final captured for an immediate finalise, taken once.
  std::optional<std::string> takeImmediateFinal();
  // The primary's final came after the stop: true when the decision must
  // wait for the classic recogniser's final, which then finalises. A classic
  // recogniser holding the user's custom model is waited for, since only it
  // can hear words the primary cannot; so is one still decoding audio it was
  // given, whose text is not yet of the same speech. For the latter the wait
  // lasts at most `classicFinalWaitSeconds` (and the safety timer); then the
  // primary's final decides against the classic side's last final, never a
  // partial. It decides so at once when that recogniser, carrying none of the
  // user's words, is more than `classicBacklogWaitSeconds` of audio behind.
  // For the user's words, or a blank primary final, only the safety timer
  // bounds the wait (deferred while a decoder progresses).
  bool holdPrimaryFinalForClassic();
  // Measured on dictations of read speech: at rest the classic final came
  // within 10 ms of the primary's; with twelve CPU hogs on the program's two
  // cores within 0.8 s, or 3 to 8 s later.
  // A second keeps the two-sided decision in the first case and spares the
  // user the wait in the second.
  static constexpr double classicFinalWaitSeconds = 1.0;
  // At rest the classic recogniser decodes a second of audio in a fifth of
  // that, well within the bound; a first dictation's, which loads its model at
  // the key press, was up to 0.6 s behind on a busy test machine. One without
  // the user's words gives way to the primary on a busy CPU: with two CPU
  // hogs on the program's two cores it was 1.7 to 5.5 s behind, its final 4
  // to 11 s later.
  static constexpr double classicBacklogWaitSeconds = 1.0;
  // Whether a recogniser that has not delivered its final yet decoded more
  // since the last look, or is still getting ready to decode: the health
  // probe and the safety timer wait for such a one.
  bool decoderStillDecoding();
  // The session pastes before its decoders' finals (the safety timer, the
  // fast fallback, the bounded wait for the classic final): a final that
  // still comes goes to the session's record, never into the field.
  void notePasteBeforeFinals();
  bool pastedBeforeFinals() const { return pastedBeforeFinals_; }
  // Whether such a paste still waits for a decoder's final.
  bool awaitsLateFinal() const;
  // The session was torn down with such a final still due: the path waits
  // for it a while, with the primary's earlier segments to go in front of it.
  void waitForLateFinal(std::string primaryPrefix);
  // The primary's final after such a paste.
  void takeLatePrimaryFinal(const std::string& text);
  // The recovery retry runs without the custom language model.
  bool customLanguageModelDisabled() const { return disableCLMOnRetry_; }

  // MARK: attempts and their records

  void beginAttempt(int attempt);
  void resetAttemptTelemetry();
  DualAttemptTelemetry attemptTelemetry() const;
  // What the session's taps took, over all its attempts.
  DualTapRecords::Totals tapTotals() const;

  // MARK: what finalisation and the tests read

  bool isClassicOnly() const { return classicOnly_; }
  int activeAttempt() const { return attempt_->number; }
  int attemptPrimaryResultCount() const { return attempt_->primaryResults; }
  int attemptClassicResultCount() const { return attempt_->classicResults; }
  bool didLogStalePrimaryDrop() const { return attempt_->didLogStalePrimaryDrop; }
  bool didLogStaleClassicDrop() const { return attempt_->didLogStaleClassicDrop; }
  bool formatStaleAccepted() const { return formatStaleAccepted_; }
  bool startupRecoveryInFlight() const { return recoveryInFlight_; }
  std::optional<uint64_t> recoveryDeferralDeadline() const { return recoveryDeferralDeadline_; }
  const std::string& classicText() const { return attempt_->classicText; }
  const std::string& classicBestText() const { return attempt_->classicBestText; }
  const std::string& classicStitchedText() const { return attempt_->classicStitchedText; }
  const std::string& classicCapsHint() const { return attempt_->classicCapsHint; }
  const std::optional<std::string>& immediateFinalizeText() const { return attempt_->immediateFinalizeText; }
  const std::vector<std::string>& primaryAlternativeTexts() const { return attempt_->primaryAlternatives; }
  // What the classic recogniser said before each time it started its
  // transcript over; kept across attempts until the capture is released.
  const std::vector<std::string>& classicResetHints() const { return classicResetHints_; }
  // The primary analyzer of the current attempt, as it stands.
  const AnalyzerStream& primaryStream() const { return primary_; }
  // The classic text a fallback would paste now.
  std::string latestClassicCandidate() const;
  // The safety timer's interval for this session's texts.
  double safetyTimeoutInterval() const;

 private:
  // One start of the session: its classic recogniser, what that said, its
  // counts and timers. Replaced whole by the next start.
  struct Attempt {
    explicit Attempt(int number) : number(number) {}
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    const int number;
    std::shared_ptr<ClassicRecognitionRequest> classicRequest;
    std::shared_ptr<ClassicRecognitionTask> classicTask;
    std::string classicText, classicBestText, classicStitchedText, classicLastAppended, classicLastNonEmptyText,
        classicCapsHint;
    std::optional<std::string> immediateFinalizeText;
    std::optional<WallTime> classicLastResultTime;
    std::vector<std::string> primaryAlternatives;
    int primaryResults = 0;
    int classicResults = 0;
    bool didLogStalePrimaryDrop = false, didLogStaleClassicDrop = false;
    int healthDeferrals = 0;
    // How often the health probe looked again at decoders still decoding.
    int decodingRechecks = 0;
    WorkItem fastFinalizeTimer, healthTimer, settleTimer;
    // After the stop: which recogniser delivered its final, and how far each had decoded when last looked at.
    bool classicFinished = false, primaryFinished = false;
    // The classic recogniser carries the custom model; the primary's final, or
    // the fast fallback, waits for the classic final.
    bool classicHasCustomModel = false, primaryFinalHeld = false, fastFallbackWaits = false;
    uint64_t classicDecodedSeen = 0, primaryDecodedSeen = 0;
    // Looks in a row at a classic recogniser in what may be its last pass.
    int lastPassLooks = 0;
    // What the classic side had said by its last final result.
    struct Reading {
      std::string text, best, stitched;
    } atClassicFinal;
    // Bounds the primary final's wait for the classic final.
    WorkItem classicFinalWait;
  };
  struct Microphone {
    std::shared_ptr<AudioEngine> engine;
    AudioFormat format;
  };
  // What a start has made ready by the time the microphone's format settles.
  struct Start {
    int attempt;
    bool bluetooth, adopted;
    Microphone mic;
    std::shared_ptr<AudioBufferStream> input;
    AudioFormat analyzerFormat;
    std::shared_ptr<BufferConverter> converter;
    std::shared_ptr<ClassicRecognitionRequest> request;
  };
  enum class HealthCheck { probe, firstRecheck, secondRecheck, decodingRecheck };

  explicit DualPath(std::unique_ptr<DualContext> context);
  std::string tag(int attempt) const;
  void startAttempt();
  // False while a Bluetooth route settles: the start goes on by itself after it.
  bool settleFormat(Start& start);
  void afterBluetoothSettle(Start start, double nominal);
  void logStreamDivergence(const Start& start);
  void finishStart(const Start& start);
  Microphone readMicrophone();
  void replayPreCaptureSeed(AudioBufferStream& continuation, const AudioFormat& analyzerFormat,
                            BufferConverter& converter, ClassicRecognitionRequest* classicRequest, int attempt);
  void replayHeldForRetry(const Start& start);
  void handleClassicResult(int attempt, const std::optional<ClassicRecognitionResult>& result,
                           const std::optional<SystemError>& error);
  void takeClassicText(Attempt& a, const std::string& text);
  void takeLateClassicFinal(const ClassicRecognitionResult& result);
  bool awaitsFinal() const;
  // The classic recogniser owes its final and is still behind the audio it was given.
  bool classicStillDecoding() const;
  // Whether a decoder that owes its final is getting ready to decode, or
  // decoded more since the last look while more than `backlogSeconds` behind
  // the audio it was given; remembers how far each has decoded.
  bool decoderProgressed(double backlogSeconds);
  double primaryUndecodedSeconds() const;
  // The primary's final waited for the classic final as long as it may.
  void stopWaitingForClassicFinal();
  // The primary's final goes on without the final of a classic recogniser far behind its audio.
  void decideWithoutClassicFinal();
  // The decision weighs only what the classic side made final.
  void leaveOutClassicWordsSinceLastFinal();
  // The classic side carries no custom model and the primary's final has
  // words: the decision may go on without the classic final.
  bool classicFinalWaitIsBounded() const;
  void updateClassicSessionHints(const std::string& classicText);
  void startAttemptRecords(const DualAttemptTelemetry& telemetry);
  std::string primaryText() const;
  void logStopSummary();
  void judgePrimaryAtStop();
  void judgePrimaryAtFinalization();
  void reportPrimaryOutcome();
  bool primaryFinalDue() const;
  void armFastFinalize(int rearmCount);
  void fireFastFinalize(int rearmCount);
  void finalizeWithClassicFallback();
  void armHealthProbe(int attempt);
  void scheduleHealthCheck(int attempt, double delay, HealthCheck check);
  void fireHealthCheck(int attempt, HealthCheck check);
  void recover(const std::string& prefix, const std::string& reason);

  const std::unique_ptr<DualContext> context_;
  DualContext& ctx() const { return *context_; }
  AnalyzerStream primary_;
  // The rate of the primary's input, in the format the analyzer asked for.
  double primaryInputRate_ = 0;
  // The primary's results of every attempt of the session.
  const std::shared_ptr<AnalyzerTelemetry> primaryTelemetry_ = std::make_shared<AnalyzerTelemetry>();
  // Never null: attempt 0 stands for "no attempt running".
  std::shared_ptr<Attempt> attempt_;
  int attemptsStarted_ = 0;
  bool classicOnly_ = false;
  std::vector<std::string> classicResetHints_;

  // Startup recovery, across the session's attempts.
  int recoveryRetries_ = 0;
  bool disableCLMOnRetry_ = false;
  std::optional<std::string> lastRecoveryReason_;
  bool recoveryInFlight_ = false;
  std::optional<uint64_t> recoveryDeferralDeadline_;
  bool formatStaleAccepted_ = false;
  bool pastedBeforeFinals_ = false;
  // The stop left the primary's outcome open: its final was still due.
  bool primaryVerdictPending_ = false;
  uint64_t primaryDecodedAtStop_ = 0;
  std::string latePrimaryPrefix_;
  WorkItem lateFinalTimer_;

  // What the taps count, shared with the tap blocks.
  const std::shared_ptr<DualTapRecords> tapRecords_;
  // Counters of the whole session.
  int primaryResultCount_ = 0;
  int classicResultCount_ = 0;
  bool didLogFirstPrimaryResult_ = false, didLogFirstClassicResult_ = false, didLogLatePrimaryResult_ = false,
       didLogLateClassicResult_ = false;
  std::map<std::string, int> classicSessionHintCandidates_, classicSessionHintCounts_;
};

}  // namespace vk
