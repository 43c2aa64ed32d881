/*
 * Downloads the feed, has it parsed and reports the outcome through a callback. Each read is one
 * detached task that does these steps in turn. A failed download takes the same way back as a good
 * one, with an error text in place of releases.
 */
#include "platform/linux/AppcastUpdateFeed.h"

#include "platform/linux/Appcast.h"

namespace vk::linux_backend {

namespace {

std::string describe(const DownloadOutcome& outcome) {
  switch (outcome.status) {
    case DownloadOutcome::Status::httpError: return "the feed answered HTTP " + std::to_string(outcome.httpStatus);
    case DownloadOutcome::Status::tooLarge: return "the feed is larger than it may be";
    case DownloadOutcome::Status::cancelled: return "the check was cancelled";
    default: return "the feed could not be reached: " + outcome.error;
  }
}

}  // namespace

AppcastUpdateFeed::AppcastUpdateFeed(std::string address, std::shared_ptr<Downloads> downloads,
                                     std::shared_ptr<TaskRunner> tasks, std::shared_ptr<MainQueue> mainQueue)
    : address_(std::move(address)),
      downloads_(std::move(downloads)),
      tasks_(std::move(tasks)),
      mainQueue_(std::move(mainQueue)) {}

void AppcastUpdateFeed::read(std::function<void(FeedResult)> done) {
  // Captures copies of the members and not `this`, so the feed object may go while the task still
  // runs; the shared pointers keep the downloader and the queue alive for it.
  tasks_->detach([address = address_, downloads = downloads_, mainQueue = mainQueue_,
                  done = std::move(done)](const CancelToken&) mutable {
    DownloadRequest request;
    request.url = address;
    request.connectTimeoutSeconds = 15;
    request.totalTimeoutSeconds = 30;
    const DownloadOutcome outcome = downloads->fetchToMemory(request, maxFeedBytes);
    // Parsed on the task, so a long feed does not hold up the main queue. A 404 skips the parser
    // and gives no releases, only "the feed answered HTTP 404".
    FeedResult result = outcome.ok() ? parseAppcast(outcome.body) : FeedResult{{}, describe(outcome)};
    // The answer, and the callback with it, belong to the main queue.
    mainQueue->async([done = std::move(done), result = std::move(result)] { done(result); });
  });
}

}  // namespace vk::linux_backend
