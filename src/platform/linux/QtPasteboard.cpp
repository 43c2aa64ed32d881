#include "platform/linux/QtPasteboard.h"

#include <xcb/xcb.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <QThread>

#include "platform/Unicode.h"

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

// Whether the X server's clipboard owner is a window of Qt's own connection;
// none when that cannot be told (not on X11, or no answer).
std::optional<bool> serverSaysQtOwns() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection || xcb_connection_has_error(connection)) return std::nullopt;
  // An atom's number is the server's: asked again for another connection.
  static xcb_connection_t* atomConnection = nullptr;
  static xcb_atom_t clipboardAtom = XCB_ATOM_NONE;
  if (clipboardAtom == XCB_ATOM_NONE || atomConnection != connection) {
    const char name[] = "CLIPBOARD";
    auto* interned = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    if (!interned) return std::nullopt;
    clipboardAtom = interned->atom;
    atomConnection = connection;
    free(interned);
  }
  auto* reply =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, clipboardAtom), nullptr);
  if (!reply) return std::nullopt;
  const xcb_window_t owner = reply->owner;
  free(reply);
  const xcb_setup_t* setup = xcb_get_setup(connection);
  return owner != XCB_NONE && (owner & ~setup->resource_id_mask) == setup->resource_id_base;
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

// Contents we put on the clipboard. Qt asks them for a format's data when
// another client requests it; the fetch is announced once the request has been
// answered (a queued call), so that a restore never races the answer. The
// clipboard may keep them past the pasteboard: they hold nothing of it.
class OwnContents : public QMimeData {
 public:
  OwnContents(int64_t changeCount, std::weak_ptr<Subject<int64_t>> fetched, std::weak_ptr<bool> reading,
              QObject* context)
      : changeCount_(changeCount), fetched_(std::move(fetched)), reading_(std::move(reading)), context_(context) {}

 protected:
  QVariant retrieveData(const QString& format, QMetaType type) const override {
    auto reading = reading_.lock();
    if (reading && !*reading && context_) {
      QMetaObject::invokeMethod(
          context_,
          [fetched = fetched_, count = changeCount_] {
            if (auto subject = fetched.lock()) subject->send(count);
          },
          Qt::QueuedConnection);
    }
    return QMimeData::retrieveData(format, type);
  }

 private:
  int64_t changeCount_;
  std::weak_ptr<Subject<int64_t>> fetched_;
  std::weak_ptr<bool> reading_;
  QPointer<QObject> context_;
};

QtPasteboard::QtPasteboard()
    : changeCount_(std::make_shared<int64_t>(0)),
      writing_(std::make_shared<bool>(false)),
      reading_(std::make_shared<bool>(false)),
      fetched_(std::make_shared<Subject<int64_t>>()),
      context_(std::make_unique<QObject>()) {
  QObject::connect(clipboard(), &QClipboard::changed, context_.get(),
                   [count = changeCount_, writing = writing_](QClipboard::Mode mode) {
                     if (mode == QClipboard::Clipboard && !*writing) ++*count;
                   });
}

QtPasteboard::~QtPasteboard() = default;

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
  return new OwnContents(*changeCount_ + 1, fetched_, reading_, context_.get());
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

Subscription QtPasteboard::onFetch(std::function<void(int64_t changeCount)> handler) {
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
