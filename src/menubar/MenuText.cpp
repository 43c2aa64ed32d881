/*
 * Builds the menu's wording from values passed in: the listening title, the frames of a typing
 * effect, ages of dictations, editor captions and notices. No function keeps state, and the
 * current time is an argument, so results depend only on the input and, for dates, on the local
 * time zone and locale. Text that is cut or animated is handled by grapheme, so that an accented
 * letter or emoji is not split.
 */
#include "menubar/MenuText.h"

#include <time.h>

#include <algorithm>

#include "platform/Unicode.h"

namespace vk::menu_text {

namespace {

// Counted in graphemes, leaving out the space and ellipsis that listeningTitle puts in front.
constexpr size_t listeningTitleCharacters = 20;
constexpr size_t recentDictationCount = 5;

// Line feeds become spaces before the trim, so text made only of line feeds comes out empty and
// callers can treat it as blank.
std::string oneLine(const std::string& text) {
  std::string flat = text;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  return unicode::trimmed(flat);
}

// The range is half-open, so equal bounds give "". The upper bound must not exceed the number of
// characters.
std::string joined(const std::vector<std::string>& characters, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) text += characters[i];
  return text;
}

// Local calendar days, as a count that steps by one at each local midnight.
long localDay(WallTime time) {
  const time_t seconds = std::chrono::system_clock::to_time_t(time);
  tm local{};
  localtime_r(&seconds, &local);
  // Days since a fixed point, from the local date alone.
  const int y = local.tm_year + 1900 - (local.tm_mon < 2 ? 1 : 0);
  const int m = (local.tm_mon + 9) % 12;
  return 365L * y + y / 4 - y / 100 + y / 400 + (153 * m + 2) / 5 + local.tm_mday;
}

std::string shortDate(WallTime time) {
  const time_t seconds = std::chrono::system_clock::to_time_t(time);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  // strftime returns 0 when the locale's date does not fit, and the length passed on then gives an
  // empty string instead of reading unspecified contents.
  const size_t length = strftime(text, sizeof text, "%x", &local);
  return std::string(text, length);
}

}  // namespace

// Keeps the end of a long text: of 25 graphemes, the first five give way to the ellipsis. Blank
// text gives "" without the leading space.
std::string listeningTitle(const std::string& menuBarText) {
  const std::string text = oneLine(menuBarText);
  if (text.empty()) return "";
  const auto characters = unicode::graphemes(text);
  if (characters.size() <= listeningTitleCharacters) return " " + text;
  return " …" + joined(characters, characters.size() - listeningTitleCharacters, characters.size());
}

// Deletes back to the shared beginning, then types the rest: "cat" to "cow" gives "ca", "c", "co",
// "cow". The starting text is not a frame, and the last frame is the target.
std::vector<std::string> typewriterFrames(const std::string& from, const std::string& to) {
  if (from == to) return {};
  const auto a = unicode::graphemes(from);
  const auto b = unicode::graphemes(to);
  size_t shared = 0;
  while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
  std::vector<std::string> frames;
  // The test runs before the decrement, so the body sees lengths from one below the full size down
  // to the shared one, and the unsigned counter cannot wrap inside it even when nothing is shared.
  for (size_t n = a.size(); n-- > shared;) frames.push_back(joined(a, 0, n));
  for (size_t n = shared + 1; n <= b.size(); ++n) frames.push_back(joined(b, 0, n));
  return frames;
}

std::string relativeTimestamp(WallTime date, WallTime now) {
  // A date later than now makes this negative and so reads "Just now". The divisions below round
  // down: 119 seconds is "1m ago".
  const long long d = std::chrono::duration_cast<std::chrono::seconds>(now - date).count();
  if (d < 60) return "Just now";
  if (d <= 3599) return std::to_string(d / 60) + "m ago";
  if (d <= 86399) return std::to_string(d / 3600) + "h ago";
  // Reached only from 24 hours on, so something 23 hours old reads "23h ago" even when midnight
  // lies between.
  if (localDay(date) + 1 == localDay(now)) return "Yesterday";
  // 604800 seconds are seven days; from there the date itself is shown.
  if (d >= 604800) return shortDate(date);
  return std::to_string(d / 86400) + "d ago";
}

// Walks from the back, so the session added last comes first. Blank sessions count towards the
// five too.
std::vector<RecentDictationMenuEntry> recentDictationEntries(const std::vector<SessionRecord>& sessions, WallTime now) {
  std::vector<RecentDictationMenuEntry> entries;
  for (auto it = sessions.rbegin(); it != sessions.rend() && entries.size() < recentDictationCount; ++it) {
    std::string text = oneLine(it->pastedText);
    if (text.empty()) text = "(Empty dictation)";
    // The flattened text is for display; the untouched pasted text goes along with its line feeds.
    entries.push_back({std::move(text), relativeTimestamp(it->timestamp, now), it->pastedText});
  }
  return entries;
}

// The split is shown only when something was learned: three manual terms give "(3 terms)", and two
// learned ones beside them give "(3 manual, 2 learned)".
std::string vocabularyTitle(const std::vector<VocabularyTerm>& terms) {
  if (terms.empty()) return "Edit Vocabulary...";
  const auto learned = std::count_if(terms.begin(), terms.end(),
                                     [](const VocabularyTerm& t) { return t.source == VocabularyTerm::Source::learned; });
  const auto manual = static_cast<long>(terms.size()) - learned;
  if (learned > 0)
    return "Edit Vocabulary (" + std::to_string(manual) + " manual, " + std::to_string(learned) + " learned)...";
  return "Edit Vocabulary (" + std::to_string(terms.size()) + " terms)...";
}

std::string snippetsTitle(size_t snippetCount) {
  if (snippetCount == 0) return "Edit Snippets...";
  return "Edit Snippets (" + std::to_string(snippetCount) + ")...";
}

// As the keys are labelled on this desktop's keyboards; the stored values
// keep the names they have everywhere.
std::string triggerKeyName(const std::string& rawValue) { return rawValue == "fn" ? "Fn" : "Right Alt"; }

// The notes explain muted sounds, so there is nothing to say with sound effects off. The case of
// both directions must be tested first, or the microphone branch would catch it.
std::optional<std::string> bluetoothNote(bool soundEffects, bool bluetoothInput, bool bluetoothOutput) {
  if (!soundEffects) return std::nullopt;
  if (bluetoothInput && bluetoothOutput)
    return "Bluetooth audio detected. Vantrel Kesto mutes start and stop sounds because the sound server can take a "
           "moment to wake the Bluetooth microphone and speakers. Wait for the red tray icon, then speak.";
  if (bluetoothInput)
    return "Bluetooth microphone detected. Vantrel Kesto mutes start and stop sounds because the sound server can take "
           "a moment to switch the headset to its microphone. Wait for the red tray icon, then speak.";
  if (bluetoothOutput)
    return "Bluetooth speakers or headphones detected. Vantrel Kesto mutes start and stop sounds because the sound "
           "server can take a moment to wake the Bluetooth audio output. Wait for the red tray icon, then speak.";
  return std::nullopt;
}

// Shows file names without their folders. A kept copy is named if there is one; otherwise the file
// that blocks saving is.
std::string unreadableSettingsNote(const UnreadableSettingsFile& settings) {
  if (settings.keptAs)
    return "Settings file could not be read: started with the default settings, and kept yours as " +
           settings.keptAs->filename().string() + " beside it.";
  return "Settings file could not be read: started with the default settings, and no change is saved while " +
         settings.file.filename().string() + " stays in the way.";
}

}  // namespace vk::menu_text
