#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/Clock.h"

namespace vk {

enum class DownloadableModel { parakeetTDT };
const char* rawValue(DownloadableModel model);
std::optional<DownloadableModel> downloadableModelFromRaw(const std::string& raw);

struct InstalledModelRecord {
  std::string modelID;
  std::string fileName;
  std::string relativeFilePath;
  int64_t sizeBytes = 0;
  std::string sha256;
  std::string sourceURL;
  std::string commit;
  WallTime installedAt{};

  bool operator==(const InstalledModelRecord&) const = default;
};

struct ModelInstallState {
  struct Downloading {
    std::optional<double> fraction;
    bool operator==(const Downloading&) const = default;
  };
  struct Installed {
    InstalledModelRecord record;
    bool operator==(const Installed&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct NotInstalled {
    bool operator==(const NotInstalled&) const = default;
  };
  std::variant<NotInstalled, Downloading, Installed, Failed> value;
  bool operator==(const ModelInstallState&) const = default;
};

// The records of installed models in "Models/installed_models.json". The file
// is read once when the store is made; a file that cannot be read or decoded
// is kept aside and the store starts empty. Writes replace the file
// atomically, so a kill during one leaves the old file or the new, never half.
class ModelInstallStore {
 public:
  static constexpr const char* metadataFileName = "installed_models.json";
  // Far more than the few models there are; a larger file is not ours.
  static constexpr size_t maxMetadataBytes = 1 << 20;

  // `applicationSupport` is the application's own data folder.
  explicit ModelInstallStore(const std::filesystem::path& applicationSupport);

  const std::filesystem::path& modelsRoot() const { return modelsRoot_; }
  const std::filesystem::path& metadataPath() const { return metadataPath_; }
  std::map<std::string, InstalledModelRecord> records() const;
  // Adds or replaces a record and writes the file; false (and a log line) when the write failed.
  bool save(const InstalledModelRecord& record);

  // Decodes the file's text; none with `error` when any record is bad.
  static std::optional<std::map<std::string, InstalledModelRecord>> decode(const std::string& text, std::string* error);
  static std::string encode(const std::map<std::string, InstalledModelRecord>& records);

 private:
  void load();
  std::filesystem::path modelsRoot_;
  std::filesystem::path metadataPath_;
  mutable std::mutex mutex_;
  std::map<std::string, InstalledModelRecord> records_;
};

// Install states of the downloadable models and the callback the menu sets to
// hear of changes. Nothing downloads a model through it yet: the Local AI
// model comes with the package inside Python.
class ModelDownloadManager {
 public:
  explicit ModelDownloadManager(std::shared_ptr<ModelInstallStore> store) : store_(std::move(store)) {}
  // The callback may be called from any thread.
  void setOnStateChange(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onStateChange_ = std::move(callback);
  }
  // A model's state changed: tells whoever set the callback. Any thread.
  void notifyStateChange() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      callback = onStateChange_;
    }
    if (callback) callback();
  }
  ModelInstallStore& store() const { return *store_; }

 private:
  std::mutex mutex_;
  std::function<void()> onStateChange_;
  std::shared_ptr<ModelInstallStore> store_;
};

}  // namespace vk
