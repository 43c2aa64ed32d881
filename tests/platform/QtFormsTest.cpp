#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <X11/keysym.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DesktopTestSupport.h"
#include "platform/linux/QtForms.h"
#include "platform/linux/QtStatusItem.h"
#include "platform/linux/X11Connection.h"

// The history window and the dialogs as Qt shows them, on the test's own X
// server: Escape and the window manager's close request (WM_DELETE_WINDOW)
// give the answer that changes nothing, whatever its place among the
// buttons; a button gives its own.

namespace vk::linux_backend {
namespace {

enum class Closing { escape, closeRequest, destroyed, button };

const char* nameOf(Closing how) {
  switch (how) {
    case Closing::escape: return "Escape";
    case Closing::closeRequest: return "WM_DELETE_WINDOW";
    case Closing::destroyed: return "XDestroyWindow";
    case Closing::button: return "a button";
  }
  return "";
}

// The history window of a store with two dictations.
FormRequest historyForm() {
  FormRequest form;
  form.message = "Session History";
  form.informativeText = "2 session(s)";
  for (const char* text : {"[1/31/26, 8:15 AM] via dual → (unknown app)\n\"one\"",
                           "[1/31/26, 8:14 AM] via dual → (unknown app)\n\"two\""}) {
    FormField entry;
    entry.kind = FormField::Kind::entry;
    entry.label = text;
    entry.value = "Copy";
    form.fields.push_back(entry);
  }
  form.buttons = {"Close", "Clear History"};
  form.cancelButton = 0;
  return form;
}

class QtDialogsClosed : public ::testing::Test {
 protected:
  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    testsupport::guiApplication();
    x = X11Connection::open(*testsupport::testDisplay());
    ASSERT_TRUE(x);
  }

  // The dialog on screen, once Qt has shown it.
  QDialog* shownDialog() {
    QDialog* found = nullptr;
    testsupport::spinUntil(5, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) found = dialog;
      return found != nullptr;
    });
    // Mapped and drawn before a key reaches it.
    testsupport::spinUntil(0.3, [] { return false; });
    return found;
  }

  void close(QDialog& dialog, Closing how, const std::string& button) {
    Display* display = x->display();
    const Window window = static_cast<Window>(dialog.winId());
    switch (how) {
      case Closing::escape: {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, x11::no);
        testsupport::spinUntil(2, [&] { return dialog.isActiveWindow(); });
        const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
        XTestFakeKeyEvent(display, escape, x11::yes, CurrentTime);
        XTestFakeKeyEvent(display, escape, x11::no, CurrentTime);
        XSync(display, x11::no);
        break;
      }
      case Closing::closeRequest:
        testsupport::requestClose(*x, window);
        break;
      case Closing::destroyed:
        // As xkill's kind or `xdotool windowclose` does: no close request.
        XDestroyWindow(display, window);
        XSync(display, x11::no);
        break;
      case Closing::button:
        for (QPushButton* pushed : dialog.findChildren<QPushButton*>())
          if (pushed->text().toStdString() == button) pushed->click();
        break;
    }
  }

  // Closes the dialog that `show` puts up, and the answer it gave.
  std::optional<size_t> closed(const std::function<void(std::function<void(size_t)>)>& show, Closing how,
                               const std::string& button = "") {
    auto answer = std::make_shared<std::optional<size_t>>();
    show([answer](size_t pressed) { *answer = pressed; });
    QDialog* dialog = shownDialog();
    EXPECT_NE(dialog, nullptr) << "no dialog on screen";
    if (!dialog) return std::nullopt;
    close(*dialog, how, button);
    testsupport::spinUntil(5, [&] { return answer->has_value(); });
    // Gone before the next one comes. Spinning the loop here, unlike the
    // program's own loop, leaves a window let go of with deleteLater on screen.
    testsupport::spinUntil(5, [] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog*>(widget) && widget->isVisible()) return false;
      return true;
    });
    return *answer;
  }

  std::shared_ptr<X11Connection> x;
};

TEST_F(QtDialogsClosed, TheHistoryWindowIsClearedOnlyByItsButton) {
  QtForms forms;
  std::unique_ptr<FormWindow> window;
  auto show = [&](std::function<void(size_t)> answered) {
    FormEvents events;
    events.answered = [answered](FormAnswer answer) { answered(answer.button); };
    window = forms.show(historyForm(), std::move(events));
  };
  const struct {
    Closing how;
    const char* button;
    size_t answer;
  } cases[] = {
      {Closing::escape, "", 0},
      {Closing::closeRequest, "", 0},
      {Closing::destroyed, "", 0},
      {Closing::button, "Close", 0},
      {Closing::button, "Clear History", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.how)) + " " + c.button);
    EXPECT_EQ(closed(show, c.how, c.button), c.answer);
    window.reset();
  }
}

// An editor whose cancel button is not its first: a window destroyed from
// outside is dismissed with that answer, so its owner can open the next one.
TEST_F(QtDialogsClosed, AFormDestroyedFromOutsideGivesItsCancelAnswer) {
  QtForms forms;
  FormRequest editor;
  editor.message = "Edit Vocabulary";
  FormField terms;
  terms.kind = FormField::Kind::text;
  terms.value = "Kubernetes";
  editor.fields = {terms};
  editor.buttons = {"Save", "Cancel"};
  editor.cancelButton = 1;
  std::unique_ptr<FormWindow> window;
  auto show = [&](std::function<void(size_t)> answered) {
    FormEvents events;
    events.answered = [answered](FormAnswer answer) { answered(answer.button); };
    window = forms.show(editor, std::move(events));
  };
  for (Closing how : {Closing::destroyed, Closing::escape, Closing::destroyed}) {
    SCOPED_TRACE(nameOf(how));
    EXPECT_EQ(closed(show, how), 1u);
    window.reset();
  }
}

TEST_F(QtDialogsClosed, EscapeAndTheCloseRequestPressTheAlertsCancelButton) {
  QtAlerts alerts;
  const struct {
    std::vector<std::string> buttons;
    size_t cancel;
  } requests[] = {
      {{"Close", "Clear History"}, 0},
      {{"Enable Live Output", "Cancel"}, 1},
      {{"OK"}, 0},
  };
  for (const auto& r : requests) {
    for (Closing how : {Closing::escape, Closing::closeRequest}) {
      SCOPED_TRACE(std::string(nameOf(how)) + " on " + r.buttons.front());
      auto show = [&](std::function<void(size_t)> answered) {
        alerts.show({"Vantrel Kesto", "", r.buttons, r.cancel}, std::move(answered));
      };
      EXPECT_EQ(closed(show, how), r.cancel);
    }
  }
}

}  // namespace
}  // namespace vk::linux_backend
