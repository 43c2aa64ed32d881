#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Environment.h"
#include "platform/SystemLog.h"

namespace vk::linux_backend {

class SystemClock : public Clock {
 public:
  uint64_t uptimeNanoseconds() const override;
  WallTime now() const override { return std::chrono::system_clock::now(); }
};

// Random version-4 UUIDs.
class RandomUuids : public Uuids {
 public:
  std::string make() override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_{std::random_device{}()};
};

class SystemRandom : public Random {
 public:
  double uniform(double low, double high) override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_{std::random_device{}()};
};

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
};

// XDG locations: $XDG_DATA_HOME/Vantrel Kesto, $TMPDIR, the resources folder
// beside the program (or the installed share folder).
class XdgFolders : public Folders {
 public:
  XdgFolders(const Environment& environment, std::filesystem::path resources);
  std::filesystem::path applicationSupport() const override { return support_; }
  std::filesystem::path temporary() const override { return temporary_; }
  std::filesystem::path resources() const override { return resources_; }
  std::filesystem::path inputMethods() const override { return inputMethods_; }
  static std::filesystem::path configHome(const Environment& environment);

 private:
  std::filesystem::path support_, temporary_, resources_, inputMethods_;
};

// Settings kept in one JSON object in a file, written atomically after every
// change. A file that cannot be read is kept aside, never overwritten; if it
// cannot be moved, nothing is saved over it.
class FileDefaults : public MemoryDefaults {
 public:
  using Reporter = std::function<void(const std::string& line)>;
  static constexpr size_t maxFileBytes = size_t{16} << 20;

  // A file that could not be read at start: the line that says so and why,
  // and where the file was kept (none: it could not be moved, and nothing is
  // saved over it).
  struct Unreadable {
    std::string line;
    std::filesystem::path file;
    std::optional<std::filesystem::path> keptAs;
  };
  using UnreadableReporter = std::function<void(const Unreadable&)>;

  explicit FileDefaults(std::filesystem::path path);
  // Where the lines about the file go (an unreadable file, a failed save).
  // The file is read before the log exists: lines from before are handed
  // over when the reporter is set. `unreadable`, when set, is told of a file
  // that could not be read at start instead of the reporter, so that the
  // user hears of it beyond the log.
  void setReporter(Reporter reporter, UnreadableReporter unreadable = nullptr);
  const std::optional<Unreadable>& unreadableAtLoad() const { return unreadableAtLoad_; }

  std::optional<nlohmann::json> object(const std::string& key) const override;
  bool hasStoredValue(const std::string& key) const override;
  void set(const std::string& key, nlohmann::json value) override;
  void remove(const std::string& key) override;
  void registerDefaults(const std::map<std::string, nlohmann::json>& values) override;
  std::optional<nlohmann::json> registeredValue(const std::string& key) const override;

 private:
  // Moves the file out of the way; the line that says how it went, and where
  // the file is now (none: still in the way).
  std::pair<std::string, std::optional<std::filesystem::path>> setAside(const std::string& why) const;
  void save();
  void report(const std::string& line);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  bool unreadableInPlace_ = false;  // guarded by mutex_
  Reporter reporter_;               // guarded by mutex_
  std::vector<std::string> held_;   // guarded by mutex_
  // Set by the constructor only.
  std::optional<Unreadable> unreadableAtLoad_;
  bool unreadableAtLoadTold_ = false;  // guarded by mutex_
};

// The systemd journal.
class JournalLog : public SystemLog {
 public:
  bool isDebugEnabled() const override { return true; }
  void debug(const std::string& subsystem, const std::string& category, const std::string& message) override;
};

}  // namespace vk::linux_backend
