#include "platform/FileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

namespace vk {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

bool writeFileAtomically(const fs::path& path, const std::string& bytes, std::string* error,
                         const AtomicWriteOptions& options) {
  std::error_code ec;
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return fail(error, "cannot create folder " + folder.string() + ": " + ec.message());
  }
  std::string name = ".";
  name.append(path.filename().string()).append(".tmp-").append(randomSuffix());
  fs::path temporary = folder / name;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(error, "cannot create " + temporary.string() + ": " + std::strerror(errno));

  auto abandon = [&](const std::string& why) {
    ::close(fd);
    fs::remove(temporary, ec);
    return fail(error, why);
  };
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write " + temporary.string() + ": " + std::strerror(errno));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("cannot flush " + temporary.string() + ": " + std::strerror(errno));
  if (::close(fd) != 0) {
    fs::remove(temporary, ec);
    return fail(error, "cannot close " + temporary.string());
  }
  if (options.beforeRename && !options.beforeRename(temporary)) {
    fs::remove(temporary, ec);
    return fail(error, "write abandoned before rename");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    fs::remove(temporary, ec);
    return fail(error, "cannot replace " + path.string() + ": " + why);
  }
  return true;
}

FileContents readWholeFile(const fs::path& path) {
  FileContents out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.status = errno == ENOENT ? ReadStatus::missing : ReadStatus::unreadable;
    out.error = std::string("cannot open ") + path.string() + ": " + std::strerror(errno);
    return out;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      out.status = ReadStatus::unreadable;
      out.error = std::string("cannot read ") + path.string() + ": " + std::strerror(errno);
      out.bytes.clear();
      ::close(fd);
      return out;
    }
    out.bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  out.status = ReadStatus::ok;
  return out;
}

std::optional<fs::path> keepAside(const fs::path& path, WallTime now) {
  std::string stamp = iso8601(now);
  for (char& c : stamp)
    if (c == ':') c = '-';
  fs::path target = path;
  target += ".unreadable-" + stamp;
  std::error_code ec;
  for (int i = 1; fs::exists(target, ec) && i < 1000; ++i) {
    target = path;
    target += ".unreadable-" + stamp + "-" + std::to_string(i);
  }
  fs::rename(path, target, ec);
  if (ec) return std::nullopt;
  return target;
}

}  // namespace vk
