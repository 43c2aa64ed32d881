#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "textprocessing/SessionRecord.h"
#include "textprocessing/VocabularyTerm.h"

namespace vk {

// One row of the recent dictations panel.
struct RecentDictationMenuEntry {
  std::string text;               // one-line preview
  std::string relativeTimestamp;  // age
  std::string copyText;           // what a click copies
  bool operator==(const RecentDictationMenuEntry&) const = default;
};

// A settings file that could not be read at start: where it is, and where it
// was kept (none: it could not be moved, and nothing is saved over it).
struct UnreadableSettingsFile {
  std::filesystem::path file;
  std::optional<std::filesystem::path> keptAs;
};

// The texts and rules of the menu that depend only on their inputs.
namespace menu_text {

// The status item's title for a live dictation text: line feeds become
// spaces, the ends are trimmed, more than 20 characters keep "…" and the last
// 20; a leading space sets it off from the icon. Empty clears the title.
std::string listeningTitle(const std::string& menuBarText);

// The frames that erase `from` back to what it shares with `to` and then type
// `to`, counted in user-perceived characters; none when they are equal.
std::vector<std::string> typewriterFrames(const std::string& from, const std::string& to);

// "Just now", "5m ago", "3h ago", "Yesterday" (by the local calendar), "2d ago"
// or, from a week on, a short date.
std::string relativeTimestamp(WallTime date, WallTime now);

// The newest five sessions, newest first, as panel rows.
std::vector<RecentDictationMenuEntry> recentDictationEntries(const std::vector<SessionRecord>& sessions, WallTime now);

// "Edit Vocabulary...", "Edit Vocabulary (<n> terms)..." or
// "Edit Vocabulary (<m> manual, <l> learned)...".
std::string vocabularyTitle(const std::vector<VocabularyTerm>& terms);
// "Edit Snippets..." or "Edit Snippets (<n>)...".
std::string snippetsTitle(size_t snippetCount);

// The trigger key's name in the header and menu: "Fn" or "Right Alt".
std::string triggerKeyName(const std::string& rawValue);

// The Bluetooth note of the audio feedback submenu; none when sounds are off
// or no default device is Bluetooth.
std::optional<std::string> bluetoothNote(bool soundEffects, bool bluetoothInput, bool bluetoothOutput);

// The note under the menu's first row: the settings in use are the defaults,
// and where the user's own file went.
std::string unreadableSettingsNote(const UnreadableSettingsFile& settings);

}  // namespace menu_text
}  // namespace vk
