#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/LanguageModelBuilder.h"
#include "platform/Locale.h"
#include "platform/SpeechAnalysis.h"
#include "recognition/BufferConverter.h"
#include "recognition/EngineContext.h"
#include "recognition/analyzer/AnalyzerResults.h"

namespace vk {

class EnginePath;

// How a cold start of the analyzer ended.
enum class AnalyzerColdStart { ready, noFormat, failed };

// What a SpeechAnalyzer path reaches besides what every path does: the
// analyzer's pre-warmed format, its module's settings, the classic path it
// falls back to, and where its results go. Main thread only.
class AnalyzerContext : public EngineContext {
 public:
  // Dictation's module, else SpeechTranscriber's.
  virtual bool isDictation() const = 0;
  virtual Locale locale() const = 0;
  virtual bool customLanguageHintEnabled() const = 0;
  virtual std::optional<LanguageModelConfiguration> customLanguageModel(const Locale& locale,
                                                                        const std::string& logPrefix) = 0;
  virtual std::string transcribedText() const = 0;
  virtual bool stopRequested() const = 0;
  virtual std::optional<uint64_t> startUptime() const = 0;

  // The analyzer: ready once a pre-warm or a cold start found its format.
  virtual bool analyzerReady() const = 0;
  virtual std::optional<AudioFormat> analyzerFormat() const = 0;
  virtual std::shared_ptr<BufferConverter> bufferConverter() const = 0;
  virtual std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const TranscriberModule& module) = 0;
  // Finds the format and the assets off the main thread; `done` runs on the
  // main queue, also when the session has ended meanwhile.
  virtual void coldStart(std::function<void(AnalyzerColdStart)> done) = 0;
  // The safety timer's interval for the session's text as it stands.
  virtual double safetyTimeout() const = 0;
  // Finishes the analysis of the input so far; `logOutcome` runs on the main queue.
  virtual void finalizeAnalyzer(std::shared_ptr<SpeechAnalyzer> analyzer,
                                std::function<void(const std::optional<SystemError>&)> logOutcome) = 0;
  // Where the session's results go, counted in `telemetry`.
  virtual std::shared_ptr<AnalyzerResultsContext> resultsContext(std::shared_ptr<AnalyzerTelemetry> telemetry) = 0;
  // The classic recogniser's path, for the rest of a session whose analyzer could not start.
  virtual std::shared_ptr<EnginePath> makeClassicPath() = 0;
};

}  // namespace vk
