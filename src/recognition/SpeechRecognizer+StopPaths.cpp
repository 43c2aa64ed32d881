/*
 * Bounds how long a stopped session waits for its final text, and lets a Dual session's outcome
 * pick the primary engine of later ones. armSafetyTimer derives the wait from the text held so
 * far; fireSafetyTimer then either re-arms with a higher attempt number or calls finalizePaste.
 * The timer carries the session number and looks the session up again, so one that outlives its
 * session does nothing. The primary mode is written to the defaults at each switch, and the
 * constructor reads it back.
 */
#include "core/Log.h"
#include "core/WordHelpers.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/RecognizerTextHelpers.h"
#include "recognition/SpeechRecognizer.h"
#include "recognition/dual/DualPath.h"

namespace vk {

namespace {

std::string n(long long value) { return std::to_string(value); }

}  // namespace

bool SpeechRecognizer::isAccuracyOverSpeed() const {
  return services_.defaults->boolValue(recognizer_keys::accuracyOverSpeed);
}

// The final pass reports through the analyzer's result handler; here only its
// outcome is logged, on the main queue.
void SpeechRecognizer::finalizeAnalyzer(std::shared_ptr<SpeechAnalyzer> analyzer,
                                        std::function<void(const std::optional<SystemError>&)> logOutcome) {
  // Without an analyzer logOutcome is never called.
  if (!analyzer) return;
  auto mainQueue = services_.mainQueue;
  analyzer->finalizeAndFinishThroughEndOfInput(
      [mainQueue, logOutcome = std::move(logOutcome)](const std::optional<SystemError>& error) {
        mainQueue->async([logOutcome, error] { logOutcome(error); });
      });
}

// One session with speech but no primary text moves Dual to the SpeechTranscriber
// module; three good sessions in a row there move it back.
void SpeechRecognizer::updateDualPrimaryMode(bool primaryEmpty, bool classicEmpty, bool heardSpeech) {
  Defaults& defaults = *services_.defaults;
  if (!primaryEmpty) {
    if (dualPrimaryMode_ == DualPrimaryEngineMode::dictationTranscriber) {
      dualPrimaryRecoverySuccessStreak_ = 0;
      return;
    }
    // From a streak of 0, two good sessions leave it at 1 and 2 and return here; the third makes
    // it 3 and goes on. Only the mode is persisted here, not the streak.
    if (++dualPrimaryRecoverySuccessStreak_ < 3) return;
    dualPrimaryMode_ = DualPrimaryEngineMode::dictationTranscriber;
    dualPrimaryRecoverySuccessStreak_ = 0;
    defaults.set(recognizer_keys::dualPrimaryMode, std::string(rawValue(dualPrimaryMode_)));
    invalidateAnalyzerPrewarm("dual primary restored to the dictation transcriber", true);
    log("Dual: primary stabilized; restoring the dictation transcriber as primary engine");
    prewarmSpeechAnalyzer(SpeechAnalyzerPrewarmProfile::dictationTranscriber);
    return;
  }
  // Either sign is enough to blame the primary: classic text without heardSpeech still counts as a
  // failure.
  if (classicEmpty && !heardSpeech) return;  // a silent session says nothing about the analyzer
  // A failure breaks the row, so a streak of 2 falls to 0 and three more good sessions are needed.
  dualPrimaryRecoverySuccessStreak_ = 0;
  if (dualPrimaryMode_ == DualPrimaryEngineMode::dictationTranscriber) {
    dualPrimaryMode_ = DualPrimaryEngineMode::speechTranscriber;
    defaults.set(recognizer_keys::dualPrimaryMode, std::string(rawValue(dualPrimaryMode_)));
    invalidateAnalyzerPrewarm("dual primary switched to the speech transcriber (recovery mode)", true);
    log("Dual: primary empty; switching to the speech transcriber as primary engine (recovery mode)");
  }
  log("Dual: primary empty; classic-only fallback disabled");
  log("Dual: primary produced no results this session; resetting the transcriber prewarm state");
  // Also reached when the mode was speechTranscriber already, where the branch above is skipped.
  invalidateAnalyzerPrewarm("dual primary produced no results this session", true);
  if (auto profile = prewarmProfile(SpeechEngine::dual)) prewarmSpeechAnalyzer(*profile);
}

void SpeechRecognizer::stopPreviewSidecar() {
  // Needs a current session, since session_ is not checked. A null analyzer from stop() ends
  // quietly in finalizeAnalyzer.
  finalizeAnalyzer(session_->previewSidecar().stop(), [](const std::optional<SystemError>& error) {
    if (error)
      log("Preview sidecar finalize error: " + error->localizedDescription());
    else
      log("Preview sidecar: speech transcriber finalized");
  });
}

// MARK: safety timer

double SpeechRecognizer::safetyTimeoutInterval(SessionEngineKind kind) const {
  return safetyTimeoutInterval(kind, session_.get());
}

double SpeechRecognizer::safetyTimeoutInterval(SessionEngineKind kind, const RecognitionSession* session) const {
  // A named string, because committed is a reference and needs something to refer to when there is
  // no session.
  const std::string noText;
  const std::string& committed = session ? session->committedTranscriptText() : noText;
  if (kind == SessionEngineKind::localAI) {
    const size_t words = splitOnWhitespace(committed).size();
    const size_t characters = unicode::graphemeCount(committed);
    // Longest tier first, and either measure is enough: 140 words in 500 characters wait 12 s.
    if (words > 139 || characters > 899) return 12.0;
    if (words > 89 || characters > 599) return 9.0;
    // Both measures must be small: 44 words in 299 characters wait 2.5 s, but 45 words in 299
    // characters wait 6 s.
    if (characters < 300 && words < 45) return unicode::isBlank(committed) ? 4.0 : 2.5;
    return 6.0;
  }
  const std::string text = unicode::trimmed(transcribedTextOf(session));
  // A short fragment waits as long as no text at all.
  if (kind == SessionEngineKind::speechAnalyzer) return !text.empty() && !isShortFragment(text) ? 1.25 : 3.0;
  if (kind == SessionEngineKind::dual) {
    const DualPath* dual = session ? session->dual() : nullptr;
    if (dual) return dual->safetyTimeoutInterval();
    return unicode::isBlank(committed) ? 3.0 : 1.25;
  }
  return text.empty() ? 3.0 : 1.25;
}

void SpeechRecognizer::armSafetyTimer(uint64_t session, SessionEngineKind kind, int attempt) {
  // Finds set-aside sessions too, so a session finishing beside a newer one keeps its timer.
  RecognitionSession* s = sessionNumbered(session);
  if (!s) return;
  const double interval = safetyTimeoutInterval(kind, s);
  // A deferral waits in steps of two seconds.
  const bool deferral = (kind == SessionEngineKind::localAI || kind == SessionEngineKind::dual) && attempt >= 1;
  const double delay = deferral ? 2.0 : interval;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  s->armSafetyTimer(delay, [weak, session, kind, attempt] {
    if (auto self = weak.lock()) self->fireSafetyTimer(session, kind, attempt);
  });
}

// Finalises with whatever the session holds when no final result came in time.
void SpeechRecognizer::fireSafetyTimer(uint64_t session, SessionEngineKind kind, int attempt) {
  RecognitionSession* s = sessionNumbered(session);
  if (!s) return;
  // Attempts 0 to 29 may defer, so a timer started at 0 adds at most 30 waits of 2 s, 60 s in all,
  // before attempt 30 pastes.
  if (kind == SessionEngineKind::localAI && s->path()->finalStillPending() && !s->didFinalize() && attempt <= 29) {
    log("safety timeout deferred (whisper), inference still running (attempt " + n(attempt + 1) + ")");
    armSafetyTimer(session, kind, attempt + 1);
    return;
  }
  // The timer is for a stalled engine: words a decoder is still working
  // through are not thrown away.
  DualPath* dual = s->dual();
  if (kind == SessionEngineKind::dual && dual && !s->didFinalize() && attempt <= 29 &&
      dual->decoderStillDecoding()) {
    log("safety timeout deferred (dual), a decoder is still decoding (attempt " + n(attempt + 1) + ")");
    armSafetyTimer(session, kind, attempt + 1);
    return;
  }
  if (kind == SessionEngineKind::speechAnalyzer) s->path()->noteSafetyTimeout();
  log(std::string("safety timeout fired (") + logName(kind) + "), pasting best effort");
  // Told before the paste: dual is a raw pointer into the session and is not used once
  // finalizePaste has run.
  if (kind == SessionEngineKind::dual && dual) dual->notePasteBeforeFinals();
  finalizePaste(session);
}

}  // namespace vk
