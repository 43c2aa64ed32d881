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

std::string modeName(const ProofreadingSettings& settings) { return std::string(rawValue(settings.mode)); }

void logTransformOutcome(const FinalOutputTransformResult& result, const ProofreadingSettings& settings) {
  if (result.skipReason) {
    log("AI transform: bypassed (" + result.skipReason->description() + ", mode=" + modeName(settings) + ")");
  } else {
    log("AI transform: applied (mode=" + modeName(settings) + ", rewriteStyle=" +
        std::string(rawValue(settings.rewriteStyle)) + ")");
  }
}

std::optional<uint64_t> finalizeUptime(const SpeechRecognizer& r) {
  return r.session() ? r.session()->finalizeUptimeNanoseconds() : std::nullopt;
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
  pasteBeforeFinals_.reset();
  if (beforeFinals) {
    pasteBeforeFinals_.emplace();
    pasteBeforeFinals_->handoff = h;
  }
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
  const std::string text = finishedText(result.text, h->contextMode);
  if (!resumeAfterWait(h, text, false)) return;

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
    return;
  }
  const RecognitionSession* session = r->session();
  r->logLatency("finalize insertion scheduling", session ? session->finalizeUptimeNanoseconds() : std::nullopt);

  const bool casual = h->contextMode == TextProcessor::ContextMode::casual;
  const auto& inserter = r->textInserter();
  const DraftDeliveryMode mode = session ? session->drafts().mode() : DraftDeliveryMode::finalInsertOnly;
  if (mode != DraftDeliveryMode::finalInsertOnly && bridge) {
    // The bridge can only swap a draft that exists.
    if (r->isLiveOutputEnabled() && !bridge->isActiveDraftApplied() && !unicode::isBlank(r->previewText()))
      bridge->updateMarkedText(r->previewText(), h->sessionID, false);
    // A committed dictation follows the one before it the way a pasted one
    // does: a space between them, a capital after a full stop.
    const std::string committed = inserter ? inserter->spacedForInsertion(text, casual) : text;
    if (bridge->commit(committed, h->sessionID)) {
      if (inserter) inserter->recordInsertion(committed);
      afterInsertion(h, text);
      return;
    }
  }
  if (!inserter) {
    log("finalizePaste: no text inserter; text not inserted");
    afterInsertion(h, text);
    return;
  }
  inserter->insert(text, casual, resumeWhenDone(h, text, true, &SessionFinalizer::afterInsertion));
}

void SessionFinalizer::afterInsertion(const Handoff& h, const std::string& text) {
  auto r = recognizer_.lock();
  if (!r) return;
  r->logLatency("finalize insertion completed", finalizeUptime(*r));
  awaitInserter(h, text, h->pressReturn, &TextInsertion::pressReturn, true, &SessionFinalizer::completeSession);
}

void SessionFinalizer::completeSession(const Handoff& h, const std::string& text) {
  auto r = recognizer_.lock();
  if (!r) return;
  countVocabularyUsage(*r, *h, text);
  recordSession(*r, *h, text);

  std::weak_ptr<SessionFinalizer> weak = weak_from_this();
  correctionsFound_ = r->correctionDetector().onCorrectionsFound(
      [weak, bundleID = h->targetBundleID](const std::vector<Correction>& corrections) {
        if (auto self = weak.lock()) self->handleDetectedCorrections(corrections, bundleID);
      });
  r->correctionDetector().startMonitoring(text, h->targetBundleID);

  const std::optional<uint64_t> finalizedAt = finalizeUptime(*r);
  cleanupSession(false, false, false);
  deepDisconnectIfDegraded();
  r->logLatency("finalize complete", finalizedAt);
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
  return [weak, h, text, inserted, next] {
    auto self = weak.lock();
    if (self && self->resumeAfterWait(h, text, inserted)) (self.get()->*next)(h, text);
  };
}

// A newer session owns the target and the recogniser now. The text of the old
// one still goes into the history, where the user can get it back, but the
// task touches nothing else: no keystroke, no correction watching, no teardown.
bool SessionFinalizer::resumeAfterWait(const Handoff& h, const std::string& text, bool inserted) {
  auto r = recognizer_.lock();
  if (!r) return false;
  if (r->sessionID() == h->sessionID) return true;
  if (inserted) {
    log("finalizePaste: newer session started during insertion; leaving it alone");
    countVocabularyUsage(*r, *h, text);
  } else {
    log("finalizePaste commit skipped: stale session");
  }
  if (!text.empty()) {
    recordSession(*r, *h, text);
    if (!inserted) log("finalizePaste: kept the skipped text in the session history");
  }
  return false;
}

void SessionFinalizer::recordSession(SpeechRecognizer& r, const FinalizeHandoff& h, const std::string& text) {
  PasteBeforeFinals* paste = pasteBeforeFinalsOf(h.sessionID);
  std::string recorded = text;
  if (paste && splitOnWhitespace(paste->late).size() > splitOnWhitespace(text).size()) {
    log("Late final of session " + std::to_string(h.sessionID) + " recorded instead of the paste");
    recorded = std::exchange(paste->late, {});
  }
  if (paste) paste->settled = true;
  if (recorded.empty()) return;
  SessionRecord record = makeRecord(r, h, recorded);
  if (paste) paste->record = record;
  r.sessionStore().add(std::move(record));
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
