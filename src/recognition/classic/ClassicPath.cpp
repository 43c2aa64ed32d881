/*
 * Runs one session of the classic recogniser, from microphone to pasted text. start() prepares a
 * request, puts a tap on the input that feeds it from the audio thread, and opens a recognition
 * task whose results come back to handleResult() on the main queue. Each result is merged with the
 * text stashed from earlier segments and published through the context. stop() only ends the
 * audio, so the task can still deliver the final that finalises the session; releaseRecognizers()
 * cancels it.
 */
#include "recognition/classic/ClassicPath.h"

#include <utility>

#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/AudioDeviceInfo.h"
#include "recognition/PreCaptureRing.h"
#include "recognition/RecognitionSession.h"
#include "recognition/RecognizerTextHelpers.h"

namespace vk {

namespace {

// Audio thread. Writes only the session's tap sink; the rest hops to the main
// queue. The request is fed even when the session is gone.
void feedClassicTap(const TapServices& tap, SessionTapSink& sink, const PCMBuffer& buffer, bool bluetoothInput,
                    ClassicRecognitionRequest& request) {
  const WallTime now = sink.clock().now();
  sink.with([now](SessionTapSink::State& state) { state.lastTapBufferTime = now; });
  // On other inputs the first buffer signals even at rms 0; on Bluetooth rms 0 does not, while
  // 0.001 does.
  const CaptureLevel level = tap.processCaptureLevel(buffer);
  // A Bluetooth input delivers digital silence before it really listens.
  if (!bluetoothInput || level.rms > 1e-5f) tap.signalCaptureBecameActive("classic");
  // A failed copy costs the request this one buffer; the sidecar below is still fed.
  try {
    request.append(copyPCMBuffer(buffer));
  } catch (const SystemError& error) {
    tap.log("classic buffer copy error: " + error.localizedDescription());
  }
  tap.feedPreviewSidecar(buffer, "Preview sidecar: buffer conversion error in classic tap: ", true);
}

}  // namespace

// The path must be owned by a shared_ptr, because start() and onMain() rely on weak_from_this().
// The private constructor rules out make_shared.
std::shared_ptr<ClassicPath> ClassicPath::create(std::unique_ptr<ClassicContext> context) {
  return std::shared_ptr<ClassicPath>(new ClassicPath(std::move(context)));
}

ClassicPath::~ClassicPath() { releaseRecognizers(); }

// Both pointers are cleared, so a repeated call, such as the destructor's after an explicit
// release, does nothing. The tap block holds its own reference to the request.
void ClassicPath::releaseRecognizers() {
  if (request_) request_->endAudio();
  if (task_) task_->cancel();
  request_.reset();
  task_.reset();
}

void ClassicPath::start() {
  const auto locale = ctx().locale();
  std::shared_ptr<ClassicRecognizer> recognizer;
  if (locale) recognizer = ctx().makeRecognizer(*locale);
  if (!recognizer || !recognizer->isAvailable()) {
    log("Classic recogniser unavailable");
    // Without a recogniser nothing would ever be heard: end the session rather
    // than leave it listening to nothing.
    ctx().stopFromInsideLater();
    return;
  }
  // `locale` is set from here on: a recogniser is only made from one, and without a recogniser the
  // method has returned.
  log("Classic: locale = " + locale->identifier());

  auto request = std::make_shared<ClassicRecognitionRequest>();
  request->options.shouldReportPartialResults = true;
  request->options.requiresOnDeviceRecognition = true;
  request->options.taskHint = SpeechTaskHint::dictation;
  request->options.addsPunctuation = true;
  log("Classic: enabled automatic punctuation");
  if (auto model = ctx().customLanguageModel(*locale, "Classic")) {
    request->options.customizedLanguageModel = *model;
    log("Classic: attached custom language model");
  }
  if (ctx().hasVocabulary()) {
    auto [terms, bundleID] = ctx().contextualStrings();
    request->options.contextualStrings = std::move(terms);
    log("Classic: set " + std::to_string(request->options.contextualStrings.size()) +
        " contextualStrings (targetBID=" + bundleID.value_or("nil") + ")");
  }
  // Stored before the engine starts, so that stop() or a release can end the request even when the
  // start below fails and no task exists.
  request_ = request;
  // Adoption precedes fetching the engine, so the format, tap and start below all use the one the
  // context holds afterwards.
  ctx().adoptHoldPreCapture();

  std::shared_ptr<AudioEngine> audioEngine = ctx().audioEngine();
  const AudioFormat format = audioEngine->inputFormat(0);
  const bool bluetoothInput = isDefaultInputDeviceBluetooth(ctx().audioDevices());
  log("classic format: " + formatFixed(format.sampleRate, 1) + "Hz, " + std::to_string(format.channelCount) + "ch");
  ctx().startPreviewSidecar();

  // One tap per bus: the host takes the old one off before the new one goes on.
  ctx().removeTap();
  // A hold's first words are in the pre-capture ring: they go ahead of the live audio.
  if (auto seed = ctx().takeHoldSeed()) {
    if (auto buffer = makeSeedBuffer(*seed)) request->append(std::move(buffer));
  }
  // The block captures no reference to the path, so it cannot keep it alive. `bluetoothInput` is
  // fixed here for the life of the tap.
  ctx().installTap(format, [tap = ctx().tapServices(), sink = ctx().tapSink(), bluetoothInput,
                            request](const std::shared_ptr<const PCMBuffer>& buffer) {
    feedClassicTap(*tap, *sink, *buffer, bluetoothInput, *request);
  });

  if (!ctx().startCaptureEngine(*audioEngine, true, [](const SystemError& error) {
        log("engine start failed: " + error.localizedDescription() + ", resetting engine");
      }))
    return;
  ctx().armStartupProbe();
  // The path owns the task, so a strong reference in its callback could keep both alive.
  std::weak_ptr<ClassicPath> weak = weak_from_this();
  task_ = recognizer->recognitionTask(
      request, [weak](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error) {
        // Delivered on the main queue.
        if (auto self = weak.lock()) self->handleResult(result, error);
      });
}

// The task is left running for its final result. The safety timer covers a final that is blank or
// never comes.
void ClassicPath::stop() {
  if (request_) {
    request_->endAudio();
    request_.reset();
  }
  if (!ctx().hasFinalized()) ctx().armSafetyTimer();
}

template <typename Job>
void ClassicPath::onMain(Job job) {
  // Whether the session is current is checked when the job runs, not when it is queued. Jobs
  // outlive the caller's frame, so they must capture by value.
  ctx().mainQueue()->async([weak = weak_from_this(), job = std::move(job)] {
    auto self = weak.lock();
    if (self && self->ctx().isCurrent()) job(self->ctx());
  });
}

// Runs on the main queue. Published text and finalisation are deferred by one
// more hop, so a partial's update always lands before its own finalisation.
void ClassicPath::handleResult(const std::optional<ClassicRecognitionResult>& result,
                               const std::optional<SystemError>& error) {
  if (!ctx().isCurrent()) return;
  if (result) {
    const std::string segment = classicResultText(*result);
    const bool isFinal = result->isFinal;
    ctx().cancelAutoStop();
    const std::string full = mergeWithPrefix(ctx().finalPrefix(), segment);
    const bool hasText = !unicode::isBlank(full);
    verboseLog("classic partial: '" + full + "' final=" + formatBool(isFinal));

    if (ctx().previewSidecarActive()) {
      onMain([full, hasText, isFinal](ClassicContext& c) {
        if (hasText) c.setCommittedText(full);
        if (!isFinal && c.isListening()) c.checkStopCommand(full);
      });
    } else {
      onMain([full, hasText, isFinal](ClassicContext& c) {
        if (hasText) {
          c.setPreviewText(full);
          c.setCommittedText(full);
          if (c.isListening()) c.updateMenuBarText(full);
        }
        if (!isFinal && c.isListening()) c.checkStopCommand(full);
      });
      // A final restarts auto-stop further down, and only while still listening.
      if (!isFinal) ctx().rescheduleAutoStop();
      if (!isFinal) ctx().offerLiveText(full);
    }

    if (isFinal && ctx().isListening()) {
      log("classic isFinal while listening, stashing segment");
      // Stashes `segment`, not `full`, which already includes the prefix: with "one" stashed and
      // "two" heard, storing `full` would repeat "one".
      ctx().setFinalPrefix(appendSegment(ctx().finalPrefix(), segment));
      ctx().rescheduleAutoStop();
    } else if (isFinal) {
      // The first text that is not blank wins: the merged result, then the committed text, then
      // the stashed prefix.
      std::string candidate;
      if (hasText)
        candidate = full;
      else if (const std::string committed = ctx().committedText(); !unicode::isBlank(committed))
        candidate = committed;
      else
        candidate = unicode::trimmed(ctx().finalPrefix());
      if (unicode::isBlank(candidate)) {
        log("classic isFinal, empty candidate (waiting for safety timeout)");
      } else {
        log("classic isFinal, pasting");
        ctx().cancelSafetyTimer();
        // Sets the preview even when the sidecar is active, unlike the partials above.
        onMain([candidate](ClassicContext& c) {
          c.setPreviewText(candidate);
          c.setCommittedText(candidate);
          c.finalizeNow();
        });
      }
    }
  }
  if (error) log("classic recognition error: " + error->localizedDescription());
}

}  // namespace vk
