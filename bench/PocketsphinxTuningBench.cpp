// Word error rate and end-of-utterance cost of pocketsphinx search settings,
// on several of flite's voices and dictation-like sentences, and on
// recordings of human read speech (pocketsphinx's own, "read"). The settings
// dictation uses must be no less accurate than pocketsphinx's defaults while
// keeping the work left at the end of an utterance small.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "SpeechSamples.h"
#include "platform/WavFile.h"
#include "platform/WordErrorRate.h"
#include "platform/linux/PocketsphinxEngine.h"

namespace {

using namespace vk;
using namespace vk::linux_backend;

const auto& sentences = benchsupport::dictationSentences;
const char* const voices[] = {"slt", "kal", "kal16", "awb", "rms"};

struct Sample {
  std::string voice;
  std::string text;
  std::shared_ptr<PCMBuffer> speech;
};

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    std::vector<Sample> made;
    for (const char* voice : voices)
      for (const char* text : sentences)
        if (auto speech = benchsupport::synthesize(text, voice)) made.push_back({voice, text, speech});
    for (const auto& recording : benchsupport::readSpeechRecordings()) {
      try {
        if (auto speech = readWavFile(recording.file)) made.push_back({"read", recording.reference, speech});
      } catch (const std::exception&) {
      }
    }
    return made;
  }();
  return all;
}

std::string joined(const std::vector<DecodedWord>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w.text;
  return text;
}

// Decodes every sample with one decoder of these settings, tap buffer by tap
// buffer, and times what is left once the audio has ended.
void decodeAll(benchmark::State& state, const PocketsphinxSearchSettings& settings) {
  if (samples().empty() || !PocketsphinxModelPaths::usEnglish().present()) {
    state.SkipWithError("needs flite and the pocketsphinx-en-us model");
    return;
  }
  PocketsphinxDecoderFactory factory(PocketsphinxModelPaths::usEnglish(), settings);
  auto decoder = factory.makeDecoder();
  double errors = 0, words = 0, decodeSeconds = 0, finishSeconds = 0, audioSeconds = 0, worstFinishPerSecond = 0,
         confidence = 0;
  size_t rated = 0;
  std::map<std::string, std::pair<double, double>> byVoice;  // errors, words
  for (auto _ : state) {
    for (const auto& sample : samples()) {
      DecoderAudioFeed feed(nullptr);
      const auto begun = std::chrono::steady_clock::now();
      decoder->begin({});
      for (const auto& buffer : benchsupport::tapBuffers(*sample.speech)) {
        std::vector<int16_t> decoded;
        feed.push(*buffer, decoded);
        decoder->process(decoded.data(), decoded.size());
      }
      std::vector<int16_t> rest;
      feed.flush(rest);
      decoder->process(rest.data(), rest.size());
      const auto start = std::chrono::steady_clock::now();
      decodeSeconds += std::chrono::duration<double>(start - begun).count();
      const DecodedUtterance heard = decoder->finish(0);
      const double finish = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double seconds = sample.speech->frameLength() / sample.speech->format().sampleRate;
      const double count = static_cast<double>(testsupport::lowercaseWords(sample.text).size());
      const double wrong = testsupport::wordErrorRate(sample.text, joined(heard.words)) * count;
      errors += wrong;
      words += count;
      byVoice[sample.voice].first += wrong;
      byVoice[sample.voice].second += count;
      finishSeconds += finish;
      audioSeconds += seconds;
      worstFinishPerSecond = std::max(worstFinishPerSecond, finish / seconds);
      for (const auto& w : heard.words) confidence += w.confidence, ++rated;
      if (state.range(0) != 0) std::fprintf(stderr, "%-6s %s\n       %s\n", sample.voice.c_str(), sample.text.c_str(), joined(heard.words).c_str());
    }
  }
  state.counters["WER_percent"] = 100 * errors / words;
  for (const auto& [voice, tally] : byVoice) state.counters["WER_" + voice] = 100 * tally.first / tally.second;
  state.counters["decode_ms_per_speech_s"] = 1000 * decodeSeconds / audioSeconds;
  state.counters["finish_ms_per_speech_s"] = 1000 * finishSeconds / audioSeconds;
  state.counters["worst_finish_ms_per_speech_s"] = 1000 * worstFinishPerSecond;
  state.counters["mean_confidence"] = rated ? confidence / static_cast<double>(rated) : 0;
}

// Dictation's settings with one argument set to `value`: pocketsphinx refuses
// an argument given twice.
PocketsphinxSearchSettings dictationWith(const std::string& name, int64_t value) {
  auto settings = PocketsphinxSearchSettings::dictation();
  auto& arguments = settings.arguments;
  arguments.erase(std::remove_if(arguments.begin(), arguments.end(), [&](const auto& a) { return a.first == name; }),
                  arguments.end());
  arguments.emplace_back(name, std::to_string(value));
  return settings;
}

void BM_PocketsphinxDefaults(benchmark::State& state) { decodeAll(state, {}); }
void BM_DictationSettings(benchmark::State& state) { decodeAll(state, PocketsphinxSearchSettings::dictation()); }
void BM_NoFlatPassNoLattice(benchmark::State& state) { decodeAll(state, {{{"-fwdflat", "no"}, {"-bestpath", "no"}}}); }
void BM_FlatPassNoLattice(benchmark::State& state) { decodeAll(state, {{{"-bestpath", "no"}}}); }
// The lattice built at the end of an utterance grows with the words the tree
// search keeps alive per frame; the argument caps them (-maxwpf).
void BM_DictationWordsPerFrame(benchmark::State& state) { decodeAll(state, dictationWith("-maxwpf", state.range(1))); }
// The tree search runs this many frames behind a phone-loop search that
// prunes it (-pl_window); the frames it lags are searched only once the
// utterance ends.
void BM_DictationLookahead(benchmark::State& state) { decodeAll(state, dictationWith("-pl_window", state.range(1))); }
// Not here: the flat search as the only pass ({"-fwdtree", "no"}) decodes
// more than twice slower than real time, so it cannot keep up with a speaker.

// The argument 1 prints what was heard for each sample.
BENCHMARK(BM_PocketsphinxDefaults)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationSettings)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoFlatPassNoLattice)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatPassNoLattice)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationWordsPerFrame)->ArgsProduct({{0}, {5, 10, 20}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationLookahead)->ArgsProduct({{0}, {0, 2, 3, 5}})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
