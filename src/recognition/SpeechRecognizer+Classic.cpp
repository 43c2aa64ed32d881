/*
 * Runs a session on the classic recogniser, from microphone to pasted text. startClassicSession
 * builds the request, feeds it any pre-captured audio, installs the input tap, starts the engine
 * and last of all opens the recognition task. From then on handleClassicTap passes buffers from
 * the audio thread to the request and the preview sidecar, while handleClassicResult takes the
 * recogniser's text on the main queue. A final result during listening is only kept as a prefix
 * for the text to come; one that arrives after listening has ended leads to the paste.
 */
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

void SpeechRecognizer::startClassicSession(uint64_t session) {

  const Locale current = normalizedCurrentLocale();
  const auto locale = resolveClassicLocale(isEnglish(current));
  std::shared_ptr<ClassicRecognizer> recognizer;
  if (locale) recognizer = services_.classicSpeech->makeRecognizer(*locale);
  // The pointer is empty when no locale was resolved, so this one test covers a missing locale, a
  // missing recogniser and one that is not available now.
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
  if (!vocabularyStore_->vocabularyTerms().empty()) {
    const auto bundleID = targetBundleIdentifier();
    request->options.contextualStrings = vocabularyStore_->topTerms(bundleID, 100);
    log("Classic: set " + std::to_string(request->options.contextualStrings.size()) +
        " contextualStrings (targetBID=" + bundleID.value_or("nil") + ")");
  }
  session_->recognitionRequest = request;
  adoptHoldPreCapture();

  // The engine is kept for later sessions, but its input format is read anew each time because the
  // tap is installed with it.
  if (!audioEngine_) audioEngine_ = services_.audioEngines->makeEngine();
  const AudioFormat format = audioEngine_->inputFormat(0);
  const bool bluetoothInput = isDefaultInputDeviceBluetooth(*services_.audioDevices);
  log("classic format: " + formatFixed(format.sampleRate, 1) + "Hz, " + std::to_string(format.channelCount) + "ch");

  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  if (engine_ == SpeechEngine::classic && !startPreviewSidecar(session)) {
    services_.mainQueue->async([weak, session] {
      if (auto self = weak.lock()) self->startDeferredPreviewSidecar(session);
    });
  }

  // One tap per bus: the old one goes before the new one is installed.
  inputTap_.remove();
  // A hold's first words are in the pre-capture ring: they go ahead of the live audio.
  if (auto seed = takePreCaptureSeed()) {
    if (auto buffer = makeSeedBuffer(seed->samples)) request->append(std::move(buffer));
  }
  // The tap owns the sink and the request, so both stay alive as long as it can be called. The
  // recogniser is held weakly, since it owns the tap through inputTap_ and a strong pointer would
  // form a cycle.
  inputTap_ = audioEngine_->installTap(
      0, 512, format, [weak, sink = session_->tap(), bluetoothInput, request](const std::shared_ptr<const PCMBuffer>& buffer) {
        handleClassicTap(weak, *buffer, sink, bluetoothInput, *request);
      });

  if (!startCaptureEngine(*audioEngine_, session, SessionEngineKind::classic, [](const SystemError& error) {
        log("engine start failed: " + error.localizedDescription() + ", resetting engine");
      }))
    return;
  armStartupProbe(session, SessionEngineKind::classic, 0, true);
  session_->recognitionTask = recognizer->recognitionTask(
      request, [weak, session](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error) {
        if (auto self = weak.lock()) self->handleClassicResult(session, result, error);
      });
}

// Audio thread. Writes only the session's tap sink; the rest hops to the main
// queue. The recogniser is never locked here, so its last owner is never this
// thread. The request is fed even when the recogniser is gone.
void SpeechRecognizer::handleClassicTap(const std::weak_ptr<SpeechRecognizer>& weak, const PCMBuffer& buffer,
                                        const std::shared_ptr<SessionTapSink>& sink, bool bluetoothInput,
                                        ClassicRecognitionRequest& request) {
  const TapContext tap{weak, sink};
  const WallTime now = tap.now();
  // Stamped for silent buffers too: fireAutoStop uses this time to tell a stalled tap from a quiet
  // speaker.
  sink->with([now](SessionTapSink::State& state) { state.lastTapBufferTime = now; });
  const CaptureLevel level = tap.processCaptureLevel(buffer);
  // A Bluetooth input delivers digital silence before it really listens.
  if (!bluetoothInput || level.rms > 1e-5f) tap.signalCaptureBecameActive("classic");
  try {
    request.append(copyPCMBuffer(buffer));
  } catch (const SystemError& error) {
    tap.log("classic buffer copy error: " + error.localizedDescription());
  }
  tap.feedPreviewSidecar(buffer, "Preview sidecar: buffer conversion error in classic tap: ", true);
}

void SpeechRecognizer::TapContext::feedPreviewSidecar(const PCMBuffer& buffer, const std::string& errorPrefix,
                                                      bool verboseError) const {
  // The three values are copied out in one step so that they belong together, and the conversion
  // then runs outside the sink's with() call.
  auto sidecar = sink->with([](const SessionTapSink::State& state) {
    return std::make_tuple(state.previewSidecarInputContinuation, state.previewSidecarFormat,
                           state.previewSidecarConverter);
  });
  auto& [continuation, format, converter] = sidecar;
  if (!continuation || !format || !converter) return;
  try {
    continuation->append(converter->convert(buffer, *format));
  } catch (const SystemError& error) {
    log(errorPrefix + error.localizedDescription(), verboseError);
  }
}

// Runs on the main queue. Published text and finalisation are deferred by one
// more hop, so a partial's update always lands before its own finalisation.
void SpeechRecognizer::handleClassicResult(uint64_t session, const std::optional<ClassicRecognitionResult>& result,
                                           const std::optional<SystemError>& error) {
  if (!current(session)) return;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto onMain = [this, weak, session](auto job) {
    // The session is checked again when the job runs, since it may have ended between the two
    // hops. Jobs can therefore use session_ without testing it.
    services_.mainQueue->async([weak, session, job = std::move(job)] {
      auto self = weak.lock();
      if (self && self->current(session)) job(*self);
    });
  };
  if (result) {
    const std::string segment = classicResultText(*result);
    const bool isFinal = result->isFinal;
    // A new result makes the old deadline out of date; the branches below arm a new one where
    // auto-stop applies.
    session_->autoStopTimer.cancel();
    const std::string full = mergeWithPrefix(session_->finalPrefix, segment);
    const bool hasText = !unicode::isBlank(full);
    verboseLog("classic partial: '" + full + "' final=" + formatBool(isFinal));

    // With the sidecar active the classic text stays off the preview: it only updates the
    // committed transcript and is searched for a stop command.
    if (session_->previewSidecarActive) {
      onMain([full, hasText, isFinal](SpeechRecognizer& self) {
        if (hasText) self.session_->committedTranscriptText = full;
        if (!isFinal && self.isListening_.value()) self.checkStopCommand(full);
      });
    } else {
      onMain([full, hasText, isFinal](SpeechRecognizer& self) {
        if (hasText) {
          self.setPreviewText(full);
          self.session_->committedTranscriptText = full;
          if (self.isListening_.value()) self.updateMenuBarText(full);
        }
        if (!isFinal && self.isListening_.value()) self.checkStopCommand(full);
      });
      // Runs before the queued text update above, so the delay may rest on the previous change.
      // fireAutoStop compares the ages again and puts the stop off if the text has moved since.
      if (!isFinal && autoStopEnabled_ && isListening_.value()) scheduleAutoStop(session);
      if (!isFinal && session_->allowLiveUpdates) queueLiveUpdate(full, session);
    }

    if (isFinal && isListening_.value()) {
      log("classic isFinal while listening, stashing segment");
      // Only the new segment is appended, because full already contains the prefix and would
      // repeat it.
      session_->finalPrefix = appendSegment(session_->finalPrefix, segment);
      if (autoStopEnabled_) scheduleAutoStop(session);
    } else if (isFinal) {
      std::string candidate;
      // A blank final result does not discard what was heard before: the committed transcript
      // comes next, then the stored prefix.
      if (hasText)
        candidate = full;
      else if (!unicode::isBlank(session_->committedTranscriptText))
        candidate = session_->committedTranscriptText;
      else
        candidate = unicode::trimmed(session_->finalPrefix);
      // With nothing to paste the safety timer is left running; it is cancelled here only once
      // there is text.
      if (unicode::isBlank(candidate)) {
        log("classic isFinal, empty candidate (waiting for safety timeout)");
      } else {
        log("classic isFinal, pasting");
        session_->safetyTimer.cancel();
        onMain([candidate, session](SpeechRecognizer& self) {
          self.setPreviewText(candidate);
          self.session_->committedTranscriptText = candidate;
          self.finalizePaste(session);
        });
      }
    }
  }
  // An error is only logged, after any result that came with it has been handled.
  if (error) log("classic recognition error: " + error->localizedDescription());
}

}  // namespace vk
