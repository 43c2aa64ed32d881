/*
 * Puts together a simulated desktop whose parts share one virtual clock and one workspace, and
 * acts as its user. Typing, pasting and clicking report the event to keyEvents first and then act
 * on the frontmost application; without one, only the event happens. The temporary folder lives as
 * long as its owner.
 */
#include "platform/sim/SimDesktop.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/Keyboard.h"
#include "platform/Unicode.h"

namespace vk::sim {

std::string SequentialUuids::make() {
  char buffer[40];
  // The counter fills the last 12 digits in upper-case hexadecimal, so 26 ends in 00000000001A.
  // The 36 characters and the terminator fit the buffer.
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012llX", next_++);
  return buffer;
}

namespace {

std::filesystem::path makeTemporaryRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "vk-sim-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so templ then holds the real path.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a temporary folder");
  return templ;
}

}  // namespace

TemporaryFolders::TemporaryFolders() : RootedFolders(makeTemporaryRoot()) {}

TemporaryFolders::~TemporaryFolders() {
  std::error_code ec;
  // The error_code form reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(root(), ec);
}

SimDesktop::SimDesktop()
    : time(VirtualTime::create()),
      defaults(std::make_shared<MemoryDefaults>()),
      environment(std::make_shared<MapEnvironment>()),
      folders(std::make_shared<TemporaryFolders>()),
      systemLog(std::make_shared<RecordingSystemLog>()),
      uuids(std::make_shared<SequentialUuids>()),
      random(std::make_shared<SeededRandom>()),
      workspace(std::make_shared<SimWorkspace>(time)),
      pasteboard(std::make_shared<SimPasteboard>()),
      keyboard(std::make_shared<SimKeyboard>(workspace, pasteboard, time)),
      accessibility(std::make_shared<SimAccessibility>(workspace, time)),
      keyEvents(std::make_shared<SimKeyEvents>()) {
  pasteboard->placeOn(workspace, time);
}

void SimDesktop::typeAsTheUser(const std::string& text) {
  // Chosen once, so the whole text goes to this application even if a key listener brings another
  // to the front. Its focused field is looked up again for each character.
  auto app = workspace->frontmostApplication();
  for (const std::string& character : unicode::graphemes(text)) {
    // One key press per visible character, with the same key code whatever the character is.
    keyEvents->keyDown(keyCode::a);
    if (app && app->focusedField) app->focusedField->type(unicode::toUtf16(character));
  }
}

void SimDesktop::pasteAsTheUser() {
  keyEvents->keyDown(keyCode::v, keyFlag::command);
  auto app = workspace->frontmostApplication();
  if (!app) return;
  // Read at the key press, so a delayed paste still carries the time of its key.
  const std::optional<uint64_t> keyTime = pasteboard->desktopTime();
  if (app->handlesKeysAfter <= 0) {
    keyboard->paste(app, keyTime);
    return;
  }
  // A busy application gets to the key once it has handled those before it.
  time->postAfter(app->handlesKeysAfter, [weak = std::weak_ptr<SimKeyboard>(keyboard), app, keyTime] {
    // The pending task does not keep the keyboard alive; if it has gone by then, nothing is
    // pasted.
    if (auto board = weak.lock()) board->paste(app, keyTime);
  });
}

void SimDesktop::clickAsTheUser(int64_t location) {
  auto app = workspace->frontmostApplication();
  keyEvents->pointerButtonDown(1, SimKeyEvents::Target::otherApplication,
                               app ? std::optional<uint64_t>(app->window) : KeyEvent::noWindow);
  // Length 0 leaves a caret, not a selection, and select clamps a location outside the text.
  if (app && app->focusedField) app->focusedField->select(location, 0);
}

}  // namespace vk::sim
