#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "finalization/DualEngineMerger.h"
#include "finalization/ProofreadingSettings.h"
#include "platform/Clock.h"
#include "platform/Published.h"
#include "recognition/Neighbours.h"
#include "textprocessing/CorrectionWatch.h"
#include "textprocessing/SessionRecord.h"
#include "textprocessing/TextProcessor.h"

namespace vk {

class FinalOutputProofreading;
class MainQueue;
class RecognitionSession;
class SpeechRecognizer;
class TextInsertion;

// Everything the finalisation task needs of one finished session, copied out
// of the recogniser when the pipeline ends, so the task never reads session
// state that a newer session may already have replaced.
struct FinalizeHandoff {
  uint64_t sessionID = 0;
  std::string text;
  TextProcessor::ContextMode contextMode = TextProcessor::ContextMode::general;
  ProofreadingSettings settings;
  std::vector<std::string> protectedTerms;
  std::optional<FinalOutputRawHints> hints;
  bool primaryEmptyClassicFallback = false;
  bool lowTrustClassicFallback = false;
  bool rewriteOfClassicFallback = false;
  bool pressReturn = false;
  bool clearTarget = false;
  std::vector<std::string> mergeSubstitutions;
  std::optional<std::string> targetBundleID;
  std::optional<std::string> primaryTextRaw;
  std::optional<std::string> classicTextRaw;
  std::optional<std::string> selectedSource;
  std::optional<std::string> decisionReason;
  std::optional<DualDecisionFeatureSnapshot> decisionFeatures;
  std::optional<double> decisionScoreClassic;
};

// Turns a finished session of the recogniser into one inserted text: the
// pipeline picks and cleans the final text, a task runs the AI pass, inserts,
// records the session and tears it down; afterwards the user's corrections
// become vocabulary. Owned by the recogniser (its `finalization`), holding it
// weakly. Main thread, except the AI pass.
//
// Split over SessionFinalizer.cpp (the pipeline), +Task (the task after it)
// and +Teardown (corrections, session teardown, deep disconnect).
class SessionFinalizer : public SessionFinalization, public std::enable_shared_from_this<SessionFinalizer> {
 public:
  // `uuids` names the session records.
  static std::shared_ptr<SessionFinalizer> create(const std::shared_ptr<SpeechRecognizer>& recognizer,
                                                  std::shared_ptr<Uuids> uuids);

  // SessionFinalization
  void finalizePaste(uint64_t sessionID) override;
  void cleanupSession(bool keepAudioEngineRunning, bool keepPreCapture, bool preCaptureFlag) override;
  void deepDisconnectIfDegraded() override;
  void recordLateFinal(uint64_t sessionID, const std::string& text, LateFinalSide side) override;
  void lateFinalsEnded(uint64_t sessionID) override;
  // The sessions still waiting for their finals are decided with what they
  // have; every text not yet in the history goes there, oldest first.
  void recordUnfinishedAtQuit() override;

  // The text the input method shows while the AI pass runs: the session's live
  // preview when it has words, else its committed text. The session may be
  // finishing beside a newer one.
  static std::string finalPolishSeedText(const SpeechRecognizer& recognizer, const RecognitionSession& session);
  // Manual vocabulary terms, then the target profile's extra terms.
  std::vector<std::string> protectedFinalOutputTerms(const std::optional<std::string>& bundleID) const;
  // Tells the user once per run that the AI pass cannot run.
  void notifyProofreadingUnavailable(const std::string& reason);
  // Learns the corrected words, attaches the corrections to the newest
  // session record; returns the learned texts.
  std::vector<std::string> handleDetectedCorrections(const std::vector<Correction>& corrections,
                                                     const std::optional<std::string>& bundleID);
  void rewarmAfterDeepDisconnect();

  static constexpr double deepDisconnectRewarmDelaySeconds = 8.0;

 private:
  SessionFinalizer(std::weak_ptr<SpeechRecognizer> recognizer, std::shared_ptr<Uuids> uuids);

  // The task, one chain of main-queue callbacks per session.
  using Handoff = std::shared_ptr<const FinalizeHandoff>;
  using Step = void (SessionFinalizer::*)(const Handoff&, const std::string&);
  // `beforeFinals`: the session pastes without its decoders' finals.
  void startFinalizeTask(FinalizeHandoff handoff, bool beforeFinals);
  // Off the main thread; holds the finaliser only weakly and locks it only on the main queue.
  static void runAIPass(const std::weak_ptr<SessionFinalizer>& finalizer, const Handoff& handoff,
                        FinalOutputProofreading& proofreader, const std::shared_ptr<MainQueue>& mainQueue);
  void finishAfterAIPass(const Handoff& handoff, FinalOutputTransformResult result);
  void deliver(const Handoff& handoff, const std::string& text);
  // Through the input method, at the caret ahead of the newer session's draft.
  void deliverAheadOfNewerDraft(const Handoff& handoff, const std::string& text);
  // The input method's commit of the text, in place of the session's own
  // draft or ahead of the newer one's; true when it went in.
  static bool committedByInputMethod(SpeechRecognizer& recognizer, const FinalizeHandoff& handoff,
                                     const std::string& text, bool aheadOfNewerDraft);
  // After the inserter's paste or typing: a text that did not go into the
  // field ends the session without Return, usage or correction watch.
  void afterInserterInsert(const Handoff& handoff, const std::string& text);
  void afterInsertion(const Handoff& handoff, const std::string& text);
  void completeSession(const Handoff& handoff, const std::string& text);
  // Records the session and tears it down; a text in the field also counts
  // its vocabulary as used and is watched for the user's corrections.
  void endSession(const Handoff& handoff, const std::string& text, bool inField);
  // Runs the inserter's `operation` when `wanted`, then `next`; the task
  // goes on only while its session is current.
  using InserterStep = void (TextInsertion::*)(std::function<void()>);
  void awaitInserter(const Handoff& handoff, const std::string& text, bool wanted, InserterStep operation,
                     bool inserted, Step next);
  // The completion of an inserter call: goes on with `next` while the session is current.
  std::function<void()> resumeWhenDone(const Handoff& handoff, const std::string& text, bool inserted, Step next);
  // Whether the handoff's session may still reach the field after a wait;
  // if not, the text is kept in the history and the task ends. A session
  // that started during an inserter call (`newestAtCall` is the newest
  // session when it began) took the target from it.
  bool resumeAfterWait(const Handoff& handoff, const std::string& text, bool inserted,
                       std::optional<uint64_t> newestAtCall);
  // Why a session finalised beside a newer one can no longer put its text
  // in the field; none when it still can.
  static std::optional<std::string> blockedByNewerSession(const SpeechRecognizer& recognizer,
                                                          const FinalizeHandoff& handoff);
  // Whether the session's text goes into the field through the input method,
  // ahead of the newer session's draft there.
  static bool goesInAheadOfNewerDraft(const SpeechRecognizer& recognizer, const FinalizeHandoff& handoff);
  // The text goes only into the history, with `reason` in the log, and the task ends.
  void keepInHistory(const Handoff& handoff, const std::string& text, bool inserted,
                     const std::optional<std::string>& reason);
  // Whether the session's text must wait for an older session's to go in.
  bool waitsForOlderSession(uint64_t sessionID) const;
  // The task of that session is over; the oldest one left goes on if it waited.
  void taskEnded(uint64_t sessionID);
  // The writing mode's processing and the cleanup, then what is typed of it:
  // for a paste and for a final after it alike.
  static std::string processForInsertion(SpeechRecognizer& recognizer, const std::string& text,
                                         const std::optional<std::string>& bundleID,
                                         TextProcessor::ContextMode& effectiveMode);
  static std::string finishedText(const std::string& text, TextProcessor::ContextMode mode);
  // The session's record, with the late finals that came while its task ran.
  void recordSession(SpeechRecognizer& recognizer, const FinalizeHandoff& handoff, const std::string& text);
  SessionRecord makeRecord(SpeechRecognizer& recognizer, const FinalizeHandoff& handoff, const std::string& text) const;

  // A decoder's final after the paste: as it would have been inserted, and as the decoder said it.
  struct LateFinal {
    std::string text, raw;
    LateFinalSide side;
  };
  // A session that pasted before its decoders' finals: a final that comes
  // later goes in its record.
  struct PasteBeforeFinals {
    Handoff handoff;
    // The task is over; `record` is what it put in the history, if anything.
    bool settled = false;
    std::optional<SessionRecord> record;
    // The late finals that came while the task still ran.
    std::vector<LateFinal> late;
  };
  PasteBeforeFinals* pasteBeforeFinalsOf(uint64_t sessionID);
  // The record says what went into the field: a late final replaces that
  // only where it says every pasted word in order and more; otherwise it goes
  // beside it, as its decoder's raw text. False when it changes nothing.
  static bool takeLateFinal(SessionRecord& record, const LateFinal& late, uint64_t sessionID);

  std::weak_ptr<SpeechRecognizer> recognizer_;
  std::shared_ptr<Uuids> uuids_;
  // The notices the user has seen in this run.
  std::set<std::string> shownProofreadingNoticeKeys_;
  // Each such session until its recognisers can deliver no final any more.
  std::map<uint64_t, PasteBeforeFinals> pasteBeforeFinals_;
  // The sessions whose tasks run, oldest first, each with the delivery it
  // holds back while an older one has not ended or still finishes: dictations
  // reach the field in the order they were spoken.
  std::map<uint64_t, std::function<void()>> tasks_;
  // The text of each task not in the history yet (before the AI pass, then
  // after it): what quitting keeps of it.
  std::map<uint64_t, std::pair<Handoff, std::string>> unrecorded_;
  // Quitting: no task goes on, and a finalisation records at once.
  bool quitting_ = false;
  // Where the detector's reports go: the last finished session's handler.
  Subscription correctionsFound_;
};

}  // namespace vk
