/*
 * Times four word helpers on the same generated text, once in plain ASCII and once with accents
 * and emoji. Three of them take the text itself; the quality score takes words that
 * normalizedWords has already split. The text is built before the timed loop, so its cost stays
 * out of the figures.
 */
#include "core/WordHelpers.h"

#include <benchmark/benchmark.h>

#include <array>
#include <string>

namespace {

// A 200-word dictation with punctuation, a stutter and line breaks. The
// accented variant leaves the ASCII fast paths and goes through ICU.
std::string dictation(bool accented) {
  static constexpr std::array<const char*, 20> kAscii = {
      "So,", "the",   "meeting", "is",      "moved", "to",    "Thursday", "at",  "three", "o'clock.",
      "I",   "think", "we",      "should,", "uh,",   "we",    "should",   "ask", "Anna",  "first!"};
  static constexpr std::array<const char*, 20> kAccented = {
      "Donc,", "la",    "réunion", "est",  "déplacée", "à",  "jeudi", "vers", "15 h", "«vraiment»",
      "Zoë",   "pense", "que",     "ça,",  "euh,",     "ça", "va",    "👍🏽",  "Ñandú", "ÉCOLE!"};
  // Both arrays have 20 entries and so one type, which lets the choice bind as a reference. Over
  // 200 words the chosen list repeats ten times.
  const auto& words = accented ? kAccented : kAscii;
  std::string text;
  for (size_t i = 0; i < 200; ++i) {
    // Line breaks fall before words 37, 74, 111, 148 and 185, counting from 0. Without the check
    // for i > 0 the text would open with one, as 0 % 37 is 0.
    if (i > 0) text += (i % 37 == 0) ? "\r\n" : " ";
    text += words[i % words.size()];
  }
  return text;
}

void BM_NormalizedWords(benchmark::State& state) {
  const std::string text = dictation(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(vk::normalizedWords(text));
}

void BM_WhitespaceTokens(benchmark::State& state) {
  const std::string text = dictation(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(vk::whitespaceTokens(text));
}

void BM_LongestRepeatRun(benchmark::State& state) {
  const std::string text = dictation(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(vk::longestRepeatRun(text));
}

void BM_LexicalQualityScore(benchmark::State& state) {
  // Normalised once up front, so the loop measures the scoring alone.
  const vk::WordList words = vk::normalizedWords(dictation(state.range(0) != 0));
  for (auto _ : state) benchmark::DoNotOptimize(vk::lexicalQualityScore(words));
}

// Argument: 0 for ASCII text, 1 for accented text with emoji.
BENCHMARK(BM_NormalizedWords)->Arg(0)->Arg(1);
BENCHMARK(BM_WhitespaceTokens)->Arg(0)->Arg(1);
BENCHMARK(BM_LongestRepeatRun)->Arg(0)->Arg(1);
BENCHMARK(BM_LexicalQualityScore)->Arg(0)->Arg(1);

}  // namespace
