#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioBuffer.h"
#include "platform/AudioBufferStream.h"
#include "platform/LanguageModelBuilder.h"
#include "platform/Locale.h"
#include "platform/SystemError.h"

namespace vk {

enum class TranscriberKind { dictation, speech };

// "DictationTranscriber" or "SpeechTranscriber": the module's type name, which
// keys its assets.
const char* transcriberTypeName(TranscriberKind kind);

// A transcriber module with the options it was built with.
struct TranscriberModule {
  TranscriberKind kind = TranscriberKind::dictation;
  Locale locale{"en-US"};
  // Transcription options (the dictation module only).
  bool punctuation = false;
  bool emoji = false;
  bool etiquetteReplacements = false;
  // Reporting options.
  bool volatileResults = false;
  bool alternativeTranscriptions = false;
  // Result attribute options.
  bool transcriptionConfidence = false;
  bool audioTimeRange = false;
  // The customised-language content hint (the dictation module only).
  std::optional<LanguageModelConfiguration> customizedLanguage;

  bool operator==(const TranscriberModule&) const = default;
};

// A stretch of result text with the attributes the transcriber put on it.
struct AttributedRun {
  std::string text;
  std::optional<double> transcriptionConfidence;
};

struct AttributedText {
  std::vector<AttributedRun> runs;
  // The characters of every run, in order.
  std::string characters() const;
};

struct TranscriberResult {
  AttributedText text;
  bool isFinal = false;
  // Other readings of the same audio (modules built with alternative transcriptions).
  std::vector<AttributedText> alternatives;
};

using SpeechCompletion = std::function<void(const std::optional<SystemError>& error)>;

// One analyzer over one transcriber module.
class SpeechAnalyzer {
 public:
  virtual ~SpeechAnalyzer() = default;
  virtual const TranscriberModule& module() const = 0;
  // Starts analysing the stream; it reads until the stream finishes. The
  // completion (any thread) says whether the start succeeded.
  virtual void start(std::shared_ptr<AudioBufferStream> input, SpeechCompletion started) = 0;
  // Finishes the analysis of everything the stream held; its final results
  // come through the result handler before the completion (any thread).
  virtual void finalizeAndFinishThroughEndOfInput(SpeechCompletion done) = 0;
  // The module's results, in order, each on the main queue; the next one is
  // delivered only after the handler returned, and none once it returned
  // false. `ended` runs once, on the main queue, with the error that ended
  // the sequence or none; not after the handler returned false.
  virtual void readResults(std::function<bool(const TranscriberResult&)> onResult, SpeechCompletion ended) = 0;
  // How many samples of its input, at the rate of the format it asked for,
  // the analyzer has decoded so far; it grows while the analyzer works
  // through its input. Main thread.
  virtual uint64_t decodedSampleCount() const { return 0; }
  // True while the analyzer still gets ready to decode (loads its model)
  // before its first sample. Main thread.
  virtual bool isPreparing() const { return false; }
};

// Installs the language assets of a set of modules.
class AssetInstallationRequest {
 public:
  virtual ~AssetInstallationRequest() = default;
  // Blocks until done; throws SystemError.
  virtual void downloadAndInstall() = 0;
};

// The analyzer framework. The queries may take a while: call them from a task.
class SpeechAnalysis {
 public:
  virtual ~SpeechAnalysis() = default;
  virtual std::vector<Locale> supportedLocales(TranscriberKind kind) = 0;
  // The audio format the modules want, or none when no format suits them.
  virtual std::optional<AudioFormat> bestAvailableAudioFormat(const std::vector<TranscriberModule>& modules) = 0;
  // None when the assets are installed already; throws SystemError.
  virtual std::shared_ptr<AssetInstallationRequest> assetInstallationRequest(
      const std::vector<TranscriberModule>& modules) = 0;
  virtual std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const TranscriberModule& module) = 0;
};

}  // namespace vk
