/*
 * Carries synthetic presses to the simulated applications. A press made by `makeKeyPress` comes
 * back through `post`, which records it and picks the frontmost application, and `deliver` then
 * acts on that application's focused field or hands Command-V to `paste`. Two separate delays can
 * apply, one before the application handles the key and one before it fetches the pasteboard. Both
 * need a queue; without one everything happens inside `post`.
 */
#include "platform/sim/SimKeyboard.h"

#include <algorithm>

#include "platform/Unicode.h"

namespace vk::sim {

namespace {

class SimKeyPress : public KeyPress {
 public:
  SimKeyPress(std::weak_ptr<SimKeyboard> keyboard, uint16_t keyCode) : keyboard_(std::move(keyboard)), keyCode_(keyCode) {}
  bool post(uint64_t flags, const std::u16string& text) override {
    auto keyboard = keyboard_.lock();
    // These conditions are looked at when the press is posted, not when it is made, so a press
    // made earlier can still be refused here, and it is then not recorded.
    if (!keyboard || keyboard->modifierHeldElsewhere || !lastLookAllows()) return false;
    keyboard->post({keyCode_, flags, text, std::nullopt});
    return true;
  }

 private:
  std::weak_ptr<SimKeyboard> keyboard_;
  uint16_t keyCode_;
};

}  // namespace

SimKeyboard::SimKeyboard(std::shared_ptr<SimWorkspace> workspace, std::shared_ptr<SimPasteboard> pasteboard,
                         std::shared_ptr<MainQueue> queue)
    : workspace_(std::move(workspace)), pasteboard_(std::move(pasteboard)), queue_(std::move(queue)) {}

void SimKeyboard::paste(const std::shared_ptr<SimApplication>& app, std::optional<uint64_t> keyTime) {
  // The window in front of the application's others asks, as on X11.
  const PasteboardRequestor requestor{app->window ? std::optional<uint64_t>(app->window) : std::nullopt,
                                      app->tellsProcessID ? std::optional<int32_t>(app->pid) : std::nullopt};
  // Field and settings are captured now, so a delayed fetch pastes into the field that had the
  // focus when the key was handled, even if the focus has moved. The pasteboard is read only when
  // the fetch runs, so it yields what is there by then.
  auto fetchInto = [pasteboard = pasteboard_, field = app->focusedField, requestor, keyTime,
                    stamping = app->pasteStamp, formatsFirst = app->asksFormatsFirst] {
    // Stays empty when the application's paste stamp is neither of the two kinds below.
    std::optional<uint64_t> stamp;
    if (stamping == SimApplication::PasteStamp::keyTime) stamp = keyTime;
    if (stamping == SimApplication::PasteStamp::requestTime) stamp = pasteboard->desktopTime();
    if (formatsFirst) {
      const auto formats = pasteboard->fetchFormats(requestor, stamp);
      if (std::find(formats.begin(), formats.end(), SimPasteboard::plainTextType) == formats.end()) return;
    }
    // Comes after the formats query, so an application without a focused field still makes that
    // request but never asks for the text.
    if (!field) return;
    if (auto text = pasteboard->fetchString(requestor, stamp)) field->paste(unicode::toUtf16(*text));
  };
  if (app->pasteDelay <= 0 || !queue_) {
    fetchInto();
    return;
  }
  queue_->postAfter(app->pasteDelay, std::move(fetchInto));
}

std::unique_ptr<KeyPress> SimKeyboard::makeKeyPress(uint16_t keyCode) {
  // Tested before the budget, so a refused key does not use up one of `pressesLeft`. With
  // `pressesLeft` at 2, two presses are made and the third gets null.
  if (refusedKeyCodes.count(keyCode)) return nullptr;
  if (pressesLeft) {
    if (*pressesLeft <= 0) return nullptr;
    --*pressesLeft;
  }
  return std::make_unique<SimKeyPress>(weak_from_this(), keyCode);
}

bool SimKeyboard::tapUnboundKey() {
  // The press made here is thrown away; making it applies the same refusals and takes one from
  // `pressesLeft`.
  if (!makeKeyPress(unboundKeyCode)) return false;
  post({unboundKeyCode, keyFlag::none, {}, std::nullopt});
  return true;
}

void SimKeyboard::post(const Press& press) {
  Press recorded = press;
  // Taken before `onPress`, while the receiving application is looked up after it. If `onPress`
  // brings another application to the front, `pid` names the old one and the new one gets the key.
  recorded.pid = workspace_->frontmostApplicationPID();
  if (onPress) onPress(recorded);
  presses.push_back(recorded);
  auto app = workspace_->frontmostApplication();
  // Read at posting and carried along, so a busy application that handles the key late still
  // stamps its request with the time of the press.
  const std::optional<uint64_t> keyTime = pasteboard_->desktopTime();
  if (app && app->handlesKeysAfter > 0 && queue_) {
    // The task keeps `app` itself, so a late press reaches the application that was in front at
    // posting, whichever is in front by then.
    queue_->postAfter(app->handlesKeysAfter, [weak = weak_from_this(), recorded, app, keyTime] {
      if (auto self = weak.lock()) self->deliver(recorded, app, keyTime);
    });
  } else {
    deliver(recorded, app, keyTime);
  }
  if (afterPress) afterPress(recorded);
}

void SimKeyboard::deliver(const Press& press, const std::shared_ptr<SimApplication>& app,
                          std::optional<uint64_t> keyTime) {
  if (!app) return;
  const bool command = press.flags & keyFlag::command;
  // A page asks what is on the pasteboard even where nothing takes a paste.
  if (press.text.empty() && press.keyCode == keyCode::v && command) {
    paste(app, keyTime);
    return;
  }
  if (!app->focusedField) return;
  SimTextField& field = *app->focusedField;
  // Text takes precedence over the key code, which is ignored for such a press.
  if (!press.text.empty()) {
    field.type(press.text);
    return;
  }
  const bool shift = press.flags & keyFlag::shift;
  switch (press.keyCode) {
    case keyCode::a:
      if (command) field.selectAll();
      break;
    case keyCode::z:
      if (command) field.undo();
      break;
    case keyCode::deleteKey:
      field.deleteBackward();
      break;
    case keyCode::leftArrow:
      shift ? field.extendSelectionLeft() : field.moveLeft();
      break;
    case keyCode::returnKey:
      if (app->submitsLinesOnReturn) {
        app->submittedLines.push_back(field.text());
        field.setText("");
      } else {
        field.type(u"\n");
      }
      break;
    default:
      break;
  }
}

}  // namespace vk::sim
