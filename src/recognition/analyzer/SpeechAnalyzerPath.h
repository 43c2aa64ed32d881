#pragma once

#include <memory>

#include "recognition/AnalyzerStream.h"
#include "recognition/EnginePath.h"
#include "recognition/analyzer/AnalyzerContext.h"
#include "recognition/analyzer/AnalyzerTelemetry.h"

namespace vk {

// The session of the Dictation and SpeechTranscriber engines: the analyzer,
// the tap that converts the microphone to its format, and the task that reads
// its results; started from the pre-warmed format, or cold. When the analyzer
// cannot start, a classic path runs instead for the rest of the session.
// Dropping the path ends its analyzer's input and results task.
// Main thread only, except the tap block.
class SpeechAnalyzerPath final : public EnginePath, public std::enable_shared_from_this<SpeechAnalyzerPath> {
 public:
  static std::shared_ptr<SpeechAnalyzerPath> create(std::unique_ptr<AnalyzerContext> context);
  ~SpeechAnalyzerPath() override;

  void start() override;
  void stop() override;
  void releaseRecognizers() override;
  void startClassicFallback() override;
  void noteSafetyTimeout() override;
  void noteStartupProbe(uint64_t now) override;
  // The analyzer the session runs, as it stands.
  const AnalyzerStream& stream() const { return analyzer_; }
  // What the session's tap and results counted so far.
  SpeechAnalyzerSessionTelemetry telemetry() const { return telemetry_->snapshot(); }

 private:
  explicit SpeechAnalyzerPath(std::unique_ptr<AnalyzerContext> context) : context_(std::move(context)) {}
  AnalyzerContext& ctx() const { return *context_; }
  void startPrewarmed();
  void startCold();
  void endAnalyzer();

  const std::unique_ptr<AnalyzerContext> context_;
  AnalyzerStream analyzer_;
  // Shared with the tap block and the results reader; the session's, across retries.
  const std::shared_ptr<AnalyzerTelemetry> telemetry_ = std::make_shared<AnalyzerTelemetry>();
  // The classic recogniser that runs instead once the analyzer could not start.
  std::shared_ptr<EnginePath> fallback_;
};

}  // namespace vk
