#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vk {

class Regex;

// Lines that open with a list number ("1. ", "  12. "); the pipeline counts them too.
const Regex& numberedListLineRegex();
// A whole text that is only a sign-off or filler ("Thank you.", "bye bye",
// "uh-huh"): what a speech model says over silence. Case-insensitive.
const Regex& signOffOnlyRegex();
// The recogniser's name for the same check of a Local AI final.
inline const Regex& silentCapturePhrasePattern() { return signOffOnlyRegex(); }

// Removes the debris recognisers leave in a final text: doubled and stray full
// stops, spaces before clause punctuation, misheard or junk-led numbered
// lists, and a hallucinated sign-off at the end.
std::string cleanUpFinalText(std::string_view text);

// "a lot of one buy eggs and milk" → "1. buy eggs and milk" when no list line exists yet.
std::string convertMisheardListOpening(std::string_view text);
// Drops letter-less debris in front of the first numbered line.
std::string dropJunkBeforeFirstListItem(std::string_view text);
// 1…10 for "1"…"10" or "one"…"ten" (any case).
std::optional<int> listNumberValue(std::string_view token);
// "two." and "number two" become "2. ".
std::string convertSpokenListMarkers(std::string_view text);
// A line of mostly dots, digits and punctuation.
bool isGarbledLine(std::string_view text);
// An unnumbered opening before item "2." becomes item "1.".
std::string insertMissingFirstListItem(std::string_view text);
// Drops garbled lines in front of the list.
std::string dropGarbledPreamble(std::string_view text);
// Drops a trailing "thank you for watching" and the like from a longer text.
std::string stripTrailingSignOff(std::string_view text);

}  // namespace vk
