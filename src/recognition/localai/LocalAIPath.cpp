/*
 * Carries one session from engine load to committed text. The start asks for an engine and
 * returns; the answer sets up callbacks, hands over the audio gathered so far, puts the tap on and
 * starts the microphone engine if it is not already running. From then on the tap block feeds
 * resampled audio to the engine on its own, without touching the path. Texts come back through the
 * partial and final handlers, which weigh them against the committed text, and the final handler
 * ends the session.
 */
#include "recognition/localai/LocalAIPath.h"

#include <utility>

#include "core/Log.h"
#include "core/WordHelpers.h"
#include "finalization/FinalTextCleanup.h"
#include "platform/NumberFormat.h"
#include "platform/Regex.h"
#include "platform/Unicode.h"
#include "recognition/AudioDeviceInfo.h"
#include "recognition/LocalAIResults.h"
#include "recognition/PreCaptureRing.h"
#include "recognition/RecognitionSession.h"

namespace vk {

namespace {
constexpr double localAISampleRate = 16000;
}  // namespace

std::shared_ptr<LocalAIPath> LocalAIPath::create(std::unique_ptr<LocalAIContext> context) {
  return std::shared_ptr<LocalAIPath>(new LocalAIPath(std::move(context)));
}

// MARK: start: loading, then capture

void LocalAIPath::start() {
  // Phase and number are set before the load is asked for, because the answer may come before
  // loadEngine returns and would be dropped if the phase were still idle.
  phase_ = Phase::loading;
  const uint64_t start = ++starts_;
  std::weak_ptr<LocalAIPath> weak = weak_from_this();
  ctx().loadEngine([weak, start](std::shared_ptr<ParakeetEngine> engine) {
    if (auto self = weak.lock()) self->engineLoaded(start, std::move(engine));
  });
}

// A stop during the load ended the session before its capture: the loaded
// engine stays the recogniser's, this session hears nothing more.
void LocalAIPath::engineLoaded(uint64_t start, std::shared_ptr<ParakeetEngine> engine) {
  // The number drops the answer to an earlier start: after a second start, the first load's 1 no
  // longer matches 2. The phase drops a second answer to the same start.
  if (start != starts_ || phase_ != Phase::loading) return;
  // Looked at before the engine is, so that a failed load after a stop goes back to idle without
  // asking for a startup recovery.
  if (!ctx().isListening()) {
    phase_ = Phase::idle;
    return;
  }
  if (!engine) {
    phase_ = Phase::idle;
    log("ParakeetEngine: unavailable for session");
    ctx().startupRecovery("backend_unavailable");
    return;
  }
  engine_ = std::move(engine);
  phase_ = Phase::capturing;
  startCapture();
}

void LocalAIPath::startCapture() {
  const uint64_t session = ctx().session();
  log("startWithParakeet session=" + std::to_string(session));
  std::weak_ptr<LocalAIPath> weak = weak_from_this();
  // The engine outlives the session and keeps these callbacks, so they hold the path weakly; a
  // strong pointer would tie path and engine in a cycle.
  engine_->setOnPartialResult([weak](const std::string& text) {
    if (auto self = weak.lock()) self->handlePartial(text);
  });
  engine_->setOnFinalResult([weak](const std::string& text) {
    if (auto self = weak.lock()) self->handleFinal(text);
  });

  // Adoption comes first: the running check and the seed taken below both depend on whether a
  // hold's capture was taken over.
  ctx().adoptHoldPreCapture();
  std::shared_ptr<AudioEngine> audioEngine = ctx().audioEngine();
  const AudioFormat format = audioEngine->inputFormat(0);
  log("Parakeet mic format: " + formatFixed(format.sampleRate, 1) + "Hz, " + std::to_string(format.channelCount) +
      (TapResampler::forFormat(format).mode == ResampleMode::decimateBy3
           ? "ch, band-limited conversion 3:1 -> 16000Hz mono"
           : "ch, band-limited conversion -> 16000Hz mono"));
  ctx().startPreviewSidecar();

  // The ring's seed goes in ahead of the live audio: it is taken before the
  // session's own tap goes on, so it ends where the live audio begins.
  std::vector<float> seed = ctx().takeSeed();
  // The preroll leads and the seed follows it. With 4000 samples of preroll and 8000 of seed the
  // engine begins with 12000, or 0.75 s at 16 kHz.
  std::vector<float> audio = startupPreroll(localAISampleRate);
  const size_t preroll = audio.size();
  if (!seed.empty()) {
    log("ParakeetEngine: seeded pre-capture " + std::to_string(seed.size()) + " samples (" +
        formatFixed(static_cast<double>(seed.size()) / localAISampleRate, 2) + "s) + startup preroll " +
        std::to_string(preroll) + " samples");
    audio.insert(audio.end(), seed.begin(), seed.end());
  } else {
    log("ParakeetEngine: startup preroll " + std::to_string(preroll) + " samples (" +
        formatFixed(static_cast<double>(preroll) / localAISampleRate, 2) + "s)");
  }
  engine_->reset(std::move(audio));

  installTap(format, true);

  if (audioEngine->isRunning()) {
    log("ParakeetEngine: main engine already running via pre-capture adoption");
    ctx().clearEnginePrePrepared();
  } else {
    // Read before the flag is cleared: the start below passes the opposite of enginePrePrepared,
    // and a later read would lose that a hold had prepared the engine.
    const auto preCapture = ctx().preCapture();
    log(std::string("ParakeetEngine: main engine start begin preCaptureRunning=") + formatBool(preCapture.running) +
        " hotkeyPrimed=" + formatBool(preCapture.primed) + " prePrepared=" + formatBool(preCapture.enginePrePrepared));
    ctx().clearEnginePrePrepared();
    // A failed start returns with neither the live update gate nor the startup probe armed; the
    // error callback is what stops pre-capture on this way out.
    if (!ctx().startCaptureEngine(*audioEngine, !preCapture.enginePrePrepared, [this](const SystemError& error) {
          ctx().stopPreCapture();
          log("ParakeetEngine: audio engine start failed: " + error.localizedDescription());
        }))
      return;
    log(std::string("ParakeetEngine: main engine started preCaptureRunning=") + formatBool(ctx().preCapture().running));
  }
  log("ParakeetEngine: stopping pre-capture after main engine start");
  ctx().stopPreCapture();
  ctx().armLiveUpdateStartGate();
  ctx().armStartupProbe();
}

// The tap holds the engine for its own life. Only the session's first tap
// feeds the previews: after a soft recovery they hear nothing more.
void LocalAIPath::installTap(const AudioFormat& format, bool feedsPreviews) {
  // The tap's own resampler; the block may be copied, its state is not.
  auto resampler = std::make_shared<TapResampler>(TapResampler::forFormat(format, ctx().audioConverters()));
  const bool bluetoothInput = isDefaultInputDeviceBluetooth(ctx().audioDevices());
  ctx().installTap(format, [tap = ctx().tapServices(), sink = ctx().tapSink(), engine = engine_, bluetoothInput,
                            resampler, feedsPreviews](const std::shared_ptr<const PCMBuffer>& buffer) {
    const WallTime now = sink->clock().now();
    // Stamped before the level and the resampling, so a silent buffer, or one that yields no
    // samples, still counts as a sign that the tap delivers.
    sink->with([now](SessionTapSink::State& state) { state.lastTapBufferTime = now; });
    const CaptureLevel level = tap->processCaptureLevel(*buffer);
    // From a Bluetooth input, buffers at or below 1e-5 rms do not count as capture being active: 0
    // gives no signal, 0.00002 does. Other inputs signal whatever the level.
    if (!bluetoothInput || level.rms > 1e-5f) tap->signalCaptureBecameActive("parakeet");
    std::vector<float> samples = resampler->resample(*buffer);
    if (samples.empty()) return;
    engine->appendAudio(samples);
    if (!feedsPreviews) return;
    // The previews get the tap's own buffer, not the 16 kHz samples.
    tap->feedPreviewSidecar(*buffer, "Preview sidecar: buffer conversion error: ", false);
    tap->feedClassicLivePreview(*buffer);
  });
}

bool LocalAIPath::reinstallTap() {
  std::shared_ptr<AudioEngine> audioEngine = ctx().runningAudioEngine();
  if (!audioEngine) {
    log("ParakeetEngine: soft retry failed — engine not running");
    return false;
  }
  if (!engine_) {
    log("ParakeetEngine: soft retry failed — no Parakeet backend");
    return false;
  }
  // The format is read afresh from the running engine, and the recogniser is not reset, so the
  // audio it already has stays.
  installTap(audioEngine->inputFormat(0), false);
  log("ParakeetEngine: soft recovery — tap reinstalled on running engine");
  return true;
}

// MARK: stop

void LocalAIPath::stop() {
  // The session's own engine, whatever a warm-up stored since it started.
  if (engine_) engine_->finalize();
  // The timer is armed only for a session still waiting for its final, and also when there is no
  // engine to ask for one.
  if (!ctx().hasFinalized()) ctx().armSafetyTimer();
}

bool LocalAIPath::finalStillPending() const { return engine_ && engine_->finalInferencePending(); }

// MARK: results

void LocalAIPath::handlePartial(const std::string& text) {
  // Partials count only while listening; the final, which comes after the stop, is checked against
  // the current session instead.
  if (!ctx().isListening()) return;
  const std::string trimmed = unicode::trimmed(text);
  if (trimmed.empty()) return;
  if (local_ai_results::isLowSignalText(trimmed)) {
    verboseLog("ParakeetEngine: ignored low-signal partial '" + firstCharacters(trimmed, 20) + "'");
    return;
  }
  ctx().setCommittedText(local_ai_results::chooseLocalEngineFinal(ctx().committedText(), text));
}

void LocalAIPath::handleFinal(const std::string& text) {
  if (!ctx().isCurrent()) return;
  if (ctx().hasFinalized()) {
    verboseLog("ParakeetEngine: final result after early finalize, ignored");
    return;
  }
  const std::string trimmed = unicode::trimmed(text);
  const auto sink = ctx().tapSink();
  const bool captureActive = sink->captureBecameActive();
  const bool sawSpeech =
      sink->with([](const SessionTapSink::State& state) { return state.lastSpeechAudioTime.has_value(); });
  std::string committed = ctx().committedText();
  // Stays true for a blank final and for a discarded phrase. A low-signal final counts as not
  // empty, since the engine did return text.
  bool empty = true;
  if (!trimmed.empty()) {
    // Both conditions are needed: the same phrase after real speech is kept, and so is a longer
    // text that merely contains it. What partials had committed goes with it.
    if (!sawSpeech && silentCapturePhrasePattern().fullMatch(trimmed)) {
      const std::string residual = committed;
      committed.clear();
      log("ParakeetEngine: discarded hallucination on silent capture (phrase='" + firstCharacters(trimmed, 40) +
          "' captureActive=" + formatBool(captureActive) + " residual='" + firstCharacters(residual, 40) + "')");
    } else if (local_ai_results::isLowSignalText(trimmed)) {
      verboseLog("ParakeetEngine: ignored low-signal final '" + firstCharacters(trimmed, 20) + "'");
      // The low-signal text itself is never committed; earlier partials stand unless they too look
      // like leftovers of silence.
      if (local_ai_results::looksLikeSilentResidual(committed)) committed.clear();
      empty = false;
    } else {
      committed = local_ai_results::chooseLocalEngineFinal(committed, text);
      empty = false;
    }
  } else if (local_ai_results::shouldDiscardSilentResidual(text, committed, sawSpeech, captureActive)) {
    const std::string residual = committed;
    committed.clear();
    log(std::string("ParakeetEngine: discarded silent residual after empty final (captureActive=") +
        formatBool(captureActive) + " sawSpeech=" + formatBool(sawSpeech) + " residual='" +
        firstCharacters(residual, 40) + "')");
  } else if (local_ai_results::looksLikeSilentResidual(committed)) {
    // When neither test holds, the partials stand as the session's text, though the final is still
    // recorded as empty.
    committed.clear();
  }
  // Written back even when cleared, and before the session is finalized, so that discarded text
  // does not survive in the context.
  ctx().setCommittedText(committed);
  ctx().recordFinal(empty);
  ctx().finalizeNow();
}

}  // namespace vk
