#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/MainQueue.h"
#include "platform/UpdateFeed.h"

namespace vk {

// A newer release than the one running.
struct AppUpdate {
  std::string version;         // the release's display version
  std::string currentVersion;  // the running version, "0" when unknown
  std::string releasePage;
  bool operator==(const AppUpdate&) const = default;
};

// How one check ended. A failed check says so and leaves what an earlier
// check found in place: a feed that cannot be reached is no news.
struct UpdateCheckResult {
  enum class Status { found, upToDate, failed };
  Status status = Status::upToDate;
  std::optional<AppUpdate> update;  // with `found`
  std::string error;                // with `failed`
  bool interactive = false;         // the user asked for this check and waits for an answer
};

namespace app_version {
// <0, 0 or >0 as `a` is older than, the same as or newer than `b`: dotted
// numbers compared as numbers ("1.10" > "1.9", "1.0" == "1"); a part with
// letters after its number ("2b1") comes before the plain number ("2").
int compare(const std::string& a, const std::string& b);
}  // namespace app_version

// Checks the maker's feed: once five minutes after start, then every four
// hours, and whenever the menu asks. Main thread only.
class FeedUpdateChecker : public std::enable_shared_from_this<FeedUpdateChecker> {
 public:
  static constexpr double startupCheckDelay = 300;
  static constexpr double checkInterval = 14400;

  static std::shared_ptr<FeedUpdateChecker> create(std::shared_ptr<UpdateFeed> feed,
                                                   std::shared_ptr<MainQueue> mainQueue, std::string runningVersion);

  const std::optional<AppUpdate>& availableUpdate() const { return availableUpdate_; }
  const std::string& runningVersion() const { return runningVersion_; }
  bool isChecking() const { return checking_; }
  // Called on the main queue after every finished check.
  std::function<void(const UpdateCheckResult&)> onCheckFinished;

  // Schedules the startup check and the periodic ones.
  void start();
  void checkInBackground();
  // A check whose result the user is shown, whatever it is.
  void checkInteractively();

 private:
  FeedUpdateChecker(std::shared_ptr<UpdateFeed> feed, std::shared_ptr<MainQueue> mainQueue, std::string runningVersion);
  void check(bool interactive);
  void finish(const FeedResult& result);
  void scheduleNext(double seconds);

  std::shared_ptr<UpdateFeed> feed_;
  std::shared_ptr<MainQueue> mainQueue_;
  std::string runningVersion_;
  std::optional<AppUpdate> availableUpdate_;
  bool checking_ = false;
  bool interactiveWaiting_ = false;
  WorkItem nextCheck_;
};

}  // namespace vk
