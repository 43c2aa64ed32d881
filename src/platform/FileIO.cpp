/*
 * Replaces, reads, sets aside and identifies files with POSIX calls and std::filesystem. A write
 * follows links to the real target, fills a marked temporary beside it and renames that into
 * place, so readers meet either the old or the new contents. The mark and the hex suffix tie the
 * writer to the cleanup, which recognises leftovers by that name pattern and spares those no older
 * than a cutoff, by default the start of this process.
 */
#include "platform/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace vk {

namespace fs = std::filesystem;

namespace {

// Shared by the writer and the cleanup: leftovers written under a different mark would no longer
// be recognised.
constexpr const char* kTemporaryMark = ".tmp-";

// One generator per thread, so concurrent writers need no lock. The suffix must stay plain hex
// digits, since the cleanup skips names with anything else after the mark.
std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream s;
  s << std::hex << rng();
  return s.str();
}

bool fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

// Builds a fresh result, so bytes read before a failure are dropped rather than returned as a
// partial file.
FileContents unreadable(const fs::path& path, const std::string& why) {
  FileContents out;
  out.status = ReadStatus::unreadable;
  out.error = "cannot read " + path.string() + ": " + why;
  return out;
}

}  // namespace

fs::path resolvedWriteTarget(const fs::path& path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int kMaxHops = 40;
  fs::path current = path;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec) return current;
    fs::path link = fs::read_symlink(current, ec);
    if (ec) return current;
    // A relative link counts from the folder holding the link, not from the working directory:
    // /a/x pointing to ../b/y becomes /a/../b/y.
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  return path;
}

namespace {

// Whether `folder` is `base` or lies below it, on the real paths: a link on
// the way must not lead the check astray.
bool isWithin(const fs::path& folder, const fs::path& base) {
  std::error_code ec;
  // The weak form resolves the part of a path that exists and keeps the rest, which matters
  // because the folder asked about is usually still missing. If either path cannot be resolved,
  // the answer is no.
  const fs::path realBase = fs::weakly_canonical(base, ec);
  if (ec) return false;
  const fs::path realFolder = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  // Compares whole path components, not characters: /data/app contains /data/app/x but not
  // /data/apple.
  return std::mismatch(realBase.begin(), realBase.end(), realFolder.begin(), realFolder.end()).first ==
         realBase.end();
}

}  // namespace

bool writeFileAtomically(const fs::path& path, const std::string& bytes, std::string* error,
                         const AtomicWriteOptions& options) {
  std::error_code ec;
  const fs::path target = resolvedWriteTarget(path);
  fs::path folder = target.parent_path();
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    // A link into a folder that is not there (a disk not mounted, a folder
    // moved away) is the user's to mend: we make folders only in our own.
    if (!isWithin(folder, path.has_parent_path() ? path.parent_path() : fs::path(".")))
      return fail(error, path.string() + " leads to " + target.string() + ", whose folder does not exist");
    fs::create_directories(folder, ec);
    if (ec) return fail(error, "cannot create folder " + folder.string() + ": " + ec.message());
  }
  std::string name = ".";
  name.append(target.filename().string()).append(kTemporaryMark).append(randomSuffix());
  // Must be in the target's own folder, because rename cannot cross file systems. An empty folder
  // leaves a bare name in the working directory.
  fs::path temporary = folder / name;
  // O_EXCL makes a name that is already taken fail the write instead of truncating someone else's
  // file.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(error, "cannot create " + temporary.string() + ": " + std::strerror(errno));

  auto abandon = [&](const std::string& why) {
    ::close(fd);
    fs::remove(temporary, ec);
    return fail(error, why);
  };
  size_t written = 0;
  while (written < bytes.size()) {
    // A write may take fewer bytes than asked, so each round continues from the count so far; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write " + temporary.string() + ": " + std::strerror(errno));
    }
    written += static_cast<size_t>(n);
  }
  // Flush before the rename: otherwise a crash could leave the new name pointing at data that
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon("cannot flush " + temporary.string() + ": " + std::strerror(errno));
  // Does not go through `abandon`, which would close the descriptor a second time, and by then its
  // number may belong to another thread's file.
  if (::close(fd) != 0) {
    fs::remove(temporary, ec);
    return fail(error, "cannot close " + temporary.string());
  }
  if (options.beforeRename && !options.beforeRename(temporary)) {
    fs::remove(temporary, ec);
    return fail(error, "write abandoned before rename");
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Taken before the removal, which may overwrite errno.
    std::string why = std::strerror(errno);
    fs::remove(temporary, ec);
    return fail(error, "cannot replace " + path.string() + ": " + why);
  }
  return true;
}

FileContents readWholeFile(const fs::path& path, size_t maxBytes) {
  // Look before opening: opening a pipe for reading waits for a writer.
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    // Only ENOENT counts as missing. Other failures, such as a folder that may not be searched,
    // are unreadable, so callers can tell an absent file from one they cannot get at.
    if (errno == ENOENT) {
      FileContents missing;
      missing.error = "no file at " + path.string();
      return missing;
    }
    return unreadable(path, std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return unreadable(path, "not a regular file");
  // O_NONBLOCK keeps the open from waiting if a pipe took the file's place after the check above.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return unreadable(path, std::strerror(errno));
  // It may have been swapped for something else in between.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return unreadable(path, "not a regular file");
  }
  FileContents out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      ::close(fd);
      return unreadable(path, why);
    }
    // Checked against the bytes actually read, not the size from stat, so a file growing meanwhile
    // is caught too. Exactly `maxBytes` is still accepted.
    if (out.bytes.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return unreadable(path, "larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  out.status = ReadStatus::ok;
  return out;
}

std::optional<fs::path> keepAside(const fs::path& path, WallTime now) {
  const fs::path source = resolvedWriteTarget(path);
  std::string stamp = iso8601(now);
  for (char& c : stamp)
    if (c == ':') c = '-';
  fs::path target = source;
  target += ".unreadable-" + stamp;
  std::error_code ec;
  // A taken name gets -1, -2 and so on. symlink_status makes a dangling link count as taken.
  for (int i = 1; fs::exists(fs::symlink_status(target, ec)) && i < 1000; ++i) {
    target = source;
    target += ".unreadable-" + stamp + "-" + std::to_string(i);
  }
  fs::rename(source, target, ec);
  if (ec) return std::nullopt;
  return target;
}

WallTime processStartTime() {
  // Worked out once, on the first call, and then kept. Failure gives the clock's epoch, and with
  // that as cutoff the cleanup removes nothing modified since 1970.
  static const WallTime start = [] {
    // Ticks after boot in field 22 of our stat line, the boot in /proc/stat.
    // Boot seconds are whole, so the result is at most a second early.
    std::ifstream self("/proc/self/stat");
    std::string line;
    std::getline(self, line);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one; the first after it is field 3.
    const size_t commandEnd = line.rfind(')');
    if (commandEnd == std::string::npos) return WallTime{};
    std::istringstream fields(line.substr(commandEnd + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int n = 3; n <= 22 && fields >> field; ++n)
      if (n == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    std::ifstream system("/proc/stat");
    long long bootSeconds = -1;
    for (std::string key; system >> key;) {
      if (key == "btime") {
        system >> bootSeconds;
        break;
      }
      std::getline(system, line);
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (bootSeconds < 0 || ticks == 0 || ticksPerSecond <= 0) return WallTime{};
    // At 100 ticks a second, 12345 ticks are 123.45 seconds after boot.
    const auto sinceBoot = std::chrono::duration<double>(static_cast<double>(ticks) / ticksPerSecond);
    return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(bootSeconds)) +
           std::chrono::duration_cast<WallTime::duration>(sinceBoot);
  }();
  return start;
}

std::vector<fs::path> removeStaleTemporaryFiles(const fs::path& folder, const std::string& fileName,
                                                WallTime before) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const size_t markLength = std::strlen(kTemporaryMark);
    // Where the mark must start: for "a.json" it is 7, so in ".a.json.tmp-3f" the suffix starts at
    // 12. Without a file name, searching from 2 demands at least one character between the dot and
    // the mark.
    const size_t mark = fileName.empty() ? name.find(kTemporaryMark, 2) : fileName.size() + 1;
    // The length test must precede the compare at `mark`, which throws when that position lies
    // beyond the end of the name.
    if (name.empty() || name[0] != '.' || mark == std::string::npos || name.size() <= mark + markLength ||
        name.compare(mark, markLength, kTemporaryMark) != 0 ||
        (!fileName.empty() && name.compare(1, fileName.size(), fileName) != 0))
      continue;
    const std::string suffix = name.substr(mark + markLength);
    bool hex = !suffix.empty();
    for (unsigned char c : suffix) hex = hex && std::isxdigit(c);
    struct stat info{};
    // lstat does not follow links, so a link with a matching name is left alone.
    if (!hex || ::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const WallTime modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
                              std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    if (modified >= before) continue;
    if (fs::remove(entry.path(), ec)) removed.push_back(entry.path());
  }
  return removed;
}

FileStamp fileStamp(const fs::path& path) {
  struct stat info{};
  // Any stat failure gives the default stamp, so two stamps of a missing file compare equal.
  if (::stat(path.c_str(), &info) != 0) return {};
  return FileStamp{true, info.st_dev, info.st_ino, static_cast<int64_t>(info.st_size),
                   static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

}  // namespace vk
