// Start-up reads every store: loading must take time and memory in
// proportion to the file, so the bytes per second stay level from 1 to 50 MB.
// Three shapes: one vocabulary term whose per-application counts hold every
// key (an object of millions of keys), the legacy plain list being migrated
// (millions of terms), and the session history (many records).
//
// Each load runs in a fresh process (this program, started again with
// "--load-once"), so its peak memory is its own and no allocator state
// carries over from an earlier size.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
void load(const fs::path& folder, Bench& bench) {
  Store store(folder, bench.queue, bench.desktop.time);
  benchmark::DoNotOptimize(&store);
}

struct Shape {
  const char* name;
  const char* fileName;
  std::string (*generate)(size_t bytes);
  void (*load)(const fs::path& folder, Bench& bench);
};

const Shape kShapes[] = {
    {"wide", "vocabulary_v2.json", wideVocabulary, load<vk::VocabularyStore>},
    {"legacy", "vocabulary.json", legacyVocabulary, load<vk::VocabularyStore>},
    {"sessions", "sessions.json", sessions, load<vk::SessionStore>},
};

const Shape* shapeNamed(const std::string& name) {
  for (const auto& shape : kShapes)
    if (name == shape.name) return &shape;
  return nullptr;
}

// A folder holding one generated file, made once per shape and size.
fs::path folderWith(const Shape& shape, size_t megabytes) {
  static Bench files;
  static std::map<std::string, fs::path> made;
  const std::string key = shape.name + std::to_string(megabytes);
  if (auto it = made.find(key); it != made.end()) return it->second;
  const fs::path folder = files.desktop.folders->root() / key;
  if (!vk::writeFileAtomically(folder / shape.fileName, shape.generate(megabytes * kMegabyte))) std::abort();
  return made[key] = folder;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The child: one load, then "seconds cpuSeconds peakKB baselineKB" on stdout.
int loadOnce(const std::string& shapeName, const fs::path& folder) {
  const Shape* shape = shapeNamed(shapeName);
  if (!shape) return 2;
  Bench bench;
  const long baseline = peakKilobytes();
  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  shape->load(folder, bench);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%f %f %ld %ld\n", seconds, cpuSeconds() - cpuBefore, peakKilobytes(), baseline);
  return 0;
}

struct Measured {
  double seconds = 0, cpuSeconds = 0;
  long peakKilobytes = 0, baselineKilobytes = 0;
};

bool measureInFreshProcess(const Shape& shape, const fs::path& folder, Measured& out) {
  static const fs::path self = fs::read_symlink("/proc/self/exe");
  std::string command = "'";
  command += self.string();
  command += "' --load-once ";
  command += shape.name;
  command += " '";
  command += folder.string();
  command += "'";
  FILE* child = popen(command.c_str(), "r");
  if (!child) return false;
  const int read = std::fscanf(child, "%lf %lf %ld %ld", &out.seconds, &out.cpuSeconds, &out.peakKilobytes,
                               &out.baselineKilobytes);
  return pclose(child) == 0 && read == 4;
}

void BM_Load(benchmark::State& state, const char* shapeName) {
  const Shape& shape = *shapeNamed(shapeName);
  const size_t megabytes = static_cast<size_t>(state.range(0));
  const fs::path folder = folderWith(shape, megabytes);
  double cpu = 0, peak = 0, grown = 0;
  for (auto _ : state) {
    Measured m;
    if (!measureInFreshProcess(shape, folder, m)) {
      state.SkipWithError("the load process failed");
      return;
    }
    state.SetIterationTime(m.seconds);
    cpu += m.cpuSeconds;
    peak = std::max(peak, static_cast<double>(m.peakKilobytes) / 1024);
    grown = std::max(grown, static_cast<double>(m.peakKilobytes - m.baselineKilobytes) / 1024);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["cpu_s"] = cpu / iterations;
  state.counters["peak_MiB"] = peak;
  state.counters["load_MiB"] = grown;  // what the load itself added to the peak
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * megabytes * kMegabyte));
}

BENCHMARK_CAPTURE(BM_Load, vocabularyWithOneWideObject, "wide")
    ->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, legacyVocabularyMigrated, "legacy")
    ->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, sessions, "sessions")
    ->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// What each dictation costs the main thread once the store holds a long
// legacy list: counting the uses of the terms the text holds, and the save it
// schedules. Neither may grow with the list.
void BM_RecordUsage(benchmark::State& state) {
  const size_t megabytes = static_cast<size_t>(state.range(0));
  Bench bench;
  // A folder of its own: the store migrates the list, which the load benchmark reads as it is.
  const fs::path folder = bench.desktop.folders->root() / "usage";
  if (!vk::writeFileAtomically(folder / "vocabulary.json", legacyVocabulary(megabytes * kMegabyte))) std::abort();
  vk::VocabularyStore store(folder, bench.queue, bench.desktop.time);
  const std::string dictation =
      "we shipped term000042 and term000777 to the staging cluster this morning and the build is green again";
  for (auto _ : state) store.recordUsage(dictation, std::string("org.example.editor"));
  state.counters["terms"] = static_cast<double>(store.vocabularyTerms().size());
}

BENCHMARK(BM_RecordUsage)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--load-once") == 0) return loadOnce(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
