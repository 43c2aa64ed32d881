#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/MainQueue.h"

namespace vk {

// Saves of the JSON stores, off the main thread and debounced per key: a newer
// save for a key replaces the one still waiting, and `flush` runs the waiting
// one at once. One instance serves the process.
class DiskWriteQueue : public std::enable_shared_from_this<DiskWriteQueue> {
 public:
  using Operation = std::function<void()>;

  static std::shared_ptr<DiskWriteQueue> create(QueueFactory& queues);

  void schedule(const std::string& key, double delay, Operation operation);
  // Waits until the key's pending save, if any, has run. Not from the queue itself.
  void flush(const std::string& key);
  // For inspection: how many saves ran for the key.
  int completedWriteCount(const std::string& key);

 private:
  explicit DiskWriteQueue(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}
  void runPending(const std::string& key);

  std::shared_ptr<SerialQueue> queue_;
  // Touched only on the queue.
  std::map<std::string, WorkItem> pendingWork_;
  std::map<std::string, Operation> pendingOperations_;
  std::map<std::string, int> completedWriteCounts_;
};

}  // namespace vk
