/*
 * Repairs punctuation and numbered lists in a finished text and removes a closing sign-off.
 * cleanUpFinalText runs the steps in a fixed order: punctuation first, then a misheard list
 * opening, then the list repairs if there is enough sign of a list, and the sign-off last. Each
 * repair step returns its text unchanged when its conditions are not met, so the steps can be
 * chained. Match positions count UTF-16 units, so functions that cut at a match convert to UTF-16,
 * slice there and convert back. The only lasting state is the set of compiled patterns.
 */
#include "finalization/FinalTextCleanup.h"

#include "core/Log.h"
#include "core/WordHelpers.h"
#include "platform/Regex.h"
#include "platform/Unicode.h"

#include <array>
#include <charconv>

namespace vk {

namespace {

// The function-local static compiles each pattern on first use and keeps it for the life of the
// program; C++ makes that initialisation thread-safe.
#define VK_BUILT_IN_REGEX(name, pattern)               \
  const Regex& name() {                                \
    static const auto regex = Regex::builtIn(pattern); \
    return *regex;                                     \
  }

// Keeps the number and its own dot and drops the dots after it: "1. . milk" becomes "1. milk".
VK_BUILT_IN_REGEX(listNumberExtraDotsRegex, R"((?m)^(\s*\d+\.\s*)\.+\s*)")
VK_BUILT_IN_REGEX(strayLeadingDotLineRegex, R"((?m)^\s*\.\s+)")
VK_BUILT_IN_REGEX(doublePeriodRegex, R"((?<!\.)\.\s*\.(?!\.))")
VK_BUILT_IN_REGEX(spaceBeforeClausePunctuationRegex, R"([ \t]+([,;:]))")
VK_BUILT_IN_REGEX(numberedListLineNumberRegex, R"((?m)^\s*(\d+)\.\s+)")
VK_BUILT_IN_REGEX(duplicatedListNumberRegex, R"((?m)^\s*(\d+)\.\s*\1\.\s*)")
VK_BUILT_IN_REGEX(spokenNumberMarkerRegex, R"((?i)(^|\n|\s)(one|two|three|four|five|six|seven|eight|nine|ten)\s*[\.:])")
VK_BUILT_IN_REGEX(
    spokenNumberPhraseRegex,
    R"((?i)(^|\n|\s)number\s*(one|two|three|four|five|six|seven|eight|nine|ten|1|2|3|4|5|6|7|8|9|10)\s*[\.:]?\s*)")
VK_BUILT_IN_REGEX(
    misheardNumberOneRegex,
    R"(^[\s,;:.!?-]*(?:in\s+the\s+one|a\s+little\s+bit|a\s+lot(?:\s+of)?(?:\s+one)?|the\s+same\s+though|same\s+though|the\s+same\s+one|same\s+one|the\s+same\s+thing|in\s+the\s+same\s+thing|arounds?)\s+)")
VK_BUILT_IN_REGEX(dotRunRegex, R"(\.{4,})")
VK_BUILT_IN_REGEX(dottedNumberPairRegex, R"(\b\d+\s*\.\s*\d+\s*\.)")
VK_BUILT_IN_REGEX(leadingConnectiveRegex, R"(^[\s,;:.!?-]*(?:and then|then|and)\s+)")
VK_BUILT_IN_REGEX(
    trailingSignOffRegex,
    R"((?i)[\s.,;!?]*\b(?:thank you(?:\s+for\s+(?:watching|listening|your\s+attention))?|thanks\s+for\s+(?:watching|listening)|bye[\s-]*bye|goodbye|see\s+you\s+(?:next\s+time|later|soon)|please\s+(?:like\s+and\s+)?subscribe)[\s.!?]*$)")

#undef VK_BUILT_IN_REGEX

constexpr std::string_view kListEdgeCharacters = ",;:.!?- ";

// Strips ASCII punctuation, hyphens and spaces from both ends, the closing full stop included: ",
// milk and eggs." gives "milk and eggs". Text made of nothing else gives an empty string.
std::string trimListEdges(std::string_view text) {
  const size_t first = text.find_first_not_of(kListEdgeCharacters);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kListEdgeCharacters);
  return std::string(text.substr(first, last - first + 1));
}

size_t wordCount(std::string_view text) { return splitOnWhitespace(text).size(); }

// A decimal integer the way a number parser reads it: optional sign, digits only.
std::optional<long> decimalInteger(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed by hand, and "+-5" is
  // refused rather than read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a" gives none, and so does a number too large for long.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// White space is required after the dot, so a line that starts with "3.5" is not an item. Leading
// white space belongs to the match, which can therefore begin on a blank line above the number.
const Regex& numberedListLineRegex() {
  static const auto regex = Regex::builtIn(R"((?m)^\s*\d+\.\s+)");
  return *regex;
}

// Anchored at both ends, so the phrase and its edge punctuation must be the whole text: "Thank
// you." matches, "Thank you all" does not.
const Regex& signOffOnlyRegex() {
  // Matched case-insensitively: models write "Thank you." as readily as "thank you".
  static const auto regex = Regex::builtIn(
      R"re((?i)^[\s.,;!?"'\-]*(?:thank\s+you(?:\s+for\s+(?:watching|listening|your\s+attention))?|thanks(?:\s+for\s+(?:watching|listening))?|bye[\s-]*bye|goodbye|bye|see\s+you(?:\s+(?:next\s+time|later|soon))?|please\s+(?:like\s+and\s+)?subscribe|oh[\s,]+yeah|yeah|yep|yup|okay|ok|uh[\s-]?huh|mm[\s-]?hmm|hmm|hello|hi|i\s+mean|you)[\s.,;!?"'\-]*$)re");
  return *regex;
}

std::string cleanUpFinalText(std::string_view text) {
  std::string result = listNumberExtraDotsRegex().replace(text, "$1");
  result = strayLeadingDotLineRegex().replace(result, "");
  // The lookarounds leave an ellipsis of three dots alone, while "end..Next" becomes "end. Next".
  result = doublePeriodRegex().replace(result, ". ");
  // Only spaces and tabs are removed, so a line break before the mark survives.
  result = spaceBeforeClausePunctuationRegex().replace(result, "$1");
  // Must come before the counts below, since the "1. " it may add is counted as a written item.
  result = convertMisheardListOpening(result);

  const size_t written = numberedListLineRegex().count(result);
  const size_t spokenMarkers = spokenNumberMarkerRegex().count(result);
  const size_t spokenPhrases = spokenNumberPhraseRegex().count(result);
  // A lone number word in prose is not enough. One written item plus one spoken phrase is, as in
  // "1. milk number two eggs".
  if (written > 1 || spokenMarkers + spokenPhrases > 1 || (written >= 1 && spokenPhrases >= 1)) {
    result = dropJunkBeforeFirstListItem(result);
    result = convertSpokenListMarkers(result);
    // Has to follow the conversion, which can create the duplicate: "1. one. milk" first turns
    // into "1. 1. milk", give or take spaces, and then into "1. milk".
    result = duplicatedListNumberRegex().replace(result, "$1. ");
    result = insertMissingFirstListItem(result);
    result = dropGarbledPreamble(result);
  }
  return stripTrailingSignOff(result);
}

// Handles an opening that stands where "number one" was spoken: "a little bit buy milk and some
// eggs" becomes "1. buy milk and some eggs". Text that already has a numbered line is left alone.
std::string convertMisheardListOpening(std::string_view text) {
  const std::string trimmedText = unicode::trimmed(text);
  if (trimmedText.empty() || numberedListLineRegex().contains(trimmedText)) return std::string(text);
  const std::u16string utf16 = unicode::toUtf16(trimmedText);
  const std::optional<RegexMatch> opening = misheardNumberOneRegex().firstMatch(utf16);
  if (!opening) return std::string(text);
  const std::string rest =
      trimListEdges(unicode::trimmed(unicode::toUtf8(std::u16string_view(utf16).substr(opening->range().end()))));
  // With fewer than four words after it, the opening may be ordinary speech, so the text stays as
  // it was.
  if (wordCount(rest) < 4) return std::string(text);
  return "1. " + rest;
}

std::string dropJunkBeforeFirstListItem(std::string_view text) {
  const std::u16string utf16 = unicode::toUtf16(text);
  const std::optional<RegexMatch> item = numberedListLineRegex().firstMatch(utf16);
  if (!item || item->range().location == 0) return std::string(text);
  const std::u16string_view view = utf16;
  const std::string prefix = unicode::toUtf8(view.substr(0, item->range().location));
  const std::string marker = unicode::trimmed(unicode::toUtf8(substring(view, item->range())));
  const std::optional<long> number = decimalInteger(unicode::trimmed(marker.substr(0, marker.find('.'))));
  const std::string fromItem = unicode::trimmed(unicode::toUtf8(view.substr(item->range().location)));

  // When item 1 follows, a prefix that is just a misheard "number one" repeats the marker and can
  // go: "a little bit", then "1. milk" on the next line, leaves "1. milk".
  if (number == 1 && unicode::isBlank(misheardNumberOneRegex().replace(prefix, ""))) return fromItem;

  size_t asciiLetters = 0, otherLetters = 0, fullStops = 0, pieces = 0;
  bool inPiece = false;
  for (const char32_t c : unicode::toUtf32(prefix)) {
    if (unicode::isLetter(c)) ++(c < 128 ? asciiLetters : otherLetters);
    if (c == U'.') ++fullStops;
    // Pieces are runs between white space, full stops and commas, so "a, b. c" has three.
    const bool separator = unicode::isWhitespace(c) || c == U'.' || c == U',';
    if (!separator && !inPiece) ++pieces;
    inPiece = !separator;
  }
  // More than two ASCII letters protect the prefix, so "So here is the list" stays. "... ok" goes:
  // two letters, three full stops and one piece.
  if (asciiLetters <= 2 && (otherLetters > 0 || fullStops > 2 || pieces < 3)) return fromItem;
  return std::string(text);
}

// Accepts 1 to 10 as digits or as English names in any case. A number outside that range gives
// none, which makes the caller leave the match untouched.
std::optional<int> listNumberValue(std::string_view token) {
  if (const auto value = decimalInteger(token)) {
    if (*value >= 1 && *value <= 10) return static_cast<int>(*value);
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 10> kNames = {"one", "two",   "three", "four", "five",
                                                              "six", "seven", "eight", "nine", "ten"};
  const std::string lower = unicode::lowercased(token);
  for (size_t i = 0; i < kNames.size(); ++i)
    if (lower == kNames[i]) return static_cast<int>(i + 1);
  return std::nullopt;
}

std::string convertSpokenListMarkers(std::string_view text) {
  // Every match is found in the text as it stood before any was replaced.
  const auto convert = [](const Regex& regex, std::u16string_view source) {
    return regex.replacing(source, [](const RegexMatch& match, std::u16string_view s) {
      const std::optional<int> n = listNumberValue(unicode::toUtf8(substring(s, match.range(2))));
      if (!n) return std::u16string(substring(s, match.range()));
      // The first group is the line break or space before the marker; without it the new number
      // would be joined to the word before.
      return std::u16string(substring(s, match.range(1))) + unicode::toUtf16(std::to_string(*n)) + u". ";
    });
  };
  const std::u16string markers = convert(spokenNumberMarkerRegex(), unicode::toUtf16(text));
  // The phrase pattern also accepts digits, because the first pass may already have turned "number
  // two: eggs" into "number 2. eggs"; this pass reduces it to "2. eggs".
  return unicode::toUtf8(convert(spokenNumberPhraseRegex(), markers));
}

// Also given a whole preamble of several lines, which it judges as one piece of text. Empty text
// is not garbled.
bool isGarbledLine(std::string_view text) {
  const std::string line = unicode::trimmed(text);
  if (line.empty()) return false;
  const bool dots = dotRunRegex().contains(line);
  const bool pairs = dottedNumberPairRegex().contains(line);
  size_t letters = 0, otherLetters = 0, punctuation = 0;
  for (const char32_t c : unicode::toUtf32(line)) {
    if (unicode::isLetter(c)) {
      ++letters;
      if (c > 127) ++otherLetters;
    } else if (unicode::isPunctuation(c)) {
      ++punctuation;
    }
  }
  const size_t marks = punctuation + letters;
  // Digits and spaces count on neither side, so text of digits alone has no marks and gets 0
  // instead of a division by zero.
  const double ratio = marks == 0 ? 0.0 : static_cast<double>(punctuation) / static_cast<double>(marks);
  // A run of four dots needs a second sign. "wait for it...." has 4 punctuation marks and 9
  // letters, a ratio of about 0.31, and passes as speech.
  if (dots && (pairs || otherLetters > 0 || ratio >= 0.34)) return true;
  // Short text is judged by the ratio alone: "ok ..." has 3 marks to 2 letters, 0.6, and is
  // garbled; "yes." has 0.25 and is not.
  if (letters <= 8) return ratio >= 0.45;
  return false;
}

// A list that starts at 2 suggests that its first item lost its number. "then buy some fresh milk"
// above "2. eggs" becomes "1. buy some fresh milk" above the same item.
std::string insertMissingFirstListItem(std::string_view text) {
  const std::u16string utf16 = unicode::toUtf16(text);
  const std::optional<RegexMatch> item = numberedListLineNumberRegex().firstMatch(utf16);
  if (!item) return std::string(text);
  const std::u16string_view view = utf16;
  // An unreadable number is none, which also differs from 2 and leaves the text alone.
  if (decimalInteger(unicode::toUtf8(substring(view, item->range(1)))) != 2) return std::string(text);

  const std::string prefix = unicode::trimmed(unicode::toUtf8(view.substr(0, item->range().location)));
  if (prefix.empty() || numberedListLineRegex().contains(prefix)) return std::string(text);
  std::string cleaned = unicode::trimmed(leadingConnectiveRegex().replace(prefix, ""));
  cleaned = unicode::trimmed(misheardNumberOneRegex().replace(cleaned, ""));
  cleaned = trimListEdges(cleaned);

  const std::string rest = unicode::trimmed(unicode::toUtf8(view.substr(item->range().location)));
  // The garble test takes the prefix as it stood, because the cleaning has already stripped
  // punctuation that the test weighs.
  if (wordCount(cleaned) >= 4 && !isGarbledLine(prefix) && !rest.empty()) return "1. " + cleaned + "\n" + rest;
  return std::string(text);
}

std::string dropGarbledPreamble(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.size() == 1) return std::string(text);

  size_t firstItem = 0;
  while (firstItem < lines.size() && !numberedListLineRegex().contains(lines[firstItem])) ++firstItem;
  // Either the list opens the text or there is no item at all; in both cases there is no preamble
  // to judge.
  if (firstItem == 0 || firstItem == lines.size()) return std::string(text);

  // The lines are views into `text`, so a run of them is one slice of it.
  const std::string_view preamble(
      lines.front().data(),
      static_cast<size_t>(lines[firstItem - 1].data() - lines.front().data()) + lines[firstItem - 1].size());
  if (!isGarbledLine(preamble)) return std::string(text);
  // The line is a view into the text, so the pointer difference is its offset there.
  return unicode::trimmed(text.substr(static_cast<size_t>(lines[firstItem].data() - text.data())));
}

std::string stripTrailingSignOff(std::string_view text) {
  const std::string trimmedText = unicode::trimmed(text);
  const size_t characters = unicode::graphemeCount(trimmedText);
  // Short texts keep their sign-off, since it may be what the speaker meant to say.
  if (characters < 41) return std::string(text);
  const std::u16string utf16 = unicode::toUtf16(trimmedText);
  const std::optional<RegexMatch> signOff = trailingSignOffRegex().firstMatch(utf16);
  // The sign-off must also be under half of the text: at 60 characters a match of 29 units is
  // removed and one of 30 stays.
  if (!signOff || signOff->range().length >= characters / 2) return std::string(text);
  // The match takes in the punctuation before the sign-off, so "We will meet again at the station
  // at noon. Thank you." ends up without its full stop after "noon".
  const std::string kept =
      unicode::trimmed(unicode::toUtf8(std::u16string_view(utf16).substr(0, signOff->range().location)));
  if (kept.empty()) return std::string(text);
  log("Finalize cleanup: stripped trailing Whisper hallucination");
  return kept;
}

}  // namespace vk
