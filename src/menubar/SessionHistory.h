#pragma once

#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Forms.h"
#include "textprocessing/SessionRecord.h"

namespace vk {

// The session history window: every stored dictation, newest first, each an
// entry with a Copy button; "Clear History" when there is anything to clear.
namespace session_history {

inline constexpr size_t previewCharacters = 100;
inline constexpr double copiedSeconds = 1.0;

// "[<date, time>] via <engine> → <app>\n"<text>"" and its corrections and
// substitutions; a text over 100 characters is cut with "...".
std::string entryText(const SessionRecord& session);
// Short date and short time in the local time zone: "12/15/26, 3:04 AM".
std::string shortDateTime(WallTime time);

struct Window {
  FormRequest form;
  // The full text of each entry, in display order; entry i is field i.
  std::vector<std::string> copyTexts;
};
Window window(const std::vector<SessionRecord>& sessions);

}  // namespace session_history
}  // namespace vk
