// What a Dual session costs against a classic one on the same recording: the
// CPU time per second of audio of the classic recogniser alone and of both
// recognisers fed from one capture (the classic recogniser and the analyzer,
// each on a pocketsphinx engine of its own), and the memory of
// each setup, measured in a fresh process so that no decoder reuses memory an
// earlier one gave back. Both decoders on one capture should cost at most
// about twice one decoder.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SpeechSamples.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/PocketsphinxEngine.h"
#include "platform/linux/PocketsphinxSpeech.h"

namespace {

using namespace vk;
using namespace vk::linux_backend;

constexpr const char* sentence =
    "please send the report to the team by friday the meeting moved to tuesday afternoon "
    "so we can review the budget together next week";

std::shared_ptr<PCMBuffer> recording() {
  static std::shared_ptr<PCMBuffer> speech = benchsupport::synthesize(sentence);
  return speech;
}

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The recognisers of one session, each on its own engine as the program makes
// them, their models loaded by a first session (not counted).
class Recognisers {
 public:
  explicit Recognisers(bool dual)
      : main_(std::make_shared<LoopMainQueue>()),
        recognition_(PocketsphinxRecognition::create(main_, queues_,
                                                     [] { return std::make_shared<PocketsphinxDecoderFactory>(); })),
        classic_(*recognition_.classic),
        analysis_(*recognition_.analysis) {
    module_.volatileResults = module_.alternativeTranscriptions = module_.transcriptionConfidence = true;
    runSession(benchsupport::tapBuffers(*benchsupport::silence(recording()->format(), 0.5)), dual);
  }

  // Feeds the buffers as one capture does (to one or both recognisers), ends
  // the input and waits for every final result.
  void runSession(const std::vector<std::shared_ptr<const PCMBuffer>>& buffers, bool dual) {
    auto request = std::make_shared<ClassicRecognitionRequest>();
    request->options.requiresOnDeviceRecognition = true;
    bool classicFinal = false;
    auto primaryFinal = std::make_shared<const bool>(!dual);
    auto recognizer = classic_.makeRecognizer(Locale("en-US"));
    auto task = recognizer->recognitionTask(
        request, [&](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error) {
          if (error || (result && result->isFinal)) classicFinal = true;
        });
    std::shared_ptr<SpeechAnalyzer> analyzer;
    auto input = std::make_shared<AudioBufferStream>();
    if (dual) {
      analyzer = analysis_.makeAnalyzer(module_);
      primaryFinal = benchsupport::startAnalyzer(*analyzer, input);
    }
    for (size_t i = 0; i < buffers.size(); ++i) {
      request->append(buffers[i]);
      if (dual) input->append(buffers[i]);
      if (i % 8 == 7) main_->runUntil(0, [] { return false; });
    }
    request->endAudio();
    if (dual) {
      input->finish();
      analyzer->finalizeAndFinishThroughEndOfInput(nullptr);
    }
    main_->runUntil(60, [&] { return classicFinal && *primaryFinal; });
  }

 private:
  std::shared_ptr<LoopMainQueue> main_;
  ThreadQueueFactory queues_;
  PocketsphinxRecognition recognition_;
  PocketsphinxClassicSpeech& classic_;
  PocketsphinxSpeechAnalysis& analysis_;
  TranscriberModule module_;
};

bool ready(benchmark::State& state) {
  if (recording() && PocketsphinxModelPaths::usEnglish().present()) return true;
  state.SkipWithError("needs flite and the pocketsphinx-en-us model");
  return false;
}

// CPU time of every thread of the process per second of audio; argument 1 is
// a Dual session, 0 a classic one.
void BM_CpuPerAudioSecond(benchmark::State& state) {
  if (!ready(state)) return;
  const bool dual = state.range(0) == 1;
  auto speech = recording();
  const double audioSeconds = speech->frameLength() / speech->format().sampleRate;
  const auto buffers = benchsupport::tapBuffers(*speech);
  Recognisers recognisers(dual);
  double cpu = 0;
  for (auto _ : state) {
    const double before = benchsupport::processCpuSeconds();
    recognisers.runSession(buffers, dual);
    cpu += benchsupport::processCpuSeconds() - before;
  }
  state.SetLabel(dual ? "dual" : "classic");
  state.counters["audio_seconds"] = audioSeconds;
  state.counters["cpu_seconds_per_audio_second"] = cpu / (audioSeconds * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CpuPerAudioSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

constexpr const char* memoryChildVariable = "VK_BENCH_DUAL_MEMORY_CHILD";

// In the child: the resident memory a session of the kind named by the
// variable adds, the engine and its model included; printed on one line.
void measureSessionAndExit(const char* kind) {
  const auto buffers = benchsupport::tapBuffers(*recording());
  const double before = residentMegabytes();
  {
    const bool dual = std::strcmp(kind, "dual") == 0;
    Recognisers recognisers(dual);
    recognisers.runSession(buffers, dual);
    std::printf("%f\n", residentMegabytes() - before);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

const bool isMemoryChild = [] {
  if (const char* kind = std::getenv(memoryChildVariable)) measureSessionAndExit(kind);
  return false;
}();

std::optional<double> childMegabytes(const std::string& kind) {
  const auto line = benchsupport::runSelfWith(memoryChildVariable, kind);
  double megabytes = 0;
  if (!line || !(std::istringstream(*line) >> megabytes)) return std::nullopt;
  return megabytes;
}

void BM_SessionMemory(benchmark::State& state) {
  if (!ready(state)) return;
  double classic = 0, dual = 0;
  for (auto _ : state) {
    auto one = childMegabytes("classic");
    auto both = childMegabytes("dual");
    if (!one || !both) return state.SkipWithError("the measuring child failed");
    classic = *one;
    dual = *both;
  }
  state.counters["classic_session_MB"] = classic;
  state.counters["dual_session_MB"] = dual;
  state.counters["second_decoder_MB"] = dual - classic;
}
BENCHMARK(BM_SessionMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
