// The on-device recogniser's speed and memory: the real-time factor of the
// classic recogniser's decoding path on a 10-second recording (target below
// 0.3); the wait from the end of the 0.3 s tail to the analyzer's final on its
// real road for utterances of 3, 10 and 30 seconds (target: 0.35 s), and the
// same for a Dual session's two recognisers (target: within 1.2 times one
// decoder alone, 0.35 s at 30 s); and the memory each pocketsphinx decoder
// takes, with the language model shared between decoders and without, each
// measured in a fresh process. These waits stop at the decoders' finals: the
// tail before them, and the decision, the text pipeline and the insertion
// after them, are not in them; DictationAccuracyBench times what the user
// waits for, from the key release to the text in a field.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>

#include "BareAnalyzer.h"
#include "SpeechSamples.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/PocketsphinxEngine.h"
#include "platform/linux/PocketsphinxSpeech.h"

namespace {

using namespace vk;
using namespace vk::linux_backend;

constexpr const char* tenSeconds =
    "please send the report to the team by friday new paragraph thank you the meeting moved to tuesday afternoon "
    "so we can review the budget together and then decide what we should do about it next week";

// flite's "slt" voice at 16 kHz, made once per run.
std::shared_ptr<PCMBuffer> recording() {
  static std::shared_ptr<PCMBuffer> speech = benchsupport::synthesize(tenSeconds);
  return speech;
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
  const auto buffers = benchsupport::tapBuffers(*speech);
  ThreadQueueFactory queues;
  auto engine = PocketsphinxEngine::create([] { return std::make_shared<PocketsphinxDecoderFactory>(); }, queues);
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

// Speech of at least `seconds`, sentences of the recording said one after another.
std::shared_ptr<PCMBuffer> utterance(double seconds) {
  static std::map<double, std::shared_ptr<PCMBuffer>> made;
  if (auto it = made.find(seconds); it != made.end()) return it->second;
  const char* const sentences[] = {
      "please send the report to the team by friday",
      "the meeting moved to tuesday afternoon so we can review the budget together",
      "i think we should call the customer tomorrow morning and ask about the delivery",
      "remember to buy milk bread and eggs on the way home tonight",
  };
  std::string text;
  std::shared_ptr<PCMBuffer> speech;
  for (size_t i = 0; !speech || speech->frameLength() < seconds * speech->format().sampleRate; ++i) {
    text += std::string(text.empty() ? "" : " ") + sentences[i % std::size(sentences)];
    speech = benchsupport::synthesize(text);
    if (!speech) return nullptr;
  }
  // Cut to the length asked for, on a whole tap buffer.
  speech->setFrameLength(static_cast<uint32_t>(seconds * speech->format().sampleRate));
  return made[seconds] = speech;
}

constexpr double tailSeconds = 0.3;

// The speech's tap buffers, then those of the tail the program records after
// the key is released.
std::vector<std::shared_ptr<const PCMBuffer>> withTail(const PCMBuffer& speech) {
  auto buffers = benchsupport::tapBuffers(speech);
  for (const auto& buffer : benchsupport::tapBuffers(*benchsupport::silence(speech.format(), tailSeconds)))
    buffers.push_back(buffer);
  return buffers;
}

// As the dictation runs it: the app's analyzer module on the decoder's best
// format, tap buffers at the speed a microphone delivers them with results
// handled on the main loop, the key released, 0.3 s of tail audio, then the
// end of input. Timed: from the end of the tail to the final on the main
// loop. The user also waits for the tail before, and for the decision, the
// text pipeline and the insertion after. The second argument 1 uses
// pocketsphinx's own search settings (with the flat second pass) instead of
// dictation's, for comparison.
void BM_TailEndToAnalyzerFinal(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const auto search = state.range(1) ? PocketsphinxSearchSettings{} : PocketsphinxSearchSettings::dictation();
  auto speech = utterance(seconds);
  if (!speech || !PocketsphinxModelPaths::usEnglish().present()) {
    state.SkipWithError("needs flite and the pocketsphinx-en-us model");
    return;
  }
  const auto buffers = benchsupport::tapBuffers(*speech);
  const auto tail = benchsupport::tapBuffers(*benchsupport::silence(speech->format(), tailSeconds));
  benchsupport::BareAnalyzer analyzer(search);

  double worst = 0, total = 0, worstAfterSpeech = 0;
  size_t words = 0;
  for (auto _ : state) {
    const auto wait = analyzer.dictate(buffers, tail, 512 / speech->format().sampleRate);
    if (!wait) return state.SkipWithError("no final result");
    state.SetIterationTime(wait->afterTail);
    worst = std::max(worst, wait->afterTail);
    worstAfterSpeech = std::max(worstAfterSpeech, wait->afterSpeech);
    total += wait->afterTail;
    words = wait->words;
  }
  state.counters["speech_seconds"] = seconds;
  state.counters["words"] = static_cast<double>(words);
  state.counters["after_tail_ms_mean"] = 1000 * total / static_cast<double>(state.iterations());
  state.counters["after_tail_ms_worst"] = 1000 * worst;
  // With the tail: from the key release to the decoder's final, not to the text.
  state.counters["release_to_decoder_final_ms_worst"] = 1000 * worstAfterSpeech;
}
BENCHMARK(BM_TailEndToAnalyzerFinal)
    ->ArgsProduct({{3, 10, 30}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The two recognisers of a Dual session on their own engines, as the program
// makes them, fed and timed the way BM_TailEndToAnalyzerFinal feeds one analyzer:
// the classic recogniser and the analyzer hear every tap buffer, and the wait
// ends when both final results are on the main loop, which is when the Dual
// decision is taken if the classic recogniser has a custom language model.
// Without one the program decides at the analyzer's final, with the classic
// final pass still running beside it: analyzer_final_* time that. Each
// iteration also times the analyzer alone and the classic recogniser alone on
// the same engines, so that the figures share the machine's load and show
// which of the two a Dual session waits for. The CPU time the process spends
// meanwhile shows whether the two final passes ran side by side (about twice
// the wait) or took turns on one free core (about the wait): each pass is
// CPU-bound, and two of them on one core take the sum.
class DualRecognisers {
 public:
  enum class Heard { analyzer, classic, both };
  struct Wait {
    double seconds = 0;
    double cpuSeconds = 0;  // every thread of the process
    // Until the analyzer's final was on the main loop: without a custom
    // language model the program decides and inserts then, while the classic
    // recogniser's final pass may still run beside it.
    double analyzerSeconds = 0;
  };

  DualRecognisers()
      : main_(std::make_shared<LoopMainQueue>()),
        recognition_(PocketsphinxRecognition::create(main_, queues_,
                                                     [] { return std::make_shared<PocketsphinxDecoderFactory>(); })) {
    module_.volatileResults = module_.alternativeTranscriptions = module_.transcriptionConfidence = true;
    recognition_.analysis->assetInstallationRequest({module_});
  }

  // From the end of the tail to the last final result; none when one never came.
  std::optional<Wait> session(const std::vector<std::shared_ptr<const PCMBuffer>>& buffers, Heard heard,
                                double bufferSeconds) {
    const bool analyzerToo = heard != Heard::classic;
    std::shared_ptr<ClassicRecognitionRequest> request;
    std::shared_ptr<ClassicRecognitionTask> task;
    bool classicFinal = heard == Heard::analyzer;
    if (!classicFinal) {
      request = std::make_shared<ClassicRecognitionRequest>();
      request->options.requiresOnDeviceRecognition = true;
      task = recognition_.classic->makeRecognizer(Locale("en-US"))
                 ->recognitionTask(request, [&](const std::optional<ClassicRecognitionResult>& result,
                                                const std::optional<SystemError>& error) {
                   if (error || (result && result->isFinal)) classicFinal = true;
                 });
    }
    auto analyzer = recognition_.analysis->makeAnalyzer(module_);
    auto input = std::make_shared<AudioBufferStream>();
    auto primaryFinal = analyzerToo ? benchsupport::startAnalyzer(*analyzer, input) : std::make_shared<const bool>(true);
    benchsupport::feedInRealTime(*main_, buffers, bufferSeconds, [&](const auto& buffer) {
      if (request) request->append(buffer);
      if (analyzerToo) input->append(buffer);
    });
    const auto endOfTail = std::chrono::steady_clock::now();
    const double cpuAtEndOfTail = benchsupport::processCpuSeconds();
    if (request) request->endAudio();
    if (analyzerToo) analyzer->finalizeAndFinishThroughEndOfInput(nullptr);
    std::optional<std::chrono::steady_clock::time_point> analyzerFinalAt;
    const bool bothFinal = main_->runUntil(60, [&] {
      if (*primaryFinal && !analyzerFinalAt) analyzerFinalAt = std::chrono::steady_clock::now();
      return classicFinal && *primaryFinal;
    });
    if (!bothFinal) return std::nullopt;
    const auto since = [&](auto end) { return std::chrono::duration<double>(end - endOfTail).count(); };
    return Wait{since(std::chrono::steady_clock::now()), benchsupport::processCpuSeconds() - cpuAtEndOfTail,
                since(*analyzerFinalAt)};
  }

 private:
  std::shared_ptr<LoopMainQueue> main_;
  ThreadQueueFactory queues_;
  PocketsphinxRecognition recognition_;
  TranscriberModule module_;
};

void BM_DualTailEndToFinals(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  auto speech = utterance(seconds);
  if (!speech || !PocketsphinxModelPaths::usEnglish().present()) {
    state.SkipWithError("needs flite and the pocketsphinx-en-us model");
    return;
  }
  const auto buffers = withTail(*speech);
  const double bufferSeconds = 512 / speech->format().sampleRate;
  DualRecognisers recognisers;
  // Both models loaded, as after the program's first Dual session.
  if (!recognisers.session(benchsupport::tapBuffers(*benchsupport::silence(speech->format(), 0.5)),
                           DualRecognisers::Heard::both, bufferSeconds)) {
    state.SkipWithError("no final result");
    return;
  }
  double dualTotal = 0, dualWorst = 0, dualCpu = 0, dualAnalyzerTotal = 0, dualAnalyzerWorst = 0, aloneTotal = 0,
         classicTotal = 0;
  for (auto _ : state) {
    const auto dual = recognisers.session(buffers, DualRecognisers::Heard::both, bufferSeconds);
    const auto alone = recognisers.session(buffers, DualRecognisers::Heard::analyzer, bufferSeconds);
    const auto classic = recognisers.session(buffers, DualRecognisers::Heard::classic, bufferSeconds);
    if (!dual || !alone || !classic) return state.SkipWithError("no final result");
    classicTotal += classic->seconds;
    state.SetIterationTime(dual->seconds);
    dualTotal += dual->seconds;
    dualWorst = std::max(dualWorst, dual->seconds);
    dualCpu += dual->cpuSeconds;
    dualAnalyzerTotal += dual->analyzerSeconds;
    dualAnalyzerWorst = std::max(dualAnalyzerWorst, dual->analyzerSeconds);
    aloneTotal += alone->seconds;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["speech_seconds"] = seconds;
  state.counters["after_tail_ms_mean"] = 1000 * dualTotal / n;
  state.counters["after_tail_ms_worst"] = 1000 * dualWorst;
  state.counters["one_decoder_after_tail_ms_mean"] = 1000 * aloneTotal / n;
  state.counters["classic_alone_after_tail_ms_mean"] = 1000 * classicTotal / n;
  state.counters["dual_over_one_decoder"] = dualTotal / aloneTotal;
  state.counters["analyzer_final_ms_mean"] = 1000 * dualAnalyzerTotal / n;
  state.counters["analyzer_final_ms_worst"] = 1000 * dualAnalyzerWorst;
  state.counters["analyzer_final_over_one_decoder"] = dualAnalyzerTotal / aloneTotal;
  state.counters["after_tail_cpu_ms_mean"] = 1000 * dualCpu / n;
  state.counters["cpu_over_wait"] = dualCpu / dualTotal;
}
BENCHMARK(BM_DualTailEndToFinals)
    ->Arg(3)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

constexpr const char* memoryChildVariable = "VK_BENCH_DECODER_MEMORY_CHILD";

// In the child: resident memory added by the first decoder (acoustic model,
// dictionary, search and the language model), by a second decoder of the
// same factory (sharing the language model), and by a decoder of a factory of
// its own, printed on one line.
void measureDecodersAndExit() {
  PocketsphinxDecoderFactory factory, separate;
  const double before = residentMegabytes();
  auto one = factory.makeDecoder();
  const double afterFirst = residentMegabytes();
  auto two = factory.makeDecoder();
  const double afterSecond = residentMegabytes();
  auto three = separate.makeDecoder();
  const double afterThird = residentMegabytes();
  std::printf("%f %f %f\n", afterFirst - before, afterSecond - afterFirst, afterThird - afterSecond);
  std::fflush(stdout);
  std::_Exit(0);
}

// This program started again as the measuring child, before the benchmarks run.
const bool isMemoryChild = [] {
  if (std::getenv(memoryChildVariable)) measureDecodersAndExit();
  return false;
}();

// Each repetition starts a fresh copy of this program, so no decoder reuses
// memory an earlier one allocated and gave back.
void BM_DecoderMemory(benchmark::State& state) {
  if (!PocketsphinxModelPaths::usEnglish().present()) {
    state.SkipWithError("needs the pocketsphinx-en-us model");
    return;
  }
  double first = 0, shared = 0, unshared = 0;
  for (auto _ : state) {
    const auto line = benchsupport::runSelfWith(memoryChildVariable, "1");
    if (!line) return state.SkipWithError("the child failed");
    std::istringstream(*line) >> first >> shared >> unshared;
  }
  state.counters["first_decoder_MB"] = first;
  state.counters["second_decoder_sharing_lm_MB"] = shared;
  state.counters["decoder_of_its_own_MB"] = unshared;
}
BENCHMARK(BM_DecoderMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
