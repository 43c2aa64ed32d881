#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vk {

// Set from any thread to stop a transfer; the transfer notices within a
// fraction of a second and ends with `cancelled`.
class DownloadCancellation {
 public:
  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

struct DownloadRequest {
  std::string url;
  double connectTimeoutSeconds = 30;
  // The whole transfer, connection included.
  double totalTimeoutSeconds = 300;
  // Called from the transfer's thread with the bytes held so far (a resumed
  // file counts what it already had) and the full size, or -1 while unknown.
  std::function<void(int64_t received, int64_t total)> progress;
  const DownloadCancellation* cancellation = nullptr;
};

struct DownloadOutcome {
  enum class Status {
    ok,
    httpError,       // an answer outside 200...299; `httpStatus` says which
    transportError,  // no answer, a broken or short answer, a timeout, a bad certificate
    tooLarge,        // more than the caller allows
    cancelled,
    fileError,       // the destination could not be written (a full disk, a folder missing)
  };
  Status status = Status::transportError;
  long httpStatus = 0;
  std::string error;  // readable reason; empty when ok
  std::string body;   // fetches into memory only
  int64_t bytes = 0;  // size of the file or of the body when ok

  bool ok() const { return status == Status::ok; }
};

// HTTP(S) GETs with certificate checks on. Every call blocks its caller until
// the transfer ends, which the request's time limits bound.
class Downloads {
 public:
  virtual ~Downloads() = default;
  // Writes the body to `destination`. With `resume` and a file already there,
  // asks only for the bytes after its end and appends them; a server that
  // sends the whole body instead starts the file over. Without `resume` the
  // file is replaced. A failed transfer leaves what it wrote, so a later
  // resume can go on from there.
  virtual DownloadOutcome fetchToFile(const DownloadRequest& request, const std::filesystem::path& destination,
                                      bool resume) = 0;
  // The body in memory; a body longer than `maxBytes` ends the transfer with `tooLarge`.
  virtual DownloadOutcome fetchToMemory(const DownloadRequest& request, size_t maxBytes) = 0;
};

}  // namespace vk
