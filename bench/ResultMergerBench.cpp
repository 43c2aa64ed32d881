#include "finalization/ResultMerger.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace {

// 200 made-up product names: mostly single words, some of two and three words,
// the way a user's vocabulary of names and jargon looks.
std::vector<std::string> vocabulary() {
  static constexpr std::array<const char*, 16> kOnsets = {"k", "z", "v",  "tr", "pl", "qu", "br", "st",
                                                          "m", "d", "fl", "gr", "sn", "x",  "r",  "j"};
  static constexpr std::array<const char*, 8> kVowels = {"a", "e", "i", "o", "u", "ai", "oo", "y"};
  std::mt19937 random(42);
  auto syllable = [&] { return std::string(kOnsets[random() % kOnsets.size()]) + kVowels[random() % kVowels.size()]; };
  auto name = [&] {
    std::string word = syllable() + syllable() + (random() % 2 ? syllable() : "");
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
  };
  std::vector<std::string> terms;
  for (int i = 0; i < 200; ++i) {
    const int words = i % 10 == 0 ? 3 : (i % 4 == 0 ? 2 : 1);
    std::string term = name();
    for (int w = 1; w < words; ++w) {
      term += ' ';
      term += name();
    }
    terms.push_back(term);
  }
  return terms;
}

// A 200-word dictation of everyday and office words, with a handful of the
// terms in it: misheard in the final text, right in the secondary text.
std::pair<std::string, std::string> dictation(const std::vector<std::string>& terms) {
  static constexpr std::array<const char*, 40> kWords = {
      "so",     "the",    "meeting", "with",    "our",      "client", "moved", "to",        "thursday", "because",
      "the",    "budget", "review",  "needs",   "another",  "pass,",  "and",   "I",         "think",    "we",
      "should", "update", "the",     "release", "schedule", "before", "the",   "quarterly", "report",   "goes",
      "out.",   "Please", "check",   "the",     "server",   "logs",   "and",   "database",  "backups",  "today."};
  std::string finalText, secondary;
  int words = 0;
  for (size_t i = 0; words < 200; ++i) {
    if (i % 25 == 12) {
      // A term, with its last letter heard wrong.
      const std::string& term = terms[(i * 7) % terms.size()];
      std::string wrong = term;
      for (char& c : wrong) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      wrong.back() = wrong.back() == 'e' ? 'a' : 'e';
      finalText += wrong + " ";
      secondary += term + " ";
      words += static_cast<int>(std::count(term.begin(), term.end(), ' ')) + 1;
    } else {
      finalText += std::string(kWords[i % kWords.size()]) + " ";
      secondary += std::string(kWords[i % kWords.size()]) + " ";
      ++words;
    }
  }
  return {finalText, secondary};
}

// Argument: 1 for a Dual session (secondary text, anchored pass), 0 for Local AI (fuzzy pass only).
void BM_Merge(benchmark::State& state) {
  const std::vector<std::string> terms = vocabulary();
  const auto [finalText, secondary] = dictation(terms);
  const std::string second = state.range(0) != 0 ? secondary : std::string();
  for (auto _ : state) benchmark::DoNotOptimize(vk::ResultMerger::merge(finalText, second, terms));
}

BENCHMARK(BM_Merge)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
