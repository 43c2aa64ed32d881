// The on-device recogniser's speed and memory: the real-time factor of the
// classic recogniser's decoding path on a 10-second recording (target below
// 0.3), and the memory each pocketsphinx decoder takes, with the language
// model shared between decoders and without.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <condition_variable>

#include "platform/WavFile.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/PocketsphinxEngine.h"

extern char** environ;

namespace {

using namespace vk;
using namespace vk::linux_backend;

constexpr const char* tenSeconds =
    "please send the report to the team by friday new paragraph thank you the meeting moved to tuesday afternoon "
    "so we can review the budget together and then decide what we should do about it next week";

// flite's "slt" voice at 16 kHz, as 48 kHz tap buffers would reach the
// recogniser after the device's own rate; made once per run.
std::shared_ptr<PCMBuffer> recording() {
  static std::shared_ptr<PCMBuffer> speech = [] {
    const auto file = std::filesystem::temp_directory_path() / ("vk-bench-speech-" + std::to_string(::getpid()) + ".wav");
    const std::string path = file.string();
    const char* argv[] = {"flite", "-voice", "slt", "-t", tenSeconds, "-o", path.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    std::shared_ptr<PCMBuffer> buffer;
    if (posix_spawnp(&pid, "flite", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 &&
        waitpid(pid, &status, 0) == pid && status == 0)
      buffer = readWavFile(file);
    std::filesystem::remove(file);
    return buffer;
  }();
  return speech;
}

std::vector<std::shared_ptr<const PCMBuffer>> tapBuffers(const PCMBuffer& speech) {
  std::vector<std::shared_ptr<const PCMBuffer>> buffers;
  const float* samples = speech.floatChannelData(0);
  for (uint32_t start = 0; start < speech.frameLength(); start += 512) {
    const uint32_t frames = std::min<uint32_t>(512, speech.frameLength() - start);
    auto buffer = PCMBuffer::make(speech.format(), frames);
    buffer->setFrameLength(frames);
    std::copy(samples + start, samples + start + frames, buffer->floatChannelData(0));
    buffers.push_back(buffer);
  }
  return buffers;
}

// Wall time to decode the recording as a live session would: tap buffers a
// few at a time with partial results along the way, then the final pass.
void BM_ClassicRealTimeFactor(benchmark::State& state) {
  auto speech = recording();
  if (!speech || !PocketsphinxModelPaths::usEnglish().present()) {
    state.SkipWithError("needs flite and the pocketsphinx-en-us model");
    return;
  }
  const double audioSeconds = speech->frameLength() / speech->format().sampleRate;
  const auto buffers = tapBuffers(*speech);
  ThreadQueueFactory queues;
  auto engine = PocketsphinxEngine::create(std::make_shared<PocketsphinxDecoderFactory>(), queues);
  engine->warmUp();
  engine->queue()->sync([] {});  // the model is loaded before the clock starts

  double decodingSeconds = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    size_t words = 0;
    DecodingCallbacks callbacks;
    callbacks.onUpdate = [&](const DecodingUpdate& update) {
      if (!update.isFinal) return;
      std::lock_guard lock(mutex);
      words = update.words.size();
      done = true;
      finished.notify_all();
    };
    callbacks.onError = [&](const SystemError&) {
      std::lock_guard lock(mutex);
      done = true;
      finished.notify_all();
    };
    auto audio = std::make_shared<AudioBufferStream>();
    const auto start = std::chrono::steady_clock::now();
    auto session = engine->decode(audio, DecodingOptions{}, callbacks);
    for (size_t i = 0; i < buffers.size(); ++i) {
      audio->append(buffers[i]);
      if (i % 8 == 7) engine->queue()->sync([] {});
    }
    audio->finish();
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    decodingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(words);
  }
  state.counters["audio_seconds"] = audioSeconds;
  state.counters["real_time_factor"] = decodingSeconds / (audioSeconds * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ClassicRealTimeFactor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Resident memory added by the first decoder (acoustic model, dictionary,
// search and the language model), by a second decoder of the same factory
// (sharing the language model), and by a decoder of a factory of its own.
void BM_DecoderMemory(benchmark::State& state) {
  if (!PocketsphinxModelPaths::usEnglish().present()) {
    state.SkipWithError("needs the pocketsphinx-en-us model");
    return;
  }
  double first = 0, shared = 0, unshared = 0;
  for (auto _ : state) {
    PocketsphinxDecoderFactory factory, separate;
    const double before = residentMegabytes();
    auto one = factory.makeDecoder();
    const double afterFirst = residentMegabytes();
    auto two = factory.makeDecoder();
    const double afterSecond = residentMegabytes();
    auto three = separate.makeDecoder();
    const double afterThird = residentMegabytes();
    first = afterFirst - before;
    shared = afterSecond - afterFirst;
    unshared = afterThird - afterSecond;
  }
  state.counters["first_decoder_MB"] = first;
  state.counters["second_decoder_sharing_lm_MB"] = shared;
  state.counters["decoder_of_its_own_MB"] = unshared;
}
BENCHMARK(BM_DecoderMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
