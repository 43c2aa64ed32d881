#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/Clock.h"

namespace vk {

struct AtomicWriteOptions {
  // Called after the temporary file is complete and before it replaces the
  // target; returning false abandons the write (tests use it to cut a write short).
  std::function<bool(const std::filesystem::path& temporary)> beforeRename;
};

// Writes `bytes` to a temporary file in the same folder, flushes it to disk and
// renames it over `path`, creating the folder when missing. On failure the old
// file is untouched, the temporary is removed and `error` says why.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes,
                         std::string* error = nullptr, const AtomicWriteOptions& options = {});

enum class ReadStatus { ok, missing, unreadable };

struct FileContents {
  ReadStatus status = ReadStatus::missing;
  std::string bytes;
  std::string error;
};

FileContents readWholeFile(const std::filesystem::path& path);

// Renames a file that could not be read or decoded to
// "<name>.unreadable-<UTC time>" so a later write never replaces it.
// Returns the new path, or none when the rename failed.
std::optional<std::filesystem::path> keepAside(const std::filesystem::path& path, WallTime now);

}  // namespace vk
