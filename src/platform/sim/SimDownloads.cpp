/*
 * Plays the network for downloads from a table that `serve` fills. Both fetches go through
 * `answerFor`, which records the request and copies the answer out under the mutex, so the rest of
 * a transfer runs without the lock and a later `serve` cannot change it midway. A whole-transfer
 * failure is handed back first, then a bad status, and only then is the body looked at.
 */
#include "platform/sim/SimDownloads.h"

#include <fstream>
#include <system_error>

namespace vk::sim {

namespace {

DownloadOutcome shortAnswer() {
  DownloadOutcome out;
  out.status = DownloadOutcome::Status::transportError;
  out.error = "Transferred a partial file";
  return out;
}

// Fills the status; false for an answer outside 200...299.
bool answerIsGood(const SimDownloads::Answer& answer, DownloadOutcome& out) {
  out.httpStatus = answer.httpStatus;
  if (answer.httpStatus >= 200 && answer.httpStatus <= 299) return true;
  out.status = DownloadOutcome::Status::httpError;
  out.error = "HTTP " + std::to_string(answer.httpStatus);
  return false;
}

}  // namespace

void SimDownloads::serve(const std::string& url, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[url] = std::move(answer);
}

std::vector<SimDownloads::Request> SimDownloads::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

SimDownloads::Answer SimDownloads::answerFor(const std::string& url, int64_t from) {
  std::lock_guard lock(mutex_);
  requests_.push_back({url, from});
  auto it = answers_.find(url);
  if (it == answers_.end()) return Answer{404, "not found", {}, {}, true};
  return it->second;
}

DownloadOutcome SimDownloads::fetchToFile(const DownloadRequest& request, const std::filesystem::path& destination,
                                          bool resume) {
  std::error_code ec;
  int64_t have = 0;
  // The error code overload keeps a missing file from throwing; `have` then stays 0 and the whole
  // body is asked for.
  if (resume && std::filesystem::is_regular_file(destination, ec))
    have = static_cast<int64_t>(std::filesystem::file_size(destination, ec));
  Answer answer = answerFor(request.url, have);
  // Checked after `answerFor`, so a cancelled transfer still shows up in `requests()` while the
  // destination is left untouched.
  if (request.cancellation && request.cancellation->isCancelled()) {
    DownloadOutcome out;
    out.status = DownloadOutcome::Status::cancelled;
    out.error = "Cancelled";
    return out;
  }
  if (answer.failure) return *answer.failure;
  DownloadOutcome out;
  if (!answerIsGood(answer, out)) return out;
  // With 4 bytes on disk and a 10-byte body, the last 6 are appended. A file already 10 bytes long
  // gets an empty rest and succeeds; one of 12 bytes cannot be a prefix, so it is truncated and
  // written anew.
  const bool partial = have > 0 && answer.honoursRange && have <= static_cast<int64_t>(answer.body.size());
  std::string rest = partial ? answer.body.substr(static_cast<size_t>(have)) : answer.body;
  if (!partial) have = 0;
  // The cut counts bytes of this transfer, not of the whole body: resuming at 4 with `cutAfter` 3
  // leaves 7 bytes on disk and reports progress 7 of 10 before the transport error.
  bool cut = answer.cutAfter && *answer.cutAfter < rest.size();
  if (cut) rest.resize(*answer.cutAfter);
  std::ofstream file(destination, std::ios::binary | (partial ? std::ios::app : std::ios::trunc));
  file << rest;
  file.close();
  // Tested after `close`, so a failed open, write or final flush all end here.
  if (!file) {
    out.status = DownloadOutcome::Status::fileError;
    out.error = "Failed writing received data to disk";
    return out;
  }
  if (request.progress) request.progress(have + static_cast<int64_t>(rest.size()), static_cast<int64_t>(answer.body.size()));
  if (cut) return shortAnswer();
  out.status = DownloadOutcome::Status::ok;
  out.bytes = have + static_cast<int64_t>(rest.size());
  return out;
}

DownloadOutcome SimDownloads::fetchToMemory(const DownloadRequest& request, size_t maxBytes) {
  Answer answer = answerFor(request.url, 0);
  if (answer.failure) return *answer.failure;
  DownloadOutcome out;
  if (!answerIsGood(answer, out)) return out;
  // Tested before the size limit, so a body that is both cut and too large reports the transport
  // error.
  if (answer.cutAfter && *answer.cutAfter < answer.body.size()) return shortAnswer();
  if (answer.body.size() > maxBytes) {
    out.status = DownloadOutcome::Status::tooLarge;
    out.error = "The answer is larger than " + std::to_string(maxBytes) + " bytes";
    return out;
  }
  out.status = DownloadOutcome::Status::ok;
  out.body = std::move(answer.body);
  out.bytes = static_cast<int64_t>(out.body.size());
  return out;
}

}  // namespace vk::sim
