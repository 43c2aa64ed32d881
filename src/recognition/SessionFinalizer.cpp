/*
 * Turns a session's recognised speech into the text to insert, and updates the history when a
 * final result arrives after the paste. finalizePaste runs the path on the main queue: echo
 * stripping, choice between the two engines, draft rescue, vocabulary merge, control phrases,
 * writing mode and cleanup, then a FinalizeHandoff given to startFinalizeTask. The steps up to the
 * merge share a PipelineState and read what earlier ones wrote, so their order matters.
 * recordLateFinal repeats only the later text steps, and only for a session that has an entry in
 * pasteBeforeFinals_.
 */
#include "recognition/SessionFinalizer.h"

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "finalization/ControlPhrases.h"
#include "finalization/DualClassicCandidatePolicy.h"
#include "finalization/EchoStripper.h"
#include "finalization/FinalDraftCommitPolicy.h"
#include "finalization/FinalTextCleanup.h"
#include "finalization/NumberedLineFusion.h"
#include "finalization/ResultMerger.h"
#include "core/WordHelpers.h"
#include "platform/NumberFormat.h"
#include "platform/Regex.h"
#include "platform/Unicode.h"
#include "recognition/RecognizerTextHelpers.h"
#include "recognition/SpeechRecognizer.h"
#include "recognition/dual/DualPath.h"

namespace vk {

namespace {

// A static string, so that functions returning a const reference have an empty value that outlives
// the call.
const std::string& noText() {
  static const std::string empty;
  return empty;
}
// What the Dual session's classic side said last; nothing for other engines.
const std::string& classicTextOf(const RecognitionSession& session) {
  const DualPath* dual = session.dual();
  return dual ? dual->classicText() : noText();
}

// How often the Dual session's classic side started over; 0 for other engines.
size_t classicResetCount(const RecognitionSession& session) {
  const DualPath* dual = session.dual();
  return dual ? dual->classicResetHints().size() : 0;
}

std::string decimals3(double value) { return formatFixed(value, 3); }
std::string decimals3(const std::optional<double>& value) { return value ? formatFixed(*value, 3) : "nil"; }

// The running state of one pass through the pipeline.
struct PipelineState {
  // Set once by finalizePaste; when false, no choice between engines is made and no decision
  // record is filled.
  bool twoEngine = false;
  // Starts as the committed transcript, but may be cleared, stripped of echoes or replaced by an
  // alternative before the engines are compared.
  std::string primary;
  std::string classic;
  // The result so far. The decision sets it, then the rescue and the merge each replace it, while
  // primary and classic keep the inputs of the decision.
  std::string text;
  bool useClassic = false;
  // This default stands when the decision step returns early, for a single engine or an empty
  // classic text.
  std::string reason = "primary_only";
  std::string selectedLabel = "primary";
  // Filled only from a full decision; a fused list or an early return leaves this and scoreClassic
  // empty.
  std::optional<DualDecisionFeatureSnapshot> features;
  std::optional<double> scoreClassic;
  // True when the classic text won for the reason primaryEmpty. It turns off the vocabulary merge
  // and the term protection later on.
  bool primaryEmptyClassicFallback = false;
};

// A word repeated three times is an echo whatever the engine; shorter repeats
// are kept when the engine was sure of what it heard.
std::string stripEchoes(const SpeechRecognizer& r, const RecognitionSession& session, const std::string& primary) {
  // A run of three or more skips the exemptions below and goes straight to stripping.
  if (longestRepeatRun(primary) < 3) {
    const auto& summary = session.lastFinalConfidenceSummary();
    // Both limits are inclusive and both must hold: an average of 0.80 with a low ratio of 0.10 is
    // confident, but 0.80 with 0.20 is not. A session without a summary is never confident.
    const bool confident = r.engine() == SpeechEngine::dual && summary && summary->average >= 0.75 &&
                           summary->lowRatio <= 0.15;
    // The classic engine keeps its short repeats without a confidence check.
    if (r.engine() == SpeechEngine::classic || confident) {
      log("EchoStripper: skipped (high-confidence / non-severe repetition)");
      return primary;
    }
  }
  std::string stripped = EchoStripper::strip(primary);
  if (stripped != primary) log("EchoStripper: '" + primary + "' → '" + stripped + "'");
  return stripped;
}

void logDecision(const DualEngineDecision& d, const std::string& selectedLabel) {
  log(std::string("Dual decision: useClassic=") + formatBool(d.useClassic) + " reason=" + d.reason +
      " primaryScore=" + decimals3(d.primaryScore) + " classicScore=" + decimals3(d.classicScore) +
      " confAvg=" + decimals3(d.avgConfidence) + " confLow=" + decimals3(d.lowConfidenceRatio) +
      " coverage=" + decimals3(d.coverageRatio) + " overlap=" + decimals3(d.overlapRatio) +
      " rankerClassic=" + decimals3(d.decisionScoreClassic));
  log("DUAL_DECISION_TRACE selectedPrimary=" + selectedLabel + " useClassic=" + formatBool(d.useClassic) +
      " reason=" + d.reason + " scoreClassic=" + decimals3(d.decisionScoreClassic) +
      " primaryScore=" + decimals3(d.primaryScore) + " classicScore=" + decimals3(d.classicScore) +
      " coverage=" + decimals3(d.coverageRatio) + " overlap=" + decimals3(d.overlapRatio) +
      " confAvg=" + decimals3(d.avgConfidence) + " confLow=" + decimals3(d.lowConfidenceRatio));
}

// Which engine's text the session keeps: an alternative of the primary, a
// fused numbered list, or the decision between the two.
void decideBetweenEngines(const RecognitionSession& r, TermTexts vocabulary, PipelineState& s) {
  // Set first, so that the early return for a single engine or an empty classic text still leaves
  // the primary text as the result.
  s.text = s.primary;
  if (!s.twoEngine || s.classic.empty()) return;
  const auto& summary = r.lastFinalConfidenceSummary();
  // The chosen alternative takes the primary's place, so the fusion and the decision below both
  // compare that text with the classic one.
  PrimaryCandidate chosen =
      DualEngineMerger::choosePrimaryCandidate(s.primary, r.dual()->primaryAlternativeTexts(), s.classic, summary);
  if (chosen.label != "primary") {
    log("Dual alternatives: selected " + chosen.label + " as primary candidate");
    s.primary = chosen.text;
    s.text = s.primary;
  }
  s.selectedLabel = chosen.label;

  // Fusion is tried before the decision and, if accepted, ends the function. The mode stored as
  // the reason is what fillDecisionRecord later uses to recognise a fused result.
  auto fused = DualEngineMerger::fuseNumberedLines(s.primary, s.classic);
  if (fused && fused->mode == DualEngineMerger::numberedLineFusionMode && !unicode::isBlank(fused->text)) {
    log("Dual fusion: mode=" + fused->mode + " usedClassicOnly=" + formatBool(fused->usedClassicOnly));
    s.text = fused->text;
    s.useClassic = fused->usedClassicOnly;
    s.reason = fused->mode;
    return;
  }
  DualEngineDecision decision = DualEngineMerger::decide(s.primary, s.classic, summary);
  // The vocabulary can only turn a primary win into a classic one, not the reverse. It is applied
  // before logging, so the trace and the record show the overriding reason beside the scores that
  // decide computed.
  if (!decision.useClassic &&
      DualEngineMerger::classicHoldsMoreTerms(s.primary, s.classic, {vocabulary.begin(), vocabulary.end()})) {
    decision.useClassic = true;
    decision.reason = DualEngineMerger::reason::classicVocabularyTerms;
  }
  logDecision(decision, s.selectedLabel);
  s.reason = decision.reason;
  s.features = decision.decisionFeatures;
  s.scoreClassic = decision.decisionScoreClassic;
  s.useClassic = decision.useClassic;
  if (decision.useClassic) s.text = s.classic;
}

// Compares the chosen text with what the session has shown on screen, and returns the policy's
// draft when it offers one. Sessions in eventTypedDraft mode skip this and keep their text.
std::string rescueDraft(const SpeechRecognizer& r, const RecognitionSession& session, const std::string& text) {
  if (session.drafts().mode() == DraftDeliveryMode::eventTypedDraft) return text;
  auto rescued =
      FinalDraftCommitPolicy::rescueDraft(text, r.shownText(session.id()), session.sessionUsedPreviewSidecar());
  if (!rescued) return text;
  log("Finalize rescue: keeping longer preview draft (previewLength=" +
      std::to_string(unicode::graphemeCount(*rescued)) +
      ", finalLength=" + std::to_string(unicode::graphemeCount(text)) + ")");
  return *rescued;
}

// Returns the input unchanged unless the merger reports a substitution, so no change to the text
// goes unrecorded. The substitutions are appended to the caller's list, which ends up in the
// handoff.
std::string applyMerge(const std::string& text, const std::string& secondary, ResultMerger::SecondarySource source,
                       TermTexts terms, const std::string& linePrefix, const std::string& resultPrefix,
                       std::vector<std::string>& substitutions) {
  MergeResult merged = ResultMerger::merge(text, secondary, terms, source);
  if (merged.substitutions.empty()) return text;
  for (const auto& sub : merged.substitutions) {
    log(linePrefix + "'" + sub.original + "' -> '" + sub.replacement + "'");
    substitutions.push_back(sub.original + " → " + sub.replacement);
  }
  log(resultPrefix + "'" + merged.text + "'");
  return merged.text;
}

std::string mergeVocabulary(const SpeechRecognizer& r, const RecognitionSession& session, const PipelineState& s,
                            std::vector<std::string>& substitutions) {
  // Read in place, and of a long vocabulary only its highest-ranked terms:
  // a dictation's finalisation costs the same whatever the vocabulary holds.
  const TermTexts terms = r.rankedVocabulary();
  if (terms.empty()) return s.text;
  if (s.twoEngine) {
    // A primary-empty fallback also has useClassic set, so it must be tested first to get its own
    // log line; both cases return the text unmerged.
    if (s.primaryEmptyClassicFallback) {
      log("Merge: skipped vocabulary merge (primary-empty classic fallback)");
      return s.text;
    }
    if (s.useClassic) {
      log("Merge: skipped vocabulary merge (classic won decision — commit wholesale)");
      return s.text;
    }
    // Only a primary win or a fusion not made from the classic side alone gets here, with the
    // classic side's latest words as the second opinion.
    return applyMerge(s.text, classicTextOf(session), ResultMerger::SecondarySource::recogniser, terms, "Merge: ",
                      "Merge result: ", substitutions);
  }
  // There is no second recogniser here, so the merge works from the vocabulary alone: the
  // secondary text is empty and its source is none.
  if (r.engine() == SpeechEngine::parakeetTDT)
    return applyMerge(s.text, "", ResultMerger::SecondarySource::none, terms, "Merge (Parakeet standalone): ",
                      "Merge result (Parakeet standalone): ", substitutions);
  return s.text;
}

// The text processor reads the writing mode from the settings, so a profile's
// mode is put there for exactly one call and the user's own mode put back.
std::string processUnderWritingMode(SpeechRecognizer& r, const std::string& text,
                                    const std::optional<std::string>& bundleID,
                                    TextProcessor::ContextMode& effectiveMode) {
  Defaults& defaults = *r.services().defaults;
  std::optional<AppProfile> profile;
  if (bundleID) profile = r.appProfileStore().profile(*bundleID);
  std::optional<TextProcessor::ContextMode> profileMode;
  if (profile && profile->contextMode) profileMode = contextModeFromRawValue(*profile->contextMode);
  // Without a profile mode the settings already hold the right value, so the text is processed
  // without touching them.
  if (!profileMode) {
    effectiveMode = TextProcessor::contextMode(defaults);
    return r.textProcessor().process(text);
  }
  // Must be read before the profile's mode is written; read afterwards, it would return the
  // profile's mode and the user's own would be lost.
  const TextProcessor::ContextMode globalMode = TextProcessor::contextMode(defaults);
  defaults.set(TextProcessor::contextModeKey, *profile->contextMode);
  std::string processed = r.textProcessor().process(text);
  defaults.set(TextProcessor::contextModeKey, rawValue(globalMode));
  effectiveMode = *profileMode;
  return processed;
}

}  // namespace

// The writing mode's processing and the final cleanup, for a paste and for a
// final that came after it alike.
std::string SessionFinalizer::processForInsertion(SpeechRecognizer& r, const std::string& text,
                                                  const std::optional<std::string>& bundleID,
                                                  TextProcessor::ContextMode& effectiveMode) {
  // Cleanup runs on the processed text, so it also tidies what the writing mode produced. The
  // comparison after it only decides whether to log.
  const std::string processed = processUnderWritingMode(r, text, bundleID, effectiveMode);
  std::string cleaned = cleanUpFinalText(processed);
  if (cleaned != processed) log("Finalize cleanup: normalized punctuation/list artifacts");
  return cleaned;
}

namespace {

// Gives the proofreader both engines' words and the confidence figures. Returns nothing unless the
// mode is proofread and two engines took part.
std::optional<FinalOutputRawHints> rawHints(const RecognitionSession& r, const PipelineState& s,
                                            const ProofreadingSettings& settings) {
  if (settings.mode != FinalOutputAIMode::proofread || !s.twoEngine) return std::nullopt;
  FinalOutputRawHints hints;
  // Taken from the session rather than from s.primary, which may have been cleared, stripped or
  // swapped for an alternative by now.
  hints.primaryTranscript = r.committedTranscriptText();
  if (!s.classic.empty()) hints.secondaryTranscript = s.classic;
  if (const auto& summary = r.lastFinalConfidenceSummary()) {
    hints.confidenceAverage = summary->average;
    hints.lowConfidenceRatio = summary->lowRatio;
    hints.tokenCount = summary->tokenCount;
  }
  // A fused list counts as primary here unless it used the classic side alone.
  hints.engine = s.useClassic ? "classic" : "primary";
  return hints;
}

// Copies how the choice was made into the handoff; with one engine these fields keep their
// defaults.
void fillDecisionRecord(const RecognitionSession& r, const PipelineState& s, FinalizeHandoff& h) {
  if (!s.twoEngine) return;
  h.primaryTextRaw = r.committedTranscriptText();
  h.classicTextRaw = s.classic;
  h.decisionReason = s.reason;
  // Tested before useClassic, because a fusion made from the classic side alone sets that flag too
  // and would otherwise be labelled "classic".
  if (s.reason == DualEngineMerger::numberedLineFusionMode)
    h.selectedSource = "fused";
  else
    h.selectedSource = s.useClassic ? "classic" : s.selectedLabel;
  h.decisionFeatures = s.features;
  h.decisionScoreClassic = s.scoreClassic;
}

}  // namespace

// Hands out the object in a shared_ptr, which weak_from_this needs when a deep disconnect is
// scheduled. The recogniser is kept only as a weak pointer, so the finalizer doesn't prolong its
// life.
std::shared_ptr<SessionFinalizer> SessionFinalizer::create(const std::shared_ptr<SpeechRecognizer>& recognizer,
                                                           std::shared_ptr<Uuids> uuids) {
  return std::shared_ptr<SessionFinalizer>(new SessionFinalizer(recognizer, std::move(uuids)));
}

SessionFinalizer::SessionFinalizer(std::weak_ptr<SpeechRecognizer> recognizer, std::shared_ptr<Uuids> uuids)
    : recognizer_(std::move(recognizer)), uuids_(std::move(uuids)) {}

// Prefers the text on screen, so the polish starts from what the user sees; the committed
// transcript stands in when that is blank.
std::string SessionFinalizer::finalPolishSeedText(const SpeechRecognizer& r, const RecognitionSession& session) {
  const std::string& shown = r.shownText(session.id());
  return unicode::isBlank(shown) ? session.committedTranscriptText() : shown;
}

// Collects the manually added terms found in the ranked vocabulary, then the app profile's own
// terms. Duplicates are not removed, and the list is empty once the recogniser is gone.
std::vector<std::string> SessionFinalizer::protectedFinalOutputTerms(const std::optional<std::string>& bundleID) const {
  std::vector<std::string> terms;
  auto r = recognizer_.lock();
  if (!r) return terms;
  for (const auto& term : r->rankedVocabulary())
    if (term.source == VocabularyTerm::Source::manual) terms.push_back(term.text);
  if (bundleID) {
    if (auto profile = r->appProfileStore().profile(*bundleID))
      terms.insert(terms.end(), profile->additionalTerms.begin(), profile->additionalTerms.end());
  }
  return terms;
}

void SessionFinalizer::finalizePaste(uint64_t sessionID) {
  auto self = recognizer_.lock();
  if (!self) return;
  VK_ASSERT_MAIN_QUEUE(*self->services().mainQueue);
  SpeechRecognizer& r = *self;
  // A refusal ends the call before any work is done. The session is dereferenced on the next line
  // without a check, so this call must have succeeded first.
  if (!r.beginFinalizing(sessionID)) return;
  const RecognitionSession& session = *r.session(sessionID);
  const std::optional<std::string> immediateRaw = r.takeImmediateClassicFinal(sessionID);

  PipelineState s;
  const DualPath* dual = session.dual();
  // A Dual session running on its classic side alone is treated as a single engine, so no
  // comparison, hints or decision record follow.
  s.twoEngine = r.engine() == SpeechEngine::dual && dual && !dual->isClassicOnly();
  s.primary = session.committedTranscriptText();
  // With no primary results in this attempt, the committed text came from the classic side. Left
  // in place, the classic words would be compared with themselves as if the primary had spoken.
  if (s.twoEngine && dual->attemptPrimaryResultCount() == 0) {
    log("finalizePaste: clearing Classic-sourced UI preview from primary (0 primary results)");
    s.primary.clear();
  }
  s.primary = stripEchoes(r, session, s.primary);

  const std::string sendPhrase = configuredSendPhrase(*r.services().defaults);
  // Built after the primary text is cleared and stripped, because primaryBlank depends on the
  // outcome. Without a Dual path the best, stitched and latest texts are all empty.
  s.classic = DualClassicCandidatePolicy::classicFinalText(
      {.best = dual ? dual->classicBestText() : noText(),
       .stitched = dual ? dual->classicStitchedText() : noText(),
       .latest = classicTextOf(session),
       .immediate = immediateRaw,
       .primaryBlank = s.twoEngine && unicode::isBlank(s.primary),
       .classicResetCount = static_cast<int>(classicResetCount(session)),
       .sendPhrase = sendPhrase});

  decideBetweenEngines(session, r.rankedVocabulary(), s);
  r.recordFinalConfidence(sessionID);
  // Needs the decision's reason and must be set before the merge, which reads it.
  s.primaryEmptyClassicFallback = s.useClassic && s.reason == DualEngineMerger::reason::primaryEmpty;
  // The rescue precedes the merge, so vocabulary terms are applied to the rescued draft as well.
  s.text = rescueDraft(r, session, s.text);

  FinalizeHandoff h;
  h.sessionID = sessionID;
  s.text = mergeVocabulary(r, session, s, h.mergeSubstitutions);

  // Control phrases are handled before the writing mode, so processing works on the text they
  // leave behind while the key actions travel as flags.
  ControlPhraseResult control = applyControlPhrases(s.text, sendPhrase);
  h.pressReturn = control.pressReturn;
  h.clearTarget = control.clearTarget;

  // Fetched before processing because the target app selects the profile whose writing mode
  // applies.
  h.targetBundleID = r.targetBundleIdentifier(sessionID);
  h.text = processForInsertion(r, control.text, h.targetBundleID, h.contextMode);

  h.settings = r.finalOutputProofreader()->loadSettings();
  // The first two branches leave protectedTerms empty. In proofread mode three numbered-line
  // matches are enough for that, while a text with two still gets its terms protected.
  if (s.primaryEmptyClassicFallback) {
    log("AI transform: relaxed term protection for primary-empty classic fallback");
  } else if (h.settings.mode == FinalOutputAIMode::proofread && numberedListLineRegex().count(h.text) >= 3) {
    log("AI transform: relaxed term protection for numbered-list proofread");
  } else {
    h.protectedTerms = protectedFinalOutputTerms(h.targetBundleID);
  }
  h.hints = rawHints(session, s, h.settings);
  h.primaryEmptyClassicFallback = s.primaryEmptyClassicFallback;
  // Needs both the fallback and at least two classic restarts; a fallback after one restart is not
  // marked.
  h.lowTrustClassicFallback = s.primaryEmptyClassicFallback && classicResetCount(session) >= 2;
  h.rewriteOfClassicFallback = s.primaryEmptyClassicFallback && h.settings.mode == FinalOutputAIMode::rewrite;
  fillDecisionRecord(session, s, h);

  log("finalizePaste pre-ai-transform: '" + h.text + "'");
  // The bridge is told to await the polish before the task that follows is started.
  if (session.drafts().mode() == DraftDeliveryMode::nativeMarkedText && r.inputMethodBridge())
    r.inputMethodBridge()->beginAwaitingFinalPolish(sessionID, finalPolishSeedText(r, session));
  // The handoff is moved away here, so everything that reads or fills it must come earlier. The
  // flag is false for a session without a Dual path.
  startFinalizeTask(std::move(h), dual && dual->pastedBeforeFinals());
}

// MARK: finals after the paste

SessionFinalizer::PasteBeforeFinals* SessionFinalizer::pasteBeforeFinalsOf(uint64_t sessionID) {
  auto it = pasteBeforeFinals_.find(sessionID);
  return it == pasteBeforeFinals_.end() ? nullptr : &it->second;
}

// Once the entry is gone, recordLateFinal ignores further finals of the session. Erasing an
// unknown session does nothing.
void SessionFinalizer::lateFinalsEnded(uint64_t sessionID) { pasteBeforeFinals_.erase(sessionID); }

// Handles a final that arrives after its session was pasted. The text is prepared as for a paste
// and kept only if it has more words than the text held; it then waits in the entry or replaces
// the stored record, depending on whether the paste has settled.
void SessionFinalizer::recordLateFinal(uint64_t sessionID, const std::string& raw) {
  auto r = recognizer_.lock();
  if (!r) return;
  VK_ASSERT_MAIN_QUEUE(*r->services().mainQueue);
  const std::string session = std::to_string(sessionID);
  PasteBeforeFinals* paste = pasteBeforeFinalsOf(sessionID);
  if (!paste) {
    log("Late final of session " + session + " ignored: no paste of it waits for one");
    return;
  }
  const FinalizeHandoff& h = *paste->handoff;
  // The words the user would have had: no send phrase pressed now, no AI pass.
  TextProcessor::ContextMode mode = h.contextMode;
  const std::string control = applyControlPhrases(raw, configuredSendPhrase(*r->services().defaults)).text;
  const std::string text = finishedText(processForInsertion(*r, control, h.targetBundleID, mode), mode);
  // An earlier late final comes first, then the record's text once the paste has settled, and
  // before that the handoff's text. A settled paste without a record compares against an empty
  // string, so a single word is enough.
  const std::string& held = !paste->late.empty() ? paste->late
                            : paste->settled     ? (paste->record ? paste->record->pastedText : paste->late)
                                                 : h.text;
  // Equal counts are dropped: against the held "send the report", another three-word text is
  // ignored and a four-word one is accepted.
  if (splitOnWhitespace(text).size() <= splitOnWhitespace(held).size()) {
    log("Late final of session " + session + " kept out of the history: no more words than '" + held + "'");
    return;
  }
  // Before the paste settles no record is replaced; the text waits in the entry.
  if (!paste->settled) {
    paste->late = text;
    log("Late final of session " + session + " goes in its record: '" + text + "'");
    return;
  }
  // An existing record is copied so that its other fields survive; without one, a record is built
  // from the handoff.
  SessionRecord record = paste->record ? *paste->record : makeRecord(*r, h, text);
  record.pastedText = text;
  // The entry keeps its own copy because the next line moves the record into the store.
  paste->record = record;
  r->sessionStore().replace(std::move(record));
  log("Late final of session " + session + " replaced its record: '" + text + "'");
}

}  // namespace vk
