#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "PulseTestServer.h"
#include "support/AudioSignals.h"
#include "WordErrorRate.h"
#include "platform/WavFile.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/PocketsphinxSpeech.h"
#include "platform/linux/PulseAudioEngine.h"
#include "platform/linux/PulseSoundOutput.h"

namespace vk::linux_backend {
namespace {

// Speech played into the default sink of a private sound server is heard on
// its monitor, the default source, captured through the audio engine and
// recognised by the classic recogniser: the whole Linux dictation path.
TEST(PulseDictationTest, SpeechOnTheDefaultInputIsRecognisedWithPartialsFirst) {
  testsupport::PulseTestServer server;
  if (!server.running()) GTEST_SKIP() << "no private sound server for this test: " << server.failure();
  // A sentence the model hears the same at every alignment of its 10 ms frames:
  // the moment capture starts shifts the speech against them.
  const std::string sentence = "we can review the budget together next week";
  const auto wav = server.folder() / "speech.wav";
  ASSERT_TRUE(testsupport::synthesizeSpeech(sentence, wav)) << "flite could not speak";
  auto speech = readWavFile(wav);
  ASSERT_TRUE(speech);

  auto main = std::make_shared<LoopMainQueue>();
  ThreadQueueFactory queues;
  auto engine = PocketsphinxEngine::create([] { return std::make_shared<PocketsphinxDecoderFactory>(); }, queues);
  PocketsphinxClassicSpeech classic(main, engine);
  auto recognizer = classic.makeRecognizer(Locale("en_US"));
  ASSERT_TRUE(recognizer && recognizer->isAvailable());

  auto request = std::make_shared<ClassicRecognitionRequest>();
  int partialsBeforeFinal = 0;
  std::optional<ClassicRecognitionResult> final;
  std::vector<std::string> errors;
  auto task = recognizer->recognitionTask(
      request, [&](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error) {
        if (error) errors.push_back(error->what());
        if (!result) return;
        if (result->isFinal)
          final = result;
        else if (!final)
          ++partialsBeforeFinal;
      });

  PulseAudioEngine microphone(server.address());
  const AudioFormat format = microphone.inputFormat(0);
  std::atomic<int> tapped{0};
  // Frames of silence heard since the speech last sounded: the speech is all
  // in once they cover its tail, however late the monitor runs.
  std::atomic<bool> heardSpeech{false};
  std::atomic<uint64_t> quietFrames{0};
  AudioTap tap = microphone.installTap(0, 512, format, [&](const std::shared_ptr<const PCMBuffer>& buffer) {
    request->append(buffer);  // this engine hands out a new buffer every time
    ++tapped;
    double peak = 0;
    for (double sample : testing::channel(*buffer)) peak = std::max(peak, std::abs(sample));
    if (peak >= 1e-3) {
      heardSpeech = true;
      quietFrames = 0;
    } else if (heardSpeech) {
      quietFrames += buffer->frameLength();
    }
  });
  microphone.start();

  PulseSoundOutput speaker(server.address());
  speaker.start();
  bool spoken = false;
  // The completion comes on the output's thread; the main loop hears of it by a job.
  speaker.play(speech, 1.0f, [&] { main->async([&] { spoken = true; }); });
  ASSERT_TRUE(main->runUntil(20, [&] { return spoken; }));
  // The monitor delivers what the sink played a moment later.
  const auto tail = static_cast<uint64_t>(format.sampleRate * 0.3);
  ASSERT_TRUE(main->runUntil(20, [&] { return quietFrames.load() >= tail; }))
      << "the monitor did not deliver the end of the speech; heard speech: " << heardSpeech.load();
  // A busy machine leaves the decoder behind the speech: its partials come
  // once it has worked through what it was given, before the audio ends.
  ASSERT_TRUE(main->runUntil(60, [&] { return partialsBeforeFinal > 0 || final.has_value() || !errors.empty(); }))
      << "the decoder gave no result for the speech";
  tap.remove();
  microphone.stop();
  request->endAudio();
  // The final comes once the decoder has drained its backlog: it has as long as
  // its results keep coming, up to two minutes, and fails once silent for 20 s.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int seen = -1; !final && errors.empty() && seen != partialsBeforeFinal &&
                      std::chrono::steady_clock::now() < giveUp;) {
    seen = partialsBeforeFinal;
    main->runUntil(20, [&] { return final.has_value() || !errors.empty() || partialsBeforeFinal != seen; });
  }
  ASSERT_TRUE(final.has_value() || !errors.empty()) << "the decoder went silent before its final result";

  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_GT(tapped, 0);
  EXPECT_GT(partialsBeforeFinal, 0);
  ASSERT_TRUE(final.has_value());
  const std::string heard = final->bestTranscription.formattedString;
  EXPECT_LE(testsupport::wordErrorRate(sentence, heard), 0.25) << heard;
  for (const auto& segment : final->bestTranscription.segments) {
    EXPECT_GT(segment.confidence, 0.0f) << segment.substring;
    EXPECT_LE(segment.confidence, 1.0f) << segment.substring;
  }
}

}  // namespace
}  // namespace vk::linux_backend
