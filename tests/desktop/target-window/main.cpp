// The window the desktop dictation test dictates into: one text field whose
// whole text is written to the file named on the command line at start and
// after every change, atomically, so the test never reads half a text.

#include <QApplication>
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
  const QStringList arguments = QApplication::arguments();
  if (arguments.size() != 2) {
    std::fprintf(stderr, "usage: vk-target-window <text file>\n");
    return 2;
  }
  const QString path = arguments.at(1);

  QPlainTextEdit field;
  // No word a dictation tool takes for a terminal's in the title.
  field.setWindowTitle("Dictation target");
  field.resize(480, 240);
  QObject::connect(&field, &QPlainTextEdit::textChanged, [&field, &path] {
    if (!save(path, field.toPlainText())) std::fprintf(stderr, "vk-target-window: cannot write the text file\n");
  });
  if (!save(path, QString())) {
    std::fprintf(stderr, "vk-target-window: cannot write the text file\n");
    return 1;
  }
  field.show();
  field.activateWindow();
  return application.exec();
}
