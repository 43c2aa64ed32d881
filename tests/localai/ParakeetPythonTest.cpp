#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "localai/ParakeetPython.h"
#include "platform/linux/PosixProcesses.h"
#include "platform/sim/SimDesktop.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using Version = ParakeetPython::PythonVersion;

// Interpreters of our own: small shell programs that answer the version probe
// and the import probe the way a test wants.
struct FakeInterpreter {
  std::string versionOutput = "3.12.1";
  int versionStatus = 0;
  int importStatus = 1;
  bool hangs = false;
};

class ParakeetPythonTest : public ::testing::Test {
 protected:
  fs::path root() const { return folders.root(); }

  std::string install(const fs::path& path, const FakeInterpreter& fake) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    out << "#!/bin/sh\n";
    if (fake.hangs) out << "exec sleep 30\n";
    out << "case \"$2\" in\n"
        << "  'import onnx_asr') exit " << fake.importStatus << " ;;\n"
        << "  *) printf '%s\\n' '" << fake.versionOutput << "'; exit " << fake.versionStatus << " ;;\n"
        << "esac\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  ParakeetPython python() {
    ParakeetPythonServices s;
    s.processes = processes;
    s.environment = environment;
    s.rememberedExecutable = remembered;
    s.storeExecutable = [this](const std::string& v) { stored.push_back(v); };
    s.managedDirectory = root() / "data" / "ParakeetPython";
    s.versionProbeSeconds = 2;
    s.importProbeSeconds = 2;
    return ParakeetPython(s);
  }

  // The probes of our own interpreters, in the order given.
  std::vector<std::string> ours(const std::vector<ParakeetPython::CandidateProbe>& probes) const {
    std::vector<std::string> out;
    for (const auto& p : probes)
      if (p.executable.rfind(root().string(), 0) == 0) out.push_back(p.executable);
    return out;
  }

  sim::TemporaryFolders folders;
  std::shared_ptr<linux_backend::PosixProcesses> processes = std::make_shared<linux_backend::PosixProcesses>();
  std::shared_ptr<MapEnvironment> environment = std::make_shared<MapEnvironment>();
  std::optional<std::string> remembered;
  std::vector<std::string> stored;
};

TEST(ParakeetPythonVersionTest, ParsesTheProbeOutput) {
  const std::pair<const char*, std::optional<Version>> cases[] = {
      {"3.12.1", Version{3, 12, 1}}, {" 3.11\n", Version{3, 11, 0}}, {"3", std::nullopt},
      {"", std::nullopt},             {"3..12", Version{3, 12, 0}},  {"3.x.12", Version{3, 12, 0}},
      {"Python 3.12", std::nullopt},  {"4.0.0.1", Version{4, 0, 0}},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(Version::parse(text), version) << text;
  EXPECT_TRUE((Version{3, 10, 0}).isSupported());
  EXPECT_FALSE((Version{3, 9, 6}).isSupported());
  EXPECT_EQ((Version{3, 9, 6}).text(), "3.9.6");
}

TEST_F(ParakeetPythonTest, CandidatesComeInOrderEachOnceAndOnlyWhenTheyCanRun) {
  const std::string chosen = install(root() / "chosen" / "python3", {});
  const std::string venv = install(root() / "data" / "ParakeetPython" / ".venv" / "bin" / "python3", {});
  const std::string conda = install(root() / "conda" / "bin" / "python3", {});
  const std::string mini = install(root() / "home" / "miniconda3" / "bin" / "python3", {});
  const std::string onPath = install(root() / "path" / "python3", {});
  const std::string onPathMinor = install(root() / "path" / "python3.12", {});
  const std::string local = install(root() / "home" / ".local" / "bin" / "python3.13", {});
  // A file that cannot run is passed over silently.
  std::ofstream(root() / "path" / "python3.11") << "not a program";
  environment->set("VANTREL_KESTO_PARAKEET_PYTHON", "  " + chosen + "\n");
  environment->set("CONDA_PREFIX", (root() / "conda").string());
  environment->set("HOME", (root() / "home").string());
  environment->set("PATH", (root() / "path").string() + ":relative/dir");
  remembered = chosen;  // already in the list: not again

  const std::vector<std::string> list = python().candidateExecutables();
  std::vector<std::string> mine;
  for (const auto& c : list)
    if (c.rfind(root().string(), 0) == 0) mine.push_back(c);
  EXPECT_EQ(mine, (std::vector<std::string>{chosen, venv, conda, mini, onPath, onPathMinor, local}));
  EXPECT_EQ(list.front(), chosen);
  EXPECT_EQ(list.back(), "python3");
  std::vector<std::string> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST_F(ParakeetPythonTest, TheUsersInterpreterIsKeptOnlyWhenItCanRun) {
  std::ofstream(root() / "plain") << "x";
  const std::pair<std::string, bool> cases[] = {
      {(root() / "plain").string(), false},
      {(root() / "missing" / "python3").string(), false},
      {"python3.11", true},
      {"   ", false},
  };
  for (const auto& [value, kept] : cases) {
    environment->set("VANTREL_KESTO_PARAKEET_PYTHON", value);
    const auto list = python().candidateExecutables();
    EXPECT_EQ(std::find(list.begin(), list.end(), value) != list.end(), kept) << value;
  }
}

TEST_F(ParakeetPythonTest, SupportedInterpretersSortNewestFirstAndTheRestAreExplained) {
  const std::string first = install(root() / "a" / "python3", {"3.12.1"});
  const std::string second = install(root() / "b" / "python3", {"3.12.1"});
  const std::string newest = install(root() / "c" / "python3", {"3.13.0"});
  const std::string old = install(root() / "d" / "python3", {"3.9.6"});
  const std::string devTools = install(root() / "e" / "python3", {"xcrun: error: invalid active developer path", 1});
  const std::string garbled = install(root() / "f" / "python3", {"not a version"});
  const std::string silent = install(root() / "g" / "python3", {"", 1});
  const std::string hangs = install(root() / "h" / "python3", {.hangs = true});
  std::string path;
  for (const char* dir : {"a", "b", "c", "d", "e", "f", "g", "h"}) path += (path.empty() ? "" : ":") + (root() / dir).string();
  environment->set("PATH", path);

  ParakeetPython p = python();
  EXPECT_EQ(ours(p.probeCandidates()), (std::vector<std::string>{newest, first, second}));
  const auto report = p.skippedCandidateReport();
  const std::vector<std::string> expected{
      "Skipping " + old + ": Python 3.9.6 is unsupported; requires Python 3.10+.",
      "Skipping " + devTools + ": macOS developer tools are not available; this is not a customer Python runtime",
      "Skipping " + garbled + ": not a version",
      "Skipping " + silent + ": failed to probe interpreter version",
      "Skipping " + hangs + ": timed out after 2s",
  };
  for (const auto& line : expected) EXPECT_NE(std::find(report.begin(), report.end(), line), report.end()) << line;
}

TEST_F(ParakeetPythonTest, TheBackendIsTheBestInterpreterThatImportsThePackage) {
  const std::string cannotImport = install(root() / "a" / "python3", {"3.13.0"});
  const std::string imports = install(root() / "b" / "python3", {"3.12.1", 0, 0});
  const std::string alsoImports = install(root() / "c" / "python3", {"3.11.2", 0, 0});
  environment->set("PATH", (root() / "a").string() + ":" + (root() / "b").string() + ":" + (root() / "c").string());
  EXPECT_EQ(python().findBackendExecutable(), imports);
  EXPECT_EQ(stored, std::vector<std::string>{imports});
  stored.clear();
  EXPECT_EQ(python().resolvePythonExecutable(), imports);
  (void)cannotImport;
  (void)alsoImports;
}

TEST_F(ParakeetPythonTest, WithoutAnImportingInterpreterTheBestSupportedOneIsUsed) {
  const std::string best = install(root() / "a" / "python3", {"3.20.0"});
  environment->set("PATH", (root() / "a").string());
  EXPECT_EQ(python().resolvePythonExecutable(), best);
  EXPECT_EQ(stored.back(), best);
}

TEST_F(ParakeetPythonTest, RunningPassesUtf8ModeAndReportsWhatCouldNotStart) {
  ParakeetPython p = python();
  auto bare = p.runPython("sh", {"-c", "printf '  %s \\n' \"$PYTHONUTF8\"; exit 3"}, 5);
  EXPECT_EQ(bare.status, 3);
  EXPECT_EQ(bare.output, "1");
  const std::string missing = (root() / "nowhere" / "python3").string();
  auto failed = p.runPython(missing, {"-c", "pass"}, 5);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.output, "Failed to run " + missing + ": No such file or directory");
}

TEST_F(ParakeetPythonTest, RememberingKeepsOnlyInterpretersThatCanRun) {
  const std::string real = install(root() / "a" / "python3", {});
  ParakeetPython p = python();
  for (const std::string& v : {std::string("  "), (root() / "none").string(), std::string(" python3 "), real})
    p.rememberExecutable(v);
  EXPECT_EQ(stored, (std::vector<std::string>{"python3", real}));
}

TEST_F(ParakeetPythonTest, ForgettingDropsOnlyAManagedInterpreter) {
  const fs::path managed = root() / "data" / "ParakeetPython";
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {(managed / ".venv" / "bin" / "python3").string(), true},
      {managed.string(), true},
      {"/usr/bin/python3", false},
      {std::nullopt, false},
  };
  for (const auto& [value, forgotten] : cases) {
    MemoryDefaults defaults;
    if (value) defaults.set(ParakeetPython::executableKey, *value);
    ParakeetPython::forgetManagedExecutable(defaults, managed.string() + "/");
    EXPECT_EQ(defaults.hasStoredValue(ParakeetPython::executableKey), value && !forgotten) << value.value_or("none");
  }
}

}  // namespace
}  // namespace vk
