/*
 * Reads a release feed, picks the newest release and compares it with the running version, keeping
 * a newer one as the available update. Timed and user requests both enter through check(), which
 * lets one feed read run at a time. finish() takes the answer, updates the state, sets the timer
 * for the next round and then calls onCheckFinished. The timer and the feed read capture weak
 * pointers, so neither keeps the checker alive while it is pending.
 */
#include "menubar/UpdateChecker.h"

#include <cctype>
#include <vector>

#include "core/Log.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

// The release page goes to the desktop's URL handler when the user clicks:
// only a web page may, never a script ("javascript:") or a local file.
bool isWebAddress(const std::string& address) {
  const size_t separator = address.find("://");
  if (separator == std::string::npos) return false;
  const std::string scheme = unicode::lowercased(address.substr(0, separator));
  const size_t host = separator + 3;
  return (scheme == "https" || scheme == "http") && host < address.size() && address[host] != '/';
}

// A refused page becomes an empty string, so the update itself is still reported, just without a
// page.
std::string checkedReleasePage(const FeedRelease& release) {
  if (release.releasePage.empty() || isWebAddress(release.releasePage)) return release.releasePage;
  log("Update check: refused the release page of v" + release.version + ", not a web address: " +
      release.releasePage);
  return {};
}

}  // namespace

namespace app_version {

namespace {

struct Part {
  unsigned long long number = 0;
  std::string suffix;
};

std::vector<Part> parts(const std::string& version) {
  std::vector<Part> result;
  size_t i = 0;
  // The bound is inclusive so that an empty string still yields one part, {0, ""}; "2b1.4" yields
  // {2, "b1"} and {4, ""}.
  while (i <= version.size()) {
    const size_t end = std::min(version.find('.', i), version.size());
    Part part;
    size_t j = i;
    // Long digit runs saturate rather than overflow; no release number is that long.
    for (; j < end && std::isdigit(static_cast<unsigned char>(version[j])); ++j)
      part.number = part.number > 1'000'000'000'000ULL ? part.number : part.number * 10 + (version[j] - '0');
    part.suffix = version.substr(j, end - j);
    result.push_back(part);
    i = end + 1;
  }
  return result;
}

}  // namespace

int compare(const std::string& a, const std::string& b) {
  const auto left = parts(a), right = parts(b);
  for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    // The shorter version is padded with {0, ""}: for "1.0.1" against "1" the third part decides,
    // 1 against 0.
    const Part l = i < left.size() ? left[i] : Part{};
    const Part r = i < right.size() ? right[i] : Part{};
    if (l.number != r.number) return l.number < r.number ? -1 : 1;
    if (l.suffix == r.suffix) continue;
    if (l.suffix.empty()) return 1;
    if (r.suffix.empty()) return -1;
    return l.suffix < r.suffix ? -1 : 1;
  }
  return 0;
}

}  // namespace app_version

std::shared_ptr<FeedUpdateChecker> FeedUpdateChecker::create(std::shared_ptr<UpdateFeed> feed,
                                                             std::shared_ptr<MainQueue> mainQueue,
                                                             std::string runningVersion) {
  // The constructor is private, which rules out std::make_shared, and weak_from_this() works only
  // on an object that a shared_ptr owns.
  return std::shared_ptr<FeedUpdateChecker>(
      new FeedUpdateChecker(std::move(feed), std::move(mainQueue), std::move(runningVersion)));
}

FeedUpdateChecker::FeedUpdateChecker(std::shared_ptr<UpdateFeed> feed, std::shared_ptr<MainQueue> mainQueue,
                                     std::string runningVersion)
    : feed_(std::move(feed)),
      mainQueue_(std::move(mainQueue)),
      runningVersion_(runningVersion.empty() ? "0" : std::move(runningVersion)) {}

void FeedUpdateChecker::start() { scheduleNext(startupCheckDelay); }

void FeedUpdateChecker::scheduleNext(double seconds) {
  std::weak_ptr<FeedUpdateChecker> weak = weak_from_this();
  nextCheck_ = mainQueue_->asyncAfter(seconds, [weak] {
    if (auto self = weak.lock()) self->checkInBackground();
  });
}

void FeedUpdateChecker::checkInBackground() { check(false); }
void FeedUpdateChecker::checkInteractively() { check(true); }

void FeedUpdateChecker::check(bool interactive) {
  // Recorded before the early return, so a user request made during a background read turns that
  // read's result interactive.
  interactiveWaiting_ = interactiveWaiting_ || interactive;
  // A check already under way answers this request too.
  if (checking_ || !feed_) return;
  checking_ = true;
  std::weak_ptr<FeedUpdateChecker> weak = weak_from_this();
  feed_->read([weak](FeedResult result) {
    if (auto self = weak.lock()) self->finish(result);
  });
}

void FeedUpdateChecker::finish(const FeedResult& feed) {
  // Cleared before onCheckFinished runs, so the handler can start another check.
  checking_ = false;
  UpdateCheckResult result;
  result.interactive = std::exchange(interactiveWaiting_, false);
  const FeedRelease* newest = nullptr;
  // The strict comparison keeps the first of several releases with equal versions.
  for (const auto& release : feed.releases)
    if (!newest || app_version::compare(release.version, newest->version) > 0) newest = &release;
  // An error counts as a failure even when the feed also lists releases.
  if (!feed.error.empty() || !newest) {
    result.status = UpdateCheckResult::Status::failed;
    result.error = feed.error.empty() ? "the feed lists no release" : feed.error;
    log("Update check failed: " + result.error);
  } else if (app_version::compare(newest->version, runningVersion_) > 0) {
    result.status = UpdateCheckResult::Status::found;
    availableUpdate_ = AppUpdate{newest->version, runningVersion_, checkedReleasePage(*newest)};
    result.update = availableUpdate_;
  } else {
    result.status = UpdateCheckResult::Status::upToDate;
    availableUpdate_.reset();
  }
  // Reached after a failure too, so one unreadable feed does not end the periodic checks.
  scheduleNext(checkInterval);
  if (onCheckFinished) onCheckFinished(result);
}

}  // namespace vk
