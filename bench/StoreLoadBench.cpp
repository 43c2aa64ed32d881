// Start-up reads every store synchronously: loading must take time in
// proportion to the file, so the bytes per second stay level from 1 to 50 MB.
// Three shapes: one vocabulary term whose per-application counts hold every
// key (an object of millions of keys), the legacy plain list being migrated
// (millions of terms), and the session history (many records).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/DiskWriteQueue.h"
#include "platform/FileIO.h"
#include "platform/sim/SimDesktop.h"
#include "textprocessing/SessionStore.h"
#include "textprocessing/VocabularyStore.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMegabyte = 1'000'000;

struct Bench {
  vk::sim::SimDesktop desktop;
  std::shared_ptr<vk::DiskWriteQueue> queue = vk::DiskWriteQueue::create(*desktop.time);
};

Bench& bench() {
  static Bench b;
  return b;
}

// A folder holding one generated file, made once per shape and size.
fs::path folderWith(const std::string& shape, size_t megabytes, const std::string& fileName,
                    std::string (*generate)(size_t bytes)) {
  static std::map<std::string, fs::path> made;
  const std::string key = shape + std::to_string(megabytes);
  if (auto it = made.find(key); it != made.end()) return it->second;
  const fs::path folder = bench().desktop.folders->root() / key;
  if (!vk::writeFileAtomically(folder / fileName, generate(megabytes * kMegabyte))) std::abort();
  return made[key] = folder;
}

std::string wideVocabulary(size_t bytes) {
  std::string s = R"([{"text":"Kubernetes","usageCount":3,"source":"learned","appUsage":{)";
  char entry[64];
  for (size_t n = 0; s.size() < bytes; ++n) {
    std::snprintf(entry, sizeof entry, "%s\"org.example.application%09zu\":%zu", n ? "," : "", n, n % 97);
    s += entry;
  }
  return s + "}}]";
}

std::string legacyVocabulary(size_t bytes) {
  std::string s = "[";
  char entry[32];
  for (size_t n = 0; s.size() < bytes; ++n) {
    std::snprintf(entry, sizeof entry, "%s\"term%06zu\"", n ? "," : "", n);
    s += entry;
  }
  return s + "]";
}

std::string sessions(size_t bytes) {
  std::string s = "[";
  char entry[512];
  for (size_t n = 0; s.size() < bytes; ++n) {
    std::snprintf(entry, sizeof entry,
                  R"(%s{"id":"00000000-0000-4000-8000-%012zu","timestamp":"2026-01-31T08:15:00Z",)"
                  R"("pastedText":"Ship the Kesto build number %zu today.","engine":"dual",)"
                  R"("targetBundleID":"com.apple.mail","mergeSubstitutions":["kesto → Kesto"],)"
                  R"("corrections":[{"original":"build","corrected":"built","autoAdded":false}]})",
                  n ? "," : "", n, n);
    s += entry;
  }
  return s + "]";
}

// Makes the store from its file, as at start-up.
template <typename Store>
void load(const fs::path& folder) {
  Store store(folder, bench().queue, bench().desktop.time);
  benchmark::DoNotOptimize(&store);
}

void BM_Load(benchmark::State& state, const char* shape, const char* fileName, std::string (*generate)(size_t),
             void (*loadFrom)(const fs::path&)) {
  const size_t megabytes = static_cast<size_t>(state.range(0));
  const fs::path folder = folderWith(shape, megabytes, fileName, generate);
  for (auto _ : state) loadFrom(folder);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * megabytes * kMegabyte));
}

BENCHMARK_CAPTURE(BM_Load, vocabularyWithOneWideObject, "wide", "vocabulary_v2.json", wideVocabulary,
                  load<vk::VocabularyStore>)
    ->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, legacyVocabularyMigrated, "legacy", "vocabulary.json", legacyVocabulary,
                  load<vk::VocabularyStore>)
    ->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, sessions, "sessions", "sessions.json", sessions, load<vk::SessionStore>)
    ->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
