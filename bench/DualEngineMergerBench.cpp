#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "finalization/DualEngineMerger.h"

namespace {

constexpr std::string_view kPrimarySentence =
    "Please move the design review to Thursday afternoon, and ask Priya whether the budget draft is ready. ";
constexpr std::string_view kAccentedSentence =
    "Déplacez la revue à jeudi après-midi, et demandez à Zoë si le brouillon «budget» est prêt 👍🏽. ";

// 200 words of the sentence; the classic engine hears every seventh word
// differently and ends its sentences without punctuation.
std::string transcript(std::string_view sentence, bool classic) {
  std::string text;
  size_t words = 0;
  size_t start = 0;
  while (words < 200) {
    const size_t end = sentence.find(' ', start);
    std::string word(sentence.substr(start, end - start));
    start = end + 1 >= sentence.size() ? 0 : end + 1;
    if (classic && words % 7 == 3) word = "something";
    if (classic && !word.empty() && word.back() == '.') word.pop_back();
    text += (words > 0 ? " " : "") + word;
    ++words;
  }
  return text;
}

// Argument 0: ASCII text; 1: accented text with emoji. Low confidence, so the
// decision runs every rule down to the ranker.
void BM_Decide(benchmark::State& state) {
  const std::string_view sentence = state.range(0) != 0 ? kAccentedSentence : kPrimarySentence;
  const std::string primary = transcript(sentence, false);
  const std::string classic = transcript(sentence, true);
  const std::optional<vk::ConfidenceSummary> confidence = vk::ConfidenceSummary{0.5, 0.5, 200, {}};
  for (auto _ : state) benchmark::DoNotOptimize(vk::DualEngineMerger::decide(primary, classic, confidence));
}

BENCHMARK(BM_Decide)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
