#include "platform/linux/AccessibilityRelay.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/NumberFormat.h"
#include "platform/linux/BusSocket.h"
#include "platform/linux/BusStream.h"

namespace vk::linux_backend {

namespace {

using Clock = std::chrono::steady_clock;

// Past this much waiting to be written, the other side is not read.
constexpr size_t highWater = size_t{1} << 20;
constexpr size_t maxLinks = 64;
// What the kernel hands on at most in one message.
constexpr size_t maxFdsPerRead = 253;
constexpr size_t maxCallsToBus = 1024;
constexpr auto connectRetry = std::chrono::milliseconds(20);
constexpr const char* busDaemon = "org.freedesktop.DBus";
// Each relay's folder is this and six letters or digits from mkdtemp.
constexpr std::string_view folderPrefix = "vantrel-kesto-a11y-";
constexpr size_t folderLetters = 6;
constexpr const char* socketName = "bus";

bool isRelayFolderName(std::string_view name) {
  if (name.size() != folderPrefix.size() + folderLetters || name.substr(0, folderPrefix.size()) != folderPrefix)
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(folderPrefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// True when nobody listens on the socket at `path` any more.
bool refusesConnections(const std::string& path) {
  Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un where;
  const socklen_t length = BusSocket{false, path}.address(where);
  return probe.fd >= 0 && ::connect(probe.fd, reinterpret_cast<sockaddr*>(&where), length) != 0 &&
         errno == ECONNREFUSED;
}

// True when the folder open at `folder` holds its socket and nothing else.
bool holdsOnlyItsSocket(int folder) {
  Fd copy(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  std::unique_ptr<DIR, int (*)(DIR*)> listing(copy.fd >= 0 ? fdopendir(copy.fd) : nullptr, closedir);
  if (!listing) return false;
  copy.fd = -1;  // the listing's now
  while (const dirent* entry = readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != socketName) return false;
  }
  return true;
}

// The folders in `base` of this user's relays that ended without removing
// theirs (a program killed outright), so that they do not pile up. Only a
// folder with our name, ours and 0700, holding no live relay's lock and only
// a socket of ours that nobody listens on; links are never followed.
void removeLeftOverFolders(const std::filesystem::path& base) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(base.c_str()), closedir);
  if (!listing) return;
  const int baseFd = dirfd(listing.get());
  while (const dirent* entry = readdir(listing.get())) {
    if (!isRelayFolderName(entry->d_name)) continue;
    Fd folder(openat(baseFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat about {};
    if (folder.fd < 0 || fstat(folder.fd, &about) != 0 || about.st_uid != geteuid() ||
        (about.st_mode & 07777) != 0700 || flock(folder.fd, LOCK_EX | LOCK_NB) != 0)
      continue;
    struct stat socketAbout {};
    const std::string socketPath = (base / entry->d_name / socketName).string();
    if (fstatat(folder.fd, socketName, &socketAbout, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(socketAbout.st_mode) ||
        socketAbout.st_uid != geteuid() || socketPath.size() >= sizeof(sockaddr_un::sun_path) ||
        !holdsOnlyItsSocket(folder.fd) || !refusesConnections(socketPath))
      continue;
    if (unlinkat(folder.fd, socketName, 0) == 0) unlinkat(baseFd, entry->d_name, AT_REMOVEDIR);
  }
}

// A path as a D-Bus address value: every byte outside the few it may hold
// as they are is written %xx.
std::string escaped(const std::string& value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || std::strchr("-_/.\\*", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }
  return out;
}

// Bytes on their way to one side, with the descriptors that came with them.
struct Segment {
  std::string bytes;
  size_t sent = 0;
  std::vector<Fd> fds;
};

struct Direction {
  explicit Direction(BusStream::Sender sender) : stream(sender) {}
  BusStream stream;
  std::deque<Segment> queue;
  size_t queued = 0;
};

enum class ReadResult { read, nothing, ended };

ReadResult readInto(int from, Direction& into, BusStream::Read& read) {
  char buffer[64 * 1024];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxFdsPerRead)];
  iovec io{buffer, sizeof buffer};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(from, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (got < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadResult::nothing : ReadResult::ended;
  Segment segment;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < count; ++k) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
      segment.fds.emplace_back(fd);
    }
  }
  if (got == 0 || (message.msg_flags & MSG_CTRUNC)) return ReadResult::ended;
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  if (!into.stream.feed(bytes, static_cast<size_t>(got), read)) return ReadResult::ended;
  segment.bytes.assign(buffer, static_cast<size_t>(got));
  into.queued += segment.bytes.size();
  into.queue.push_back(std::move(segment));
  return ReadResult::read;
}

// False when the other side is gone.
bool writeOut(int to, Direction& from) {
  while (!from.queue.empty()) {
    Segment& segment = from.queue.front();
    iovec io{segment.bytes.data() + segment.sent, segment.bytes.size() - segment.sent};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    std::vector<char> control;
    if (!segment.fds.empty()) {
      control.resize(CMSG_SPACE(sizeof(int) * segment.fds.size()));
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * segment.fds.size());
      for (size_t k = 0; k < segment.fds.size(); ++k)
        std::memcpy(CMSG_DATA(c) + k * sizeof(int), &segment.fds[k].fd, sizeof(int));
    }
    const ssize_t sent = sendmsg(to, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // The other side holds copies of its own now.
    segment.fds.clear();
    segment.sent += static_cast<size_t>(sent);
    from.queued -= static_cast<size_t>(sent);
    if (segment.sent == segment.bytes.size()) from.queue.pop_front();
  }
  return true;
}

// One client's connection and the bus connection made for it.
struct Link {
  Fd client, bus;
  bool connected = false;
  bool busEnded = false;
  bool closed = false;
  Clock::time_point since = Clock::now();
  Clock::time_point retryAt{};  // a full backlog: when to try connecting again
  size_t target = 0;            // the bus's socket tried now, of those its address names
  bool began = false;           // the client has sent its BEGIN: its greeting is over
  Clock::time_point clientTurn = since;  // when the client's next greeting line fell due
  Direction up{BusStream::Sender::client}, down{BusStream::Sender::bus};
  std::deque<Clock::time_point> linesAsked;                                  // greeting lines not yet answered
  std::map<uint32_t, std::pair<Clock::time_point, std::string>> callsToBus;  // serial: when, what
};

}  // namespace

// The relay's thread and all it owns.
class AccessibilityRelay::Links {
 public:
  Links(Fd listening, int wake, std::vector<BusSocket> targets, double timeoutSeconds, Reporter report)
      : listening_(std::move(listening)),
        wake_(wake),
        targets_(std::move(targets)),
        timeout_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds))),
        timeoutText_(formatShortest(timeoutSeconds)),
        report_(std::move(report)) {}

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0},
                              {listening_.fd, static_cast<short>(links_.size() < maxLinks ? POLLIN : 0), 0}};
      for (auto& link : links_) {
        short clientEvents = link->up.queued < highWater ? POLLIN : 0;
        if (link->down.queued) clientEvents |= POLLOUT;
        short busEvents = 0;
        if (!link->connected) {
          if (link->bus.fd >= 0) busEvents = POLLOUT;
        } else {
          if (!link->busEnded && link->down.queued < highWater) busEvents |= POLLIN;
          if (link->up.queued) busEvents |= POLLOUT;
        }
        fds.push_back({link->client.fd, clientEvents, 0});
        fds.push_back({link->busEnded ? -1 : link->bus.fd, busEvents, 0});
      }
      const size_t polled = links_.size();
      if (poll(fds.data(), fds.size(), millisecondsToNextDeadline()) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) accept();
      for (size_t i = 0; i < polled; ++i) turn(*links_[i], fds[2 + 2 * i].revents, fds[3 + 2 * i].revents);
      const auto now = Clock::now();
      for (auto& link : links_) {
        if (!link->closed) checkDeadlines(*link, now);
        if (!link->closed && !link->connected && link->bus.fd < 0 && now >= link->retryAt) connect(*link);
      }
      links_.erase(std::remove_if(links_.begin(), links_.end(), [](const auto& link) { return link->closed; }),
                   links_.end());
      sayWhetherFull();
    }
  }

 private:
  void tell(const std::string& line) { report_("Accessibility: " + line); }

  // Once each time the relay fills: the connections after that wait, unseen.
  void sayWhetherFull() {
    const bool full = links_.size() >= maxLinks;
    if (full && !full_)
      tell("the accessibility relay holds " + std::to_string(maxLinks) +
           " connections, the next ones wait until one of them closes");
    full_ = full;
  }

  void close(Link& link, const std::string& why) {
    if (!why.empty()) tell(why);
    link.closed = true;
    link.client.reset();
    link.bus.reset();
  }

  void accept() {
    Fd client(accept4(listening_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.fd < 0) return;
    // The bus takes the relay's connection as ours: nobody else may use it.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
      tell("a connection from another user (uid " + std::to_string(peer.uid) +
           ") to the accessibility relay is refused");
      return;
    }
    auto link = std::make_unique<Link>();
    link->client = std::move(client);
    connect(*link);
    links_.push_back(std::move(link));
  }

  // The bus's sockets in the order its address names them, as libdbus tries
  // them, from the link's current one on.
  void connect(Link& link) {
    int error = 0;
    for (; link.target < targets_.size(); ++link.target) {
      link.bus = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (link.bus.fd < 0) {
        error = errno;
        break;
      }
      sockaddr_un where;
      const socklen_t length = targets_[link.target].address(where);
      if (::connect(link.bus.fd, reinterpret_cast<sockaddr*>(&where), length) == 0) {
        link.connected = true;
        return;
      }
      error = errno;
      if (error == EINPROGRESS) return;
      link.bus.reset();
      if (error == EAGAIN) {
        // Its queue of connections is full: again a little later, within the bound.
        link.retryAt = Clock::now() + connectRetry;
        return;
      }
    }
    unreachable(link, error);
  }

  void unreachable(Link& link, int error) {
    close(link, "the accessibility bus cannot be reached (" + std::string(std::strerror(error)) +
                    "), the connection waiting on it is closed");
  }

  void turn(Link& link, short clientEvents, short busEvents) {
    if (link.closed) return;
    if (clientEvents & (POLLIN | POLLHUP | POLLERR)) {
      BusStream::Read read;
      const auto result = readInto(link.client.fd, link.up, read);
      if (result == ReadResult::ended) {
        const auto& problem = link.up.stream.problem();
        close(link, problem.empty()
                        ? ""
                        : "the program's connection to the accessibility bus sent " + problem + ", it is closed");
        return;
      }
      asked(link, read);
      if (link.closed) return;
    }
    if (!link.connected && link.bus.fd >= 0 && busEvents) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(link.bus.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        link.bus.reset();
        if (++link.target < targets_.size()) {
          connect(link);
        } else {
          unreachable(link, error);
        }
        return;
      }
      link.connected = true;
    } else if (link.connected && !link.busEnded && (busEvents & (POLLIN | POLLHUP | POLLERR))) {
      BusStream::Read read;
      const auto result = readInto(link.bus.fd, link.down, read);
      if (result == ReadResult::ended) {
        const auto& problem = link.down.stream.problem();
        if (!problem.empty()) {
          close(link, "the accessibility bus sent " + problem + ", the connection is closed");
          return;
        }
        // What it said last still reaches the client.
        link.busEnded = true;
        link.bus.reset();
        link.up.queue.clear();
        link.up.queued = 0;
      } else {
        answered(link, read);
      }
    }
    if (link.connected && !link.busEnded && (busEvents & POLLOUT) && !writeOut(link.bus.fd, link.up)) {
      close(link, "");
      return;
    }
    if ((clientEvents & POLLOUT) && !writeOut(link.client.fd, link.down)) {
      close(link, "");
      return;
    }
    if (link.busEnded && link.down.queue.empty()) close(link, "");
  }

  void asked(Link& link, const BusStream::Read& read) {
    const auto now = Clock::now();
    link.linesAsked.insert(link.linesAsked.end(), static_cast<size_t>(read.lines), now);
    if (read.began) link.began = true;
    link.down.stream.expectAnswers(read.lines, read.began);
    for (const auto& message : read.messages) {
      if (message.type != BusStream::methodCall || message.noReplyExpected || message.destination != busDaemon)
        continue;
      link.callsToBus[message.serial] = {now, message.member};
    }
    if (link.callsToBus.size() > maxCallsToBus)
      close(link, "the program's connection to the accessibility bus asked the bus more than " +
                      std::to_string(maxCallsToBus) + " questions at once, it is closed");
  }

  static void answered(Link& link, const BusStream::Read& read) {
    for (int k = 0; k < read.lines && !link.linesAsked.empty(); ++k) link.linesAsked.pop_front();
    if (read.lines > 0 && link.linesAsked.empty()) link.clientTurn = Clock::now();
    for (const auto& message : read.messages) {
      if ((message.type == BusStream::methodReturn || message.type == BusStream::error) && message.replySerial)
        link.callsToBus.erase(*message.replySerial);
    }
  }

  // Something one side owes the other since `since`.
  struct Owed {
    Clock::time_point since;
    bool byClient = false;
    std::string what;
  };

  // The oldest thing owed on the link: by the bus, or by the client the next
  // line of its greeting, each within the bound from when it fell due: a
  // client holds one of the few connections, and a greeting begun and left
  // (a lone NUL byte, half a line) holds it as long as silence would.
  static std::optional<Owed> oldestOwed(const Link& link) {
    std::optional<Owed> oldest;
    auto consider = [&](Clock::time_point when, bool byClient, const std::string& what) {
      if (!oldest || when < oldest->since) oldest = Owed{when, byClient, what};
    };
    if (!link.connected) consider(link.since, false, "take the connection in");
    if (!link.began && link.linesAsked.empty()) consider(link.clientTurn, true, "");
    if (!link.linesAsked.empty()) consider(link.linesAsked.front(), false, "answer a greeting line");
    for (const auto& [serial, call] : link.callsToBus)
      consider(call.first, false, "answer " + (call.second.empty() ? std::string("a call") : call.second));
    return oldest;
  }

  void checkDeadlines(Link& link, Clock::time_point now) {
    const auto oldest = oldestOwed(link);
    if (!oldest || now < oldest->since + timeout_) return;
    close(link, oldest->byClient ? "a connection to the accessibility relay did not go on with its greeting within " +
                                       timeoutText_ + " s, it is closed"
                                 : "the accessibility bus did not " + oldest->what + " within " + timeoutText_ +
                                       " s, the connection waiting on it is closed");
  }

  int millisecondsToNextDeadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point when) {
      if (!next || when < *next) next = when;
    };
    for (const auto& link : links_) {
      if (const auto oldest = oldestOwed(*link)) consider(oldest->since + timeout_);
      if (!link->connected && link->bus.fd < 0) consider(link->retryAt);
    }
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }

  Fd listening_;
  int wake_;
  std::vector<BusSocket> targets_;
  Clock::duration timeout_;
  std::string timeoutText_;
  Reporter report_;
  bool full_ = false;
  std::vector<std::unique_ptr<Link>> links_;
};

std::unique_ptr<AccessibilityRelay> AccessibilityRelay::start(const std::string& busAddress,
                                                              const std::filesystem::path& runtimeFolder,
                                                              Reporter report, double timeoutSeconds) {
  auto targets = BusSocket::all(busAddress);
  if (targets.empty()) return nullptr;
  std::unique_ptr<AccessibilityRelay> relay(new AccessibilityRelay);
  const std::filesystem::path bases[] = {runtimeFolder, "/tmp"};
  for (const auto& base : bases) {
    if (!base.empty()) removeLeftOverFolders(base);
  }
  // A socket path must fit its address; a long runtime folder gives way to /tmp.
  for (const auto& base : bases) {
    std::string pattern = (base / (std::string(folderPrefix) + std::string(folderLetters, 'X'))).string();
    if (base.empty() || pattern.size() + 1 + std::strlen(socketName) >= sizeof(sockaddr_un::sun_path)) continue;
    if (mkdtemp(pattern.data())) {
      relay->folder_ = pattern;
      break;
    }
  }
  if (relay->folder_.empty()) return nullptr;
  // Held while the relay lives: a copy starting beside it never takes its
  // folder for a left-over one, even before its socket listens.
  relay->folderLock_ = Fd(open(relay->folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (relay->folderLock_.fd < 0 || flock(relay->folderLock_.fd, LOCK_EX | LOCK_NB) != 0) return nullptr;
  const std::string socketPath = (relay->folder_ / socketName).string();
  Fd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  socketPath.copy(where.sun_path, sizeof where.sun_path - 1);
  relay->wake_ = Fd(eventfd(0, EFD_CLOEXEC));
  if (listening.fd < 0 || relay->wake_.fd < 0 ||
      bind(listening.fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(listening.fd, 16) != 0)
    return nullptr;
  relay->address_ = "unix:path=" + escaped(socketPath);
  relay->thread_ =
      std::thread([links = std::make_shared<Links>(std::move(listening), relay->wake_.fd, std::move(targets),
                                                   timeoutSeconds, std::move(report))] { links->run(); });
  return relay;
}

AccessibilityRelay::~AccessibilityRelay() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_.fd, &one, sizeof one);
    thread_.join();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace vk::linux_backend
