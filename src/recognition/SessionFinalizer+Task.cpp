#include <limits>

#include "core/InputMethodProtocol.h"
#include "core/Log.h"
#include "finalization/FinalOutputProofreading.h"
#include "insertion/TextInsertion.h"
#include "core/WordHelpers.h"
#include "platform/Unicode.h"
#include "recognition/SessionFinalizer.h"
#include "recognition/SpeechRecognizer.h"

// The finalisation task: the AI pass off the main thread, then a chain of
// main-queue steps with a wait at every inserter call. After each wait the
// session number is checked again, so a task whose session was overtaken by a
// newer one never writes into the target, records under, or tears down the
// newer session.

namespace vk {

namespace {
constexpr const char* unavailableNoticeKey = "aiUnavailable";
constexpr const char* unavailableNoticeText = "AI final-output transform unavailable";
// A dictation kept only in the history is never lost without a word.
constexpr const char* keptInHistoryNoticeText = "Not inserted: the dictation is in the recent dictations";
constexpr const char* draftLeftNoticeText =
    "Not inserted: its live text stays in the field; the dictation is in the recent dictations";

std::string modeName(const ProofreadingSettings& settings) { return std::string(rawValue(settings.mode)); }

void logTransformOutcome(const FinalOutputTransformResult& result, const ProofreadingSettings& settings) {
  if (result.skipReason) {
    log("AI transform: bypassed (" + result.skipReason->description() + ", mode=" + modeName(settings) + ")");
  } else {
    log("AI transform: applied (mode=" + modeName(settings) + ", rewriteStyle=" +
        std::string(rawValue(settings.rewriteStyle)) + ")");
  }
}

std::optional<uint64_t> finalizeUptime(const SpeechRecognizer& r, uint64_t session) {
  const RecognitionSession* s = r.session(session);
  return s ? s->finalizeUptimeNanoseconds() : std::nullopt;
}

void countVocabularyUsage(SpeechRecognizer& r, const FinalizeHandoff& h, const std::string& text) {
  if (r.appProfileStore().isAutoLearnEnabled()) r.vocabularyStore().recordUsage(text, h.targetBundleID);
}
}  // namespace

// An engine or a model may hand back a NUL or an escape; only line feeds and
// tabs of all the control characters are text to type.
std::string SessionFinalizer::finishedText(const std::string& text, TextProcessor::ContextMode mode) {
  std::string finished = unicode::removingStrayControls(text);
  if (mode == TextProcessor::ContextMode::casual) finished = unicode::lowercased(finished);
  return finished;
}

void SessionFinalizer::notifyProofreadingUnavailable(const std::string& reason) {
  auto r = recognizer_.lock();
  if (!r || !shownProofreadingNoticeKeys_.insert(unavailableNoticeKey).second) return;
  log("AI final-output transform availability fallback: " + reason);
  r->reportProofreadingNotice(unavailableNoticeText);
}

// Everything the task takes from the recogniser before leaving the main
// thread; it holds the recogniser itself only weakly from here on.
void SessionFinalizer::startFinalizeTask(FinalizeHandoff handoff, bool beforeFinals) {
  auto r = recognizer_.lock();
  if (!r) return;
  Handoff h = std::make_shared<const FinalizeHandoff>(std::move(handoff));
  unrecorded_[h->sessionID] = {h, h->text};
  // Quitting: the text goes into the history with the others, nowhere else.
  if (quitting_) return;
  tasks_.emplace(h->sessionID, nullptr);
  if (beforeFinals) pasteBeforeFinals_[h->sessionID].handoff = h;
  std::weak_ptr<SessionFinalizer> weak = weak_from_this();
  auto proofreader = r->finalOutputProofreader();
  auto mainQueue = r->services().mainQueue;
  r->services().tasks->detach([weak, recognizer = recognizer_, h, proofreader, mainQueue](const CancelToken&) {
    if (weak.expired() || recognizer.expired()) return;
    runAIPass(weak, h, *proofreader, mainQueue);
  });
}

// Off the main thread. The proofreader applies its own gates; only the two
// classic-fallback bypasses are decided here, and only in rewrite mode.
void SessionFinalizer::runAIPass(const std::weak_ptr<SessionFinalizer>& weak, const Handoff& h,
                                 FinalOutputProofreading& proofreader, const std::shared_ptr<MainQueue>& mainQueue) {
  auto resume = [weak, h, mainQueue](FinalOutputTransformResult result) {
    mainQueue->async([weak, h, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->finishAfterAIPass(h, std::move(result));
    });
  };
  if (h->lowTrustClassicFallback && h->rewriteOfClassicFallback) {
    log("AI transform bypass: low-trust classic fallback after repeated resets");
    resume({h->text, ProofreadingSkipReason::lowTrustClassicFallback});
    return;
  }
  if (h->primaryEmptyClassicFallback) {
    if (h->rewriteOfClassicFallback) {
      log("AI transform bypass: primary-empty classic fallback");
      resume({h->text, ProofreadingSkipReason::primaryEmptyClassicFallback});
      return;
    }
    log("AI transform: allowing fallback cleanup in " + modeName(h->settings) + " mode");
  }
  proofreader.transform(h->text, h->contextMode, h->protectedTerms, h->hints, std::move(resume));
}

void SessionFinalizer::finishAfterAIPass(const Handoff& h, FinalOutputTransformResult result) {
  if (quitting_) return;
  if (auto it = unrecorded_.find(h->sessionID); it != unrecorded_.end())
    it->second.second = finishedText(result.text, h->contextMode);
  if (waitsForOlderSession(h->sessionID)) {
    std::weak_ptr<SessionFinalizer> weak = weak_from_this();
    tasks_[h->sessionID] = [weak, h, result = std::move(result)] {
      if (auto self = weak.lock()) self->finishAfterAIPass(h, result);
    };
    return;
  }
  const std::string text = finishedText(result.text, h->contextMode);
  if (!resumeAfterWait(h, text, false, std::nullopt)) return;

  logTransformOutcome(result, h->settings);
  if (result.skipReason && result.skipReason->kind() == ProofreadingSkipReason::Kind::aiUnavailable)
    notifyProofreadingUnavailable(result.skipReason->carried());
  log("finalizePaste: '" + text + "'");

  awaitInserter(h, text, h->clearTarget, &TextInsertion::clearTarget, false, &SessionFinalizer::deliver);
}

void SessionFinalizer::deliver(const Handoff& h, const std::string& text) {
  auto r = recognizer_.lock();
  if (!r) return;
  const auto& bridge = r->inputMethodBridge();
  // Nothing left to say (a lone send phrase, "clear chat"): only the draft
  // goes. A final that came meanwhile is kept in the history.
  if (text.empty()) {
    if (bridge) bridge->cancel(h->sessionID);
    recordSession(*r, *h, text);
    taskEnded(h->sessionID);
    return;
  }
  const RecognitionSession* session = r->session(h->sessionID);
  r->logLatency("finalize insertion scheduling", session ? session->finalizeUptimeNanoseconds() : std::nullopt);

  const bool casual = h->contextMode == TextProcessor::ContextMode::casual;
  const auto& inserter = r->textInserter();
  if (goesInAheadOfNewerDraft(*r, *h)) {
    deliverAheadOfNewerDraft(h, text);
    return;
  }
  const DraftDeliveryMode mode = session ? session->drafts().mode() : DraftDeliveryMode::finalInsertOnly;
  if (mode != DraftDeliveryMode::finalInsertOnly && bridge) {
    // The bridge can only swap a draft that exists.
    const std::string& shown = r->shownText(h->sessionID);
    if (r->isLiveOutputEnabled() && !bridge->isActiveDraftApplied() && !unicode::isBlank(shown))
      bridge->updateMarkedText(shown, h->sessionID, false);
    if (committedByInputMethod(*r, *h, text, false)) {
      afterInsertion(h, text);
      return;
    }
    if (bridge->leftDraftInField(h->sessionID)) {
      log("finalizePaste: session " + std::to_string(h->sessionID) +
          " kept in the session history, not in the field: its live draft could not be taken out of it");
      r->reportNotInsertedNotice(draftLeftNoticeText);
      endSession(h, text, false);
      return;
    }
    // The input method's answer can come after a newer dictation began, whose
    // window or live text the inserter now serves: not this text's place.
    if (!resumeAfterWait(h, text, false, std::nullopt)) return;
    if (goesInAheadOfNewerDraft(*r, *h)) {
      deliverAheadOfNewerDraft(h, text);
      return;
    }
  }
  if (!inserter) {
    log("finalizePaste: no text inserter; text not inserted");
    afterInsertion(h, text);
    return;
  }
  inserter->insert(text, casual, resumeWhenDone(h, text, true, &SessionFinalizer::afterInserterInsert));
}

void SessionFinalizer::afterInserterInsert(const Handoff& h, const std::string& text) {
  auto r = recognizer_.lock();
  if (!r) return;
  if (!r->textInserter()->lastInsertStopped()) {
    afterInsertion(h, text);
    return;
  }
  // The inserter has told the user why; what the field has is not this text.
  log("finalizePaste: session " + std::to_string(h->sessionID) +
      " kept in the session history, not in the field: its insertion stopped");
  endSession(h, text, false);
}

void SessionFinalizer::deliverAheadOfNewerDraft(const Handoff& h, const std::string& text) {
  auto r = recognizer_.lock();
  if (!r) return;
  log("finalizePaste: session " + std::to_string(h->sessionID) + " goes in ahead of the live text of session " +
      std::to_string(r->sessionID()));
  if (!committedByInputMethod(*r, *h, text, true)) {
    keepInHistory(h, text, false, "the input method's field did not take it ahead of the newer draft");
    return;
  }
  afterInsertion(h, text);
}

bool SessionFinalizer::committedByInputMethod(SpeechRecognizer& r, const FinalizeHandoff& h, const std::string& text,
                                              bool aheadOfNewerDraft) {
  const auto& inserter = r.textInserter();
  const auto& bridge = r.inputMethodBridge();
  // A committed dictation follows the one before it the way a pasted one
  // does: a space between them, a capital after a full stop.
  const bool casual = h.contextMode == TextProcessor::ContextMode::casual;
  const std::string committed = inserter ? inserter->spacedForInsertion(text, casual) : text;
  const bool taken = aheadOfNewerDraft ? bridge->commitAheadOfActiveDraft(committed, h.sessionID)
                                       : bridge->commit(committed, h.sessionID);
  if (taken && inserter) inserter->recordInsertion(committed);
  return taken;
}

void SessionFinalizer::afterInsertion(const Handoff& h, const std::string& text) {
  auto r = recognizer_.lock();
  if (!r) return;
  r->logLatency("finalize insertion completed", finalizeUptime(*r, h->sessionID));
  awaitInserter(h, text, h->pressReturn, &TextInsertion::pressReturn, true, &SessionFinalizer::completeSession);
}

void SessionFinalizer::completeSession(const Handoff& h, const std::string& text) { endSession(h, text, true); }

void SessionFinalizer::endSession(const Handoff& h, const std::string& text, bool inField) {
  auto r = recognizer_.lock();
  if (!r) return;
  if (inField) countVocabularyUsage(*r, *h, text);
  recordSession(*r, *h, text);
  // Inserted beside a newer session: that one's start ended the watch for
  // corrections, and the recogniser and its capture are that one's.
  if (r->sessionID() != h->sessionID) {
    taskEnded(h->sessionID);
    return;
  }

  // Edits of a field that never got the text are no corrections of it.
  if (inField) {
    std::weak_ptr<SessionFinalizer> weak = weak_from_this();
    correctionsFound_ = r->correctionDetector().onCorrectionsFound(
        [weak, bundleID = h->targetBundleID](const std::vector<Correction>& corrections) {
          if (auto self = weak.lock()) self->handleDetectedCorrections(corrections, bundleID);
        });
    r->correctionDetector().startMonitoring(text, h->targetBundleID);
  }

  const std::optional<uint64_t> finalizedAt = finalizeUptime(*r, h->sessionID);
  cleanupSession(false, false, false);
  deepDisconnectIfDegraded();
  r->logLatency("finalize complete", finalizedAt);
  taskEnded(h->sessionID);
}

// An older session still finishing, whether its task runs or it still waits
// for its finals (bounded by its own safety timer), goes into the field first.
bool SessionFinalizer::waitsForOlderSession(uint64_t sessionID) const {
  std::optional<uint64_t> older;
  if (!tasks_.empty() && tasks_.begin()->first < sessionID) older = tasks_.begin()->first;
  if (auto r = recognizer_.lock(); r && !older) older = r->oldestSessionFinishingBefore(sessionID);
  if (!older) return false;
  log("finalizePaste: session " + std::to_string(sessionID) + " waits for session " + std::to_string(*older) +
      " to go in first");
  return true;
}

void SessionFinalizer::taskEnded(uint64_t sessionID) {
  tasks_.erase(sessionID);
  unrecorded_.erase(sessionID);
  auto r = recognizer_.lock();
  if (!r) return;
  r->finalizationEnded(sessionID);
  if (tasks_.empty() || !tasks_.begin()->second) return;
  // Not from inside the task that just ended.
  r->services().mainQueue->async(std::exchange(tasks_.begin()->second, nullptr));
}

// The newer session's input-method draft is no obstacle: IBus puts a commit
// in at the caret, ahead of the pre-edit text, in the window both are for.
// A send's Return or a clear's keys would reach that draft as well.
bool SessionFinalizer::goesInAheadOfNewerDraft(const SpeechRecognizer& r, const FinalizeHandoff& h) {
  const RecognitionSession* newest = r.session();
  const RecognitionSession* own = r.session(h.sessionID);
  const auto& bridge = r.inputMethodBridge();
  return newest && own && newest->id() != h.sessionID && own->targetPID() == newest->targetPID() &&
         r.liveDraftMode(*newest) == DraftDeliveryMode::nativeMarkedText && !h.pressReturn && !h.clearTarget &&
         bridge && bridge->activeSessionIdentifier() == im_protocol::sessionText(newest->id());
}

std::optional<std::string> SessionFinalizer::blockedByNewerSession(const SpeechRecognizer& r,
                                                                   const FinalizeHandoff& h) {
  const uint64_t sessionID = h.sessionID;
  const RecognitionSession* newest = r.session();
  const RecognitionSession* own = r.session(sessionID);
  if (!newest || newest->id() == sessionID) return std::nullopt;
  const std::string newer = "session " + std::to_string(newest->id());
  // Its live draft would be taken out by its length, or replaced whole. A
  // typed draft goes in at the caret: until one is in the field (a held
  // trigger refuses its keys) the older text can go in ahead of it, and the
  // inserter holds the drafts back until it has.
  const DraftDeliveryMode mode = r.liveDraftMode(*newest);
  const auto& bridge = r.inputMethodBridge();
  const bool noTypedDraftYet = mode == DraftDeliveryMode::eventTypedDraft && bridge &&
                               bridge->activeSessionIdentifier() == im_protocol::sessionText(newest->id()) &&
                               !bridge->isActiveDraftApplied();
  if (mode != DraftDeliveryMode::finalInsertOnly && !noTypedDraftYet && !goesInAheadOfNewerDraft(r, h))
    return newer + " shows its live text in the field";
  if (!own || own->targetPID() != newest->targetPID()) return newer + " dictates into another window";
  return std::nullopt;
}

void SessionFinalizer::awaitInserter(const Handoff& h, const std::string& text, bool wanted, InserterStep operation,
                                     bool inserted, Step next) {
  auto r = recognizer_.lock();
  if (!r) return;
  if (wanted && r->textInserter()) {
    ((*r->textInserter()).*operation)(resumeWhenDone(h, text, inserted, next));
    return;
  }
  (this->*next)(h, text);
}

std::function<void()> SessionFinalizer::resumeWhenDone(const Handoff& h, const std::string& text, bool inserted,
                                                          Step next) {
  std::weak_ptr<SessionFinalizer> weak = weak_from_this();
  auto r = recognizer_.lock();
  const uint64_t newestAtCall = r ? r->sessionID() : 0;
  return [weak, h, text, inserted, next, newestAtCall] {
    auto self = weak.lock();
    if (self && self->resumeAfterWait(h, text, inserted, newestAtCall)) (self.get()->*next)(h, text);
  };
}

// The user stopped the session before any newer one started: its text still
// goes in ahead of theirs, where nothing of the newest one is in the way. A
// session that started during an inserter call took the target from it, and
// one whose live draft or window is in the way owns the field: then the text
// goes only into the history, where the user can get it back, and the task
// touches nothing else: no keystroke, no correction watching, no teardown.
bool SessionFinalizer::resumeAfterWait(const Handoff& h, const std::string& text, bool inserted,
                                       std::optional<uint64_t> newestAtCall) {
  auto r = recognizer_.lock();
  if (!r || quitting_) return false;
  if (r->sessionID() == h->sessionID) return true;
  std::optional<std::string> blocked;
  if (!newestAtCall || *newestAtCall == r->sessionID()) {
    blocked = blockedByNewerSession(*r, *h);
    if (!blocked) return true;
  }
  keepInHistory(h, text, inserted, blocked);
  return false;
}

void SessionFinalizer::keepInHistory(const Handoff& h, const std::string& text, bool inserted,
                                     const std::optional<std::string>& reason) {
  auto r = recognizer_.lock();
  if (!r) return;
  if (reason) log("finalizePaste: session " + std::to_string(h->sessionID) + " not inserted: " + *reason);
  const std::string session = "session " + std::to_string(h->sessionID);
  const std::string newer = "session " + std::to_string(r->sessionID());
  if (inserted) {
    countVocabularyUsage(*r, *h, text);
  } else {
    log("finalizePaste commit skipped: stale session");
  }
  if (text.empty()) {
    if (inserted) log("finalizePaste: " + session + " had no text; " + newer + ", begun meanwhile, is left as it is");
  } else {
    recordSession(*r, *h, text);
    // The insertion may have stopped short of the field when the newer
    // session took the target; it went in where its keys waited for that
    // session's held trigger.
    const bool inField = inserted && !(r->textInserter() && r->textInserter()->lastInsertStopped());
    if (inField)
      log("finalizePaste: " + session + " went into the field and the session history; " + newer +
          ", begun meanwhile, is left as it is");
    else if (inserted)
      log("finalizePaste: " + session + " kept in the session history, not in the field: its insertion stopped when " +
          newer + " took the target");
    else
      log("finalizePaste: kept the skipped text in the session history");
    if (!inField) r->reportNotInsertedNotice(keptInHistoryNoticeText);
  }
  taskEnded(h->sessionID);
}

void SessionFinalizer::recordSession(SpeechRecognizer& r, const FinalizeHandoff& h, const std::string& text) {
  unrecorded_.erase(h.sessionID);
  PasteBeforeFinals* paste = pasteBeforeFinalsOf(h.sessionID);
  std::vector<LateFinal> lateFinals;
  if (paste) {
    paste->settled = true;
    lateFinals = std::exchange(paste->late, {});
  }
  if (text.empty() && lateFinals.empty()) return;
  SessionRecord record = makeRecord(r, h, text);
  for (const LateFinal& late : lateFinals) takeLateFinal(record, late, h.sessionID);
  if (record.pastedText.empty()) return;
  if (paste) paste->record = record;
  r.sessionStore().add(std::move(record));
}

void SessionFinalizer::recordUnfinishedAtQuit() {
  auto r = recognizer_.lock();
  if (!r || quitting_) return;
  quitting_ = true;
  // Oldest first, each session once: a running task ends here, and one still
  // waiting for its finals is decided now with what it has, as its safety
  // timer would.
  std::optional<uint64_t> last;
  for (;;) {
    std::optional<uint64_t> next = r->oldestSessionFinishingBefore(std::numeric_limits<uint64_t>::max());
    if (!tasks_.empty() && (!next || tasks_.begin()->first < *next)) next = tasks_.begin()->first;
    if (!next || next == last) break;
    last = next;
    if (!tasks_.erase(*next)) finalizePaste(*next);
    r->finalizationEnded(*next);
  }
  if (const RecognitionSession* current = r->session(); current && !current->didFinalize())
    finalizePaste(current->id());
  tasks_.clear();
  for (auto& [session, unrecorded] : std::exchange(unrecorded_, {})) {
    log("finalizePaste: session " + std::to_string(session) + " kept in the session history at quit");
    recordSession(*r, *unrecorded.first, unrecorded.second);
  }
}

SessionRecord SessionFinalizer::makeRecord(SpeechRecognizer& r, const FinalizeHandoff& h,
                                           const std::string& text) const {
  SessionRecord record;
  record.id = uuids_->make();
  record.timestamp = r.services().clock->now();
  record.pastedText = text;
  record.engine = rawValue(r.engine());
  record.targetBundleID = h.targetBundleID;
  record.mergeSubstitutions = h.mergeSubstitutions;
  record.primaryTextRaw = h.primaryTextRaw;
  record.classicTextRaw = h.classicTextRaw;
  record.selectedSource = h.selectedSource;
  record.decisionReason = h.decisionReason;
  record.decisionFeatures = h.decisionFeatures;
  record.decisionScoreClassic = h.decisionScoreClassic;
  return record;
}

}  // namespace vk
