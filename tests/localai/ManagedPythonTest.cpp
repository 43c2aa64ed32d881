// The managed Python runtime and the Local AI recipes against our loopback
// HTTP server: a tiny runtime archive whose digest the test passes in, and a
// stand-in recognition package that pip installs from a local folder.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "localai/LocalAIRecipes.h"
#include "localai/ManagedPython.h"
#include "platform/FileIO.h"
#include "platform/Sha256.h"
#include "platform/linux/CurlDownloads.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimDownloads.h"
#include "support/LoopbackHttpServer.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> filesUnder(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Variables pip and the stand-in module read in the children, for one test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedVariable() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class ManagedPythonTest : public ::testing::Test {
 protected:
  // Builds a runtime archive of one kind (see make_fixtures.py) and serves it.
  std::string serveRuntime(const std::string& kind, const std::string& name = "runtime.tar.gz") {
    fs::path out = folders.root() / ("built-" + kind + ".tar.gz");
    auto ran = processes->run({"/usr/bin/python3", {fixtureScript(), "runtime", out.string(), kind}, {}}, 30);
    EXPECT_EQ(ran.status, 0) << ran.output;
    std::string bytes = readWholeFile(out).bytes;
    server.serve(name, bytes);
    return sha256Hex(bytes);
  }
  static std::string fixtureScript() { return std::string(VK_SOURCE_DIR) + "/tests/localai/python/make_fixtures.py"; }

  ManagedPythonServices services(const std::string& digest, const std::string& query = "runtime.tar.gz") {
    ManagedPythonServices s;
    s.downloads = downloads;
    s.python.processes = processes;
    s.python.environment = environment;
    s.python.storeExecutable = [this](const std::string& v) {
      std::lock_guard lock(mutex);
      stored.push_back(v);
    };
    s.python.managedDirectory = managedDirectory();
    s.runtimeURL = server.url(query);
    s.runtimeSha256 = digest;
    s.connectTimeoutSeconds = 5;
    s.downloadTimeoutSeconds = 30;
    s.environmentSeconds = 120;
    s.forgetManagedExecutable = [this] { ++forgotten; };
    return s;
  }
  fs::path managedDirectory() const { return folders.root() / "data" / "Vantrel Kesto" / "ParakeetPython"; }
  fs::path runtimeRoot() const { return managedDirectory() / "Runtime"; }

  ManagedPython::Progress recorder() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      progress.push_back(text);
    };
  }

  LocalAIRecipeServices recipeServices() {
    LocalAIRecipeServices recipe;
    recipe.managed = services(serveRuntime("good"));
    recipe.modelName = "nemo-parakeet-tdt-0.6b-v2";
    return recipe;
  }

  // pip finds only our stand-in package, in a local folder, and never an index.
  struct LocalPackageIndex {
    explicit LocalPackageIndex(ManagedPythonTest& test)
        : wheels(test.folders.root() / "wheels"),
          noIndex("PIP_NO_INDEX", "1"),
          findLinks("PIP_FIND_LINKS", wheels.string()),
          noVersionCheck("PIP_DISABLE_PIP_VERSION_CHECK", "1"),
          noCache("PIP_NO_CACHE_DIR", "1"),
          standinState("VK_STANDIN_STATE", (test.folders.root() / "standin").string()) {
      auto built = test.processes->run({"/usr/bin/python3", {fixtureScript(), "wheel", wheels.string()}, {}}, 30);
      EXPECT_EQ(built.status, 0) << built.output;
      fs::create_directories(test.folders.root() / "standin");
    }
    fs::path wheels;
    ScopedVariable noIndex, findLinks, noVersionCheck, noCache, standinState;
  };

  sim::TemporaryFolders folders;
  testsupport::LoopbackHttpServer server{folders.root()};
  std::shared_ptr<linux_backend::PosixProcesses> processes = std::make_shared<linux_backend::PosixProcesses>();
  std::shared_ptr<Downloads> downloads = std::make_shared<linux_backend::CurlDownloads>();
  // No PATH: the only local interpreters are those of the usual prefixes.
  std::shared_ptr<MapEnvironment> environment = std::make_shared<MapEnvironment>(std::map<std::string, std::string>{{"PATH", ""}});
  std::mutex mutex;
  std::vector<std::string> progress;
  std::vector<std::string> stored;
  int forgotten = 0;
};

TEST_F(ManagedPythonTest, AFreshRuntimeIsDownloadedVerifiedAndUnpackedThenReused) {
  const std::string digest = serveRuntime("good");
  ManagedPython managed(services(digest));
  auto first = managed.ensureManagedRuntime(recorder());
  ASSERT_EQ(first.status, 0) << first.log;
  EXPECT_EQ(first.executable, managed.python().managedRuntimeInterpreter().string());
  EXPECT_TRUE(contains(first.log, "Downloading managed Python runtime 3.11.11+20250212\nDownloaded managed Python runtime to "));
  EXPECT_TRUE(contains(first.log, "Verified managed Python runtime checksum\nExtracted managed Python runtime into "));
  EXPECT_TRUE(contains(first.log, "Installed managed Python runtime at " + managed.runtimeFolder().string() + " (Python 3."));
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), "Python 0%");
  EXPECT_EQ(std::vector<std::string>(progress.end() - 3, progress.end()),
            (std::vector<std::string>{"Verifying Python", "Extracting Python", "Python ready"}));
  EXPECT_TRUE(std::find(progress.begin(), progress.end(), "Python 100%") != progress.end());
  // The archive is gone once unpacked; the links inside stay inside.
  EXPECT_FALSE(fs::exists(managed.archivePath()));
  EXPECT_FALSE(fs::exists(managed.partialArchivePath()));
  EXPECT_EQ(fs::read_symlink(managed.runtimeFolder() / "python/bin/python3.11"), "python3");
  EXPECT_EQ(readWholeFile(managed.runtimeFolder() / "python/lib/readme-again.txt").bytes, "stand-in runtime\n");

  progress.clear();
  auto second = managed.ensureManagedRuntime(recorder());
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.log.rfind("Using managed Python runtime at " + *first.executable + " (Python 3.", 0), 0u) << second.log;
  EXPECT_EQ(second.log.find('\n'), std::string::npos);
  EXPECT_EQ(progress, std::vector<std::string>{"Python ready"});
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ManagedPythonTest, AFailedRuntimeStepSaysWhichAndLeavesNothingHalfInstalled) {
  struct Case {
    const char* kind;
    bool wrongDigest;
    const char* query;
    const char* lastLine;
  } cases[] = {
      {"good", true, "runtime.tar.gz", "\nManaged Python runtime checksum mismatch."},
      {"good", false, "missing.tar.gz", "\nManaged Python runtime download returned HTTP 404."},
      {"good", false, "runtime.tar.gz?status=500", "\nManaged Python runtime download returned HTTP 500."},
      {"noexe", false, "runtime.tar.gz", "\nManaged Python runtime executable was not found at "},
      {"old", false, "runtime.tar.gz", "\nManaged Python runtime probe failed: 3.9.0"},
      {"dotdot", false, "runtime.tar.gz", "\nFailed to extract managed Python runtime: refused archive member python/../../escaped"},
      {"absolute", false, "runtime.tar.gz", "its path leaves the target folder"},
      {"linkout", false, "runtime.tar.gz", "refused archive member python/lib/out: its link points outside"},
      {"linkup", false, "runtime.tar.gz", "refused archive member python/up: its link points outside"},
      {"writethru", false, "runtime.tar.gz", "refused archive member python/dir/x: Cannot extract through symlink"},
      {"device", false, "runtime.tar.gz", "refused archive member python/fifo: not a file, folder or link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + std::string(" ") + c.query);
    fs::remove_all(runtimeRoot());
    std::string digest = serveRuntime(c.kind);
    if (c.wrongDigest) digest = std::string(64, '0');
    ManagedPython managed(services(digest, c.query));
    auto result = managed.ensureManagedRuntime(recorder());
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(result.executable);
    EXPECT_TRUE(contains(result.log, c.lastLine)) << result.log;
    EXPECT_TRUE(contains(result.log, "Downloading managed Python runtime 3.11.11+20250212")) << result.log;
    // No runtime, archive or partial download is left behind.
    EXPECT_TRUE(filesUnder(runtimeRoot()).empty()) << ::testing::PrintToString(filesUnder(runtimeRoot()));
    EXPECT_FALSE(fs::exists(folders.root() / "escaped"));
    EXPECT_FALSE(fs::exists(managedDirectory() / "escaped"));
  }
}

TEST_F(ManagedPythonTest, AnInterruptedRuntimeDownloadResumes) {
  const std::string digest = serveRuntime("good");
  const size_t size = readWholeFile(folders.root() / "built-good.tar.gz").bytes.size();
  ASSERT_GT(size, 100u);
  {
    ManagedPython cut(services(digest, "runtime.tar.gz?cut=100"));
    auto result = cut.ensureManagedRuntime(recorder());
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.log, "\nFailed to download managed Python runtime: ")) << result.log;
    EXPECT_EQ(fs::file_size(cut.partialArchivePath()), 100u);
    EXPECT_FALSE(fs::exists(cut.runtimeFolder()));
  }
  ManagedPython managed(services(digest));
  auto result = managed.ensureManagedRuntime(recorder());
  ASSERT_EQ(result.status, 0) << result.log;
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/runtime.tar.gz -", "/runtime.tar.gz 100"}));
}

TEST_F(ManagedPythonTest, AFullDiskDuringTheDownloadSaysSoAndLeavesNothing) {
  auto sim = std::make_shared<sim::SimDownloads>();
  DownloadOutcome full;
  full.status = DownloadOutcome::Status::fileError;
  full.error = "Could not write runtime.tar.gz.partial: No space left on device";
  sim->serve("https://example.invalid/runtime.tar.gz", {200, "", {}, full, true});
  ManagedPythonServices s = services("00");
  s.downloads = sim;
  s.runtimeURL = "https://example.invalid/runtime.tar.gz";
  fs::create_directories(runtimeRoot());
  std::ofstream(runtimeRoot() / (std::string(ManagedPythonServices::runtimeArchiveName) + ".partial")) << "partial";
  auto result = ManagedPython(s).ensureManagedRuntime(recorder());
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.log, "\nFailed to store managed Python runtime: Could not write runtime.tar.gz.partial: "
                                   "No space left on device"))
      << result.log;
  EXPECT_TRUE(filesUnder(runtimeRoot()).empty());
}

TEST_F(ManagedPythonTest, AnUnusableRuntimeIsReplaced) {
  const std::string digest = serveRuntime("good");
  ManagedPython managed(services(digest));
  fs::path interpreter = managed.python().managedRuntimeInterpreter();
  fs::create_directories(interpreter.parent_path());
  std::ofstream(interpreter) << "#!/bin/sh\necho 3.9.6\n";
  fs::permissions(interpreter, fs::perms::owner_all);
  auto result = managed.ensureManagedRuntime(recorder());
  ASSERT_EQ(result.status, 0) << result.log;
  EXPECT_EQ(result.log.rfind("Removed invalid managed Python runtime at " + managed.runtimeFolder().string() + "\n", 0), 0u);
}

TEST_F(ManagedPythonTest, RemovalNotesWhatWasThereAndReportsWhatItCouldNotRemove) {
  ManagedPythonServices s = services("00");
  {
    auto removal = ManagedPython(s).removeManagedPython();
    EXPECT_FALSE(removal.hadErrors);
    EXPECT_EQ(removal.log, "Managed Python environment was not present.\nManaged Python runtime was not present.");
  }
  fs::create_directories(managedDirectory() / ".venv" / "bin");
  fs::create_directories(runtimeRoot() / "3.11.11+20250212");
  s.removeTree = [](const fs::path& path) -> std::error_code {
    if (path.filename() == "Runtime") return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
  };
  auto removal = ManagedPython(s).removeManagedPython();
  EXPECT_TRUE(removal.hadErrors);
  EXPECT_EQ(removal.log, "Removed managed Python environment at " + (managedDirectory() / ".venv").string() +
                             "\nFailed to remove managed Python runtime: " +
                             std::make_error_code(std::errc::device_or_resource_busy).message());
  EXPECT_FALSE(fs::exists(managedDirectory() / ".venv"));
  EXPECT_EQ(forgotten, 2);

  // The recipe reports that failure rather than success.
  LocalAIRecipeServices recipe;
  recipe.managed = s;
  fs::create_directories(runtimeRoot());
  auto result = runLocalAIRemovalRecipe(recipe);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.log, "Failed to remove managed Python runtime: ")) << result.log;
}

// The model folder of an earlier version, in "Models" beside the managed folder.
TEST_F(ManagedPythonTest, LegacyModelFoldersAreFoundAndRemovedOrReported) {
  const fs::path legacy = managedDirectory().parent_path() / "Models" / "parakeet-tdt-0.6b-v3";
  const std::string busy = std::make_error_code(std::errc::device_or_resource_busy).message();
  const struct {
    const char* name;
    bool present;
    bool refuses;
    std::vector<fs::path> removed;
    std::vector<std::string> failures;
  } cases[] = {
      {"absent", false, false, {}, {}},
      {"present", true, false, {legacy}, {}},
      {"cannot be deleted", true, true, {}, {"Failed to remove parakeet-tdt-0.6b-v3: " + busy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(legacy.parent_path());
    if (c.present) {
      fs::create_directories(legacy / "onnx");
      std::ofstream(legacy / "onnx" / "encoder.onnx") << "weights";
    }
    ManagedPythonServices s = services("00");
    if (c.refuses)
      s.removeTree = [](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); };
    ManagedPython managed(s);
    EXPECT_EQ(managed.legacyModelDirectories(), c.present ? std::vector<fs::path>{legacy} : std::vector<fs::path>{});
    LegacyModelRemoval removal = managed.removeLegacyModelDirectories();
    EXPECT_EQ(removal.removed, c.removed);
    EXPECT_EQ(removal.failures, c.failures);
    EXPECT_EQ(fs::exists(legacy), c.present && c.refuses);
    EXPECT_TRUE(fs::exists(legacy.parent_path()) || !c.present) << "only the legacy folder goes";
  }
}

TEST_F(ManagedPythonTest, AnEnvironmentThatCannotBeResetFailsWithALogStartingOnANewLine) {
  ManagedPythonServices s = services("00");
  fs::create_directories(managedDirectory() / ".venv");
  s.removeTree = [](const fs::path&) { return std::make_error_code(std::errc::permission_denied); };
  auto result = ManagedPython(s).createManagedEnvironment("/usr/bin/python3");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.log, "\nFailed to reset managed Python environment: " +
                            std::make_error_code(std::errc::permission_denied).message());
}

// The whole install: our runtime, a real venv, pip from a local folder with
// no index, the import check and the model prefetch through the stand-in
// package; then the removal of all of it.
TEST_F(ManagedPythonTest, TheInstallRecipeInstallsAndTheRemovalRecipeRemoves) {
  LocalPackageIndex index(*this);
  LocalAIRecipeServices recipe = recipeServices();
  auto installed = runLocalAIInstallRecipe(recipe, recorder());
  ASSERT_EQ(installed.status, 0) << installed.log;
  const std::string venv = (managedDirectory() / ".venv" / "bin" / "python3").string();
  EXPECT_TRUE(contains(installed.log, "$ " + venv + " -m pip install --upgrade onnx-asr[cpu,hub]"));
  EXPECT_TRUE(contains(installed.log, "Prefetching model nemo-parakeet-tdt-0.6b-v2\nModel ready: nemo-parakeet-tdt-0.6b-v2"))
      << installed.log;
  EXPECT_FALSE(contains(installed.log, "Falling back"));
  std::vector<std::string> steps;
  for (const auto& p : progress)
    if (p.rfind("Python ", 0) != 0 || p == "Python ready") steps.push_back(p);
  EXPECT_EQ(steps, (std::vector<std::string>{"Preparing Python", "Verifying Python", "Extracting Python", "Python ready",
                                             "Creating venv", "Updating pip", "Installing packages", "Downloading model"}));
  EXPECT_EQ(readWholeFile(folders.root() / "standin" / "loads").bytes,
            "nemo-parakeet-tdt-0.6b-v2 CPUExecutionProvider\n");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back(), venv);

  auto removed = runLocalAIRemovalRecipe(recipe);
  EXPECT_EQ(removed.status, 0) << removed.log;
  EXPECT_TRUE(contains(removed.log, "Removed managed Python environment at ")) << removed.log;
  EXPECT_TRUE(contains(removed.log, "Removed managed Python runtime at ")) << removed.log;
  EXPECT_TRUE(filesUnder(managedDirectory()).empty());
}

TEST_F(ManagedPythonTest, AFailingPrefetchFailsTheInstallAndRemembersNothing) {
  LocalPackageIndex index(*this);
  ScopedVariable load("VK_STANDIN_LOAD", "fail");
  LocalAIRecipeServices recipe = recipeServices();
  auto installed = runLocalAIInstallRecipe(recipe, recorder());
  EXPECT_EQ(installed.status, 1);
  EXPECT_TRUE(contains(installed.log, "RuntimeError: load_model failed: Traceback")) << installed.log;
  EXPECT_TRUE(stored.empty());
}

}  // namespace
}  // namespace vk
