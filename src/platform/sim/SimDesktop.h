#pragma once

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Environment.h"
#include "platform/SystemLog.h"
#include "platform/sim/SimAccessibility.h"
#include "platform/sim/SimKeyEvents.h"
#include "platform/sim/SimKeyboard.h"
#include "platform/sim/SimPasteboard.h"
#include "platform/sim/SimWorkspace.h"
#include "platform/sim/VirtualTime.h"

namespace vk::sim {

class RecordingSystemLog : public SystemLog {
 public:
  struct Entry {
    std::string subsystem, category, message;
  };
  bool isDebugEnabled() const override { return debugEnabled; }
  void debug(const std::string& subsystem, const std::string& category, const std::string& message) override {
    entries.push_back({subsystem, category, message});
  }
  bool debugEnabled = true;
  std::vector<Entry> entries;
};

// Predictable identifiers: 00000000-0000-4000-8000-000000000001, ...2, ...
class SequentialUuids : public Uuids {
 public:
  std::string make() override;

 private:
  unsigned long long next_ = 1;
};

class SeededRandom : public Random {
 public:
  explicit SeededRandom(unsigned seed = 7) : engine_(seed) {}
  double uniform(double low, double high) override {
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }

 private:
  std::mt19937_64 engine_;
};

// A fresh folder tree under the system's temporary folder, removed again when
// the object goes away.
class TemporaryFolders : public RootedFolders {
 public:
  TemporaryFolders();
  ~TemporaryFolders() override;
  TemporaryFolders(const TemporaryFolders&) = delete;
  TemporaryFolders& operator=(const TemporaryFolders&) = delete;
};

// What most tests need: virtual time, settings, environment, folders and a
// log, and the applications a dictation is put into (workspace, keyboard,
// pasteboard and Accessibility over the same applications, and the user's own
// keys and clicks).
struct SimDesktop {
  SimDesktop();
  // The user types `text` on their own keyboard into the frontmost
  // application's field; the key monitors see each key.
  void typeAsTheUser(const std::string& text);
  // The user presses Ctrl+V on their own keyboard: the frontmost application
  // pastes the pasteboard's contents; the key monitors see the key.
  void pasteAsTheUser();
  // The user clicks in the frontmost application's field, putting its caret
  // at `location` (UTF-16 units).
  void clickAsTheUser(int64_t location);

  std::shared_ptr<VirtualTime> time;
  std::shared_ptr<MemoryDefaults> defaults;
  std::shared_ptr<MapEnvironment> environment;
  std::shared_ptr<TemporaryFolders> folders;
  std::shared_ptr<RecordingSystemLog> systemLog;
  std::shared_ptr<SequentialUuids> uuids;
  std::shared_ptr<SeededRandom> random;
  std::shared_ptr<SimWorkspace> workspace;
  std::shared_ptr<SimPasteboard> pasteboard;
  std::shared_ptr<SimKeyboard> keyboard;
  std::shared_ptr<SimAccessibility> accessibility;
  std::shared_ptr<SimKeyEvents> keyEvents;
};

}  // namespace vk::sim
