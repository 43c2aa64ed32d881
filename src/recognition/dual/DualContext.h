#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioDevices.h"
#include "platform/AudioEngine.h"
#include "platform/ClassicSpeech.h"
#include "platform/Clock.h"
#include "platform/LanguageModelBuilder.h"
#include "platform/Locale.h"
#include "platform/MainQueue.h"
#include "platform/SpeechAnalysis.h"
#include "recognition/BufferConverter.h"
#include "recognition/CapsCommandReconstruction.h"
#include "recognition/Neighbours.h"
#include "recognition/PreCaptureRing.h"
#include "recognition/SessionTelemetry.h"
#include "recognition/SpeechEngine.h"
#include "recognition/TapServices.h"
#include "recognition/analyzer/AnalyzerResults.h"
#include "textprocessing/StoreInterfaces.h"

namespace vk {

class SessionTapSink;

// All a Dual path reaches of the rest of the program: its session's clock,
// queue, tap sink and texts, the capture it runs on, and the operations that
// publish, finalise and recover. One per session. Main thread only.
class DualContext {
 public:
  virtual ~DualContext() = default;

  // The session.
  virtual uint64_t session() const = 0;
  virtual std::shared_ptr<MainQueue> mainQueue() const = 0;
  virtual const Clock& clock() const = 0;
  virtual std::shared_ptr<SessionTapSink> tapSink() const = 0;
  // False once the recogniser has let the session go. A session the user
  // stopped stays while it finishes, also beside a newer one.
  virtual bool isCurrent() const = 0;
  // The session is the newest one and still listening.
  virtual bool isListening() const = 0;
  virtual bool engineIsDual() const = 0;
  virtual bool hasFinalized() const = 0;
  virtual bool stopRequested() const = 0;
  virtual std::optional<uint64_t> startUptime() const = 0;
  virtual std::optional<uint64_t> stopUptime() const = 0;
  // The primary's text so far (the session's committed text) and the published text.
  virtual std::string committedText() const = 0;
  virtual std::string transcribedText() const = 0;
  virtual bool previewSidecarActive() const = 0;
  virtual bool accuracyOverSpeed() const = 0;
  virtual bool heardSpeech() const = 0;

  // Publishing and finalising.
  virtual void publishPreview(const std::string& text) = 0;
  virtual void offerLiveText(const std::string& text) = 0;
  virtual void noteRecognitionProgress() = 0;
  // Finalises on the next turn of the main queue; the safety timer goes.
  virtual void requestFinalization() = 0;
  // A decoder's final after the session pasted without it: for the session's
  // record, never for the field. Also after the session's teardown.
  virtual void offerLateFinal(const std::string& text, LateFinalSide side) = 0;
  // The path, kept past its session's teardown for a late final, is no longer needed.
  virtual void lateFinalWaitEnded() = 0;
  virtual void armSafetyTimer() = 0;
  virtual void cancelSafetyTimer() = 0;
  // How this session's primary did: the primary mode of later sessions follows.
  virtual void reportPrimaryOutcome(bool primaryEmpty, bool classicEmpty) = 0;
  // Caps cues the classic side heard, for the primary's formatting.
  virtual bool hasCachedCapsTrigger() const = 0;
  virtual void cacheCapsTrigger(CachedCapsTrigger trigger) = 0;

  // Vocabulary and models.
  virtual Locale locale() const = 0;
  virtual DualPrimaryEngineMode primaryMode() const = 0;
  virtual bool customLanguageHintEnabled() const = 0;
  virtual std::optional<LanguageModelConfiguration> customLanguageModel(const Locale& locale,
                                                                        const std::string& logPrefix) = 0;
  // The texts of the terms the classic results are judged by: of a long
  // vocabulary, a bounded number of its highest-ranked terms.
  virtual std::vector<std::string> vocabularyTerms() const = 0;
  // Without a copy of the terms: a key press must not cost a long list's copy.
  virtual bool hasVocabulary() const = 0;
  virtual LowercasedTermSet lowercasedVocabulary() const = 0;
  // The vocabulary's top terms for the target application and its bundle identifier.
  virtual std::pair<std::vector<std::string>, std::optional<std::string>> contextualStrings() = 0;

  // Engines.
  virtual bool analyzerReady() const = 0;
  virtual std::optional<AudioFormat> analyzerFormat() const = 0;
  virtual std::shared_ptr<BufferConverter> bufferConverter() const = 0;
  virtual void prewarmAnalyzer() = 0;
  // Dual without its analyzer: the classic recogniser alone, started and stopped as a classic session.
  virtual void startClassicOnly() = 0;
  virtual void stopClassicOnly() = 0;
  virtual void startAnalyzerColdStart() = 0;
  virtual std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const TranscriberModule& module) = 0;
  // The classic recogniser for the recognition locale; none when there is none.
  virtual std::shared_ptr<ClassicRecognizer> makeClassicRecognizer() = 0;
  // Where the primary's results of that attempt go, counted in `telemetry`;
  // none once the session is gone.
  virtual std::shared_ptr<AnalyzerResultsContext> primaryResults(int attempt,
                                                                 std::shared_ptr<AnalyzerTelemetry> telemetry) = 0;
  virtual void finalizeAnalyzer(std::shared_ptr<SpeechAnalyzer> analyzer,
                                std::function<void(const std::optional<SystemError>&)> logOutcome) = 0;

  // Capture.
  virtual AudioDevices& audioDevices() = 0;
  virtual void installDeviceListeners(int attempt) = 0;
  // Takes over the ring's engine when a hold primed it; true when it did.
  virtual bool adoptPreCapture() = 0;
  virtual PreCaptureSeed takePreCaptureSeed() = 0;
  virtual std::shared_ptr<AudioEngine> audioEngine() = 0;
  virtual void resetAudioEngine() = 0;
  virtual void installTap(const AudioFormat& format, AudioTapBlock block) = 0;
  virtual std::shared_ptr<const TapServices> tapServices() const = 0;
  // Prepares and starts the engine unless it runs; a failed start goes to the
  // startup recovery and returns false.
  virtual bool startCaptureEngine(AudioEngine& engine, const std::function<void(const SystemError&)>& logFailure) = 0;
  virtual void armStartupProbe(int attempt) = 0;

  // Recovery.
  virtual void recoveryWillRestart() = 0;
  // What a retry must not inherit goes; the engine keeps running.
  virtual void releaseCapture() = 0;
  virtual void restartAfter(double cooldown) = 0;
  // The session ends from the inside: the stop, then the owners hear of it.
  virtual void stopListening() = 0;
  virtual void reportInternalStop() = 0;
};

}  // namespace vk
