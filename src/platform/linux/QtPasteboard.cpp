#include "platform/linux/QtPasteboard.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <map>

#include "platform/Unicode.h"
#include "platform/linux/XcbReplies.h"

namespace vk::linux_backend {

namespace {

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

// Qt's own connection to the X server; none off X11 or once it broke.
xcb_connection_t* qtConnection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  return connection && !xcb_connection_has_error(connection) ? connection : nullptr;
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

// Our own reads go through the contents as well: they are no fetch.
class OwnRead {
 public:
  explicit OwnRead(std::shared_ptr<bool> flag) : flag_(std::move(flag)) { *flag_ = true; }
  ~OwnRead() { *flag_ = false; }
  OwnRead(const OwnRead&) = delete;
  OwnRead& operator=(const OwnRead&) = delete;

 private:
  std::shared_ptr<bool> flag_;
};

}  // namespace

// Sees every X event of Qt's connection before Qt handles it: remembers who
// asks for our CLIPBOARD while Qt answers, refuses the applications it is
// told to (Qt never sees their requests), and takes the clipboard manager's
// answer to a hand-over. Main thread, as Qt's event handling.
class QtPasteboard::RequestWatch : public QAbstractNativeEventFilter {
 public:
  // The window that asks for our contents while Qt answers it; none between requests.
  using Requestor = std::shared_ptr<std::optional<uint64_t>>;

  RequestWatch(xcb_connection_t* connection, Requestor requestor)
      : connection_(connection),
        requestor_(std::move(requestor)),
        clipboard_(internedAtom(connection, "CLIPBOARD")),
        manager_(internedAtom(connection, "CLIPBOARD_MANAGER")),
        saveTargets_(internedAtom(connection, "SAVE_TARGETS")),
        handOverProperty_(internedAtom(connection, "VK_CLIPBOARD_HANDED_OVER")),
        processID_(internedAtom(connection, "_NET_WM_PID")) {
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~RequestWatch() override {
    if (auto* application = QCoreApplication::instance()) application->removeNativeEventFilter(this);
  }
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    switch (event->response_type & ~0x80) {
      case XCB_SELECTION_REQUEST: {
        const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
        requestor_->reset();
        if (request->selection != clipboard_) return false;
        if (refused(request->requestor)) {
          refuse(*request);
          return true;
        }
        *requestor_ = request->requestor;
        return false;
      }
      case XCB_SELECTION_NOTIFY: {
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
        if (handOverWindow_ == XCB_NONE || notify->requestor != handOverWindow_ || notify->selection != manager_)
          break;
        handOverAnswer_ = notify->property != XCB_NONE;
        return true;
      }
      default:
        break;
    }
    // Qt has answered the last request by the time it reads another event.
    requestor_->reset();
    return false;
  }

  bool belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                 std::optional<int32_t> pid) const {
    if ((!requestor.window && !requestor.pid) || (!window && !pid)) return true;
    if (requestor.window && window && sameClient(connection_, *requestor.window, *window)) return true;
    // Another connection of the same process, where its window says so.
    std::optional<int32_t> requestorPID = requestor.pid;
    if (!requestorPID && requestor.window) requestorPID = processOf(*requestor.window);
    if (pid && requestorPID) return *pid == *requestorPID;
    // Where both windows are known their clients differ; otherwise it cannot be told.
    return !(requestor.window && window);
  }

  uint64_t refuseFetches(std::optional<uint64_t> window, std::optional<int32_t> pid) {
    refusals_[nextRefusal_] = {window, pid};
    return nextRefusal_++;
  }
  void endRefusal(uint64_t id) { refusals_.erase(id); }

  std::optional<bool> handOver(double seconds) {
    const auto manager = selectionOwner(connection_, manager_);
    if (!manager || *manager == XCB_NONE) return std::nullopt;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    handOverWindow_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, handOverWindow_, screen->root, 0, 0, 1, 1, 0,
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
  bool refused(xcb_window_t requestor) {
    // A window that is gone takes its paste with it, and the server gives its
    // client's number to the next program that connects.
    std::erase_if(refusals_, [this](const auto& entry) { return entry.second.window && !exists(*entry.second.window); });
    for (const auto& [id, refusal] : refusals_)
      if (belongsTo({requestor, std::nullopt}, refusal.window, refusal.pid)) return true;
    return false;
  }

  bool exists(uint64_t window) const {
    xcb_generic_error_t* error = nullptr;
    auto reply = owned(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, static_cast<xcb_window_t>(window)), &error));
    free(error);
    return reply != nullptr;
  }

  // The answer that gives no data: the requestor's paste finds nothing.
  void refuse(const xcb_selection_request_event_t& request) {
    xcb_selection_notify_event_t answer{};
    answer.response_type = XCB_SELECTION_NOTIFY;
    answer.time = request.time;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.property = XCB_NONE;
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&answer));
    xcb_flush(connection_);
  }

  // The process a window says it belongs to; none when it says nothing or is gone.
  std::optional<int32_t> processOf(uint64_t window) const {
    xcb_generic_error_t* error = nullptr;
    auto reply = owned(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, static_cast<xcb_window_t>(window), processID_, XCB_ATOM_CARDINAL, 0, 1),
        &error));
    free(error);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4) return std::nullopt;
    return static_cast<int32_t>(*static_cast<const uint32_t*>(xcb_get_property_value(reply.get())));
  }

  struct Refusal {
    std::optional<uint64_t> window;
    std::optional<int32_t> pid;
  };
  xcb_connection_t* connection_;
  Requestor requestor_;
  const xcb_atom_t clipboard_, manager_, saveTargets_, handOverProperty_, processID_;
  std::map<uint64_t, Refusal> refusals_;
  uint64_t nextRefusal_ = 0;
  xcb_window_t handOverWindow_ = XCB_NONE;
  std::optional<bool> handOverAnswer_;
};

// Contents we put on the clipboard. Qt asks them for a format's data when
// another client requests it; the fetch, with who asked, is announced once
// the request has been answered (a queued call), so that a restore never
// races the answer. The clipboard may keep them past the pasteboard: they
// hold nothing of it.
class OwnContents : public QMimeData {
 public:
  OwnContents(int64_t changeCount, std::weak_ptr<Subject<PasteboardFetch>> fetched, std::weak_ptr<bool> reading,
              std::weak_ptr<std::optional<uint64_t>> requestor, QObject* context)
      : changeCount_(changeCount),
        fetched_(std::move(fetched)),
        reading_(std::move(reading)),
        requestor_(std::move(requestor)),
        context_(context) {}

 protected:
  QVariant retrieveData(const QString& format, QMetaType type) const override {
    auto reading = reading_.lock();
    if (reading && !*reading && context_) {
      PasteboardFetch fetch{changeCount_, {}};
      if (auto requestor = requestor_.lock()) fetch.requestor.window = *requestor;
      QMetaObject::invokeMethod(
          context_,
          [fetched = fetched_, fetch] {
            if (auto subject = fetched.lock()) subject->send(fetch);
          },
          Qt::QueuedConnection);
    }
    return QMimeData::retrieveData(format, type);
  }

 private:
  int64_t changeCount_;
  std::weak_ptr<Subject<PasteboardFetch>> fetched_;
  std::weak_ptr<bool> reading_;
  std::weak_ptr<std::optional<uint64_t>> requestor_;
  QPointer<QObject> context_;
};

QtPasteboard::QtPasteboard()
    : changeCount_(std::make_shared<int64_t>(0)),
      writing_(std::make_shared<bool>(false)),
      reading_(std::make_shared<bool>(false)),
      requestor_(std::make_shared<std::optional<uint64_t>>()),
      fetched_(std::make_shared<Subject<PasteboardFetch>>()),
      context_(std::make_unique<QObject>()) {
  QObject::connect(clipboard(), &QClipboard::changed, context_.get(),
                   [count = changeCount_, writing = writing_](QClipboard::Mode mode) {
                     if (mode == QClipboard::Clipboard && !*writing) ++*count;
                   });
  if (xcb_connection_t* connection = qtConnection()) watch_ = std::make_shared<RequestWatch>(connection, requestor_);
}

QtPasteboard::~QtPasteboard() = default;

bool QtPasteboard::belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                             std::optional<int32_t> pid) const {
  return !watch_ || watch_->belongsTo(requestor, window, pid);
}

Subscription QtPasteboard::refuseFetches(std::optional<uint64_t> window, std::optional<int32_t> pid) {
  if (!watch_) return Subscription();
  const uint64_t id = watch_->refuseFetches(window, pid);
  // The watch goes with the pasteboard, which may go first.
  return Subscription([weak = std::weak_ptr<RequestWatch>(watch_), id] {
    if (auto watch = weak.lock()) watch->endRefusal(id);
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
  OwnRead own(reading_);
  const QMimeData* data = currentContents();
  if (!data || !data->hasText()) return std::nullopt;
  return unicode::sanitizeUtf8(data->text().toStdString());
}

OwnContents* QtPasteboard::makeContents() const {
  return new OwnContents(*changeCount_ + 1, fetched_, reading_, requestor_, context_.get());
}

bool QtPasteboard::own(const std::function<void(OwnContents&)>& fill) {
  const auto write = [&] {
    OwnContents* data = makeContents();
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
  return own([&value](OwnContents& data) { data.setText(value); });
}

Subscription QtPasteboard::onFetch(std::function<void(const PasteboardFetch&)> handler) {
  return fetched_->subscribe(std::move(handler));
}

size_t QtPasteboard::itemCount() const { return itemTypes(0).empty() ? 0 : 1; }

std::vector<std::string> QtPasteboard::itemTypes(size_t item) const {
  OwnRead own(reading_);
  const QMimeData* data = currentContents();
  if (item != 0 || !data) return {};
  std::vector<std::string> types;
  for (const QString& format : data->formats()) {
    if (!isQtInternal(format)) types.push_back(format.toStdString());
  }
  return types;
}

std::optional<std::string> QtPasteboard::itemData(size_t item, const std::string& type) const {
  OwnRead own(reading_);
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
  return own([&items](OwnContents& data) {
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
