#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vk {

// A release the maker's feed lists.
struct FeedRelease {
  std::string version;      // the display version ("1.4.2")
  std::string releasePage;  // where the user reads about it and downloads it; may be empty
  bool operator==(const FeedRelease&) const = default;
};

// What one read of the feed gave: the releases it lists, in feed order, or
// why there are none.
struct FeedResult {
  std::vector<FeedRelease> releases;
  // Empty when the feed was read; else what went wrong (unreachable, malformed).
  std::string error;
};

// The maker's update feed (an appcast). Reading never blocks the caller and
// is bounded in time and size; the result comes once, on the main queue.
class UpdateFeed {
 public:
  virtual ~UpdateFeed() = default;
  virtual std::string address() const = 0;
  virtual void read(std::function<void(FeedResult)> done) = 0;
};

}  // namespace vk
