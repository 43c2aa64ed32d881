#include <array>
#include <string_view>

#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/AudioDeviceInfo.h"
#include "recognition/RecognitionLocale.h"
#include "recognition/RecognizerTextHelpers.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

namespace {

// Spoken formatting commands that the recogniser's own formatting tends to swallow.
constexpr std::array<std::string_view, 14> formattingCommandCues = {
    "all caps on", "all caps off", "all cap on",    "all cap off",    "caps on",       "caps off",      "caps lock on",
    "caps lock off", "uppercase on", "uppercase off", "upper case on", "upper case off", "new paragraph", "new line",
};

}  // namespace

bool SpeechRecognizer::containsFormattingCommandCue(const std::string& text) {
  const std::string lower = unicode::lowercased(text);
  for (std::string_view cue : formattingCommandCues)
    if (lower.find(cue) != std::string::npos) return true;
  return false;
}

std::string SpeechRecognizer::classicResultText(const ClassicRecognitionResult& result) {
  const std::string& formatted = result.bestTranscription.formattedString;
  std::string joined;
  for (const auto& segment : result.bestTranscription.segments) {
    if (!joined.empty()) joined += ' ';
    joined += segment.substring;
  }
  if (!joined.empty() && containsFormattingCommandCue(joined) && !containsFormattingCommandCue(formatted)) {
    log("Classic: using segment text to preserve formatting command cues");
    return joined;
  }
  return formatted;
}

void SpeechRecognizer::startClassicSession(uint64_t session, bool classicOnlyFallback) {
  dualClassicOnlySession = engine == SpeechEngine::dual && classicOnlyFallback;
  if (dualClassicOnlySession) log("Dual fallback: classic-only session active");

  const Locale current = normalizedCurrentLocale();
  const auto locale = resolveClassicLocale(isEnglish(current));
  std::shared_ptr<ClassicRecognizer> recognizer;
  if (locale) recognizer = services.classicSpeech->makeRecognizer(*locale);
  if (!recognizer || !recognizer->isAvailable()) {
    log("SFSpeechRecognizer unavailable");
    // Without a recogniser nothing would ever be heard: end the session rather
    // than leave it listening to nothing.
    stopFromInsideLater(session);
    return;
  }
  log("Classic: locale = " + locale->identifier());

  auto request = std::make_shared<ClassicRecognitionRequest>();
  request->options.shouldReportPartialResults = true;
  request->options.requiresOnDeviceRecognition = true;
  request->options.taskHint = SpeechTaskHint::dictation;
  request->options.addsPunctuation = true;
  log("Classic: enabled automatic punctuation");
  if (auto model = customLanguageModelForSession(*locale, session, "Classic")) {
    request->options.customizedLanguageModel = *model;
    log("Classic: attached custom language model");
  }
  if (!vocabularyStore->terms().empty()) {
    const auto bundleID = targetBundleIdentifier();
    request->options.contextualStrings = vocabularyStore->topTerms(bundleID, 100);
    log("Classic: set " + std::to_string(request->options.contextualStrings.size()) +
        " contextualStrings (targetBID=" + bundleID.value_or("nil") + ")");
  }
  recognitionRequest = request;

  if (!audioEngine) audioEngine = services.audioEngines->makeEngine();
  const AudioFormat format = audioEngine->inputFormat(0);
  const bool bluetoothInput = isDefaultInputDeviceBluetooth(*services.audioDevices);
  log("classic format: " + formatFixed(format.sampleRate, 1) + "Hz, " + std::to_string(format.channelCount) + "ch");

  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  if (engine == SpeechEngine::classic && !startPreviewSidecar(session)) {
    services.mainQueue->async([weak, session] {
      if (auto self = weak.lock()) self->startDeferredPreviewSidecar(session);
    });
  }

  if (inputTapGuard.isInstalled) audioEngine->removeTap(0);
  inputTapGuard.isInstalled = false;
  audioEngine->installTap(0, 512, format,
                          [weak, session, bluetoothInput, request](const std::shared_ptr<const PCMBuffer>& buffer) {
                            handleClassicTap(weak, *buffer, session, bluetoothInput, *request);
                          });
  inputTapGuard.isInstalled = true;

  if (!audioEngine->isRunning()) {
    audioEngine->prepare();
    try {
      audioEngine->start();
    } catch (const SystemError& error) {
      log("engine start failed: " + error.localizedDescription() + ", resetting engine");
      startupRecovery(session, "classic", "engine_start_failed");
      return;
    }
  }
  armStartupProbe(session, "classic", 0, true);
  recognitionTask = recognizer->recognitionTask(
      request, [weak, session](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error) {
        if (auto self = weak.lock()) self->handleClassicResult(session, result, error);
      });
}

// Audio thread. Writes only the tap state (under its lock) and atomics; the
// rest hops to the main queue. The request is fed even when the recogniser is gone.
void SpeechRecognizer::handleClassicTap(const std::weak_ptr<SpeechRecognizer>& weak, const PCMBuffer& buffer,
                                        uint64_t session, bool bluetoothInput, ClassicRecognitionRequest& request) {
  std::shared_ptr<SpeechRecognizer> self = weak.lock();
  std::optional<CaptureLevel> level;
  if (self) {
    const WallTime now = self->services.clock->now();
    self->withTapState([now](TapState& state) { state.lastTapBufferTime = now; });
    level = self->processCaptureLevel(buffer);
    // A Bluetooth input delivers digital silence before it really listens.
    if (!bluetoothInput || level->rms > 1e-5f) self->signalCaptureBecameActive(session, "classic");
  }
  try {
    request.append(copyPCMBuffer(buffer));
  } catch (const SystemError& error) {
    if (self) self->logFromTapThread("classic buffer copy error: " + error.localizedDescription());
  }
  if (!self) return;
  auto sidecar = self->withTapState([](const TapState& state) {
    return std::make_tuple(state.previewSidecarInputContinuation, state.previewSidecarFormat,
                           state.previewSidecarConverter);
  });
  auto& [continuation, format, converter] = sidecar;
  if (!continuation || !format || !converter) return;
  try {
    continuation->append(converter->convert(buffer, *format));
  } catch (const SystemError& error) {
    self->logFromTapThread("Preview sidecar: buffer conversion error in classic tap: " + error.localizedDescription(),
                           true);
  }
}

// Runs on the main queue. Published text and finalisation are deferred by one
// more hop, so a partial's update always lands before its own finalisation.
void SpeechRecognizer::handleClassicResult(uint64_t session, const std::optional<ClassicRecognitionResult>& result,
                                           const std::optional<SystemError>& error) {
  if (session != sessionID) return;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto onMain = [this, weak, session](auto job) {
    services.mainQueue->async([weak, session, job = std::move(job)] {
      auto self = weak.lock();
      if (self && session == self->sessionID) job(*self);
    });
  };
  if (result) {
    const std::string segment = classicResultText(*result);
    const bool isFinal = result->isFinal;
    autoStopTimer.cancel();
    const std::string full = mergeWithPrefix(finalPrefix, segment);
    const bool hasText = !unicode::isBlank(full);
    verboseLog("classic partial: '" + full + "' final=" + formatBool(isFinal));

    if (previewSidecarActive) {
      onMain([full, hasText, isFinal](SpeechRecognizer& self) {
        if (hasText) self.committedTranscriptText = full;
        if (!isFinal && self.isListening.value()) self.checkStopCommand(full);
      });
    } else {
      onMain([full, hasText, isFinal](SpeechRecognizer& self) {
        if (hasText) {
          self.setPreviewText(full);
          self.committedTranscriptText = full;
          if (self.isListening.value()) self.updateMenuBarText(full);
        }
        if (!isFinal && self.isListening.value()) self.checkStopCommand(full);
      });
      if (!isFinal && autoStopEnabled && isListening.value()) scheduleAutoStop(session);
      if (!isFinal && allowLiveUpdates) queueLiveUpdate(full, session);
    }

    if (isFinal && isListening.value()) {
      log("classic isFinal while listening, stashing segment");
      finalPrefix = appendSegment(finalPrefix, segment);
      if (autoStopEnabled) scheduleAutoStop(session);
    } else if (isFinal) {
      std::string candidate;
      if (hasText)
        candidate = full;
      else if (!unicode::isBlank(committedTranscriptText))
        candidate = committedTranscriptText;
      else
        candidate = unicode::trimmed(finalPrefix);
      if (unicode::isBlank(candidate)) {
        log("classic isFinal, empty candidate (waiting for safety timeout)");
      } else {
        log("classic isFinal, pasting");
        safetyTimer.cancel();
        onMain([candidate, session](SpeechRecognizer& self) {
          self.setPreviewText(candidate);
          self.committedTranscriptText = candidate;
          self.finalizePaste(session);
        });
      }
    }
  }
  if (error) log("classic recognition error: " + error->localizedDescription());
}

}  // namespace vk
