#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ClassicSpeech.h"
#include "platform/LanguageModelBuilder.h"
#include "platform/Locale.h"
#include "recognition/EngineContext.h"

namespace vk {

// What a classic path reaches besides what every path does: the recogniser
// for the recognition locale, the vocabulary, the session's texts and the
// published preview. Main thread only.
class ClassicContext : public EngineContext {
 public:
  // The locale to recognise in; none with a log line.
  virtual std::optional<Locale> locale() = 0;
  virtual std::shared_ptr<ClassicRecognizer> makeRecognizer(const Locale& locale) = 0;
  virtual std::optional<LanguageModelConfiguration> customLanguageModel(const Locale& locale,
                                                                        const std::string& logPrefix) = 0;
  virtual bool hasVocabulary() const = 0;
  // The vocabulary's top terms for the target application and its bundle identifier.
  virtual std::pair<std::vector<std::string>, std::optional<std::string>> contextualStrings() = 0;
  // A hold's first words from the pre-capture ring, taken right before the
  // session's tap goes on; none when the session was not a hold.
  virtual std::optional<std::vector<float>> takeHoldSeed() = 0;
  // Ends the session from the inside, on a later turn of the main queue.
  virtual void stopFromInsideLater() = 0;

  // The session's texts.
  virtual std::string finalPrefix() const = 0;
  virtual void setFinalPrefix(const std::string& prefix) = 0;
  virtual bool previewSidecarActive() const = 0;
  virtual void setPreviewText(const std::string& text) = 0;
  virtual void updateMenuBarText(const std::string& text) = 0;
  virtual void offerLiveText(const std::string& text) = 0;
  virtual void checkStopCommand(const std::string& text) = 0;
  // Auto-stop counts from the newest result.
  virtual void cancelAutoStop() = 0;
  virtual void rescheduleAutoStop() = 0;
  virtual void cancelSafetyTimer() = 0;
};

}  // namespace vk
