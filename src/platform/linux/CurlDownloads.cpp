/*
 * Fetches over HTTP and HTTPS with libcurl, blocking the calling thread until the transfer ends.
 * curlGet() runs one request and hands the body piece by piece to a sink, which the two public
 * fetches supply: one writes to a file and can resume it, the other collects in memory up to a
 * bound. CurlGet carries what the sink and the progress callback need to share with curlGet():
 * where counting starts, and how a stop by the sink is to be reported.
 */
#include "platform/linux/CurlDownloads.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace vk::linux_backend {

namespace {

// Downloads starting together on several threads share one initialisation; the later ones wait for
// it to finish.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks see of one request. It lives on curlGet()'s stack, so its pointers hold just
// for that call. The last two values start at numbers no report uses (-1 already means an unknown
// total), so the first report always goes out.
struct Transfer {
  const DownloadRequest* request;
  const CurlGet::Sink* sink;
  CurlGet* stop;
  CURL* curl;
  bool sinkStopped = false;
  int64_t lastReceived = -1;
  int64_t lastTotal = -2;
};

// Returning fewer bytes than were given makes libcurl abort. sinkStopped tells a refusal by the
// sink from a cancellation, which ends the same way.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancellation && t->request->cancellation->isCancelled()) return 0;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!(*t->sink)(std::string_view(data, size * count), status)) {
    t->sinkStopped = true;
    return 0;
  }
  return size * count;
}

// libcurl also calls this while no data arrives, so a stalled transfer can still be cancelled; a
// result other than 0 aborts it.
int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancellation && t->request->cancellation->isCancelled()) return 1;
  if (t->request->progress) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Progress counts body bytes of a good answer only.
    if (status < 200 || status > 299) return 0;
    // Only a 206 continues the earlier bytes. With 1000 on disk, 200 received and 500 announced,
    // this reports 1200 of 1500; after a plain 200 counting starts at zero. A total libcurl does
    // not know becomes -1.
    int64_t base = status == 206 ? t->stop->progressBase : 0;
    int64_t received = base + now;
    int64_t whole = total > 0 ? base + total : -1;
    if (received != t->lastReceived || whole != t->lastTotal) {
      t->lastReceived = received;
      t->lastTotal = whole;
      t->request->progress(received, whole);
    }
  }
  return 0;
}

// At least 1, because libcurl reads 0 as its default or as no limit. The negated test catches NaN
// too, and rounding up keeps 0.0004 seconds from becoming 0.
long milliseconds(double seconds) {
  if (!(seconds > 0)) return 1;
  return static_cast<long>(std::ceil(seconds * 1000));
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

}  // namespace

DownloadOutcome curlGet(const DownloadRequest& request, int64_t fromByte, const CurlGet::Sink& sink, CurlGet& stop) {
  initialiseCurlOnce();
  DownloadOutcome out;
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    out.error = "Could not start a transfer";
    return out;
  }
  Transfer transfer{&request, &sink, &stop, curl.get()};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.connectTimeoutSeconds));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, milliseconds(request.totalTimeoutSeconds));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Vantrel Kesto");
  // A plain Range header: a server that answers with the whole body is not an error here.
  const std::string range = std::to_string(fromByte) + "-";
  // From 1000 the range is "1000-", everything from that byte on.
  if (fromByte > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());

  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.httpStatus);
  // The order matters: a stop by the sink or a cancellation also makes libcurl return an error, so
  // both are looked at before the code. An HTTP error such as 404 counts as success for libcurl
  // and needs its own test.
  if (transfer.sinkStopped) {
    out.status = stop.stoppedAs;
    out.error = stop.stopReason;
  } else if (request.cancellation && request.cancellation->isCancelled()) {
    out.status = DownloadOutcome::Status::cancelled;
    out.error = "Cancelled";
  } else if (code != CURLE_OK) {
    out.status = DownloadOutcome::Status::transportError;
    out.error = errorText[0] ? errorText : curl_easy_strerror(code);
  } else if (out.httpStatus < 200 || out.httpStatus > 299) {
    out.status = DownloadOutcome::Status::httpError;
    out.error = "HTTP " + std::to_string(out.httpStatus);
  } else {
    out.status = DownloadOutcome::Status::ok;
  }
  return out;
}

CurlDownloads::CurlDownloads() { initialiseCurlOnce(); }

DownloadOutcome CurlDownloads::fetchToFile(const DownloadRequest& request, const std::filesystem::path& destination,
                                           bool resume) {
  DownloadOutcome out;
  // Opened without O_TRUNC: the old content is needed for resuming, and stays if the server gives
  // no good answer.
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    out.status = DownloadOutcome::Status::fileError;
    out.error = "Could not open " + destination.string() + ": " + std::strerror(errno);
    return out;
  }
  struct stat st {};
  // A device or a pipe has no length to resume from or cut, so it is neither resumed nor
  // truncated.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  int64_t have = resume && regular ? static_cast<int64_t>(st.st_size) : 0;

  // A server that cannot serve the range we ask for gets asked for the whole body once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool started = false;
    int64_t written = 0;
    CurlGet stop;
    stop.progressBase = have;
    auto sink = [&](std::string_view piece, long status) {
      if (status < 200 || status > 299) return true;  // an error page is not the file
      if (!started) {
        started = true;
        // A server that ignores the range answers 200 with the whole body; appending that would
        // corrupt the file, so it is emptied and written from the start.
        const bool appending = status == 206 && have > 0;
        if (!appending && regular && ::ftruncate(fd, 0) != 0) {
          stop.stopReason = "Could not start " + destination.string() + " over: " + std::strerror(errno);
          return false;
        }
        ::lseek(fd, 0, appending ? SEEK_END : SEEK_SET);
        // Counts the whole file, resumed part included.
        written = appending ? have : 0;
      }
      while (!piece.empty()) {
        // write() may take just part of the piece, so the rest is tried again; a result of 0 is
        // reported as a full disk.
        ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          stop.stopReason = "Could not write " + destination.string() + ": " + std::strerror(n < 0 ? errno : ENOSPC);
          return false;
        }
        piece.remove_prefix(static_cast<size_t>(n));
        written += n;
      }
      return true;
    };
    out = curlGet(request, have, sink, stop);
    // 416 means that nothing lies at the offset, as when the file is already complete or longer
    // than the server's. With have at 0 the second attempt sends no range.
    if (out.httpStatus == 416 && have > 0 && attempt == 0) {
      have = 0;
      continue;
    }
    if (out.ok()) {
      // No piece reached the sink, so the old content has not been cut yet.
      if (!started && regular && ::ftruncate(fd, 0) != 0) {
        out.status = DownloadOutcome::Status::fileError;
        out.error = "Could not empty " + destination.string() + ": " + std::strerror(errno);
      }
      out.bytes = written;
    }
    break;
  }
  // close() can report a write error that was held back. It stands first in the condition so that
  // the descriptor is released after a failure too.
  if (::close(fd) != 0 && out.ok()) {
    out.status = DownloadOutcome::Status::fileError;
    out.error = "Could not write " + destination.string() + ": " + std::strerror(errno);
  }
  return out;
}

DownloadOutcome CurlDownloads::fetchToMemory(const DownloadRequest& request, size_t maxBytes) {
  std::string body;
  CurlGet stop;
  // Set in advance, as size is the one reason this sink stops.
  stop.stoppedAs = DownloadOutcome::Status::tooLarge;
  stop.stopReason = "The answer is larger than " + std::to_string(maxBytes) + " bytes";
  auto sink = [&](std::string_view piece, long status) {
    if (status < 200 || status > 299) return true;
    // The body does not exceed maxBytes, so the subtraction cannot wrap. With a limit of 10 and 8
    // collected, 2 more fit and 3 stop the transfer.
    if (piece.size() > maxBytes - body.size()) return false;
    body.append(piece);
    return true;
  };
  DownloadOutcome out = curlGet(request, 0, sink, stop);
  if (out.ok()) {
    out.bytes = static_cast<int64_t>(body.size());
    out.body = std::move(body);
  }
  return out;
}

}  // namespace vk::linux_backend
