// Preparing the custom language model for a vocabulary of made-up names (words
// no dictionary has, so each needs a pronunciation): the main thread's share
// (choosing the terms, hashing them), the time until the model is ready
// (export, then pronunciations on the builder's queue), and the time a decoder
// takes to add the words to its dictionary at the next session's start. Up to
// 4.5 million terms, as in the largest legacy lists seen: the model is built
// from a bounded number of them.
//
// Each preparation runs in a fresh process (this program, started again with
// "--prepare-once"), so its peak memory is its own.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/EventLoop.h"
#include "platform/linux/FileLanguageModelBuilder.h"
#include "platform/sim/SimDesktop.h"
#include "textprocessing/CustomLanguageModelManager.h"

namespace {

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::linux_backend;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// "Zorbanix", "Kelmodar", ...: pronounceable, and in no dictionary.
std::vector<VocabularyTerm> madeUpNames(size_t count) {
  static const char* const syllables[] = {"zor", "ban", "ix", "kel", "mo", "dar", "qui", "ven", "tal", "rup",
                                          "sen", "gorb", "ul", "fex", "ni", "pra", "tok", "wim", "ly", "esh"};
  constexpr size_t n = std::size(syllables);
  std::vector<VocabularyTerm> terms(count);
  for (size_t i = 0; i < count; ++i) {
    std::string word;
    for (size_t rest = i + n * n; rest > 0; rest /= n) word += syllables[rest % n];
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    terms[i].text = std::move(word);
  }
  return terms;
}

struct Measured {
  double mainSeconds = 0, readySeconds = 0, dictionarySeconds = 0;
  long peakKilobytes = 0, baselineKilobytes = 0;
  size_t modelTerms = 0, words = 0;
};

// The child: one preparation, then the numbers of Measured on stdout.
int prepareOnce(size_t count) {
  sim::SimDesktop desktop;
  auto main = std::make_shared<LoopMainQueue>();
  ThreadQueueFactory queues;
  auto builder = std::make_shared<FileLanguageModelBuilder>(main, queues);
  auto manager = std::make_shared<CustomLanguageModelManager>(
      builder, CustomLanguageModelManager::defaultModelDir(*desktop.folders));
  const std::vector<VocabularyTerm> terms = madeUpNames(count);

  Measured m;
  m.baselineKilobytes = peakKilobytes();
  bool ready = false;
  auto start = std::chrono::steady_clock::now();
  manager->prepare(terms, "org.example.editor", {}, "en_US", [&] { ready = true; });
  m.mainSeconds = since(start);
  if (!main->runUntil(600, [&] { return ready; })) return 3;
  m.readySeconds = since(start);
  m.peakKilobytes = peakKilobytes();
  auto configuration = manager->configuration("en_US");
  if (!configuration) return 4;
  auto model = readPhraseCountFile(configuration->languageModel);
  if (!model) return 5;
  m.modelTerms = model->phrases.size();
  m.words = model->pronunciations.size();

  // What the next session's decoder does with them before it listens.
  auto decoder = PocketsphinxDecoderFactory().makeDecoder();
  start = std::chrono::steady_clock::now();
  decoder->useVocabulary(model->pronunciations);
  m.dictionarySeconds = since(start);

  std::printf("%f %f %f %ld %ld %zu %zu\n", m.mainSeconds, m.readySeconds, m.dictionarySeconds, m.peakKilobytes,
              m.baselineKilobytes, m.modelTerms, m.words);
  return 0;
}

bool measureInFreshProcess(size_t count, Measured& out) {
  static const fs::path self = fs::read_symlink("/proc/self/exe");
  std::string command = "'";
  command.append(self.string()).append("' --prepare-once ").append(std::to_string(count));
  FILE* child = popen(command.c_str(), "r");
  if (!child) return false;
  const int read = std::fscanf(child, "%lf %lf %lf %ld %ld %zu %zu", &out.mainSeconds, &out.readySeconds,
                               &out.dictionarySeconds, &out.peakKilobytes, &out.baselineKilobytes, &out.modelTerms,
                               &out.words);
  return pclose(child) == 0 && read == 7;
}

void BM_PrepareModel(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  Measured worst;
  for (auto _ : state) {
    Measured m;
    if (!measureInFreshProcess(count, m)) {
      state.SkipWithError("the preparation process failed");
      return;
    }
    state.SetIterationTime(m.readySeconds);
    worst.mainSeconds = std::max(worst.mainSeconds, m.mainSeconds);
    worst.dictionarySeconds = std::max(worst.dictionarySeconds, m.dictionarySeconds);
    worst.peakKilobytes = std::max(worst.peakKilobytes, m.peakKilobytes - m.baselineKilobytes);
    worst.modelTerms = m.modelTerms;
    worst.words = m.words;
  }
  state.counters["main_thread_ms"] = worst.mainSeconds * 1000;
  state.counters["dictionary_ms"] = worst.dictionarySeconds * 1000;
  state.counters["prepare_MiB"] = static_cast<double>(worst.peakKilobytes) / 1024;  // what preparing added to the peak
  state.counters["model_terms"] = static_cast<double>(worst.modelTerms);
  state.counters["new_words"] = static_cast<double>(worst.words);
}

// The pronunciations alone, for every term given, with no bound.
void BM_Pronunciations(benchmark::State& state) {
  std::vector<PhraseCount> phrases;
  for (auto& term : madeUpNames(static_cast<size_t>(state.range(0)))) phrases.push_back({std::move(term.text), 75});
  const auto known = dictionaryWords(PocketsphinxModelPaths::usEnglish().dictionary);
  for (auto _ : state) {
    std::vector<std::string> unpronounceable;
    benchmark::DoNotOptimize(missingPronunciations(phrases, known, unpronounceable));
  }
}

BENCHMARK(BM_Pronunciations)->Arg(100)->Arg(500)->Arg(5'000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PrepareModel)
    ->Arg(100)->Arg(500)->Arg(5'000)->Arg(4'500'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--prepare-once") == 0) return prepareOnce(std::stoul(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
