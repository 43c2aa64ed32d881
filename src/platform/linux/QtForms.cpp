/*
 * Shows a form request as a modal Qt dialog and reports the outcome through callbacks, without
 * waiting for it. show builds one control per field and hands back a handle that shares a
 * FormState with the dialog's signal handlers. A button, a dismissal and the window's outside
 * destruction all end in answer, which takes effect once. The handlers hold the state weakly, so
 * the handle is what keeps it alive: dropping the handle closes the dialog with no answer. An
 * entry's button reports its press and leaves the form open.
 */
#include "platform/linux/QtForms.h"

#include <QAbstractNativeEventFilter>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <xcb/xproto.h>

namespace vk::linux_backend {

namespace {

// Both this and toStdString in readFields treat std::string as UTF-8.
QString text(const std::string& s) { return QString::fromStdString(s); }

// A window destroyed from outside (XDestroyWindow, as xkill or a forced close
// does) gets no close request and Qt never rejects it: its DestroyNotify is the
// only word that it is gone. Removed from the application when dropped.
class DestroyWatch : public QAbstractNativeEventFilter {
 public:
  DestroyWatch(WId window, std::function<void()> destroyed) : window_(window), destroyed_(std::move(destroyed)) {
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    // The message is an xcb event just for this type name; on another platform plugin the cast
    // below would read something else.
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client, not its kind, so it is masked off before
    // comparing.
    if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
    if (static_cast<const xcb_destroy_notify_event_t*>(message)->window != window_) return false;
    destroyed_();
    // False lets Qt go on handling the event itself.
    return false;
  }

 private:
  WId window_;
  std::function<void()> destroyed_;
};

// What the dialog and its handle share: the handle may go first, or the dialog.
struct FormState {
  FormRequest request;
  FormEvents events;
  // Becomes null when Qt deletes the dialog, so it is tested before the dialog or its controls are
  // touched.
  QPointer<QDialog> dialog;
  // Same order and indexes as request.fields. The dialog owns these widgets, so the pointers are
  // good while it lives.
  std::vector<QWidget*> controls;  // one per field
  std::unique_ptr<DestroyWatch> destroyWatch;
  // Set by the first answer or by the handle's destructor; afterwards neither answers nor entry
  // presses are reported.
  bool answered = false;
};

QLabel* caption(const std::string& label, QWidget* parent) {
  auto* shown = new QLabel(text(label), parent);
  QFont font = shown->font();
  font.setPointSize(12);
  font.setWeight(QFont::DemiBold);
  shown->setFont(font);
  return shown;
}

QWidget* makeControl(const FormField& field, QWidget* parent) {
  switch (field.kind) {
    case FormField::Kind::line: {
      auto* edit = new QLineEdit(text(field.value), parent);
      if (field.width > 0) edit->setMinimumWidth(field.width);
      return edit;
    }
    case FormField::Kind::text: {
      auto* edit = new QPlainTextEdit(text(field.value), parent);
      // Tab moves on to the next control instead of typing a tab character into the text.
      edit->setTabChangesFocus(true);
      edit->setLineWrapMode(QPlainTextEdit::NoWrap);
      QFont font = edit->font();
      font.setPointSize(13);
      edit->setFont(font);
      edit->document()->setDocumentMargin(4);
      if (field.width > 0 && field.height > 0) edit->setMinimumSize(field.width, field.height);
      return edit;
    }
    case FormField::Kind::choice: {
      auto* box = new QComboBox(parent);
      for (const auto& choice : field.choices) box->addItem(text(choice));
      box->setCurrentIndex(static_cast<int>(field.selected));
      if (field.width > 0) box->setMinimumWidth(field.width);
      return box;
    }
    case FormField::Kind::entry: {
      auto* button = new QPushButton(text(field.value), parent);
      // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then
      // press a focused entry instead of the form's default button.
      button->setAutoDefault(false);
      button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      return button;
    }
  }
  return nullptr;
}

// The fields with what the user left in them.
std::vector<FormField> readFields(const FormState& state) {
  // Starts from the request, so labels, kinds and entries come back unchanged and just the edited
  // values are replaced. Each cast gives null for a control of another class.
  std::vector<FormField> fields = state.request.fields;
  for (size_t i = 0; i < fields.size() && i < state.controls.size(); ++i) {
    QWidget* control = state.controls[i];
    if (auto* line = qobject_cast<QLineEdit*>(control)) fields[i].value = line->text().toStdString();
    if (auto* area = qobject_cast<QPlainTextEdit*>(control)) fields[i].value = area->toPlainText().toStdString();
    // A box with nothing selected, such as one without choices, has index -1, which is reported as
    // 0 rather than wrapping to a huge size_t.
    if (auto* box = qobject_cast<QComboBox*>(control))
      fields[i].selected = static_cast<size_t>(std::max(0, box->currentIndex()));
  }
  return fields;
}

void answer(const std::shared_ptr<FormState>& state, size_t button) {
  // Marked before anything else, so a second click or a rejection that follows finds the form
  // answered.
  if (std::exchange(state->answered, true)) return;
  // The fields are read while the controls still exist.
  FormAnswer result{button, readFields(*state)};
  // Deleted later, from the event loop, because this may be running inside a signal of the dialog
  // or one of its buttons.
  if (state->dialog) state->dialog->deleteLater();
  // Called last, since the owner may drop the handle in it; the caller's shared pointer keeps the
  // state alive until this returns.
  if (state->events.answered) state->events.answered(std::move(result));
}

// The entries (the history) scroll in a box of their own, one under another
// with a line between them.
QScrollArea* entryList(const std::shared_ptr<FormState>& state, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  // The content follows the viewport's width, which makes long labels wrap instead of running out
  // of sight with the horizontal bar off.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::StyledPanel);
  scroll->setFixedSize(470, 300);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(8);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSize(12);
  // i is the place among all fields, not among entries: a line followed by two entries reports 1
  // and 2. setEntryButtonTitle takes the same index.
  for (size_t i = 0; i < state->request.fields.size(); ++i) {
    const FormField& field = state->request.fields[i];
    if (field.kind != FormField::Kind::entry) continue;
    auto* row = new QHBoxLayout();
    auto* label = new QLabel(text(field.label), content);
    label->setFont(mono);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* button = static_cast<QPushButton*>(state->controls[i]);
    // makeControl gave the button to the dialog; it must move into the scrolled content to scroll
    // with its label.
    button->setParent(content);
    row->addWidget(label, 1);
    row->addSpacing(6);
    row->addWidget(button, 0, Qt::AlignTop);
    column->addLayout(row);
    auto* line = new QFrame(content);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);
    // Weak, because a strong pointer held by the button would keep the state alive after the
    // handle is gone.
    std::weak_ptr<FormState> weak = state;
    QObject::connect(button, &QPushButton::clicked, [weak, i] {
      auto shared = weak.lock();
      if (shared && !shared->answered && shared->events.entryPressed) shared->events.entryPressed(i);
    });
  }
  // Takes up the spare height, so a few entries stay together at the top.
  column->addStretch(1);
  scroll->setWidget(content);
  return scroll;
}

class QtFormWindow : public FormWindow {
 public:
  explicit QtFormWindow(std::shared_ptr<FormState> state) : state_(std::move(state)) {}
  ~QtFormWindow() override {
    // Closed by its owner: no answer follows.
    state_->answered = true;
    // The dialog may be gone, or already due for deletion after an answer; Qt deletes it once
    // however often this is asked.
    if (state_->dialog) state_->dialog->deleteLater();
  }
  void setEntryButtonTitle(size_t field, const std::string& title) override {
    // The dialog is tested before the control, whose pointer dangles once the dialog is deleted. A
    // field that is not an entry is left unchanged by the cast below.
    if (field >= state_->controls.size() || !state_->dialog) return;
    if (auto* button = qobject_cast<QPushButton*>(state_->controls[field])) button->setText(text(title));
  }

 private:
  std::shared_ptr<FormState> state_;
};

}  // namespace

std::unique_ptr<FormWindow> QtForms::show(FormRequest request, FormEvents events) {
  auto state = std::make_shared<FormState>();
  state->request = std::move(request);
  state->events = std::move(events);
  // Has no parent to delete it; that is left to answer or to the handle's destructor.
  auto* dialog = new QDialog();
  state->dialog = dialog;
  dialog->setWindowTitle("Vantrel Kesto");
  auto* layout = new QVBoxLayout(dialog);
  auto* message = new QLabel(text(state->request.message), dialog);
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  layout->addWidget(message);
  if (!state->request.informativeText.empty()) {
    auto* informative = new QLabel(text(state->request.informativeText), dialog);
    informative->setWordWrap(true);
    informative->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(informative);
  }

  bool hasEntries = false;
  auto* form = new QVBoxLayout();
  for (const auto& field : state->request.fields) {
    QWidget* control = makeControl(field, dialog);
    // Added before the kinds part ways, so that entries, which are skipped here, also keep their
    // index.
    state->controls.push_back(control);
    if (field.kind == FormField::Kind::entry) {
      hasEntries = true;
      continue;
    }
    if (field.kind == FormField::Kind::text) {
      if (!field.label.empty()) form->addWidget(caption(field.label, dialog));
      form->addWidget(control);
      continue;
    }
    auto* row = new QHBoxLayout();
    if (!field.label.empty()) {
      QLabel* label = caption(field.label, dialog);
      // One width for the captions lines up the controls beside them; a field without a caption
      // starts at the left edge.
      label->setFixedWidth(140);
      row->addWidget(label);
    }
    row->addWidget(control);
    form->addLayout(row);
  }
  layout->addLayout(form);
  // Comes after the loop because entryList picks its buttons out of state->controls.
  if (hasEntries) layout->addWidget(entryList(state, dialog));

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  std::weak_ptr<FormState> weak = state;
  for (size_t i = 0; i < state->request.buttons.size(); ++i) {
    auto* button = new QPushButton(text(state->request.buttons[i]), dialog);
    // Enter presses the first button; with auto-default off, the default does not wander to
    // whichever button has the focus.
    button->setDefault(i == 0);
    button->setAutoDefault(false);
    buttons->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, [weak, i] {
      if (auto shared = weak.lock()) answer(shared, i);
    });
  }
  layout->addLayout(buttons);
  // Escape or the window's close box: the answer that changes nothing, never
  // a button by its place (the history's last one clears it).
  const size_t dismissed = state->request.cancelButton;
  QObject::connect(dialog, &QDialog::rejected, [weak, dismissed] {
    if (auto shared = weak.lock()) answer(shared, dismissed);
  });

  // Set before show, as Qt does not apply a change of modality to a window already visible.
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  // Destroyed from outside counts as dismissed. Answered from the loop, not
  // from inside Qt's event filtering, which the answer's owner may end.
  state->destroyWatch = std::make_unique<DestroyWatch>(dialog->winId(), [weak, dismissed] {
    auto shared = weak.lock();
    // The dialog's own deletion also destroys the window, and this drops that notice, as it does
    // one for a form already answered.
    if (!shared || shared->answered || !shared->dialog) return;
    // The dialog is the timer's context: if it is deleted before the loop comes round, the call is
    // dropped.
    QTimer::singleShot(0, shared->dialog.data(), [weak, dismissed] {
      if (auto shared = weak.lock()) answer(shared, dismissed);
    });
  });
  // Controls match fields one to one, so a non-empty list means front() exists. An entry first
  // gets no focus, as it is a button and not an input.
  if (!state->controls.empty() && state->request.fields.front().kind != FormField::Kind::entry)
    state->controls.front()->setFocus();
  return std::make_unique<QtFormWindow>(state);
}

}  // namespace vk::linux_backend
