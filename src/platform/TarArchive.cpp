/*
 * Unpacks a gzip-compressed tar by pairing a libarchive reader with a disk writer, one member at a
 * time. Each member's name, type, link target and declared size are checked before its header
 * reaches the writer, so a refused member creates nothing itself. Only then is its path placed
 * under the target folder and its data copied block by block. The first failure ends the run with
 * a message in `error`; `ok` is set only after the writer has closed.
 */
#include "platform/TarArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <vector>

namespace vk {

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The path with "." removed and ".." applied; none when it climbs above its start.
std::optional<std::filesystem::path> staysInside(const std::filesystem::path& relative) {
  // `parts` works as a stack, on the text of the path alone: "lib/../b" pushes "lib", pops it and
  // yields "b", while "lib/../../b" meets its second ".." with nothing left to pop and yields
  // none.
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(p));
  }
  std::filesystem::path out;
  for (const auto& p : parts) out /= p;
  return out;
}

// Stricter than `staysInside`: "a/../b" counts too, although it would end up inside.
bool hasDotDot(const std::filesystem::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

std::string errorOf(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

std::string refusal(const std::string& member, const std::string& why) {
  return "refused archive member " + member + ": " + why;
}

}  // namespace

ArchiveExtraction extractTarGz(const std::filesystem::path& archivePath, const std::filesystem::path& folder,
                               const ArchiveLimits& limits) {
  ArchiveExtraction result;
  Reader reader(archive_read_new(), &archive_read_free);
  Writer writer(archive_write_disk_new(), &archive_write_free);
  // The deleters free both handles on each early return below, so no error path needs its own
  // cleanup.
  if (!reader || !writer) {
    result.error = "out of memory";
    return result;
  }
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Member paths are checked here and then made absolute under `folder`;
  // the writer still refuses to write through a link.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    result.error = errorOf(reader.get(), "cannot open archive");
    return result;
  }
  int64_t entries = 0, total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity, so a warning lets the run go on and anything worse
    // ends it.
    if (r < ARCHIVE_WARN) {
      result.error = errorOf(reader.get(), "damaged archive");
      return result;
    }
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    const std::filesystem::path path(name);
    // A member without a readable name has become "" above and is refused here as well.
    if (name.empty() || path.is_absolute() || hasDotDot(path)) {
      result.error = refusal(name, "its path leaves the target folder");
      return result;
    }
    // Counted before the comparison, so with a limit of 200000 the 200001st member is the one
    // refused.
    if (++entries > limits.maxEntries) {
      result.error = "the archive has more than " + std::to_string(limits.maxEntries) + " members";
      return result;
    }
    const mode_t type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    // A hard link is told by its target, not by its file type, so it skips this test.
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      result.error = refusal(name, "not a file, folder or link");
      return result;
    }
    if (type == AE_IFLNK) {
      const char* rawTarget = archive_entry_symlink(entry);
      std::filesystem::path target(rawTarget ? rawTarget : "");
      // A symbolic link's target counts from the link's own folder, hence the parent path: "lib/a"
      // pointing to "../b" resolves to "b" and passes, "../../b" is refused.
      if (target.empty() || target.is_absolute() || !staysInside(path.parent_path() / target)) {
        result.error = refusal(name, "its link points outside the target folder");
        return result;
      }
    }
    if (hard) {
      std::filesystem::path target(hard);
      if (target.is_absolute() || hasDotDot(target)) {
        result.error = refusal(name, "its link points outside the target folder");
        return result;
      }
      // A hard link names another member from the archive's root, so its target gets the same
      // prefix as the member paths; left relative, it would be looked up in the process's working
      // directory.
      archive_entry_set_hardlink(entry, (folder / target).c_str());
    }
    // Adds the size the header declares, so a member that breaks the limit is refused before its
    // data is written.
    total += archive_entry_size(entry);
    if (total > limits.maxTotalBytes) {
      result.error = "the archive unpacks to more than " + std::to_string(limits.maxTotalBytes) + " bytes";
      return result;
    }
    // The writer applies its ".." check to the joined path, so `folder` itself must not contain
    // "..".
    archive_entry_set_pathname(entry, (folder / path).c_str());
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      result.error = refusal(name, errorOf(writer.get(), "write failed"));
      return result;
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      // The block belongs to the reader and holds only until the next read. Passing the offset
      // along keeps the gaps of a sparse file in place.
      while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          result.error = errorOf(writer.get(), "write failed");
          return result;
        }
      }
      // Only the end of the member's data is a good way out of the loop; here even a warning
      // counts as damage.
      if (r != ARCHIVE_EOF) {
        result.error = errorOf(reader.get(), "damaged archive");
        return result;
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      result.error = errorOf(writer.get(), "write failed");
      return result;
    }
  }
  // Closing applies the folder times and permissions that libarchive puts off until the contents
  // are written, so success can't be reported before it.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    result.error = errorOf(writer.get(), "write failed");
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace vk
