/*
 * Times TextProcessor on one fixed dictation under five context modes. The benchmark argument
 * picks the mode, which reaches the processor through in-memory defaults together with the
 * auto-correction setting, while the snippets come from a callback. Each run is labelled with its
 * mode's name.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "textprocessing/TextProcessor.h"

namespace {

// About 200 words of dictation with what the passes look for: fillers,
// stutters, a self-correction, commands, a spoken list, quotes, emoji names
// and a snippet trigger.
constexpr const char* kDictation =
    "um so basically here is the plan for next week new paragraph number one book the flights to Berlin for "
    "the team number two reserve a hotel near the venue you know the one we liked last time number three send "
    "the agenda to everyone by Friday quote no later than noon unquote new line also the meeting is at five no "
    "wait six in the big room caps on please caps off bring your laptops thumbs up the the slides need more "
    "work fire emoji new paragraph firstly, check the budget. secondly, confirm the caterer. thirdly, print the "
    "badges exclamation point does anyone have questions question mark uh let me know by email and I will "
    "update the shared document with the final list of attendees and the travel details for each person on "
    "the team rocket emoji we should also think about a dinner on the last evening maybe something casual "
    "near the hotel so that everyone can relax after the long days of talks and workshops party popper see "
    "you all there um thanks again for all the hard work this quarter it has been a great effort from "
    "everyone involved heart emoji my sig";

void BM_Process(benchmark::State& state) {
  static constexpr const char* kModes[] = {"general", "casual", "email", "code", "notes"};
  vk::MemoryDefaults defaults;
  defaults.set(vk::TextProcessor::contextModeKey, kModes[state.range(0)]);
  defaults.set(vk::TextProcessor::settingKey(vk::TextProcessor::Setting::autoCorrection), true);
  // The dictation ends in "my sig", the first snippet's trigger; "addr home" does not occur in it.
  const std::vector<vk::VoiceSnippet> snippets = {
      {"00000000-0000-4000-8000-000000000001", "my sig", "Best regards,\nAnn"},
      {"00000000-0000-4000-8000-000000000002", "addr home", "12 Long Street"},
  };
  // The callback refers to snippets without copying the list, so the list must outlive the
  // processor; declared earlier, it is destroyed later.
  const vk::TextProcessor processor(defaults, [&] { return snippets; });
  const std::string text = kDictation;
  benchmark::DoNotOptimize(processor.process(text));  // builds every pattern once
  for (auto _ : state) benchmark::DoNotOptimize(processor.process(text));
  state.SetLabel(kModes[state.range(0)]);
}
// Both ends count: 0 to 4 gives five runs, "general" to "notes". A mode added to kModes needs a
// higher upper bound, and an argument past the last index would read beyond the array.
BENCHMARK(BM_Process)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
