#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace vk {

struct AtomicWriteOptions {
  // Called after the temporary file is complete and before it replaces the
  // target; returning false abandons the write (tests use it to cut a write short).
  std::function<bool(const std::filesystem::path& temporary)> beforeRename;
};

// Writes `bytes` to a temporary file in the same folder, flushes it to disk and
// renames it over `path`, creating the folder when missing. A symbolic link at
// `path` is written through: the file it leads to is replaced and the link
// stays. The folder a link leads to is made only when it lies within `path`'s
// own folder; elsewhere a missing one fails the write. On failure the old file
// is untouched, the temporary is removed and `error` says why.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes,
                         std::string* error = nullptr, const AtomicWriteOptions& options = {});

// Where a write to `path` lands: the end of its chain of symbolic links
// (which need not exist yet), or `path` itself when the chain loops.
std::filesystem::path resolvedWriteTarget(const std::filesystem::path& path);

enum class ReadStatus { ok, missing, unreadable };

struct FileContents {
  ReadStatus status = ReadStatus::missing;
  std::string bytes;
  std::string error;
};

// No file we read is ever this large.
inline constexpr size_t maxReadBytes = size_t{1} << 30;

// Reads a regular file (through symbolic links). Anything else in its place, a
// pipe, a device or a folder, is unreadable and never opened for reading, so
// it cannot block; so is a file longer than `maxBytes`.
FileContents readWholeFile(const std::filesystem::path& path, size_t maxBytes = maxReadBytes);

// Renames a file that could not be read or decoded to
// "<name>.unreadable-<UTC time>" so a later write never replaces it. Through a
// symbolic link it is the file the link leads to that moves; the link stays.
// Returns the new path, or none when the rename failed.
std::optional<std::filesystem::path> keepAside(const std::filesystem::path& path, WallTime now);

// When this process started.
WallTime processStartTime();

// Removes the temporary files that writes of `fileName` interrupted by a
// crash or a kill left in `folder` (".<fileName>.tmp-<hex>", any file name when
// `fileName` is empty), if they were last changed before `before`. Returns
// the files removed.
std::vector<std::filesystem::path> removeStaleTemporaryFiles(const std::filesystem::path& folder,
                                                             const std::string& fileName = {},
                                                             WallTime before = processStartTime());

// Enough of a file's identity to tell that it is still the one that was read.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNanoseconds = 0;

  bool operator==(const FileStamp&) const = default;
};

FileStamp fileStamp(const std::filesystem::path& path);

}  // namespace vk
