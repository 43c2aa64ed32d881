/*
 * Turns the results an analyzer delivers into session text, preview, live drafts and the end of
 * the session. A result passes a cancel check and a check that its session is still kept, is
 * formatted, and then updates the committed text unless it is ignored, refused or found to have
 * shrunk. A final that comes while listening joins the prefix that later results are merged onto,
 * and a final after the stop ends the session.
 */
#include "recognition/analyzer/AnalyzerResults.h"

#include <set>
#include <utility>

#include "core/Log.h"
#include "finalization/ResultMerger.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/RecognizerTextHelpers.h"

namespace vk {

namespace {

std::string n(long long value) { return std::to_string(value); }

// Milliseconds since a mark: 0 when the clock reads earlier, -1 without a mark.
long long sinceMs(uint64_t now, std::optional<uint64_t> mark) {
  if (!mark) return -1;
  // The comparison comes first because an unsigned difference would wrap. Fractions are dropped,
  // so 1,999,999 ns gives 1.
  return now < *mark ? 0 : static_cast<long long>((now - *mark) / 1'000'000);
}

std::string firstCharacters(const std::string& text, size_t count) {
  const auto bounds = unicode::graphemeBoundaries(text);
  // The list holds one boundary more than there are characters. With a count of 40, 41 boundaries
  // mean the text fits whole; with more, the entry at index 40 is the byte where the 41st
  // character starts, so no character is split.
  if (bounds.size() <= count + 1) return text;
  return text.substr(0, bounds[count]);
}

void logShrinkageGuard(const AnalyzerResultsContext& c, const ShrinkageCheckResult& check, bool isFinal) {
  const bool prefix = check.kind == ShrinkageKind::prefix;
  log("POST_STOP_SHRINKAGE_GUARD session=" + n(c.session()) + " trigger=" +
      (prefix ? "PREFIX_SHRINKAGE" : "LENGTH_SHRINKAGE") + " result=" + (isFinal ? "final" : "partial") +
      " shrank committed=" + n(check.committedCharacterCount) + " new=" + n(check.incomingCharacterCount) +
      " committedWords=" + n(check.committedWordCount) + " incomingWords=" + n(check.incomingWordCount) +
      " droppedTailWords=" + n(check.droppedTailWords) + " isPostStopIsFinal=" + formatBool(isFinal && !c.isListening()) +
      " isPrefix=" + formatBool(prefix) + " - keeping longer partial");
}

// One result of the current session, already formatted.
void handleResult(AnalyzerResultsContext& c, const std::string& text, const std::vector<std::string>& alternatives,
                  bool isFinal) {
  // Runs before the checks below, so even a result that is then ignored stops the pending
  // auto-stop.
  c.cancelAutoStop();
  if (c.hasFinalized()) {
    verboseLog("SA result ignored (already finalized): '" + text + "' final=" + formatBool(isFinal));
    // A late partial is dropped here, but a late final is still offered to the owner with the
    // earlier segments in front.
    if (isFinal) c.takeFinalAfterFinalize(mergeWithPrefix(c.finalPrefix(), text));
    return;
  }
  // Sampled once, before the calls below can change it, so the fragment filter and the shrinkage
  // check judge the result by the same state.
  const bool listening = c.isListening();
  if (!c.acceptResult(isFinal)) return;
  const std::string display = mergeWithPrefix(c.finalPrefix(), text);
  // Dropping the fragment before it is noted keeps it out of the committed text and the preview.
  if (c.dropsLateShortPartials() && !listening && !isFinal && isShortFragment(display)) {
    log("SA late low-signal partial ignored: '" + display + "'");
    return;
  }
  c.noteResult(display, alternatives, isFinal);
  verboseLog("SA result: '" + text + "' final=" + formatBool(isFinal));

  // After the stop a late result may have lost its tail: the longer text stays.
  const ShrinkageCheckResult check = ResultMerger::detectShrinkage(c.committedText(), display, listening);
  const bool shrank = check.isShrinkage;
  if (shrank) logShrinkageGuard(c, check, isFinal);

  const bool sidecar = c.previewSidecarActive();
  // A shrunken result leaves the committed text alone but is not dropped: a final after the stop
  // still goes on to finalise the session.
  if (!shrank) {
    if (!sidecar) c.setPreviewText(display);
    c.setCommittedText(display);
    if (!sidecar && listening) c.updateMenuBarText(display);
  }
  if (!isFinal && listening) {
    c.checkStopCommand(display);
    // The stop phrase may have ended the session.
    if (!c.isCurrent()) return;
  }

  // Asks again instead of using the sampled value, so a stop that happened during the calls above
  // counts.
  if (isFinal && !c.isListening()) {
    c.finalizeNow();
    return;
  }
  if (isFinal) {
    // Appends the bare text, not the display text, which already contains the prefix.
    c.setFinalPrefix(appendSegment(c.finalPrefix(), text));
    c.rescheduleAutoStop();
    return;
  }
  // With a sidecar active, a partial neither counts as a text change nor becomes a live draft.
  if (c.previewSidecarActive()) return;
  c.noteTextChange();
  c.offerLiveText(display);
}

// The SpeechTranscriber module's results are counted and the first, the
// finals and every tenth logged.
void logResultEvent(AnalyzerResultsContext& c, const std::string& text, bool isFinal) {
  const uint64_t now = c.clock().uptimeNanoseconds();
  const int idx = c.telemetry().with([now](SpeechAnalyzerSessionTelemetry& t) { return t.recordResult(now); });
  // Partials 1 to 3, 10, 20 and so on are logged, while 4 to 9 are not. A final is logged at any
  // index.
  if (idx == 1 || isFinal || idx < 4 || idx % 10 == 0) {
    const std::string trimmed = unicode::trimmed(text);
    log("SA_RESULT_EVENT session=" + n(c.session()) + " idx=" + n(idx) + " isFinal=" + formatBool(isFinal) +
        " textChars=" + n(unicode::graphemeCount(trimmed)) + " sinceStartMs=" + n(sinceMs(now, c.startUptime())) +
        " sinceStopMs=" + n(sinceMs(now, c.stopUptime())) + " isListening=" + formatBool(c.isListening()) +
        " preview='" + firstCharacters(trimmed, 40) + "'");
  }
}

void logStreamEnd(const AnalyzerResultsContext& c) {
  const auto t = c.telemetry().snapshot();
  log("SA_RESULT_STREAM_END session=" + n(c.session()) + " results=" + n(t.resultCount) + " tapCount=" + n(t.tapCount) +
      " yields=" + n(t.yieldCount) + " isListening=" + formatBool(c.isListening()) +
      " stopRequested=" + formatBool(c.isCurrent() && c.stopRequested()));
}

}  // namespace

std::vector<std::string> alternativeTranscriptionTexts(const TranscriberResult& result) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& alternative : result.alternatives) {
    std::string text = unicode::trimmed(alternative.characters());
    // Repeats are compared in lower case but the first spelling is kept: "Hello", "hello", "Help"
    // gives "Hello", "Help". Skipped entries do not count towards the five.
    if (text.empty() || !seen.insert(unicode::lowercased(text)).second) continue;
    out.push_back(std::move(text));
    if (out.size() == 5) break;
  }
  return out;
}

void readAnalyzerResults(AnalyzerStream& stream, std::shared_ptr<AnalyzerResultsContext> context) {
  if (!stream.transcriber || !stream.analyzer) return;
  const bool speechLoop = stream.transcriber->kind == TranscriberKind::speech;
  // The stream's copy and the ones in the callbacks stand for the same task, so cancelling through
  // the stream stops the reading at its next result.
  CancelToken token;
  stream.resultsTask = token;
  if (speechLoop) {
    const auto t = context->telemetry().snapshot();
    log("SA_RESULT_STREAM_BEGIN session=" + n(context->session()) + " tapCount=" + n(t.tapCount) +
        " yields=" + n(t.yieldCount));
  }
  // The reading holds its context until the stream ends; the context holds
  // the session only by number.
  stream.analyzer->readResults(
      [context, speechLoop, token](const TranscriberResult& result) {
        if (token.isCancelled()) return false;
        AnalyzerResultsContext& c = *context;
        // The session is gone, but a waiting owner may still take the unformatted text. Returning
        // true keeps the reading open for it; false ends it.
        if (!c.isCurrent()) {
          if (c.takeFinalAfterTeardown(result.text.characters(), result.isFinal)) return true;
          if (speechLoop) logStreamEnd(c);
          return false;
        }
        const std::string text = c.formatResult(result.text, result.isFinal);
        std::vector<std::string> alternatives;
        // Only the dictation module's results carry alternatives onwards; the speech module's go
        // on with an empty list.
        if (speechLoop)
          logResultEvent(c, text, result.isFinal);
        else
          alternatives = alternativeTranscriptionTexts(result);
        handleResult(c, text, alternatives, result.isFinal);
        return true;
      },
      [context, speechLoop, token](const std::optional<SystemError>& error) {
        if (error) log("SA results error: " + error->localizedDescription());
        if (speechLoop && !token.isCancelled()) logStreamEnd(*context);
      });
}

}  // namespace vk
