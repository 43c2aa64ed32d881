#include "DesktopTestSupport.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <QGuiApplication>
#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/linux/BusSocket.h"
#include "platform/linux/QtMainQueue.h"

extern char** environ;

namespace vk::testsupport {

namespace {

// An empty display means there is no server to use; xvfb is 0 when there is no child to signal and
// reap.
struct Desktop {
  std::optional<std::string> display;
  pid_t xvfb = 0;
  std::unique_ptr<QGuiApplication> application;
};

// A local static is built on the first call, so it is ready whatever the order of static
// initialisation.
Desktop& desktop() {
  static Desktop instance;
  return instance;
}

// Xvfb picks a free display itself and writes its number to the pipe once it
// accepts connections, so parallel test programs never race for a number.
// -noreset: by default the server resets when its last client leaves, and a
// test opening its first connection in that instant is refused.
void startXvfb(Desktop& d) {
  int fds[2];
  // Each early return leaves d.display empty, which is how callers of testDisplay() learn that
  // there is no server.
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end becomes descriptor 3 in the child, the number that "-displayfd 3" names below.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "Xvfb";
  std::vector<std::string> args = {program, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end closed, read() returns 0 as soon as Xvfb dies, and the
  // loop below ends at once instead of waiting out its timeout.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return;
  }
  std::string number;
  pollfd wait{fds[0], POLLIN, 0};
  // Reads byte by byte up to the newline, waiting at most 10 s for each: "99\n" gives number "99"
  // and the display ":99".
  while (poll(&wait, 1, 10000) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  // Xvfb may still be running without having answered, so it is stopped and reaped here; d.xvfb
  // stays 0 and TearDown() leaves it alone.
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return;
  }
  d.xvfb = pid;
  d.display = ":" + number;
  // Child processes that inherit environ, and libraries that read DISPLAY, now find this server.
  setenv("DISPLAY", d.display->c_str(), 1);
}

// gtest runs TearDown() after the last test. The application goes first, while the server it may
// be connected to still runs; then the server is stopped and reaped.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    Desktop& d = desktop();
    d.application.reset();
    if (d.xvfb > 0) {
      kill(d.xvfb, SIGTERM);
      waitpid(d.xvfb, nullptr, 0);
      d.xvfb = 0;
    }
  }
};

// Initialised before main(), so the environment is known before the tests run. gtest takes
// ownership and deletes it.
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

}  // namespace

const std::optional<std::string>& testDisplay() {
  // Set before the attempt, so a failed start is not tried again: later calls return the empty
  // display at once.
  static bool started = false;
  Desktop& d = desktop();
  if (!started) {
    started = true;
    startXvfb(d);
  }
  return d.display;
}

QGuiApplication& guiApplication() {
  Desktop& d = desktop();
  if (!d.application) {
    // Qt needs argc and argv to stay valid as long as the application does, hence the statics.
    static int argc = 1;
    static char name[] = "vk_platform_tests";
    static char* argv[] = {name, nullptr};
    // This call must come before the application is made, because it sets DISPLAY.
    bool haveDisplay = testDisplay().has_value();
    d.application = linux_backend::makeGuiApplication(argc, argv, haveDisplay);
  }
  return *d.application;
}

bool spinUntil(double seconds, const std::function<bool()>& done) {
  // Qt's event loop needs an application object, so one is made here if no test has made it yet.
  guiApplication();
  linux_backend::QtMainQueue queue;
  return queue.runUntil(seconds, done);
}

// The handler runs on the new thread, so whatever it shares with the test needs a lock or an
// atomic.
XEventThread::XEventThread(Display* display, std::function<void(XEvent&)> handle) {
  thread_ = std::thread([this, display, handle = std::move(handle)] {
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    while (!stop_) {
      // Xlib may already have read events into its own queue, and the socket does not turn
      // readable for those. The queue is therefore emptied before each poll().
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      // The 10 ms limit bounds how long an idle thread takes to notice stop_.
      poll(&fd, 1, 10);
    }
  });
}

// Waits for a running handler to finish; afterwards the caller may use the connection again. It
// must not run from inside the handler, since a thread cannot join itself.
XEventThread::~XEventThread() {
  stop_ = true;
  thread_.join();
}

// With no event mask the server delivers the message to the client that created the window,
// whatever events it selected. The XSync means the server has taken the request on return, not
// that the window has closed.
void requestClose(linux_backend::X11Connection& x, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = x.atom("WM_PROTOCOLS");
  // Format 32 makes the receiver read the data as longs: the protocol first, then the time.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(x.atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.display(), window, linux_backend::x11::no, NoEventMask, &event);
  XSync(x.display(), linux_backend::x11::no);
}

linux_backend::Fd connectedClient(const linux_backend::BusSocket& socket) {
  linux_backend::Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un where;
  const socklen_t length = socket.address(where);
  // A failed socket() leaves a negative descriptor, on which connect() fails too, so both failures
  // end in the same reset.
  if (connect(client.fd, reinterpret_cast<sockaddr*>(&where), length) != 0) client.reset();
  return client;
}

// The NUL is added as a string of length one because a literal that starts with it would be cut
// off there. The last entry is 1 + 10 = 11 bytes long.
std::vector<LeftGreeting> leftGreetings() {
  return {
      {"nothing", ""},
      {"the NUL byte", std::string(1, '\0')},
      {"half the AUTH line", std::string(1, '\0') + "AUTH EXTER"},
  };
}

linux_backend::Fd connectedClient(const linux_backend::BusSocket& socket, const std::string& sent) {
  linux_backend::Fd client = connectedClient(socket);
  // An empty string counts as success without a send. A partial write counts as failure, since the
  // test relies on exactly these bytes having gone out.
  if (client.fd >= 0 && !sent.empty() &&
      send(client.fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size()))
    client.reset();
  return client;
}

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change, because setenv() may invalidate what getenv() returned. A variable
  // that was unset leaves previous_ empty, which differs from one set to an empty string.
  if (const char* saved = std::getenv(name_.c_str())) previous_ = saved;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Nested objects for the same name restore properly because they are destroyed in reverse order.
ScopedVariable::~ScopedVariable() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

SessionBus::SessionBus() {
  // mkdtemp() writes the chosen name over the X's, so this has to be a writable array.
  char folder[] = "/tmp/vk-session-bus-XXXXXX";
  if (!mkdtemp(folder)) return;
  folder_ = folder;
  std::error_code error;
  std::filesystem::create_directory(folder_ / "runtime", error);
  std::filesystem::create_directory(folder_ / "cache", error);
  std::filesystem::create_directory(folder_ / "config", error);
  // The daemon hands its environment to the services it starts.
  const std::string command = "env XDG_RUNTIME_DIR='" + (folder_ / "runtime").string() + "' XDG_CACHE_HOME='" +
                              (folder_ / "cache").string() + "' XDG_CONFIG_HOME='" + (folder_ / "config").string() +
                              "' dbus-daemon --session --fork --print-address=1 --print-pid=1";
  // With --fork the launched process exits once the daemon runs in the background, so pclose()
  // returns while the bus lives on. The address is read as the first line and the process id as
  // the second.
  FILE* out = popen(command.c_str(), "r");
  if (!out) return;
  char line[512];
  std::string address, pid;
  if (fgets(line, sizeof line, out)) address = line;
  if (fgets(line, sizeof line, out)) pid = line;
  pclose(out);
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  // Both lines are needed, so a daemon that printed only one leaves address() empty.
  if (address.empty() || pid.empty()) return;
  address_ = address;
  pid_ = std::atoi(pid.c_str());
}

SessionBus::~SessionBus() {
  // The forked daemon is not a child of this process, so it can be signalled but not waited for.
  if (pid_ > 0) kill(pid_, SIGTERM);
  std::error_code error;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

// The event loop starts last, so no call is dispatched before the methods and properties are
// registered.
AccessibilityBusService::AccessibilityBusService(const std::string& sessionAddress, const std::string& busAddress)
    : connection_(sdbus::createSessionBusConnectionWithAddress(sessionAddress)) {
  connection_->requestName("org.a11y.Bus");
  object_ = sdbus::createObject(*connection_, "/org/a11y/bus");
  // The address is captured by value: the parameter is a reference, and calls arrive after the
  // constructor has returned.
  object_->registerMethod("GetAddress").onInterface("org.a11y.Bus").implementedAs([busAddress] { return busAddress; });
  // What a toolkit reads before it asks for the address.
  object_->registerProperty("IsEnabled").onInterface("org.a11y.Status").withGetter([] { return true; });
  object_->registerProperty("ScreenReaderEnabled").onInterface("org.a11y.Status").withGetter([] { return false; });
  object_->finishRegistration();
  connection_->enterEventLoopAsync();
}

// Stops the loop before the members go; object_ is declared after connection_ and so is destroyed
// before it.
AccessibilityBusService::~AccessibilityBusService() { connection_->leaveEventLoop(); }

std::string marshalled(DBusMessage* message, uint32_t serial) {
  dbus_message_set_serial(message, serial);
  char* bytes = nullptr;
  int length = 0;
  std::string wire;
  // The length is passed on because wire bytes contain NULs. On failure bytes stays null, which
  // dbus_free() accepts.
  if (dbus_message_marshal(message, &bytes, &length)) wire.assign(bytes, static_cast<size_t>(length));
  dbus_free(bytes);
  dbus_message_unref(message);
  return wire;
}

void ConnectionClose::operator()(DBusConnection* connection) const {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

// A private connection is not shared with other users of libdbus, so each call makes a new socket
// and a new greeting. When only the registration fails, the connection is returned along with the
// error, so check error and not just the pointer.
Greeted greet(const std::string& address) {
  Greeted greeted;
  DBusError error;
  dbus_error_init(&error);
  greeted.connection.reset(dbus_connection_open_private(address.c_str(), &error));
  if (greeted.connection) {
    // With this flag on, libdbus would end the whole test program when the bus drops the
    // connection.
    dbus_connection_set_exit_on_disconnect(greeted.connection.get(), false);
    dbus_bus_register(greeted.connection.get(), &error);
  }
  // The name belongs to the DBusError, so it is copied before the error is freed.
  if (dbus_error_is_set(&error)) greeted.error = error.name;
  dbus_error_free(&error);
  return greeted;
}

StandInAccessibilityBus::StandInAccessibilityBus(const std::filesystem::path& socketPath,
                                                 std::optional<std::string> upstream, double delaySeconds,
                                                 std::optional<int> chunks, int wholeConnections)
    : upstream_(std::move(upstream)),
      delay_(delaySeconds),
      chunks_(chunks),
      wholeConnections_(wholeConnections),
      address_("unix:path=" + socketPath.string()) {
  listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroed structure and the byte held back provide it. The path
  // must fit in sun_path for address_ to name the same socket.
  socketPath.string().copy(where.sun_path, sizeof where.sun_path - 1);
  // Returning here starts no thread, so serving() is false and the destructor only closes
  // descriptors.
  if (bind(listening_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(listening_, 64) != 0) return;
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

// Writing to the eventfd wakes serve() from its poll() and makes it return. Only after the join
// may this thread touch links_.
StandInAccessibilityBus::~StandInAccessibilityBus() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (auto& link : links_) {
    close(link.client);
    if (link.server >= 0) close(link.server);
  }
  if (wake_ >= 0) close(wake_);
  close(listening_);
}

// A connection to the real bus's socket; -1 when it cannot be made.
int StandInAccessibilityBus::connectUpstream() const {
  // upstream_ must be set; serve() checks that before it calls here.
  const auto socketOfBus = linux_backend::BusSocket::of(*upstream_);
  if (!socketOfBus) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where;
  const socklen_t length = socketOfBus->address(where);
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Copies what is there, or only takes it in once `passed` has reached
// `limit` (none when negative); false when that side has gone.
bool pass(int from, int to, int& passed, int limit) {
  char buffer[4096];
  ssize_t got = read(from, buffer, sizeof buffer);
  if (got <= 0) return false;
  // Past the limit the bytes are still read but dropped, so the sender sees an open connection
  // that never answers. With a limit of 2, reads one and two are sent on and the third vanishes. A
  // read is up to 4096 bytes, not one D-Bus message.
  if (limit >= 0 && passed >= limit) return true;
  ++passed;
  // send() may take only part of the data, so it repeats until all that was read has gone.
  for (ssize_t sent = 0; sent < got;) {
    // A side that went away meanwhile is a false, never a SIGPIPE for the test.
    ssize_t n = send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

}  // namespace

// Each round rebuilds the poll set from links_, waits, accepts a client, passes data between
// connected pairs, and then connects the links whose delay is over.
void StandInAccessibilityBus::serve() {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    // Slots 0 and 1 are fixed; from slot 2 on, each connected link adds its client and then its
    // server.
    std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listening_, POLLIN, 0}};
    // Stays -1, which waits without limit, unless a link is due to be connected; then the nearest
    // due time counts. Links due in 300 ms and 120 ms give 120.
    int timeout = -1;
    for (auto& link : links_) {
      // A client that is not connected upstream yet is not polled. What it sends waits in the
      // socket's buffer and is passed on after the connection is made.
      if (link.server >= 0) {
        fds.push_back({link.client, POLLIN, 0});
        fds.push_back({link.server, POLLIN, 0});
      } else if (link.server == -1 && upstream_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(link.due - Clock::now()).count();
        const int wait = static_cast<int>(std::max<int64_t>(left, 0));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) return;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      int client = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      // The post-increment numbers connections from 0: with wholeConnections_ at 2, the first two
      // are whole and the third is limited. A delay_ of 0.25 makes the link due in 250 ms.
      if (client >= 0)
        links_.push_back({client, -1, Clock::now() + std::chrono::milliseconds(static_cast<int>(delay_ * 1000)), 0,
                          0, accepted_++ < wholeConnections_});
    }
    // Links are found by client descriptor, not by position, since an accept above may have added
    // one that has no slot. Client descriptors stay open until the destructor, so no number is
    // reused for another link.
    for (size_t i = 2; i + 1 < fds.size(); i += 2) {
      for (auto& link : links_) {
        if (link.client != fds[i].fd || link.server < 0) continue;
        bool open = true;
        const int limit = link.whole || !chunks_ ? -1 : *chunks_;
        // Any event leads to a read, hang-ups included: the read then returns 0 or an error and
        // pass() reports the side as gone.
        if (fds[i].revents) open = pass(link.client, link.server, link.passedUp, limit);
        if (open && fds[i + 1].revents) open = pass(link.server, link.client, link.passedDown, limit);
        if (!open) {
          close(link.server);
          link.server = -2;  // done; the client's side stays until the end
        }
      }
    }
    // Runs after the accept, so a link without delay is connected in the round that accepted it.
    for (auto& link : links_) {
      if (link.server != -1 || !upstream_ || Clock::now() < link.due) continue;
      link.server = connectUpstream();
      if (link.server < 0) link.server = -2;  // the real bus is gone: this one stays silent
    }
  }
}

// session_ is declared first and so is already running when spawn() needs its address.
PrivateIBus::PrivateIBus() {
  char folder[] = "/tmp/vk-ibus-XXXXXX";
  if (!mkdtemp(folder)) return;
  folder_ = folder;
  address_ = "unix:path=" + (folder_ / "ibus").string();
  spawn();
}

// The daemon gets exactly the environment built here and inherits nothing else, so the user's
// session bus and settings folders do not reach it.
void PrivateIBus::spawn() {
  const std::string config = "XDG_CONFIG_HOME=" + (folder_ / "config").string();
  const std::string cache = "XDG_CACHE_HOME=" + (folder_ / "cache").string();
  const std::string runtime = "XDG_RUNTIME_DIR=" + folder_.string();
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + session_.address();
  const std::string addressArgument = "--address=" + address_;
  std::vector<std::string> args{"ibus-daemon", "--panel=disable", "--emoji-extension=disable", "--config=disable",
                                "--cache=none", addressArgument};
  std::vector<std::string> env{config, cache, runtime, bus, "PATH=/usr/bin:/bin", "HOME=" + folder_.string()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its engines join its process group, and go with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group numbered like its own process id, which lets
  // the destructor signal -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ibus-daemon", nullptr, &attributes, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attributes);
}

// Once waitpid() returns the daemon is really gone. Clearing pid_ turns a second call into a no-op
// and keeps the destructor from signalling a number that may have been reused.
void PrivateIBus::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

// A daemon ended by SIGKILL cannot remove its socket file, and a new one cannot bind to a path
// that exists. True means the process was started, not that it already accepts connections.
bool PrivateIBus::restart() {
  kill();
  std::error_code error;
  std::filesystem::remove(folder_ / "ibus", error);
  spawn();
  return started();
}

// The signal goes to the whole group, engines included. session_ is destroyed after this body, so
// the bus outlives the daemon.
PrivateIBus::~PrivateIBus() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code error;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

namespace {

// Where the answer to a selection request goes: clients from before ICCCM 2
// name no property, and the target stands for it.
Atom answerProperty(const XSelectionRequestEvent& request) {
  return request.property != linux_backend::x11::noResource ? request.property : request.target;
}

// The answer to a request that gives no data; setting its property makes it
// one that does.
XEvent refusal(const XSelectionRequestEvent& request) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = linux_backend::x11::noResource;
  return reply;
}

}  // namespace

ClipboardOwner::ClipboardOwner(const std::string& display, const std::map<std::string, std::string>& formats,
                               bool takesItBack)
    : x_(linux_backend::X11Connection::open(display)) {
  Display* d = x_->display();
  // Interned here: the serving thread must not touch the connection's atom table.
  clipboard_ = x_->atom("CLIPBOARD");
  targets_ = x_->atom("TARGETS");
  for (const auto& [format, bytes] : formats) formats_[x_->atom(format.c_str())] = bytes;
  window_ = XCreateSimpleWindow(d, x_->root(), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
  // XSetSelectionOwner() gives no result, so ownership is read back from the server.
  owned_ = XGetSelectionOwner(d, clipboard_) == window_;
  // Started last: from here on the connection belongs to the serving thread.
  serving_ = std::make_unique<XEventThread>(d, [this, d, takesItBack](XEvent& event) {
    if (event.type == SelectionRequest) answer(event.xselectionrequest);
    // SelectionClear says that another client has taken the clipboard. Taking it back sends that
    // client the same event in turn.
    if (event.type == SelectionClear && takesItBack) {
      XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
      XFlush(d);
    }
  });
}

// The thread has to stop before this one uses the connection. Destroying the window gives up the
// selection, and the XSync makes sure that has happened on return.
ClipboardOwner::~ClipboardOwner() {
  serving_.reset();
  XDestroyWindow(x_->display(), window_);
  XSync(x_->display(), linux_backend::x11::no);
}

// Each request gets a reply, a refusal if the selection or the format is not ours. The property is
// written before the reply goes out, because the requestor reads it on SelectionNotify.
void ClipboardOwner::answer(const XSelectionRequestEvent& request) {
  Display* d = x_->display();
  const Atom property = answerProperty(request);
  XEvent reply = refusal(request);
  const bool ours = request.selection == clipboard_;
  const auto found = formats_.find(request.target);
  if (ours && request.target == targets_) {
    // TARGETS lists itself as well, so two formats give three atoms. Xlib takes format 32 data as
    // an array of longs, which is what Atom is, so the vector is passed as it stands.
    std::vector<Atom> offered = {targets_};
    for (const auto& [format, bytes] : formats_) offered.push_back(format);
    XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
    reply.xselection.property = property;
  } else if (ours && found != formats_.end()) {
    XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(found->second.data()),
                    static_cast<int>(found->second.size()));
    reply.xselection.property = property;
  }
  XSendEvent(d, request.requestor, linux_backend::x11::no, NoEventMask, &reply);
  XFlush(d);
}

std::optional<std::string> clipboardData(const std::string& display, const char* format) {
  auto x = linux_backend::X11Connection::open(display);
  if (!x) return std::nullopt;
  return clipboardData(*x, format);
}

namespace {

// Asks the clipboard's owner for `format` on a window of `x`'s own, stamped
// `time` (0: CurrentTime), and hands the answer's property to `read`; false
// without an answer or with a refusal.
bool askClipboard(linux_backend::X11Connection& x, const char* format, unsigned long time,
                  const std::function<void(Window, Atom)>& read) {
  Display* d = x.display();
  const Window window = XCreateSimpleWindow(d, x.root(), 0, 0, 1, 1, 0, 0, 0);
  const Atom property = x.atom("VK_CLIPBOARD_DATA");
  XConvertSelection(d, x.atom("CLIPBOARD"), x.atom(format), property, window, time);
  XFlush(d);
  bool answered = false, given = false;
  pollfd fd{ConnectionNumber(d), POLLIN, 0};
  // 200 rounds of up to 10 ms make the 2 s limit. A round cut short by an unrelated event counts
  // too, so the wait can end sooner.
  for (int waited = 0; waited < 200 && !answered; ++waited) {
    while (!answered && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      // Other events are taken off the queue and lost, so `x` must not be waiting for events of
      // its own.
      if (event.type != SelectionNotify || event.xselection.requestor != window) continue;
      answered = true;
      if (event.xselection.property != linux_backend::x11::noResource) {
        given = true;
        // Must run before the window is destroyed, since its properties go with it.
        read(window, property);
      }
    }
    if (!answered) poll(&fd, 1, 10);
  }
  XDestroyWindow(d, window);
  return given;
}

}  // namespace

std::optional<std::string> clipboardData(linux_backend::X11Connection& x, const char* format, unsigned long time) {
  std::optional<std::string> data;
  askClipboard(x, format, time, [&](Window window, Atom property) { data = x.bytesProperty(window, property); });
  return data;
}

std::optional<std::vector<std::string>> clipboardFormats(linux_backend::X11Connection& x) {
  std::optional<std::vector<std::string>> names;
  askClipboard(x, "TARGETS", 0, [&](Window window, Atom property) {
    auto atoms = x.longsProperty(window, property, XA_ATOM);
    if (!atoms) return;
    // Made only once the list was read, so an owner that lists no formats gives an empty vector
    // and a missing answer gives none.
    names.emplace();
    for (unsigned long atom : *atoms) {
      char* name = XGetAtomName(x.display(), atom);
      if (name) names->push_back(name);
      XFree(name);
    }
  });
  return names;
}

ClipboardKeeper::ClipboardKeeper(const std::string& display, bool managesClipboard)
    : x_(linux_backend::X11Connection::open(display)) {
  if (!x_) return;
  Display* d = x_->display();
  int fixesError = 0;
  // Extension events are numbered at run time; fixesEvent_ is the base that handle() adds its
  // offset to.
  if (!XFixesQueryExtension(d, &fixesEvent_, &fixesError)) return;
  // XFixes expects a client to agree on a version before it makes other requests.
  int major = 5, minor = 0;
  XFixesQueryVersion(d, &major, &minor);
  // Interned here: the serving thread must not touch the connection's atom table.
  clipboard_ = x_->atom("CLIPBOARD");
  manager_ = x_->atom("CLIPBOARD_MANAGER");
  saveTargets_ = x_->atom("SAVE_TARGETS");
  targets_ = x_->atom("TARGETS");
  utf8_ = x_->atom("UTF8_STRING");
  readProperty_ = x_->atom("VK_KEEPER_READ");
  saveProperty_ = x_->atom("VK_KEEPER_SAVE");
  window_ = XCreateSimpleWindow(d, x_->root(), 0, 0, 1, 1, 0, 0, 0);
  // Besides a new owner, this reports that the owner's window or connection is gone; handle() sees
  // that as a notification without an owner.
  XFixesSelectSelectionInput(d, window_, clipboard_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  if (managesClipboard) {
    // A manager that already runs is not displaced. This return and the next leave running_ false
    // and start no thread.
    if (XGetSelectionOwner(d, manager_) != linux_backend::x11::noResource) return;
    XSetSelectionOwner(d, manager_, window_, CurrentTime);
    if (XGetSelectionOwner(d, manager_) != window_) return;
  }
  // The server has processed the event selection when the constructor returns, so a copy made
  // after that is noticed.
  XSync(d, linux_backend::x11::no);
  running_ = true;
  serving_ = std::make_unique<XEventThread>(d, [this](XEvent& event) { handle(event); });
}

ClipboardKeeper::~ClipboardKeeper() {
  serving_.reset();
  if (!x_ || !window_) return;
  XDestroyWindow(x_->display(), window_);
  XSync(x_->display(), linux_backend::x11::no);
}

// Returns a copy made under the lock, because the serving thread may append at any moment.
std::vector<std::string> ClipboardKeeper::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// Runs on the serving thread and deals with three things: owner changes, answers to the keeper's
// own conversions, and requests from other clients. saving_ and saved_ are used only here and in
// answer(), so they need no lock.
void ClipboardKeeper::handle(XEvent& event) {
  Display* d = x_->display();
  if (event.type == fixesEvent_ + XFixesSelectionNotify) {
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    // Taking the clipboard itself also raises this event; the check against window_ keeps the
    // keeper from asking itself for the text.
    if (notify.owner != linux_backend::x11::noResource && notify.owner != window_) {
      // Read at once, as a history does: before anybody pastes it.
      XConvertSelection(d, clipboard_, utf8_, readProperty_, window_, CurrentTime);
    } else if (notify.owner == linux_backend::x11::noResource && saved_) {
      // The program that handed its clipboard over is gone: keep it alive.
      XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
    }
    XFlush(d);
    return;
  }
  if (event.type == SelectionNotify && event.xselection.requestor == window_) {
    const XSelectionEvent& answer = event.xselection;
    std::optional<std::string> data;
    if (answer.property != linux_backend::x11::noResource) data = x_->bytesProperty(window_, answer.property);
    // The property tells the two conversions apart: one for the history, one for a hand-over. A
    // refusal names neither and is counted as the answer to a pending hand-over.
    if (answer.property == readProperty_ && data) {
      std::lock_guard lock(mutex_);
      reads_.push_back(*data);
    } else if (saving_ && (answer.property == saveProperty_ || answer.property == linux_backend::x11::noResource)) {
      saved_ = data;
      // This is the delayed reply to SAVE_TARGETS. The program that is ending waits for it, so it
      // may go out only after the text is stored in saved_; without text it is a refusal.
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = saving_->requestor;
      reply.xselection.selection = manager_;
      reply.xselection.target = saveTargets_;
      reply.xselection.time = saving_->time;
      reply.xselection.property = data ? saving_->property : linux_backend::x11::noResource;
      XSendEvent(d, saving_->requestor, linux_backend::x11::no, NoEventMask, &reply);
      XFlush(d);
      if (data) ++handOvers_;
      saving_.reset();
    }
    return;
  }
  if (event.type == SelectionRequest) answer(event.xselectionrequest);
}

void ClipboardKeeper::answer(const XSelectionRequestEvent& request) {
  Display* d = x_->display();
  if (request.selection == manager_ && request.target == saveTargets_) {
    // The request is copied because the event lives only as long as this call. No reply is sent
    // yet: handle() sends it when the text has arrived.
    saving_ = request;
    XConvertSelection(d, clipboard_, utf8_, saveProperty_, window_, CurrentTime);
    XFlush(d);
    return;
  }
  const Atom property = answerProperty(request);
  XEvent reply = refusal(request);
  // Without a saved text, or for a format other than these two, the reply stays a refusal.
  if (request.selection == clipboard_ && saved_) {
    if (request.target == targets_) {
      const Atom offered[] = {targets_, utf8_};
      XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      reply.xselection.property = property;
    } else if (request.target == utf8_) {
      XChangeProperty(d, request.requestor, property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(saved_->data()), static_cast<int>(saved_->size()));
      reply.xselection.property = property;
    }
  }
  XSendEvent(d, request.requestor, linux_backend::x11::no, NoEventMask, &reply);
  XFlush(d);
}

bool KeyboardLayout::change(const std::string& layout) {
  const auto& display = testDisplay();
  if (!display) return false;
  std::vector<std::string> args = {"setxkbmap", "-display", *display, "-layout", layout};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is silenced; error messages from setxkbmap still reach the test's log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // 1000 polls with 10 ms between them give the limit of 10 s. An exit by signal or with a status
  // other than 0 counts as failure.
  for (int waited = 0; waited < 1000; ++waited) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Killed and reaped, so that a late setxkbmap cannot change the layout after false was returned.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

}  // namespace vk::testsupport
