// The window the desktop dictation test dictates into: one text field whose
// whole text is written to the file named on the command line at start and
// after every change, atomically, so the test never reads half a text. With
// --menu-bar the field sits under a menu bar that a lone Alt puts into
// keyboard navigation, as in any Qt application. With --editor the window is
// shaped like a text editor's (FeatherPad's among them): full menus, a tool
// bar, the field in a tab with a find bar under it, so that what Qt tells of
// it through Accessibility is as large and as deep as theirs; --find T gives
// the same window with T in the find bar and the focus there, as while the
// user searches. With --paste-delay-ms N it plays a slow or remote
// application: Ctrl+V is taken at once but the clipboard is read only N ms
// later, while other events are handled. With --busy-paste-ms N it plays a
// busy one: on Ctrl+V it stands still for N ms (nothing else is handled
// meanwhile), then pastes. With --no-paste Ctrl+V does nothing, as where the
// focus is on a button. With --key-delay-ms N it is slow to type into: each
// key event takes it N ms. With --text T the field holds T at first, the
// caret after it.

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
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

// The value of `--<name> T` taken out of the arguments, where it is given;
// false when T is missing.
template <typename Text>
bool text(QStringList& arguments, const QString& name, Text& value) {
  const auto at = arguments.indexOf(name);
  if (at <= 0) return true;
  if (at + 1 >= arguments.size()) return false;
  value = arguments.at(at + 1);
  arguments.remove(at, 2);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: vk-target-window [--menu-bar | --editor] [--paste-delay-ms N | --busy-paste-ms N | --no-paste]\n"
               "                        [--key-delay-ms N] [--text T] [--find T] <text file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QStringList arguments = QApplication::arguments();
  const bool menuBar = arguments.removeAll("--menu-bar") > 0;
  const bool noPaste = arguments.removeAll("--no-paste") > 0;
  bool editor = arguments.removeAll("--editor") > 0;
  const auto pasteDelayMs = milliseconds(arguments, "--paste-delay-ms");
  const auto busyPasteMs = milliseconds(arguments, "--busy-paste-ms");
  const auto keyDelayMs = milliseconds(arguments, "--key-delay-ms");
  if (!pasteDelayMs || !busyPasteMs || !keyDelayMs) return usage();
  QString initialText;
  std::optional<QString> findText;
  if (!text(arguments, "--text", initialText) || !text(arguments, "--find", findText)) return usage();
  if (arguments.size() != 2) return usage();
  const QString path = arguments.at(1);

  QMainWindow window;
  auto* field = new QPlainTextEdit;
  QLineEdit* findBar = nullptr;
  if (editor || findText) {
    // Menus whose items stay closed: many hidden controls before the field.
    for (const char* title : {"&File", "&Edit", "&Options", "&Search", "&Help"}) {
      auto* menu = window.menuBar()->addMenu(title);
      for (int item = 0; item < 20; ++item) menu->addAction(QString("Item &%1").arg(item));
    }
    auto* tools = window.addToolBar("Tools");
    for (int button = 0; button < 12; ++button) tools->addAction(QString("Tool %1").arg(button));
    // The field in the first of two tabs, with a find bar under it in the
    // same tab, as FeatherPad has them.
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    findBar = new QLineEdit(findText.value_or(""));
    layout->addWidget(field);
    layout->addWidget(findBar);
    auto* tabs = new QTabWidget;
    tabs->addTab(page, "Untitled 1");
    tabs->addTab(new QPlainTextEdit, "Untitled 2");
    window.setCentralWidget(tabs);
    window.statusBar()->showMessage("Ready");
  } else {
    window.setCentralWidget(field);
  }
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
  if (findText)
    findBar->setFocus();
  else
    field->setFocus();
  return application.exec();
}
