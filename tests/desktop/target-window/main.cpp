// The window the desktop dictation test dictates into: one text field whose
// whole text is written to the file named on the command line at start and
// after every change, atomically, so the test never reads half a text. With
// --menu-bar the field sits under a menu bar that a lone Alt puts into
// keyboard navigation, as in any Qt application. With --paste-delay-ms N it
// plays a slow or remote application: Ctrl+V is taken at once but the
// clipboard is read only N ms later, while other events are handled. With
// --busy-paste-ms N it plays a busy one: on Ctrl+V it stands still for N ms
// (nothing else is handled meanwhile), then pastes. With --no-paste Ctrl+V
// does nothing, as where the focus is on a button. With --key-delay-ms N it is
// slow to type into: each key event takes it N ms. With --text T the field
// holds T at first, the caret after it.

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <optional>

namespace {

bool save(const QString& path, const QString& text) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(text.toUtf8());
  return file.commit();
}

// What the field does with Ctrl+V.
class SlowPaste : public QObject {
 public:
  enum class Way { later, busy, never };
  SlowPaste(QPlainTextEdit* field, Way way, int delayMs) : QObject(field), field_(field), way_(way), delayMs_(delayMs) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste))
      return QObject::eventFilter(watched, event);
    switch (way_) {
      case Way::later:
        QTimer::singleShot(delayMs_, field_, &QPlainTextEdit::paste);
        break;
      case Way::busy:
        QThread::msleep(delayMs_);
        field_->paste();
        break;
      case Way::never:
        break;
    }
    return true;
  }

 private:
  QPlainTextEdit* field_;
  Way way_;
  int delayMs_;
};

// Takes its time over every key event the field gets.
class SlowKeys : public QObject {
 public:
  SlowKeys(QObject* parent, int delayMs) : QObject(parent), delayMs_(delayMs) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) QThread::msleep(delayMs_);
    return QObject::eventFilter(watched, event);
  }

 private:
  int delayMs_;
};

// The value of `--<name> N` taken out of the arguments; 0 without it, none
// when it is not a number of milliseconds up to a minute.
std::optional<int> milliseconds(QStringList& arguments, const QString& name) {
  const auto at = arguments.indexOf(name);
  if (at <= 0) return 0;
  bool ok = false;
  const int value = at + 1 < arguments.size() ? arguments.at(at + 1).toInt(&ok) : 0;
  if (!ok || value < 0 || value > 60'000) return std::nullopt;
  arguments.remove(at, 2);
  return value;
}

int usage() {
  std::fprintf(stderr,
               "usage: vk-target-window [--menu-bar] [--paste-delay-ms N | --busy-paste-ms N | --no-paste] "
               "[--key-delay-ms N] [--text T] <text file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QStringList arguments = QApplication::arguments();
  const bool menuBar = arguments.removeAll("--menu-bar") > 0;
  const bool noPaste = arguments.removeAll("--no-paste") > 0;
  const auto pasteDelayMs = milliseconds(arguments, "--paste-delay-ms");
  const auto busyPasteMs = milliseconds(arguments, "--busy-paste-ms");
  const auto keyDelayMs = milliseconds(arguments, "--key-delay-ms");
  if (!pasteDelayMs || !busyPasteMs || !keyDelayMs) return usage();
  QString initialText;
  if (const auto at = arguments.indexOf("--text"); at > 0) {
    if (at + 1 >= arguments.size()) return usage();
    initialText = arguments.at(at + 1);
    arguments.remove(at, 2);
  }
  if (arguments.size() != 2) return usage();
  const QString path = arguments.at(1);

  QMainWindow window;
  auto* field = new QPlainTextEdit;
  window.setCentralWidget(field);
  if (noPaste)
    field->installEventFilter(new SlowPaste(field, SlowPaste::Way::never, 0));
  else if (*busyPasteMs > 0)
    field->installEventFilter(new SlowPaste(field, SlowPaste::Way::busy, *busyPasteMs));
  else if (*pasteDelayMs > 0)
    field->installEventFilter(new SlowPaste(field, SlowPaste::Way::later, *pasteDelayMs));
  if (*keyDelayMs > 0) field->installEventFilter(new SlowKeys(field, *keyDelayMs));
  if (menuBar) {
    // Menus whose every item is harmless when keyboard navigation opens it.
    for (const char* title : {"&File", "&Edit", "&View"}) window.menuBar()->addMenu(title)->addAction("&Nothing");
  }
  // No word a dictation tool takes for a terminal's in the title.
  window.setWindowTitle("Dictation target");
  window.resize(480, 240);
  QObject::connect(field, &QPlainTextEdit::textChanged, [field, &path] {
    if (!save(path, field->toPlainText())) std::fprintf(stderr, "vk-target-window: cannot write the text file\n");
  });
  field->setPlainText(initialText);
  field->moveCursor(QTextCursor::End);
  if (!save(path, initialText)) {
    std::fprintf(stderr, "vk-target-window: cannot write the text file\n");
    return 1;
  }
  window.show();
  window.activateWindow();
  field->setFocus();
  return application.exec();
}
