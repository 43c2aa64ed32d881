// The window the desktop dictation test dictates into: one text field whose
// whole text is written to the file named on the command line at start and
// after every change, atomically, so the test never reads half a text. With
// --menu-bar the field sits under a menu bar that a lone Alt puts into
// keyboard navigation, as in any Qt application.

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <cstdio>

namespace {

bool save(const QString& path, const QString& text) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(text.toUtf8());
  return file.commit();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QStringList arguments = QApplication::arguments();
  const bool menuBar = arguments.removeAll("--menu-bar") > 0;
  if (arguments.size() != 2) {
    std::fprintf(stderr, "usage: vk-target-window [--menu-bar] <text file>\n");
    return 2;
  }
  const QString path = arguments.at(1);

  QMainWindow window;
  auto* field = new QPlainTextEdit;
  window.setCentralWidget(field);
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
  if (!save(path, QString())) {
    std::fprintf(stderr, "vk-target-window: cannot write the text file\n");
    return 1;
  }
  window.show();
  window.activateWindow();
  field->setFocus();
  return application.exec();
}
