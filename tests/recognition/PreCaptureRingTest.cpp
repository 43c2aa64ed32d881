/*
 * Checks the way from microphone buffers to the audio a session is seeded with. TapResampler turns
 * tap buffers into 16 kHz mono floats, PreCaptureRing keeps the newest of them, and the seed
 * functions pick a stretch of samples by level, length and age. The helpers build signals whose
 * level and sample positions are known, so the expected seed sizes can be worked out by hand at
 * 16000 samples a second. The last test runs the tap's side and the reader's side on two threads
 * against one ring.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/sim/SimAudioConverter.h"
#include "recognition/PreCaptureRing.h"

namespace vk {
namespace {

std::shared_ptr<PCMBuffer> floatBuffer(const AudioFormat& format, const std::vector<float>& interleavedOrMono) {
  // Interleaved input holds one value per channel for each frame, so 1024 values in stereo are 512
  // frames. Otherwise the vector is one channel's worth and its size is the frame count.
  const uint32_t frames = static_cast<uint32_t>(interleavedOrMono.size() / (format.interleaved ? format.channelCount : 1));
  auto buffer = PCMBuffer::make(format, frames);
  // Interleaved and mono samples sit in one plane, so a single copy fills it. Separate channels
  // each get the same copy of the mono input.
  if (format.interleaved || format.channelCount == 1) {
    std::copy(interleavedOrMono.begin(), interleavedOrMono.end(), buffer->floatChannelData(0));
  } else {
    for (uint32_t c = 0; c < format.channelCount; ++c)
      std::copy(interleavedOrMono.begin(), interleavedOrMono.begin() + frames, buffer->floatChannelData(c));
  }
  buffer->setFrameLength(frames);
  return buffer;
}

std::vector<float> ramp(size_t count) {
  std::vector<float> v(count);
  // Each value is its own index, so a test can read from a sample how many before it were dropped.
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(i);
  return v;
}

std::vector<float> constant(size_t count, float value) { return std::vector<float>(count, value); }

// Silence with a loud stretch [from, to) of a constant level.
std::vector<float> loudBetween(size_t total, size_t from, size_t to, float value = 0.1f) {
  std::vector<float> v(total, 0.0f);
  // The sign flips on each sample, which keeps the magnitude at `value` while the average stays
  // near zero. A stretch that runs past `total` is cut off there.
  for (size_t i = from; i < to && i < total; ++i) v[i] = (i % 2 ? value : -value);
  return v;
}

// Silence with one sample of `value` at `at`.
std::vector<float> peakAt(size_t total, size_t at, float value) {
  std::vector<float> v(total, 0.0f);
  // `at` must be below `total`; it is not checked.
  v[at] = value;
  return v;
}

TEST(TapResamplerTest, NamesTheClassOfTheInputFormat) {
  struct Case {
    const char* name;
    AudioFormat format;
    ResampleMode mode;
  };
  // 48000 / 3 is 16000, so mono at that rate can take every third sample's worth. The second case
  // is 0.8 Hz off and still counts; a second channel or another rate does not.
  const Case cases[] = {
      {"48 kHz mono", AudioFormat::float32(48000, 1), ResampleMode::decimateBy3},
      {"48 kHz mono within 1 Hz", AudioFormat::float32(48000.8, 1), ResampleMode::decimateBy3},
      {"48 kHz stereo", AudioFormat::float32(48000, 2), ResampleMode::other},
      {"44.1 kHz mono", AudioFormat::float32(44100, 1), ResampleMode::other},
  };
  for (const auto& c : cases) EXPECT_EQ(TapResampler::forFormat(c.format).mode, c.mode) << c.name;
}

// Notes what the converters it makes are asked: their formats, resets and how
// each call's input ends.
class WatchingFactory : public AudioConverterFactory {
 public:
  struct Record {
    std::vector<AudioFormat> made;
    int resets = 0;
    std::vector<ConverterInputStatus> inputEnds;
  };
  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override {
    record->made.push_back(to);
    return std::make_unique<Watched>(real.makeConverter(from, to), record);
  }
  // Shared with the converters, so the test can still read the notes while the resampler owns the
  // converter.
  std::shared_ptr<Record> record = std::make_shared<Record>();

 private:
  struct Watched : AudioConverter {
    Watched(std::unique_ptr<AudioConverter> inner, std::shared_ptr<Record> record)
        : inner(std::move(inner)), record(std::move(record)) {}
    const AudioFormat& inputFormat() const override { return inner->inputFormat(); }
    const AudioFormat& outputFormat() const override { return inner->outputFormat(); }
    void reset() override {
      ++record->resets;
      inner->reset();
    }
    void convert(PCMBuffer& output, const InputBlock& input) override {
      inner->convert(output, [&](uint32_t frames, ConverterInputStatus& status) {
        auto buffer = input(frames, status);
        // `input` sets the status, so it is read after the call. Only the ends of the input are
        // noted, not the blocks that carried data.
        if (status != ConverterInputStatus::haveData) record->inputEnds.push_back(status);
        return buffer;
      });
    }
    std::unique_ptr<AudioConverter> inner;
    std::shared_ptr<Record> record;
  };
  sim::LinearAudioConverterFactory real;
};

TEST(TapResamplerTest, TheFirstChannelGoesThroughOneConverterAsOneStream) {
  auto factory = std::make_shared<WatchingFactory>();
  const AudioFormat stereo = AudioFormat::float32(48000, 2, true);
  auto r = TapResampler::forFormat(stereo, factory);
  // Left is a constant, right is far off: only the left one may show.
  std::vector<float> frames;
  // Each round adds one interleaved stereo frame, left then right. If the right channel were mixed
  // in, the result would be far from 0.25.
  for (int i = 0; i < 512; ++i) frames.insert(frames.end(), {0.25f, -1000.0f});
  for (int i = 0; i < 3; ++i) {
    const auto out = r.resample(*floatBuffer(stereo, frames));
    // 512 / 3 is about 170.7, so a buffer gives 170 or 171 samples depending on where the stream
    // stood at its start.
    ASSERT_NEAR(out.size(), 171u, 1.0);
    for (float v : out) EXPECT_FLOAT_EQ(v, 0.25f);
  }
  // Three buffers but a single entry: the converter is made once and kept, and its target is 16
  // kHz mono.
  EXPECT_EQ(factory->record->made, std::vector<AudioFormat>{AudioFormat::float32(16000, 1)});
  EXPECT_EQ(factory->record->resets, 0) << "a reset between buffers cuts the signal at their edges";
  EXPECT_EQ(factory->record->inputEnds, std::vector<ConverterInputStatus>(3, ConverterInputStatus::noDataNow))
      << "an end of stream after each buffer flushes the resampler";
}

TEST(TapResamplerTest, BuffersWithoutUsableSamplesGiveNothing) {
  auto r = TapResampler::forFormat(AudioFormat::float32(44100, 1), std::make_shared<sim::LinearAudioConverterFactory>());
  auto ints = PCMBuffer::make(AudioFormat::int16(44100, 1), 512);
  ints->setFrameLength(512);
  EXPECT_TRUE(r.resample(*ints).empty()) << "no float samples";
  // A single frame has no neighbour to interpolate towards, so nothing is expected from it.
  EXPECT_TRUE(r.resample(*floatBuffer(AudioFormat::float32(44100, 1), {0.5f})).empty()) << "one frame";
  // 44.1 kHz is not the decimating case, so without a factory there is nothing to convert it with,
  // however many samples it holds.
  EXPECT_TRUE(TapResampler::forFormat(AudioFormat::float32(44100, 1)).resample(*floatBuffer(AudioFormat::float32(44100, 1), ramp(512))).empty())
      << "no converters";
}

TEST(PreCaptureRingTest, KeepsTheNewestTwoSeconds) {
  PreCaptureRing ring;
  // Fills the ring exactly. The next 170 samples push out the values 0 to 169, so the oldest one
  // left is 170.
  ring.append(ramp(pre_capture::ringCapacity));
  ring.append(constant(170, -1.0f));
  const auto samples = ring.samples();
  ASSERT_EQ(samples.size(), pre_capture::ringCapacity);
  EXPECT_EQ(samples.front(), 170.0f) << "the oldest 170 went";
  EXPECT_EQ(samples.back(), -1.0f);
  // An empty append must neither drop samples nor change the size.
  ring.append({});
  EXPECT_EQ(ring.size(), pre_capture::ringCapacity);
  ring.clear();
  EXPECT_EQ(ring.size(), 0u);
}

TEST(PreCaptureSeedTest, AnchoredSeedKeepsSpeechWithItsLeadIn) {
  constexpr double sr = 16000;
  struct Case {
    const char* name;
    std::vector<float> samples;
    size_t expectedSize;  // 0: no seed
  };
  // The seed runs from 0.6 s (9600 samples) before the first speech window to the newest sample.
  // For speech at 16000 the window starts at 15840 and the seed at 6240, which leaves 17760
  // samples. For speech at 1600 the start would be negative, so it becomes 0. The shortest seed is
  // 0.22 s, or 3520 samples, which lies between the 3000 and 3600 of the short rings.
  const Case cases[] = {
      {"speech 0.1 s in: the lead-in is clamped to the start", loudBetween(24000, 1600, 24000), 24000},
      // The first speech window starts 160 samples before the speech.
      {"speech 1.0 s in: 0.6 s of lead-in", loudBetween(24000, 16000, 24000), 24000 - (16000 - 160 - 9600)},
      {"speech in the last 0.2 s keeps its lead-in", loudBetween(24000, 20800, 24000, 0.2f), 24000 - (20800 - 160 - 9600)},
      {"a click of two speech windows", loudBetween(24000, 12000, 12160), 0},
      {"a short ring below 0.22 s", loudBetween(3000, 0, 3000), 0},
      {"a short ring above 0.22 s", loudBetween(3600, 0, 3600), 3600},
      {"silence", constant(24000, 0.0f), 0},
      {"shorter than one window", constant(300, 0.5f), 0},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seed = anchoredSeed(c.samples, sr, pre_capture::seedReferenceLevel);
    EXPECT_EQ(seed.size(), c.expectedSize);
    if (!seed.empty()) {
      // The seed must be the tail of the input, because live audio follows on from its last
      // sample.
      EXPECT_TRUE(std::equal(seed.begin(), seed.end(), c.samples.end() - static_cast<long>(seed.size())));
    }
  }
}

TEST(PreCaptureSeedTest, AnchoredSeedNeedsThreeSpeechWindowsEvenWhenLongEnough) {
  // Speech in the last 0.25 s after a 0.6 s lead-in is long enough; two windows are not.
  const auto candidate = loudBetween(24000, 23520, 24000);
  EXPECT_TRUE(anchoredSeed(candidate, 16000, 0.03f).size() > 0);
  // Its length would do: 23680 - 160 - 9600 is 13920, which leaves 10080 samples, well over 3520.
  // So the empty result can only come from too few speech windows.
  const auto click = loudBetween(24000, 23680, 24000);
  EXPECT_TRUE(anchoredSeed(click, 16000, 0.03f).empty());
}

TEST(PreCaptureSeedTest, HotkeyRelaxedSeedTakesAQuietButNotSilentWindow) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool seeded;
  };
  // The floor lies between 0.0085 and 0.0091, far below the reference level of 0.03 passed in. The
  // shortest input is 0.08 s, which is 1280 samples, so 1279 fails even at a loud level.
  const Case cases[] = {
      {"quiet murmur at 0.01", constant(24000, 0.01f), true},
      {"just above the floor", constant(24000, 0.0091f), true},
      {"below the floor", constant(24000, 0.0085f), false},
      {"too short", constant(1279, 0.1f), false},
      {"minimum length", constant(1280, 0.1f), true},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seed = hotkeyRelaxedSeed(c.samples, 16000, 0.03f);
    EXPECT_EQ(!seed.empty(), c.seeded);
    if (c.seeded) {
      // The input is taken whole; this strategy does not trim it to a lead-in.
      EXPECT_EQ(seed.size(), c.samples.size());
    }
  }
}

TEST(PreCaptureSeedTest, HotkeyBufferedSeedTakesTheNewestStretchWithAPeak) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    size_t expectedSize;
  };
  // The newest 0.8 s is 12800 samples, so in a window of 24000 it begins at 11200: a peak at 23000
  // is inside, one at 1000 is not, however loud. The peak counts by magnitude, as the -0.01 case
  // shows, and 0.005 is enough where 0.004 is not. A ring shorter than 0.8 s is taken whole if it
  // is long enough.
  const Case cases[] = {
      {"a recent peak: the newest 0.8 s", peakAt(24000, 23000, 0.005f), 12800},
      {"a peak too old for the newest 0.8 s", peakAt(24000, 1000, 0.5f), 0},
      {"a peak too faint", peakAt(24000, 23000, 0.004f), 0},
      {"a short ring with a peak", peakAt(2000, 10, -0.01f), 2000},
      {"too short", peakAt(1919, 10, 0.5f), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hotkeyBufferedSeed(c.samples, 16000, 0.03f).size(), c.expectedSize);
  }
}

TEST(PreCaptureSeedTest, SelectionTriesTheStrategiesInOrder) {
  struct Case {
    const char* name;
    std::vector<float> ring;
    // Whether a hold is under way. The two hotkey strategies are open only then; speech is seeded
    // either way.
    bool primed;
    PreCaptureSeedStrategy strategy;
    size_t size;
  };
  // Only the newest 24000 of the 32000 samples are looked at, so positions shift by 8000. Speech
  // at 20000 stands at 12000 in the window, its seed starts at 12000 - 160 - 9600 = 2240, and
  // 21760 samples are left. Speech that ends at 8000 falls just outside.
  const Case cases[] = {
      {"empty ring", {}, true, PreCaptureSeedStrategy::unavailable, 0},
      {"speech", loudBetween(32000, 20000, 32000), false, PreCaptureSeedStrategy::anchored, 24000 - (12000 - 160 - 9600)},
      {"speech older than the window is not looked at", loudBetween(32000, 0, 8000), true,
       PreCaptureSeedStrategy::unavailable, 0},
      {"a murmur with the key held", constant(32000, 0.01f), true, PreCaptureSeedStrategy::hotkeyRelaxed, 24000},
      {"a murmur without the key", constant(32000, 0.01f), false, PreCaptureSeedStrategy::unavailable, 0},
      {"a recent peak with the key held", peakAt(32000, 31000, 0.2f), true, PreCaptureSeedStrategy::hotkeyBuffered,
       12800},
      {"a recent peak without the key", peakAt(32000, 31000, 0.2f), false, PreCaptureSeedStrategy::unavailable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreCaptureRing ring;
    ring.append(c.ring);
    const auto seed = ring.selectSeed(c.primed);
    EXPECT_EQ(seed.strategy, c.strategy);
    EXPECT_EQ(seed.samples.size(), c.size);
    EXPECT_EQ(ring.size(), c.ring.size()) << "selection leaves the ring as it was";
  }
}

TEST(PreCaptureSeedTest, StartupPrerollIsHalfASecondOfFaintNoise) {
  const auto noise = startupPreroll(16000);
  ASSERT_EQ(noise.size(), 8000u);
  for (float v : noise) EXPECT_LE(std::fabs(v), 0.001f);
  EXPECT_GT(std::count_if(noise.begin(), noise.end(), [&noise](float v) { return v != noise[0]; }), 0) << "not a constant";
  // Half a second at a rate of 1 is half a sample, which still gives one. Zero and negative rates
  // give an empty result instead of a huge size.
  EXPECT_EQ(startupPreroll(1).size(), 1u);
  EXPECT_TRUE(startupPreroll(0).empty());
  EXPECT_TRUE(startupPreroll(-16000).empty());
}

TEST(PreCaptureSeedTest, ASeedBufferIsSixteenKilohertzMono) {
  // No samples means no buffer, so callers have to check for null before they use the result.
  EXPECT_EQ(makeSeedBuffer({}), nullptr);
  const std::vector<float> seed = {0.1f, -0.2f, 0.3f};
  auto buffer = makeSeedBuffer(seed);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->format(), AudioFormat::float32(16000, 1));
  ASSERT_EQ(buffer->frameLength(), 3u);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), buffer->floatChannelData(0)));
}

// The audio thread fills the ring while the main thread clears it and takes
// seeds: every read sees a whole ring, never more than its capacity.
TEST(PreCaptureRingThreadTest, TheTapAndTheMainThreadShareTheRingUnderItsLock) {
  PreCaptureRing ring;
  std::atomic<bool> done{false};
  // The resampler and its buffer belong to this thread alone. Only the ring and `done` are shared.
  std::thread tap([&] {
    auto r = TapResampler::forFormat(AudioFormat::float32(48000, 1), std::make_shared<sim::LinearAudioConverterFactory>());
    const auto buffer = floatBuffer(AudioFormat::float32(48000, 1), loudBetween(512, 0, 512));
    // 2000 buffers of about 171 samples are some 342000, many times what the ring holds, so
    // appends keep dropping old samples while the other thread reads.
    for (int i = 0; i < 2000; ++i) ring.append(r.resample(*buffer));
    done = true;
  });
  int reads = 0;
  // The checks in this loop are EXPECTs on purpose of control flow: an ASSERT would return from
  // the test with the thread unjoined, and that ends the program.
  while (!done) {
    const auto seed = ring.selectSeed(true);
    EXPECT_LE(seed.samples.size(), pre_capture::seedWindow);
    EXPECT_LE(ring.size(), pre_capture::ringCapacity);
    // Clearing only on each 50th read lets the ring fill up in between, so reads meet it at
    // different sizes.
    if (++reads % 50 == 0) ring.clear();
  }
  tap.join();
  // Both calls take the ring separately, so they are sure to agree only once the tap thread has
  // been joined.
  EXPECT_EQ(ring.size(), ring.samples().size());
}

}  // namespace
}  // namespace vk
