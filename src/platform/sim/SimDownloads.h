#pragma once

#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Downloads.h"

namespace vk::sim {

// Answers from a table of addresses instead of a network. An address with no
// entry gets HTTP 404. Safe to call from any thread.
class SimDownloads : public Downloads {
 public:
  struct Answer {
    long httpStatus = 200;
    std::string body;
    // Stop after this many body bytes as a connection that broke would.
    std::optional<size_t> cutAfter;
    // Fail the transfer as a whole with this outcome instead (a timeout, a full disk).
    std::optional<DownloadOutcome> failure;
    bool honoursRange = true;
  };

  void serve(const std::string& url, Answer answer);
  // The addresses asked for, in order, with the first byte asked for (0 for a whole body).
  struct Request {
    std::string url;
    int64_t from = 0;
  };
  std::vector<Request> requests() const;

  DownloadOutcome fetchToFile(const DownloadRequest& request, const std::filesystem::path& destination,
                              bool resume) override;
  DownloadOutcome fetchToMemory(const DownloadRequest& request, size_t maxBytes) override;

 private:
  Answer answerFor(const std::string& url, int64_t from);
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
};

}  // namespace vk::sim
