#pragma once

// When a text reached the desktop tests' target window: the window writes its
// field's whole text to a file after every change, by renaming a new copy
// into place. Each version is read, with the moment it appeared, on a thread
// of its own through inotify, so that the moment is taken while the test's
// own thread is busy (letting go of the key takes half a second).

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileIO.h"

namespace vk::benchsupport {

class FieldWatch {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit FieldWatch(std::filesystem::path file) : file_(std::move(file)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, file_.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) >= 0)
      thread_ = std::thread([this] { watch(); });
  }
  ~FieldWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  FieldWatch(const FieldWatch&) = delete;
  FieldWatch& operator=(const FieldWatch&) = delete;

  bool watching() const { return thread_.joinable(); }

  // The field's text as last seen.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return versions_.empty() ? std::string() : versions_.back().text;
  }
  // When the first version seen at or after `since` that `holds` accepts
  // appeared; none while there is none.
  std::optional<Instant> firstSince(Instant since, const std::function<bool(const std::string&)>& holds) const {
    std::lock_guard lock(mutex_);
    for (const auto& version : versions_)
      if (version.seen >= since && holds(version.text)) return version.seen;
    return std::nullopt;
  }

 private:
  struct Version {
    Instant seen;
    std::string text;
  };

  void watch() {
    alignas(inotify_event) char events[4096];
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const auto seen = std::chrono::steady_clock::now();
      bool ours = false;
      for (ssize_t length; (length = read(fd_, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + length;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          if (event->len > 0 && file_.filename() == event->name) ours = true;
          at += sizeof(inotify_event) + event->len;
        }
      }
      if (!ours) continue;
      auto contents = readWholeFile(file_);
      if (contents.status != ReadStatus::ok) continue;
      std::lock_guard lock(mutex_);
      versions_.push_back({seen, std::move(contents.bytes)});
    }
  }

  const std::filesystem::path file_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Version> versions_;
  std::thread thread_;
};

}  // namespace vk::benchsupport
