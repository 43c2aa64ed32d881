#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileIO.h"
#include "platform/Keyboard.h"
#include "recognition/FinalizationHarness.h"
#include "recognition/SessionHarness.h"

// Bytes held through operator new: what our code keeps alive, without the
// allocator's own caches that malloc statistics count as in use.
namespace {
std::atomic<long long> liveBytes{0};
// The most held since the last reset.
std::atomic<long long> peakBytes{0};
}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  const long long now = liveBytes += static_cast<long long>(malloc_usable_size(block));
  for (long long peak = peakBytes; now > peak && !peakBytes.compare_exchange_weak(peak, now);) {
  }
  return block;
}
void operator delete(void* block) noexcept {
  if (!block) return;
  liveBytes -= static_cast<long long>(malloc_usable_size(block));
  std::free(block);
}
void operator delete(void* block, size_t) noexcept { operator delete(block); }

// The finalisation on the simulated desktop. Virtual time makes the fixed
// delays (stop tail, target activation, clipboard restore) cost nothing, so
// the wall time measured is our own work.

namespace {

using Clock = std::chrono::steady_clock;
using vk::testsupport::FinalizationHarness;
using vk::testsupport::primaryResult;
using vk::testsupport::SessionHarness;

constexpr const char* kDictation =
    "um so the plan for tomorrow is to deploy the build to kuberneties in the morning new line then we "
    "check the dashboards with the grafana team and send the summary to everyone before lunch";

std::vector<std::string> vocabulary() {
  std::vector<std::string> terms = {"Kubernetes", "Grafana", "Prometheus", "Vantrel Kesto"};
  for (int i = 0; i < 46; ++i) terms.push_back("Term" + std::to_string(i));
  return terms;
}

// From the recogniser's final result to the paste keystroke into the target:
// the result hop, the pipeline, the AI gate and the inserter up to its call.
void BM_FinalResultToInsertion(benchmark::State& state) {
  SessionHarness h(vk::SpeechEngine::classic, false);
  h.r->setFinalization(vk::SessionFinalizer::create(h.r, h.desktop.uuids));
  auto target = h.frontApplication(4242, "com.example.editor");
  h.parts.vocabularyStore->replaceTerms(vocabulary(), {});
  std::optional<Clock::time_point> insertedAt;
  h.desktop.keyboard->onPress = [&insertedAt](const vk::sim::SimKeyboard::Press& press) {
    if (press.keyCode == vk::keyCode::v && !insertedAt) insertedAt = Clock::now();
  };

  for (auto _ : state) {
    h.start();
    h.hear();
    h.say(kDictation);
    h.stop();
    insertedAt.reset();
    const auto finalResult = Clock::now();
    h.say(kDictation, true);
    if (!insertedAt) {
      state.SkipWithError("the final text was not inserted");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*insertedAt - finalResult).count());
    h.advance(1.0);
    target->focusedField->setText("");
    h.desktop.keyboard->presses.clear();
    h.desktop.systemLog->entries.clear();
  }
}
BENCHMARK(BM_FinalResultToInsertion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// One dictation after another: the history stays at its 50 records and the
// memory held stays where it was after the first hundred.
void BM_ThousandDictationsMemory(benchmark::State& state) {
  for (auto _ : state) {
    FinalizationHarness h;
    h.addManualTerms(vocabulary());
    long long afterWarmUp = 0;
    for (int i = 1; i <= 1000; ++i) {
      h.finalize(h.endSession(kDictation));
      h.target->focusedField->setText("");
      h.desktop.keyboard->presses.clear();
      // What the simulated desktop records for the tests is not ours.
      h.desktop.systemLog->entries.clear();
      h.desktop.workspace->activationRequests.clear();
      h.classic->dropFinished();
      h.analysis->dropFinished();
      h.engines->dropFinished();
      if (i == 100) afterWarmUp = liveBytes;
    }
    const long long after = liveBytes;
    state.counters["history"] = static_cast<double>(h.history().size());
    state.counters["heldGrowthKiB"] =
        (static_cast<double>(after) - static_cast<double>(afterWarmUp)) / 1024.0;
    state.counters["heldKiB"] = static_cast<double>(after) / 1024.0;
  }
}
BENCHMARK(BM_ThousandDictationsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// A Dual dictation with a legacy vocabulary list of 1,000, 100,000 and 4.5
// million terms, as the largest lists seen ("vocabulary.json", migrated when
// the program reads it). Timed: from the stop (the key let go, after the
// classic recogniser's partial results) through both finals, the decision
// and the merge to the paste keystroke into the target. Counters: the key
// press up to the session's start, each classic partial result while the key
// is held (both on the main thread too), and the most memory the
// finalisation held above what was held at the stop. A first dictation, not
// measured, has the vocabulary ranked, which the program does on another
// thread (here the simulated desktop runs it on this one).
// Target: the 4.5 million figures within 2× of the 1,000 ones.
std::string legacyList(size_t count) {
  static const char* const syllables[] = {"zor", "ban", "ix", "kel", "mo", "dar", "qui", "ven", "tal", "rup",
                                          "sen", "gorb", "ul", "fex", "ni", "pra", "tok", "wim", "ly", "esh"};
  constexpr size_t n = std::size(syllables);
  std::string list = "[";
  for (size_t i = 0; i < count; ++i) {
    list += i ? ",\"" : "\"";
    for (size_t rest = i + n * n; rest > 0; rest /= n) list += syllables[rest % n];
    list += '"';
  }
  return list + "]";
}

constexpr const char* kPrimary = "so the plan for tomorrow is to deploy the build to the cluster in the morning";
constexpr const char* kClassic = "so the plan for tomorrow is to deploy the bill to the cluster in the morning";

void BM_DualFinalizationWithStoredTerms(benchmark::State& state) {
  FinalizationHarness h(vk::SpeechEngine::dual);
  h.r->prewarmSpeechAnalyzer(*h.r->prewarmProfile(vk::SpeechEngine::dual));
  h.run();
  const auto folder = h.desktop.folders->applicationSupport();
  if (!vk::writeFileAtomically(folder / "vocabulary.json", legacyList(static_cast<size_t>(state.range(0))))) {
    state.SkipWithError("cannot write the vocabulary");
    return;
  }
  h.parts.vocabularyStore->load();
  h.run();
  std::optional<Clock::time_point> insertedAt;
  h.desktop.keyboard->onPress = [&insertedAt](const vk::sim::SimKeyboard::Press& press) {
    if (press.keyCode == vk::keyCode::v && !insertedAt) insertedAt = Clock::now();
  };
  double pressSeconds = 0, classicSeconds = 0, classicResults = 0, peakKiB = 0;
  auto dictate = [&] {
    auto start = Clock::now();
    h.begin();
    h.desktop.time->advance(0.2);
    h.run();
    pressSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    h.analyzer()->deliverText(kPrimary, false);
    h.run();
    std::string heard;
    for (auto word : vk::splitOnWhitespace(kClassic)) {
      if (!heard.empty()) heard += ' ';
      heard += word;
      start = Clock::now();
      h.classicSays(heard);
      classicSeconds += std::chrono::duration<double>(Clock::now() - start).count();
      ++classicResults;
    }
    insertedAt.reset();
    const long long heldAtStop = liveBytes;
    peakBytes = heldAtStop;
    const auto stopped = Clock::now();
    h.stop();
    h.task()->deliverText(kClassic, true);
    h.analyzer()->deliver(primaryResult(kPrimary, 0.9, true));
    h.run();
    h.desktop.time->advance(1.0);
    const double peak = static_cast<double>(peakBytes - heldAtStop) / 1024.0;
    h.desktop.time->advance(2.0);
    h.target->focusedField->setText("");
    h.desktop.keyboard->presses.clear();
    h.desktop.systemLog->entries.clear();
    if (!insertedAt) return std::optional<std::pair<double, double>>();
    return std::optional<std::pair<double, double>>({std::chrono::duration<double>(*insertedAt - stopped).count(), peak});
  };
  if (!dictate()) {
    state.SkipWithError("the final text was not inserted");
    return;
  }
  pressSeconds = classicSeconds = classicResults = 0;
  for (auto _ : state) {
    const auto measured = dictate();
    if (!measured) {
      state.SkipWithError("the final text was not inserted");
      break;
    }
    state.SetIterationTime(measured->first);
    peakKiB = std::max(peakKiB, measured->second);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["terms"] = static_cast<double>(state.range(0));
  state.counters["key_press_ms"] = pressSeconds / iterations * 1000;
  state.counters["classic_result_ms"] = classicResults > 0 ? classicSeconds / classicResults * 1000 : 0;
  state.counters["finalization_peak_KiB"] = peakKiB;
}
BENCHMARK(BM_DualFinalizationWithStoredTerms)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(4500000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
