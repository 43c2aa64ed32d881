#include "core/DiskWriteQueue.h"

namespace vk {

std::shared_ptr<DiskWriteQueue> DiskWriteQueue::create(QueueFactory& queues) {
  return std::shared_ptr<DiskWriteQueue>(
      new DiskWriteQueue(queues.makeSerialQueue("com.vantrelkesto.VantrelKesto.diskWriteQueue")));
}

void DiskWriteQueue::schedule(const std::string& key, double delay, Operation operation) {
  std::weak_ptr<DiskWriteQueue> weak = weak_from_this();
  queue_->async([weak, key, delay, operation = std::move(operation)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->pendingOperations_[key] = std::move(operation);
    // Assigning the new item cancels the older one.
    self->pendingWork_[key] = self->queue_->asyncAfter(delay, [weak, key] {
      if (auto s = weak.lock()) s->runPending(key);
    });
  });
}

void DiskWriteQueue::runPending(const std::string& key) {
  // Dropping the handle cancels a delayed fire that has not run yet; when the
  // fire itself is running, it only marks the running item.
  pendingWork_.erase(key);
  auto it = pendingOperations_.find(key);
  if (it == pendingOperations_.end()) return;
  Operation operation = std::move(it->second);
  pendingOperations_.erase(it);
  operation();
  ++completedWriteCounts_[key];
}

void DiskWriteQueue::flush(const std::string& key) {
  queue_->sync([this, &key] { runPending(key); });
}

int DiskWriteQueue::completedWriteCount(const std::string& key) {
  int count = 0;
  queue_->sync([&] {
    auto it = completedWriteCounts_.find(key);
    count = it == completedWriteCounts_.end() ? 0 : it->second;
  });
  return count;
}

}  // namespace vk
