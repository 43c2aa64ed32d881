#include "platform/linux/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>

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

}  // namespace

QtPasteboard::QtPasteboard()
    : changeCount_(std::make_shared<int64_t>(0)),
      writing_(std::make_shared<bool>(false)),
      context_(std::make_unique<QObject>()) {
  QObject::connect(clipboard(), &QClipboard::changed, context_.get(),
                   [count = changeCount_, writing = writing_](QClipboard::Mode mode) {
                     if (mode == QClipboard::Clipboard && !*writing) ++*count;
                   });
}

QtPasteboard::~QtPasteboard() = default;

std::optional<std::string> QtPasteboard::string() const {
  const QMimeData* data = contents();
  if (!data || !data->hasText()) return std::nullopt;
  return unicode::sanitizeUtf8(data->text().toStdString());
}

void QtPasteboard::setString(const std::string& text) {
  auto* data = new QMimeData;
  data->setText(QString::fromStdString(unicode::sanitizeUtf8(text)));
  *writing_ = true;
  clipboard()->setMimeData(data, QClipboard::Clipboard);
  *writing_ = false;
  ++*changeCount_;
}

size_t QtPasteboard::itemCount() const { return itemTypes(0).empty() ? 0 : 1; }

std::vector<std::string> QtPasteboard::itemTypes(size_t item) const {
  const QMimeData* data = contents();
  if (item != 0 || !data) return {};
  std::vector<std::string> types;
  for (const QString& format : data->formats()) {
    if (!isQtInternal(format)) types.push_back(format.toStdString());
  }
  return types;
}

std::optional<std::string> QtPasteboard::itemData(size_t item, const std::string& type) const {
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
  auto* data = new QMimeData;
  for (const auto& item : items) {
    for (const auto& [type, value] : item) {
      QString format = QString::fromStdString(type);
      if (isQtInternal(format) || data->hasFormat(format)) continue;
      data->setData(format, QByteArray(value.data(), static_cast<qsizetype>(value.size())));
    }
  }
  *writing_ = true;
  clipboard()->setMimeData(data, QClipboard::Clipboard);
  *writing_ = false;
  ++*changeCount_;
}

}  // namespace vk::linux_backend
