// What a vocabulary does to the hearing of speech that holds none of its
// terms: the classic recogniser as a Dual session's secondary runs it, fed
// recordings of human read speech (pocketsphinx's own test recordings) and
// flite's dictation-like sentences, with a vocabulary of 0, 4, 500, 1,000 and
// 10,000 terms: four names the speech model's dictionary lacks, then ordinary
// words of that dictionary, none of them said. Its custom model is built from
// the first 1,000 terms (the program's bound) and the first 100 are its
// contextual strings. Timed: all the recognitions. Counters: the word error
// rate over all of them; of one sentence that says the four names, how many
// arrived; the process's peak resident memory.
// Target: at 500 terms (the most the vocabulary editor keeps) a word error
// rate within 1.1x of none, no collapse above it, and the names still heard.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

#include "SpeechSamples.h"
#include "support/AudioSignals.h"
#include "platform/WordErrorRate.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/FileLanguageModelBuilder.h"
#include "platform/linux/PocketsphinxDecoder.h"
#include "platform/linux/PocketsphinxSpeech.h"

namespace {

using namespace vk;
using namespace vk::linux_backend;

const std::vector<std::string> names = {"Kubernetes", "Terraform", "Ansible", "Grafana"};
const char* const namesSentence = "we deploy kubernetes with terraform and ansible and watch it in grafana";
// Dictation-like sentences in flite's voice.
const auto& sentences = benchsupport::dictationSentences;

// Plain words of the decoder's dictionary, in a fixed random order, none of
// them among `said`.
std::vector<std::string> dictionaryWords(const std::set<std::string>& said) {
  std::vector<std::string> words;
  std::ifstream lines(PocketsphinxModelPaths::usEnglish().dictionary);
  for (std::string line; std::getline(lines, line);) {
    const std::string word = line.substr(0, line.find_first_of(" \t"));
    if (word.size() < 3 || said.count(word) ||
        !std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      continue;
    words.push_back(word);
  }
  std::mt19937 random(44);
  for (size_t i = words.size(); i > 1; --i) std::swap(words[i - 1], words[random() % i]);
  return words;
}

// `size` terms: the names first, then words of the dictionary.
std::vector<std::string> vocabulary(size_t size, const std::set<std::string>& said) {
  std::vector<std::string> terms;
  if (size == 0) return terms;
  terms = names;
  const auto words = dictionaryWords(said);
  terms.insert(terms.end(), words.begin(), words.begin() + static_cast<long>(size - names.size()));
  return terms;
}

// What is said: the read recordings, then flite's sentences.
struct Speech {
  std::string reference;
  std::shared_ptr<PCMBuffer> audio;
};
const std::vector<Speech>& speech() {
  static const std::vector<Speech> all = [] {
    std::vector<Speech> made;
    for (const auto& recording : benchsupport::readSpeechRecordings()) {
      try {
        if (auto audio = readWavFile(recording.file)) made.push_back({recording.reference, audio});
      } catch (const std::exception&) {
      }
    }
    for (const char* sentence : sentences)
      if (auto audio = benchsupport::synthesize(sentence)) made.push_back({sentence, audio});
    return made;
  }();
  return all;
}

std::set<std::string> wordsSaid() {
  std::set<std::string> said;
  for (const auto& s : speech())
    for (const auto& word : testsupport::lowercaseWords(s.reference)) said.insert(word);
  for (const auto& word : testsupport::lowercaseWords(namesSentence)) said.insert(word);
  return said;
}

// The classic recogniser alone, as a Dual session's secondary runs it: the
// custom model built from the first 1,000 terms (the program's bound; all
// terms weigh the same here, so its ranking keeps the stored order) and the
// first 100 as contextual strings. Its word error rate on the same speech,
// and how many of the names it heard in their sentence.
void BM_ClassicRecognizerWithAVocabularyOfAbsentTerms(benchmark::State& state) {
  const auto& said = speech();
  auto namesSpoken = benchsupport::synthesize(namesSentence);
  if (said.size() < std::size(sentences) + 1 || !namesSpoken || !PocketsphinxModelPaths::usEnglish().present()) {
    state.SkipWithError("needs pocketsphinx-testdata, pocketsphinx-en-us and flite");
    return;
  }
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<std::string> terms = vocabulary(size, wordsSaid());
  auto main = std::make_shared<LoopMainQueue>();
  ThreadQueueFactory queues;
  auto engine = PocketsphinxEngine::create([] { return std::make_shared<PocketsphinxDecoderFactory>(); }, queues);
  PocketsphinxClassicSpeech classic(main, engine);
  auto recognizer = classic.makeRecognizer(Locale("en-US"));
  ClassicRequestOptions options;
  const auto folder = std::filesystem::temp_directory_path() / ("vk-bench-vocabulary-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  if (!terms.empty()) {
    FileLanguageModelBuilder builder(main, queues);
    std::vector<PhraseCount> phrases;
    for (size_t i = 0; i < terms.size() && i < 1000; ++i) phrases.push_back({terms[i], 75});
    const auto file = folder / "custom_model-0000000000000000.bin";
    bool prepared = false;
    std::optional<LanguageModelError> failure;
    builder.exportData(phrases, "en-US", "com.vantrelkesto.vocabulary", "1.0", file,
                       [&](std::optional<LanguageModelError> error) {
                         if (error) {
                           failure = error;
                           prepared = true;
                           return;
                         }
                         builder.prepare(file, "com.vantrelkesto.VantrelKesto",
                                         [&](std::optional<LanguageModelError> error) {
                                           failure = error;
                                           prepared = true;
                                         });
                       });
    // Without its model the figures would be those of no vocabulary.
    if (!main->runUntil(60, [&] { return prepared; }) || failure) {
      std::filesystem::remove_all(folder);
      state.SkipWithError("the custom language model was not built");
      return;
    }
    options.customizedLanguageModel = LanguageModelConfiguration{file};
    options.contextualStrings.assign(terms.begin(), terms.begin() + static_cast<long>(std::min<size_t>(100, terms.size())));
  }
  auto recognise = [&](const PCMBuffer& recording) {
    auto request = std::make_shared<ClassicRecognitionRequest>();
    request->options = options;
    std::optional<std::string> heard;
    auto task = recognizer->recognitionTask(
        request, [&](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>&) {
          if (result && result->isFinal) heard = result->bestTranscription.formattedString;
        });
    for (const auto& buffer : vk::testing::int16TapBuffers(recording)) request->append(buffer);
    request->endAudio();
    main->runUntil(60, [&] { return heard.has_value(); });
    return heard.value_or("");
  };
  double errors = 0, words = 0, namesHeard = 0;
  for (auto _ : state) {
    errors = words = namesHeard = 0;
    for (const auto& s : said) {
      const std::string heard = recognise(*s.audio);
      const double count = static_cast<double>(testsupport::lowercaseWords(s.reference).size());
      errors += testsupport::wordErrorRate(s.reference, heard) * count;
      words += count;
      std::fprintf(stderr, "%zu terms | %s\n  heard: %s\n", size, s.reference.c_str(), heard.c_str());
    }
    const std::string heard = recognise(*namesSpoken);
    for (const auto& name : names) namesHeard += heard.find(name) != std::string::npos;
    std::fprintf(stderr, "%zu terms | %s\n  heard: %s\n", size, namesSentence, heard.c_str());
  }
  std::filesystem::remove_all(folder);
  state.counters["terms"] = static_cast<double>(size);
  state.counters["words"] = words;
  state.counters["wer"] = errors / words;
  state.counters["names_heard"] = namesHeard;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_ClassicRecognizerWithAVocabularyOfAbsentTerms)
    ->Arg(0)
    ->Arg(4)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
