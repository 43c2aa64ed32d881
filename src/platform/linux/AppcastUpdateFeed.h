#pragma once

#include <memory>
#include <string>

#include "platform/Downloads.h"
#include "platform/MainQueue.h"
#include "platform/UpdateFeed.h"

namespace vk::linux_backend {

// The maker's appcast read over HTTPS: fetched into memory on a task of its
// own (at most `maxFeedBytes`, 15 s to connect, 30 s in all), read as an
// appcast there, and the result handed to the main queue.
class AppcastUpdateFeed : public UpdateFeed {
 public:
  static constexpr size_t maxFeedBytes = 1 << 20;
  static constexpr const char* makerFeedAddress = "https://updates.vantrelkesto.com/appcast.xml";

  AppcastUpdateFeed(std::string address, std::shared_ptr<Downloads> downloads, std::shared_ptr<TaskRunner> tasks,
                    std::shared_ptr<MainQueue> mainQueue);
  std::string address() const override { return address_; }
  void read(std::function<void(FeedResult)> done) override;

 private:
  std::string address_;
  std::shared_ptr<Downloads> downloads_;
  std::shared_ptr<TaskRunner> tasks_;
  std::shared_ptr<MainQueue> mainQueue_;
};

}  // namespace vk::linux_backend
