#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/Downloads.h"

namespace vk::linux_backend {

// One GET over libcurl, the piece every download here is built on. The body
// goes to `sink` in pieces together with the answer's status (after
// redirects); a sink that returns false stops the transfer, which then ends
// with the status `stoppedAs`. A `fromByte` above 0 asks for a Range.
// Only http and https are followed, at most five redirects, certificates
// checked. The outcome's body and bytes are left for the caller to fill.
struct CurlGet {
  using Sink = std::function<bool(std::string_view piece, long httpStatus)>;
  DownloadOutcome::Status stoppedAs = DownloadOutcome::Status::fileError;
  std::string stopReason;  // the outcome's error when the sink stopped it
  int64_t progressBase = 0;  // bytes the caller already has, counted in progress
};
DownloadOutcome curlGet(const DownloadRequest& request, int64_t fromByte, const CurlGet::Sink& sink,
                        CurlGet& stop);

class CurlDownloads : public Downloads {
 public:
  CurlDownloads();
  DownloadOutcome fetchToFile(const DownloadRequest& request, const std::filesystem::path& destination,
                              bool resume) override;
  DownloadOutcome fetchToMemory(const DownloadRequest& request, size_t maxBytes) override;
};

}  // namespace vk::linux_backend
