#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "localai/ParakeetPython.h"
#include "platform/TarArchive.h"
#include "platform/Downloads.h"

namespace vk {

// The Python runtime we download when none is installed, and the virtual
// environment the recognition package goes into, both in the managed folder.
struct ManagedPythonServices {
  std::shared_ptr<Downloads> downloads;
  ParakeetPythonServices python;
  std::string runtimeURL = runtimeDownloadURL;
  std::string runtimeSha256 = runtimeArchiveSha256;
  double connectTimeoutSeconds = 300;
  double downloadTimeoutSeconds = 7200;
  double environmentSeconds = 600;
  ArchiveLimits archiveLimits;
  // Removes a folder tree; tests stand in a disk that refuses.
  std::function<std::error_code(const std::filesystem::path&)> removeTree;
  // Drops a remembered interpreter inside the managed folder (settings live on the main thread).
  std::function<void()> forgetManagedExecutable;

  static constexpr const char* runtimeVersionTag = "3.11.11+20250212";
  static constexpr const char* runtimeArchiveName =
      "cpython-3.11.11+20250212-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz";
  static constexpr const char* runtimeDownloadURL =
      "https://github.com/astral-sh/python-build-standalone/releases/download/20250212/"
      "cpython-3.11.11%2B20250212-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz";
  static constexpr const char* runtimeArchiveSha256 =
      "088d8462675f2c15e665c81429eecd056007b75749769ec638748ffac750a93b";
};

// What the removal of an outdated model's folders did.
struct LegacyModelRemoval {
  std::vector<std::filesystem::path> removed;
  // "Failed to remove <folder name>: <reason>", one per folder that stayed.
  std::vector<std::string> failures;
};

class ManagedPython {
 public:
  // The model folder earlier versions kept in "Models", next to the managed folder.
  static constexpr const char* legacyModelFolderName = "parakeet-tdt-0.6b-v3";

  using Progress = std::function<void(const std::string&)>;
  struct Result {
    int status = 1;
    std::optional<std::string> executable;
    std::string log;
  };
  struct Removal {
    bool hadErrors = false;
    std::string log;
  };
  struct Step {
    bool failed = true;
    std::string message;
  };

  explicit ManagedPython(ManagedPythonServices services);

  // Each blocks its caller; run off the main thread.
  Result ensureManagedRuntime(const Progress& progress) const;
  Result createManagedEnvironment(const std::string& python) const;
  Removal removeManagedPython() const;

  // Quick: the legacy model folders that exist.
  std::vector<std::filesystem::path> legacyModelDirectories() const;
  // Blocks while it deletes them; run off the main thread.
  LegacyModelRemoval removeLegacyModelDirectories() const;

  std::filesystem::path runtimeFolder() const;
  std::filesystem::path archivePath() const;
  // Where an interrupted download waits to be resumed.
  std::filesystem::path partialArchivePath() const;
  std::filesystem::path environmentFolder() const;

  Step downloadRuntimeArchive(const std::string& url, const std::filesystem::path& destination,
                              const Progress& progress) const;
  Step extractRuntimeArchive(const std::filesystem::path& archive, const std::filesystem::path& folder) const;

  const ParakeetPython& python() const { return python_; }

 private:
  // Empty on success, else why not.
  std::string removeAll(const std::filesystem::path& path) const;
  ManagedPythonServices services_;
  ParakeetPython python_;
};

}  // namespace vk
