#include "platform/linux/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QPointer>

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

std::optional<std::string> QtPasteboard::string() const {
  OwnRead own(reading_);
  const QMimeData* data = contents();
  if (!data || !data->hasText()) return std::nullopt;
  return unicode::sanitizeUtf8(data->text().toStdString());
}

OwnContents* QtPasteboard::makeContents() const {
  return new OwnContents(*changeCount_ + 1, fetched_, reading_, context_.get());
}

void QtPasteboard::own(OwnContents* data) {
  *writing_ = true;
  clipboard()->setMimeData(data, QClipboard::Clipboard);
  *writing_ = false;
  ++*changeCount_;
}

void QtPasteboard::setString(const std::string& text) {
  OwnContents* data = makeContents();
  data->setText(QString::fromStdString(unicode::sanitizeUtf8(text)));
  own(data);
}

Subscription QtPasteboard::onFetch(std::function<void(int64_t changeCount)> handler) {
  return fetched_->subscribe(std::move(handler));
}

size_t QtPasteboard::itemCount() const { return itemTypes(0).empty() ? 0 : 1; }

std::vector<std::string> QtPasteboard::itemTypes(size_t item) const {
  OwnRead own(reading_);
  const QMimeData* data = contents();
  if (item != 0 || !data) return {};
  std::vector<std::string> types;
  for (const QString& format : data->formats()) {
    if (!isQtInternal(format)) types.push_back(format.toStdString());
  }
  return types;
}

std::optional<std::string> QtPasteboard::itemData(size_t item, const std::string& type) const {
  OwnRead own(reading_);
  const QMimeData* data = contents();
  const QString format = QString::fromStdString(type);
  if (item != 0 || !data || isQtInternal(format) || !data->hasFormat(format)) return std::nullopt;
  // Qt gives no bytes both when the owner sent none and when it did not answer.
  QByteArray value = data->data(format);
  if (value.isEmpty()) return std::nullopt;
  return bytes(value);
}

void QtPasteboard::setItems(const std::vector<PasteboardItem>& items) {
  // One item holds every format here: the first item's data of a type wins.
  // No items is an empty clipboard that we own: giving the selection up
  // instead would come back later as a change by somebody else.
  OwnContents* data = makeContents();
  for (const auto& item : items) {
    for (const auto& [type, value] : item) {
      QString format = QString::fromStdString(type);
      if (isQtInternal(format) || data->hasFormat(format)) continue;
      data->setData(format, QByteArray(value.data(), static_cast<qsizetype>(value.size())));
    }
  }
  own(data);
}

}  // namespace vk::linux_backend
