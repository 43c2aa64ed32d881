#include "platform/linux/QtPasteboard.h"

#include <poll.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QThread>
#include <chrono>
#include <map>

#include "platform/Unicode.h"
#include "platform/linux/ProcessStatus.h"
#include "platform/linux/XcbReplies.h"

namespace vk::linux_backend {

namespace {

// The X-Resource extension's query for one client's ids.
using ClientIdQuery = xcb_res_client_id_spec_t;

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

const QMimeData* contents() { return clipboard()->mimeData(QClipboard::Clipboard); }

// Formats Qt makes up from others for its own use ("application/x-qt-image"
// stands for the image types that are listed too): writing them back would
// not give the same bytes.
bool isQtInternal(const QString& format) { return format.startsWith("application/x-qt-"); }

std::string bytes(const QByteArray& data) { return std::string(data.constData(), static_cast<size_t>(data.size())); }

// How long Qt is given to take in another program's copy that the X server
// has already told it of.
constexpr qint64 catchUpMilliseconds = 500;

// How long the desktop is given to tell its time.
constexpr int desktopTimeMilliseconds = 100;

// Qt's own connection to the X server; none off X11 or once it broke.
xcb_connection_t* qtConnection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  return connection && !xcb_connection_has_error(connection) ? connection : nullptr;
}

xcb_window_t rootOf(xcb_connection_t* connection) {
  return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// The window that owns `selection` now; none without an answer.
std::optional<xcb_window_t> selectionOwner(xcb_connection_t* connection, xcb_atom_t selection) {
  auto reply = owned(xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
  if (!reply) return std::nullopt;
  return reply->owner;
}

// Windows of one client share the bits above the server's resource mask.
bool sameClient(xcb_connection_t* connection, uint64_t a, uint64_t b) {
  const uint32_t mask = xcb_get_setup(connection)->resource_id_mask;
  return (a & ~uint64_t{mask}) == (b & ~uint64_t{mask});
}

// Whether the X server's clipboard owner is a window of Qt's own connection;
// none when that cannot be told (not on X11, or no answer).
std::optional<bool> serverSaysQtOwns() {
  xcb_connection_t* connection = qtConnection();
  if (!connection) return std::nullopt;
  // An atom's number is the server's: asked again for another connection.
  static xcb_connection_t* atomConnection = nullptr;
  static xcb_atom_t clipboardAtom = XCB_ATOM_NONE;
  if (clipboardAtom == XCB_ATOM_NONE || atomConnection != connection) {
    clipboardAtom = internedAtom(connection, "CLIPBOARD");
    if (clipboardAtom == XCB_ATOM_NONE) return std::nullopt;
    atomConnection = connection;
  }
  const auto owner = selectionOwner(connection, clipboardAtom);
  if (!owner) return std::nullopt;
  return *owner != XCB_NONE && sameClient(connection, *owner, xcb_get_setup(connection)->resource_id_base);
}

// Lets Qt handle the events the X server has sent it until `done` holds, for
// a bounded while. Qt reads its own contents while it thinks it still owns
// the clipboard, and takes the clipboard with the time of the last event it
// handled, which the server refuses once another program took it later.
bool catchUp(const std::function<bool()>& done) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() >= catchUpMilliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

// Whether `pid` is `application` or a process it started, a few generations
// down at most: a helper that reads the clipboard for it (xclip, xsel).
bool startedBy(int32_t pid, int32_t application) {
  constexpr int generations = 3;
  for (int i = 0; i <= generations && pid > 1; ++i) {
    if (pid == application) return true;
    auto status = processStatus(pid);
    if (!status) return false;
    pid = status->parent;
  }
  return false;
}

// `text` in Latin-1, as the STRING format has it; none when it holds a
// character Latin-1 lacks.
std::optional<std::string> latin1(const std::string& text) {
  std::string encoded;
  for (char32_t c : unicode::toUtf32(text)) {
    if (c > 0xFF) return std::nullopt;
    encoded += static_cast<char>(c);
  }
  return encoded;
}

}  // namespace

// Sees every X event of Qt's connection before Qt handles it: answers the
// requests for our CLIPBOARD that the pasteboard's answer takes (Qt never
// sees them), takes the windows' answers to our pings, and the clipboard
// manager's answer to a hand-over. Main thread, as Qt's event handling.
class QtPasteboard::RequestWatch : public QAbstractNativeEventFilter {
 public:
  explicit RequestWatch(xcb_connection_t* connection)
      : connection_(connection),
        root_(rootOf(connection)),
        clipboard_(internedAtom(connection, "CLIPBOARD")),
        manager_(internedAtom(connection, "CLIPBOARD_MANAGER")),
        saveTargets_(internedAtom(connection, "SAVE_TARGETS")),
        handOverProperty_(internedAtom(connection, "VK_CLIPBOARD_HANDED_OVER")),
        processID_(internedAtom(connection, "_NET_WM_PID")),
        protocols_(internedAtom(connection, "WM_PROTOCOLS")),
        ping_(internedAtom(connection, "_NET_WM_PING")),
        targets_(internedAtom(connection, "TARGETS")),
        utf8String_(internedAtom(connection, "UTF8_STRING")),
        text_(internedAtom(connection, "TEXT")),
        plainText_(internedAtom(connection, "text/plain")),
        plainUtf8_(internedAtom(connection, "text/plain;charset=utf-8")) {
    auto extension = xcb_get_extension_data(connection_, &xcb_res_id);
    resources_ = extension && extension->present;
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~RequestWatch() override {
    if (auto* application = QCoreApplication::instance()) application->removeNativeEventFilter(this);
    // The root's events we asked for are no longer wanted.
    if (substructureAdded_ && !xcb_connection_has_error(connection_)) {
      const uint32_t mask = rootMaskBefore_;
      xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
      xcb_flush(connection_);
    }
  }
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    switch (event->response_type & ~0x80) {
      case XCB_SELECTION_REQUEST:
        return answered(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
      case XCB_SELECTION_NOTIFY: {
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
        if (handOverWindow_ == XCB_NONE || notify->requestor != handOverWindow_ || notify->selection != manager_)
          return false;
        handOverAnswer_ = notify->property != XCB_NONE;
        return true;
      }
      case XCB_CLIENT_MESSAGE:
        return pingAnswered(*reinterpret_cast<const xcb_client_message_event_t*>(event));
      case XCB_CREATE_NOTIFY:
      case XCB_DESTROY_NOTIFY:
      case XCB_UNMAP_NOTIFY:
      case XCB_MAP_NOTIFY:
      case XCB_REPARENT_NOTIFY:
      case XCB_CONFIGURE_NOTIFY:
      case XCB_GRAVITY_NOTIFY:
      case XCB_CIRCULATE_NOTIFY:
        return substructureOfRoot(event);
      default:
        return false;
    }
  }

  void setAnswer(Answer answer) { answer_ = std::move(answer); }
  uint64_t answerGeneration() const { return answerGeneration_; }
  uint64_t nextAnswerGeneration() { return ++answerGeneration_; }

  bool belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                 std::optional<int32_t> pid) const {
    if ((!requestor.window && !requestor.pid) || (!window && !pid)) return true;
    if (requestor.window && window && sameClient(connection_, *requestor.window, *window)) return true;
    std::optional<int32_t> requestorPID = requestor.pid;
    if (!requestorPID && requestor.window) requestorPID = processOf(*requestor.window);
    std::optional<int32_t> targetPID = pid;
    if (!targetPID && window) targetPID = clientProcess(*window);
    if (requestorPID && targetPID) return startedBy(*requestorPID, *targetPID);
    // Where both windows are known their clients differ; otherwise it cannot be told.
    return !(requestor.window && window);
  }

  std::optional<uint64_t> ping(uint64_t window, std::function<void()> handled) {
    if (!takesPings(static_cast<xcb_window_t>(window)) || !watchRootChildren()) return std::nullopt;
    const uint64_t id = nextPing_++;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window);
    message.type = protocols_;
    message.data.data32[0] = ping_;
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = static_cast<uint32_t>(window);
    message.data.data32[3] = pingMark;
    message.data.data32[4] = static_cast<uint32_t>(id);
    xcb_send_event(connection_, 0, static_cast<xcb_window_t>(window), XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection_);
    pings_[id] = std::move(handled);
    return id;
  }
  void forgetPing(uint64_t id) { pings_.erase(id); }

  std::optional<bool> handOver(double seconds) {
    const auto manager = selectionOwner(connection_, manager_);
    if (!manager || *manager == XCB_NONE) return std::nullopt;
    handOverWindow_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, handOverWindow_, root_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // No list of targets on the property: the manager keeps them all.
    xcb_delete_property(connection_, handOverWindow_, handOverProperty_);
    xcb_convert_selection(connection_, handOverWindow_, manager_, saveTargets_, handOverProperty_, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    handOverAnswer_.reset();
    // Qt answers the manager's requests for our contents meanwhile.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!handOverAnswer_ && elapsed.elapsed() < static_cast<qint64>(seconds * 1000)) {
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
      QThread::msleep(2);
    }
    xcb_destroy_window(connection_, handOverWindow_);
    xcb_flush(connection_);
    handOverWindow_ = XCB_NONE;
    return handOverAnswer_.value_or(false);
  }

 private:
  // Marks our pings among the answers that reach the root.
  static constexpr uint32_t pingMark = 0x564b5049;

  PasteboardRequest::Kind kindOf(xcb_atom_t target) const {
    if (target == targets_) return PasteboardRequest::Kind::formats;
    if (target == utf8String_ || target == plainUtf8_ || target == text_ || target == plainText_ ||
        target == XCB_ATOM_STRING)
      return PasteboardRequest::Kind::text;
    return PasteboardRequest::Kind::other;
  }

  bool answered(const xcb_selection_request_event_t& request) {
    if (request.selection != clipboard_ || !answer_) return false;
    PasteboardRequest asked;
    asked.requestor.window = request.requestor;
    asked.kind = kindOf(request.target);
    if (request.time != XCB_CURRENT_TIME) asked.stamp = request.time;
    const std::optional<std::string> text = answer_(asked);
    if (!text) return false;
    give(request, *text);
    return true;
  }

  // Answers `request` with `text` in whichever plain-text format it asks for;
  // any other format is refused.
  void give(const xcb_selection_request_event_t& request, const std::string& text) {
    // Obsolete clients name no property: the target stands for it.
    const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
    bool given = false;
    const std::optional<std::string> inLatin1 = latin1(text);
    if (request.target == targets_) {
      std::vector<xcb_atom_t> formats = {targets_, utf8String_, plainUtf8_, plainText_, text_};
      if (inLatin1) formats.push_back(XCB_ATOM_STRING);
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(formats.size()), formats.data());
      given = true;
    } else if (kindOf(request.target) == PasteboardRequest::Kind::text) {
      const bool string = request.target == XCB_ATOM_STRING;
      const std::string data = string ? inLatin1.value_or(std::string()) : text;
      // One request holds it or it is refused: a dictation is never near that size.
      const uint64_t limit = uint64_t{xcb_get_maximum_request_length(connection_)} * 4;
      if ((!string || inLatin1) && data.size() + 64 <= limit) {
        const xcb_atom_t type = request.target == text_ ? utf8String_ : request.target;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                            static_cast<uint32_t>(data.size()), data.data());
        given = true;
      }
    }
    xcb_selection_notify_event_t answer{};
    answer.response_type = XCB_SELECTION_NOTIFY;
    answer.time = request.time;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.property = given ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&answer));
    xcb_flush(connection_);
  }

  bool pingAnswered(const xcb_client_message_event_t& message) {
    if (message.window != root_ || message.type != protocols_ || message.format != 32 ||
        message.data.data32[0] != ping_ || message.data.data32[3] != pingMark)
      return false;
    auto found = pings_.find(message.data.data32[4]);
    if (found == pings_.end()) return true;
    std::function<void()> handled = std::move(found->second);
    pings_.erase(found);
    if (handled) handled();
    return true;
  }

  // The windows of other programs, seen as the root's children only because
  // we asked for them for the answers to our pings: Qt never asked.
  bool substructureOfRoot(const xcb_generic_event_t* event) const {
    if (!substructureAdded_) return false;
    // Every one of these events names the window told of (`event`, or the
    // parent of a new window) first, and the window itself second.
    const auto* words = reinterpret_cast<const uint32_t*>(event);
    return words[1] == root_ && words[2] != root_;
  }

  // A window answers pings where it lists them among its protocols.
  bool takesPings(xcb_window_t window) const {
    xcb_generic_error_t* error = nullptr;
    auto reply = owned(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, protocols_, XCB_ATOM_ATOM, 0, 32), &error));
    free(error);
    if (!reply || reply->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
      if (atoms[i] == ping_) return true;
    return false;
  }

  // The answers to pings go to the root's children's watchers: the first
  // ping makes Qt's connection one of them.
  bool watchRootChildren() {
    if (substructureWatched_) return true;
    auto attributes =
        owned(xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, root_), nullptr));
    if (!attributes) return false;
    rootMaskBefore_ = attributes->your_event_mask;
    if (!(rootMaskBefore_ & XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY)) {
      const uint32_t mask = rootMaskBefore_ | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
      xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
      substructureAdded_ = true;
    }
    substructureWatched_ = true;
    return true;
  }

  // The process of the client that made `window`, as the server knows it
  // (local clients only); else the process the window says it belongs to.
  std::optional<int32_t> processOf(uint64_t window) const {
    if (auto pid = clientProcess(window)) return pid;
    xcb_generic_error_t* error = nullptr;
    auto reply = owned(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, static_cast<xcb_window_t>(window), processID_, XCB_ATOM_CARDINAL, 0, 1),
        &error));
    free(error);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4) return std::nullopt;
    return static_cast<int32_t>(*static_cast<const uint32_t*>(xcb_get_property_value(reply.get())));
  }

  std::optional<int32_t> clientProcess(uint64_t window) const {
    if (!resources_) return std::nullopt;
    // The process of the client that made the window.
    const ClientIdQuery wanted{static_cast<uint32_t>(window), XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_generic_error_t* error = nullptr;
    auto reply =
        owned(xcb_res_query_client_ids_reply(connection_, xcb_res_query_client_ids(connection_, 1, &wanted), &error));
    free(error);
    if (!reply) return std::nullopt;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem > 0; xcb_res_client_id_value_next(&ids)) {
      const auto& [given, bytes] = *ids.data;
      if (!(given.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || xcb_res_client_id_value_value_length(ids.data) != 1)
        continue;
      return static_cast<int32_t>(*xcb_res_client_id_value_value(ids.data));
    }
    return std::nullopt;
  }

  xcb_connection_t* connection_;
  const xcb_window_t root_;
  const xcb_atom_t clipboard_, manager_, saveTargets_, handOverProperty_, processID_, protocols_, ping_, targets_,
      utf8String_, text_, plainText_, plainUtf8_;
  bool resources_ = false;
  Answer answer_;
  uint64_t answerGeneration_ = 0;
  std::map<uint64_t, std::function<void()>> pings_;
  uint64_t nextPing_ = 1;
  bool substructureWatched_ = false, substructureAdded_ = false;
  uint32_t rootMaskBefore_ = 0;
  xcb_window_t handOverWindow_ = XCB_NONE;
  std::optional<bool> handOverAnswer_;
};

// The X server's time, read off a connection of its own: the time stamp of
// a change to a property of its own window. The server's clock is one for
// every client, so the time read here orders with requests made elsewhere
// once those have been answered.
class QtPasteboard::DesktopClock {
 public:
  static std::unique_ptr<DesktopClock> open() {
    std::unique_ptr<DesktopClock> clock(new DesktopClock(xcb_connect(nullptr, nullptr)));
    if (xcb_connection_has_error(clock->connection_)) return nullptr;
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    clock->window_ = xcb_generate_id(clock->connection_);
    xcb_create_window(clock->connection_, XCB_COPY_FROM_PARENT, clock->window_, rootOf(clock->connection_), 0, 0, 1, 1,
                      0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clock->property_ = internedAtom(clock->connection_, "VK_DESKTOP_TIME");
    if (clock->property_ == XCB_ATOM_NONE) return nullptr;
    return clock;
  }
  ~DesktopClock() { xcb_disconnect(connection_); }
  DesktopClock(const DesktopClock&) = delete;
  DesktopClock& operator=(const DesktopClock&) = delete;

  bool broken() const { return xcb_connection_has_error(connection_) != 0; }

  std::optional<uint64_t> now() {
    const char mark = 't';
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, property_, XCB_ATOM_STRING, 8, 1, &mark);
    xcb_flush(connection_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(desktopTimeMilliseconds);
    while (true) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        std::optional<uint64_t> time;
        if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY) {
          const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
          if (notify->window == window_ && notify->atom == property_) time = notify->time;
        }
        std::free(event);
        if (time) return time;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || broken()) return std::nullopt;
      pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  explicit DesktopClock(xcb_connection_t* connection) : connection_(connection) {}
  xcb_connection_t* connection_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE;
};

QtPasteboard::QtPasteboard()
    : changeCount_(std::make_shared<int64_t>(0)),
      writing_(std::make_shared<bool>(false)),
      context_(std::make_unique<QObject>()) {
  QObject::connect(clipboard(), &QClipboard::changed, context_.get(),
                   [count = changeCount_, writing = writing_](QClipboard::Mode mode) {
                     if (mode == QClipboard::Clipboard && !*writing) ++*count;
                   });
  if (xcb_connection_t* connection = qtConnection()) watch_ = std::make_shared<RequestWatch>(connection);
}

QtPasteboard::~QtPasteboard() = default;

bool QtPasteboard::belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                             std::optional<int32_t> pid) const {
  return !watch_ || watch_->belongsTo(requestor, window, pid);
}

Subscription QtPasteboard::answerRequests(Answer answer) {
  if (!watch_) return Subscription();
  watch_->setAnswer(std::move(answer));
  const uint64_t generation = watch_->nextAnswerGeneration();
  // The watch goes with the pasteboard, which may go first.
  return Subscription([weak = std::weak_ptr<RequestWatch>(watch_), generation] {
    if (auto watch = weak.lock(); watch && watch->answerGeneration() == generation) watch->setAnswer(nullptr);
  });
}

std::optional<uint64_t> QtPasteboard::desktopTime() {
  if (clockFailed_) return std::nullopt;
  if (!clock_ || clock_->broken()) clock_ = DesktopClock::open();
  if (!clock_) {
    clockFailed_ = true;
    return std::nullopt;
  }
  return clock_->now();
}

std::optional<Subscription> QtPasteboard::whenKeysHandled(uint64_t window, std::function<void()> handled) {
  if (!watch_) return std::nullopt;
  auto id = watch_->ping(window, std::move(handled));
  if (!id) return std::nullopt;
  return Subscription([weak = std::weak_ptr<RequestWatch>(watch_), id = *id] {
    if (auto watch = weak.lock()) watch->forgetPing(id);
  });
}

QtPasteboard::HandOver QtPasteboard::handOverToClipboardManager(double seconds) {
  // Nothing of ours on the clipboard: nothing dies with us.
  if (!watch_ || serverSaysQtOwns() != true) return HandOver::nothingOwned;
  const std::optional<bool> taken = watch_->handOver(seconds);
  if (!taken) return HandOver::noManager;
  return *taken ? HandOver::taken : HandOver::notTaken;
}

const QMimeData* QtPasteboard::currentContents() const {
  // After a refused write Qt takes itself for the owner until our next write:
  // there is nothing it will catch up on.
  if (!lastWriteRefused_ && clipboard()->ownsClipboard() && serverSaysQtOwns() == false)
    catchUp([] { return !clipboard()->ownsClipboard(); });
  return contents();
}

std::optional<std::string> QtPasteboard::string() const {
  const QMimeData* data = currentContents();
  if (!data || !data->hasText()) return std::nullopt;
  return unicode::sanitizeUtf8(data->text().toStdString());
}

bool QtPasteboard::own(const std::function<void(QMimeData&)>& fill) {
  const auto write = [&] {
    auto* data = new QMimeData;
    fill(*data);
    *writing_ = true;
    clipboard()->setMimeData(data, QClipboard::Clipboard);
    *writing_ = false;
    return serverSaysQtOwns() != false;
  };
  // A refused write would leave another program's contents where a paste
  // expects ours: it is made again, with fresh contents, once Qt has caught up.
  // Still refused, the clipboard holds that program's contents, which a paste
  // must not take for ours.
  lastWriteRefused_ = !write() && !catchUp(write);
  if (lastWriteRefused_) return false;
  ++*changeCount_;
  return true;
}

bool QtPasteboard::setString(const std::string& text) {
  const QString value = QString::fromStdString(unicode::sanitizeUtf8(text));
  return own([&value](QMimeData& data) { data.setText(value); });
}

size_t QtPasteboard::itemCount() const { return itemTypes(0).empty() ? 0 : 1; }

std::vector<std::string> QtPasteboard::itemTypes(size_t item) const {
  const QMimeData* data = currentContents();
  if (item != 0 || !data) return {};
  std::vector<std::string> types;
  for (const QString& format : data->formats()) {
    if (!isQtInternal(format)) types.push_back(format.toStdString());
  }
  return types;
}

std::optional<std::string> QtPasteboard::itemData(size_t item, const std::string& type) const {
  const QMimeData* data = currentContents();
  const QString format = QString::fromStdString(type);
  if (item != 0 || !data || isQtInternal(format) || !data->hasFormat(format)) return std::nullopt;
  // Qt gives no bytes both when the owner sent none and when it did not answer.
  QByteArray value = data->data(format);
  if (value.isEmpty()) return std::nullopt;
  return bytes(value);
}

bool QtPasteboard::setItems(const std::vector<PasteboardItem>& items) {
  // One item holds every format here: the first item's data of a type wins.
  // No items is an empty clipboard that we own: giving the selection up
  // instead would come back later as a change by somebody else.
  return own([&items](QMimeData& data) {
    for (const auto& item : items) {
      for (const auto& [type, value] : item) {
        QString format = QString::fromStdString(type);
        if (isQtInternal(format) || data.hasFormat(format)) continue;
        data.setData(format, QByteArray(value.data(), static_cast<qsizetype>(value.size())));
      }
    }
  });
}

}  // namespace vk::linux_backend
