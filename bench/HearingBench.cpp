// What each road from the microphone to a decoder does to its hearing, apart
// from time: recordings of human read speech (pocketsphinx's own test
// recordings), brought to the rate a desktop sound server captures at, cut
// into tap buffers and handed to the decoder the way each live path does. The
// word error rate of each road beside the decoder hearing the file itself;
// a road that hears worse than the file has a fault in its conversion.

#include <benchmark/benchmark.h>
#include <samplerate.h>


#include <string>
#include <vector>

#include "SpeechSamples.h"
#include "platform/WordErrorRate.h"
#include "platform/WavFile.h"
#include "platform/linux/PocketsphinxDecoder.h"
#include "platform/linux/PocketsphinxEngine.h"
#include "platform/linux/SampleRateConverter.h"
#include "recognition/BufferConverter.h"
#include "recognition/PreCaptureRing.h"

namespace {

using namespace vk;
using namespace vk::linux_backend;


// The recording as the sound server hands it over: 44.1 kHz, both channels
// the same, in the tap's 512-frame buffers.
std::vector<std::shared_ptr<const PCMBuffer>> capturedTapBuffers(const PCMBuffer& speech) {
  const double rate = 44100;
  const double ratio = rate / speech.format().sampleRate;
  std::vector<float> up(static_cast<size_t>(speech.frameLength() * ratio) + 64);
  SRC_DATA data{};
  data.data_in = speech.floatChannelData(0);
  data.input_frames = speech.frameLength();
  data.data_out = up.data();
  data.output_frames = static_cast<long>(up.size());
  data.src_ratio = ratio;
  src_simple(&data, SRC_SINC_BEST_QUALITY, 1);
  up.resize(static_cast<size_t>(data.output_frames_gen));
  std::vector<std::shared_ptr<const PCMBuffer>> buffers;
  const auto format = AudioFormat::float32(rate, 2);
  for (size_t start = 0; start < up.size(); start += 512) {
    const auto frames = static_cast<uint32_t>(std::min<size_t>(512, up.size() - start));
    auto buffer = PCMBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    std::copy(up.begin() + static_cast<long>(start), up.begin() + static_cast<long>(start + frames),
              buffer->floatChannelData(0));
    std::copy(up.begin() + static_cast<long>(start), up.begin() + static_cast<long>(start + frames),
              buffer->floatChannelData(1));
    buffers.push_back(buffer);
  }
  return buffers;
}

std::string decode(SpeechDecoder& decoder, const std::vector<int16_t>& samples) {
  decoder.begin({});
  decoder.process(samples.data(), samples.size());
  std::string text;
  for (const auto& word : decoder.finish(0).words) text += (text.empty() ? "" : " ") + word.text;
  return text;
}

std::vector<int16_t> asInt16(const float* samples, size_t count) {
  std::vector<int16_t> out(count);
  src_float_to_short_array(samples, out.data(), static_cast<int>(count));
  return out;
}

enum Road { file, classicFeed, analyzerConverter, preCaptureRing };
const char* const roadNames[] = {"file itself", "classic recogniser's feed", "analyzer's buffer converter",
                                 "pre-capture ring"};

// 16 kHz samples the decoder hears on the road.
std::vector<int16_t> heard(Road road, const PCMBuffer& speech, AudioConverterFactory& converters) {
  if (road == file) return asInt16(speech.floatChannelData(0), speech.frameLength());
  const auto buffers = capturedTapBuffers(speech);
  std::vector<int16_t> samples;
  if (road == classicFeed) {
    DecoderAudioFeed feed(nullptr);
    for (const auto& buffer : buffers) feed.push(*buffer, samples);
    feed.flush(samples);
  } else if (road == analyzerConverter) {
    BufferConverter converter(std::shared_ptr<AudioConverterFactory>(&converters, [](AudioConverterFactory*) {}));
    for (const auto& buffer : buffers) {
      auto converted = converter.convert(*buffer, AudioFormat::int16(16000, 1));
      samples.insert(samples.end(), converted->int16ChannelData(0),
                     converted->int16ChannelData(0) + converted->frameLength());
    }
  } else {
    auto resampler = TapResampler::forFormat(
        buffers.front()->format(),
        std::shared_ptr<AudioConverterFactory>(&converters, [](AudioConverterFactory*) {}));
    std::vector<float> ring;
    for (const auto& buffer : buffers) {
      auto part = resampler.resample(*buffer);
      ring.insert(ring.end(), part.begin(), part.end());
    }
    samples = asInt16(ring.data(), ring.size());
  }
  return samples;
}

void BM_HearingByRoad(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(0));
  static const auto all = benchsupport::readSpeechRecordings();
  if (all.empty() || !PocketsphinxModelPaths::usEnglish().present()) {
    state.SkipWithError("needs pocketsphinx-testdata and pocketsphinx-en-us");
    return;
  }
  SampleRateConverterFactory converters;
  PocketsphinxDecoderFactory decoders;
  auto decoder = decoders.makeDecoder();
  double errors = 0, words = 0;
  for (auto _ : state) {
    errors = words = 0;
    for (const auto& recording : all) {
      const std::string text = decode(*decoder, heard(road, *readWavFile(recording.file), converters));
      const double count = static_cast<double>(testsupport::lowercaseWords(recording.reference).size());
      errors += testsupport::wordErrorRate(recording.reference, text) * count;
      words += count;
    }
  }
  state.SetLabel(roadNames[road]);
  state.counters["word_error_rate"] = errors / words;
  state.counters["words"] = words;
}
BENCHMARK(BM_HearingByRoad)->DenseRange(file, preCaptureRing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
