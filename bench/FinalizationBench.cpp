#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "recognition/FinalizationHarness.h"
#include "recognition/SessionHarness.h"
#include "platform/Keyboard.h"

// Bytes held through operator new: what our code keeps alive, without the
// allocator's own caches that malloc statistics count as in use.
namespace {
std::atomic<long long> liveBytes{0};
}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  liveBytes += static_cast<long long>(malloc_usable_size(block));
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

}  // namespace
