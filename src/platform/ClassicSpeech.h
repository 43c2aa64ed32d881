#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioBufferStream.h"
#include "platform/LanguageModelBuilder.h"
#include "platform/Locale.h"
#include "platform/SystemError.h"

namespace vk {

enum class SpeechTaskHint { unspecified, dictation, search, confirmation };

// How a classic request is to be recognised; set before its task starts.
struct ClassicRequestOptions {
  bool shouldReportPartialResults = true;
  bool requiresOnDeviceRecognition = false;
  SpeechTaskHint taskHint = SpeechTaskHint::unspecified;
  bool addsPunctuation = false;
  std::vector<std::string> contextualStrings;
  std::optional<LanguageModelConfiguration> customizedLanguageModel;
  // Another recogniser hears the same audio and its text comes first: on a
  // busy CPU this one gives way to it and falls behind instead.
  bool givesWayToAnotherRecognizer = false;
};

// A request fed with audio buffers, from the tap thread, until its audio ends.
// Buffers appended before the task starts are kept for it.
class ClassicRecognitionRequest {
 public:
  ClassicRequestOptions options;

  void append(std::shared_ptr<const PCMBuffer> buffer) { audio_->append(std::move(buffer)); }
  void endAudio() { audio_->finish(); }
  const std::shared_ptr<AudioBufferStream>& audio() const { return audio_; }

 private:
  std::shared_ptr<AudioBufferStream> audio_ = std::make_shared<AudioBufferStream>();
};

struct ClassicTranscriptionSegment {
  std::string substring;
  float confidence = 0;
};

struct ClassicTranscription {
  std::string formattedString;
  std::vector<ClassicTranscriptionSegment> segments;
};

struct ClassicRecognitionResult {
  ClassicTranscription bestTranscription;
  bool isFinal = false;
};

// Called on the main queue with a result, an error, or (rarely) both.
using ClassicResultHandler =
    std::function<void(const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error)>;

class ClassicRecognitionTask {
 public:
  virtual ~ClassicRecognitionTask() = default;
  // No results after this; harmless when already finished.
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
  // How many samples the recogniser has decoded so far; it grows while the
  // recogniser works through what it was given. Main thread.
  virtual uint64_t decodedSampleCount() const { return 0; }
  // True while the recogniser still gets ready to decode (loads its model,
  // takes in the user's words) before its first sample. Main thread.
  virtual bool isPreparing() const { return false; }
  // Whether the recogniser has decoded all the audio its request was given so
  // far: once that audio has ended, only when it has handed over its final
  // result or its error. Until then its latest result may lack words it has
  // been given. Main thread.
  virtual bool hasDecodedAllAudio() const = 0;
  // Seconds of the audio its request was given that the recogniser has not
  // decoded yet, its last pass aside. Main thread.
  virtual double undecodedAudioSeconds() const { return 0; }
};

// The classic on-device recogniser of one locale. A task keeps its recogniser alive.
class ClassicRecognizer {
 public:
  virtual ~ClassicRecognizer() = default;
  virtual const Locale& locale() const = 0;
  virtual bool isAvailable() const = 0;
  virtual std::shared_ptr<ClassicRecognitionTask> recognitionTask(std::shared_ptr<ClassicRecognitionRequest> request,
                                                                  ClassicResultHandler handler) = 0;
};

class ClassicSpeech {
 public:
  virtual ~ClassicSpeech() = default;
  // None when the platform has no classic recogniser for the locale.
  virtual std::shared_ptr<ClassicRecognizer> makeRecognizer(const Locale& locale) = 0;
  // The locales it has a usable recogniser for, found without making one
  // (making one may load its model).
  virtual std::vector<Locale> supportedLocales() = 0;
};

}  // namespace vk
