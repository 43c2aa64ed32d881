#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vk {

// Limits on what one archive may unpack to; the Python runtime is far below them.
struct ArchiveLimits {
  int64_t maxTotalBytes = int64_t{4} << 30;
  int64_t maxEntries = 200000;
};

struct ArchiveExtraction {
  bool ok = false;
  std::string error;  // the first member refused or the first failure
};

// Unpacks a .tar.gz into `folder`, in-process. A member whose path is
// absolute or climbs with "..", a link that points outside `folder`, a
// device or pipe, or a write through a link unpacked earlier refuses the
// whole archive; what was unpacked before that stays for the caller to remove.
ArchiveExtraction extractTarGz(const std::filesystem::path& archive, const std::filesystem::path& folder,
                               const ArchiveLimits& limits = {});

}  // namespace vk
