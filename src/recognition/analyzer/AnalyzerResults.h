#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/SpeechAnalysis.h"
#include "recognition/AnalyzerStream.h"
#include "recognition/analyzer/AnalyzerTelemetry.h"

namespace vk {

// What an analyzer's results reach of their session: the texts, the preview,
// auto-stop, live drafts and finalisation. The SpeechAnalyzer session and
// Dual's primary read results the same way; they differ only in the hooks at
// the bottom. Every call does nothing once the session is not the current
// one. Main thread only.
class AnalyzerResultsContext {
 public:
  virtual ~AnalyzerResultsContext() = default;

  virtual uint64_t session() const = 0;
  virtual const Clock& clock() const = 0;
  // Where the results are counted.
  virtual AnalyzerTelemetry& telemetry() const = 0;
  // As the engine context's: the session is still kept (it may be finishing
  // beside a newer one), and it is the newest one and listening.
  virtual bool isCurrent() const = 0;
  virtual bool isListening() const = 0;
  virtual bool hasFinalized() const = 0;
  virtual bool stopRequested() const = 0;
  virtual std::optional<uint64_t> startUptime() const = 0;
  virtual std::optional<uint64_t> stopUptime() const = 0;

  // The result's text with the session's caps cues applied; a final's
  // confidences are kept for the session.
  virtual std::string formatResult(const AttributedText& text, bool isFinal) = 0;
  virtual std::string committedText() const = 0;
  virtual void setCommittedText(const std::string& text) = 0;
  virtual std::string finalPrefix() const = 0;
  virtual void setFinalPrefix(const std::string& prefix) = 0;
  virtual bool previewSidecarActive() const = 0;
  virtual void setPreviewText(const std::string& text) = 0;
  virtual void updateMenuBarText(const std::string& text) = 0;
  virtual void checkStopCommand(const std::string& text) = 0;
  virtual void offerLiveText(const std::string& text) = 0;
  // Auto-stop counts from the newest result; a partial's text change counts too.
  virtual void cancelAutoStop() = 0;
  virtual void rescheduleAutoStop() = 0;
  virtual void noteTextChange() = 0;
  // The final after the stop: live drafts end and the session finalises,
  // unless the analyzer's owner holds the final back for now.
  virtual void finalizeNow() = 0;

  // Hooks of the analyzer's owner. Whether the result counts (a replaced
  // Dual attempt's does not).
  virtual bool acceptResult(bool isFinal) = 0;
  virtual void noteResult(const std::string& display, const std::vector<std::string>& alternatives, bool isFinal) = 0;
  // A final that comes after the session finalised, with the session's
  // earlier segments in front.
  virtual void takeFinalAfterFinalize(const std::string& text) = 0;
  // A final that comes after the session's teardown; false when nobody waits
  // for one, which ends the reading.
  virtual bool takeFinalAfterTeardown(const std::string& text, bool isFinal) = 0;
  // A SpeechTranscriber session drops short partials that come after the stop.
  virtual bool dropsLateShortPartials() const = 0;
};

// Reads the stream's analyzer results into the session until the stream ends
// or its results task is cancelled. Main thread only.
void readAnalyzerResults(AnalyzerStream& stream, std::shared_ptr<AnalyzerResultsContext> context);

// The other readings of an analyzer result: trimmed, without blanks and
// case-insensitive repeats, at most five.
std::vector<std::string> alternativeTranscriptionTexts(const TranscriberResult& result);

}  // namespace vk
