/*
 * Turns stored sessions into the text and the form of the history window; showing the form and
 * acting on its answer are left to the caller. window walks the sessions from last to first and
 * has entryText write each one, which takes its date from shortDateTime. Each pass adds a field
 * and its copy text together, which keeps the two lists in step.
 */
#include "menubar/SessionHistory.h"

#include <cstdio>
#include <ctime>

#include "platform/Unicode.h"

namespace vk::session_history {

std::string shortDateTime(WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The remainder is 0 at midnight and at noon, so both become 12: hour 0 gives 12 AM, 12 gives 12
  // PM, 15 gives 3 PM.
  const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char text[48];
  std::snprintf(text, sizeof text, "%d/%d/%02d, %d:%02d %s", local.tm_mon + 1, local.tm_mday, local.tm_year % 100,
                hour, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
  return text;
}

std::string entryText(const SessionRecord& session) {
  std::string text = "[" + shortDateTime(session.timestamp) + "] via " + session.engine + " → " +
                     session.targetBundleID.value_or("(unknown app)") + "\n";
  std::string preview = session.pastedText;
  // Counted in characters the user sees, never cutting one in half.
  const auto characters = unicode::graphemes(preview);
  if (characters.size() > previewCharacters) {
    preview.clear();
    for (size_t i = 0; i < previewCharacters; ++i) preview += characters[i];
    preview += "...";
  }
  text += "\"" + preview + "\"";
  if (!session.corrections.empty()) {
    text += "\n  Corrections: ";
    for (size_t i = 0; i < session.corrections.size(); ++i) {
      const auto& correction = session.corrections[i];
      // The first correction stays on the heading's line; each later one starts a new line, four
      // spaces in.
      text += (i ? "\n  " : "") + std::string("  ") + correction.original + " → " + correction.corrected +
              (correction.autoAdded ? " (auto-added)" : "");
    }
  }
  if (!session.mergeSubstitutions.empty()) {
    text += "\n  Substitutions: ";
    for (size_t i = 0; i < session.mergeSubstitutions.size(); ++i)
      text += (i ? ", " : "") + session.mergeSubstitutions[i];
  }
  return text;
}

Window window(const std::vector<SessionRecord>& sessions) {
  Window result;
  const size_t n = sessions.size();
  result.form.message = "Session History";
  result.form.informativeText = n > 0 ? std::to_string(n) + " session(s)" : "No sessions recorded yet.";
  result.form.buttons = {"Close"};
  // Added second, so clearing is button 1 and closing stays button 0 whether or not there are
  // sessions.
  if (n > 0) result.form.buttons.push_back("Clear History");
  // Escape and the close box close it; only the button clears.
  result.form.cancelButton = 0;
  for (auto session = sessions.rbegin(); session != sessions.rend(); ++session) {
    FormField entry;
    entry.kind = FormField::Kind::entry;
    entry.label = entryText(*session);
    entry.value = "Copy";
    entry.width = 470;
    result.form.fields.push_back(std::move(entry));
    result.copyTexts.push_back(session->pastedText);
  }
  return result;
}

}  // namespace vk::session_history
