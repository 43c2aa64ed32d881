#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ClassicSpeech.h"
#include "platform/MainQueue.h"
#include "platform/SpeechAnalysis.h"
#include "platform/linux/PocketsphinxEngine.h"

namespace vk::linux_backend {

// The one locale the model speaks: US English, however the identifier is
// written ("en-US", "en_US", "EN-us").
bool isPocketsphinxLocale(const Locale& locale);

// The classic on-device recogniser on pocketsphinx. Results reach the handler
// on the main queue: partial results while audio arrives (when the request
// asks for them), then one final result once the audio has ended. Contextual
// strings and the custom language model's phrases bias the words the
// dictionary knows; the model's words it lacks are added to it and come out
// spelled as the user wrote them. Punctuation and the task hint are not
// something pocketsphinx offers.
class PocketsphinxClassicSpeech : public ClassicSpeech {
 public:
  PocketsphinxClassicSpeech(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<PocketsphinxEngine> engine);
  // None for any locale but US English; unavailable when the model is missing.
  std::shared_ptr<ClassicRecognizer> makeRecognizer(const Locale& locale) override;
  // US English while the model is installed; nothing otherwise.
  std::vector<Locale> supportedLocales() override;

 private:
  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<PocketsphinxEngine> engine_;
};

// The analyzer framework on pocketsphinx, so the default engine has a primary
// transcriber here: both module kinds are the same decoder. Its best format is
// 16 kHz mono 16-bit; its assets are the installed model, which it cannot
// download. Its results carry no alternative transcriptions.
class PocketsphinxSpeechAnalysis : public SpeechAnalysis {
 public:
  PocketsphinxSpeechAnalysis(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<PocketsphinxEngine> engine);

  std::vector<Locale> supportedLocales(TranscriberKind kind) override;
  std::optional<AudioFormat> bestAvailableAudioFormat(const std::vector<TranscriberModule>& modules) override;
  // None when the model is installed; throws SystemError for a locale it does
  // not speak or a missing model.
  std::shared_ptr<AssetInstallationRequest> assetInstallationRequest(
      const std::vector<TranscriberModule>& modules) override;
  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const TranscriberModule& module) override;

 private:
  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<PocketsphinxEngine> engine_;
};

// The default engine's two recognisers, each on a decoding engine of its own
// (its own queue, decoders and language model), so that a Dual session's two
// decoders hear the same audio side by side, and each ends its utterance
// while the other does.
struct PocketsphinxRecognition {
  std::shared_ptr<PocketsphinxClassicSpeech> classic;
  std::shared_ptr<PocketsphinxSpeechAnalysis> analysis;

  // `makeDecoders` is asked for each model an engine loads (DecoderPool):
  // decoders of two engines share nothing.
  static PocketsphinxRecognition create(std::shared_ptr<MainQueue> mainQueue, QueueFactory& queues,
                                        const DecoderFactoryMaker& makeDecoders,
                                        std::shared_ptr<AudioConverterFactory> converters = nullptr);
};

}  // namespace vk::linux_backend
