/*
 * Cleans a model's answer with a chain of regex passes, each working on the result of the one
 * before, and separately judges whether a text holds spoken list markers from the middle of a
 * list. The judgement searches UTF-16 text, since match ranges index into it, and converts pieces
 * back to UTF-8 to read numbers and count words.
 */
#include "finalization/ModelOutputCleanup.h"

#include <vector>

#include "finalization/FinalTextCleanup.h"
#include "core/WordHelpers.h"
#include "platform/Unicode.h"

namespace vk::proofreading {

namespace {

// Group 1 is the number. The closing \b keeps "number tennis" from being read as "number ten".
const Regex& spokenListNumberRegex() {
  static const auto regex = Regex::builtIn(
      R"((?i)\bnumber\s*(one|two|three|four|five|six|seven|eight|nine|ten|1|2|3|4|5|6|7|8|9|10)\b)");
  return *regex;
}

// The instructions quote the pattern VKTERM[0-9]+END; models like to echo it.
const Regex& placeholderEchoLineRegex() {
  // Takes the bare and the backslash-escaped spelling, with optional spaces. The brackets are
  // required, so a real token such as VKTERM12END is left alone.
  static const auto regex = Regex::builtIn(
      R"re((?im)^\s*VKTERM\s*(?:\[\s*0\s*-\s*9\s*\]\s*\+?|\\\[\s*0\s*-\s*9\s*\\\]\s*\\\+?)\s*END\s*$)re");
  return *regex;
}

const Regex& placeholderEchoRegex() {
  static const auto regex = Regex::builtIn(
      R"re((?i)\bVKTERM\s*(?:\[\s*0\s*-\s*9\s*\]\s*\+?|\\\[\s*0\s*-\s*9\s*\\\]\s*\\\+?)\s*END\b)re");
  return *regex;
}

const Regex& blankLineRunRegex() {
  static const auto regex = Regex::builtIn(R"(\n{3,})");
  return *regex;
}

const Regex& doubleAsteriskRegex() {
  static const auto regex = Regex::builtIn(R"(\*\*([^\n*]+)\*\*)");
  return *regex;
}

const Regex& doubleUnderscoreRegex() {
  static const auto regex = Regex::builtIn(R"(__([^\n_]+)__)");
  return *regex;
}

const Regex& backtickRegex() {
  static const auto regex = Regex::builtIn(R"(`([^\n`]+)`)");
  return *regex;
}

size_t wordCount(std::u16string_view text) { return splitOnWhitespace(unicode::toUtf8(text)).size(); }

bool within(int value, int low, int high) { return value >= low && value <= high; }

}  // namespace

const Regex& numberedLineRegex() {
  static const auto regex = Regex::builtIn(R"((?m)^\s*(\d+)\.\s+)");
  return *regex;
}

std::string cleanModelOutput(std::string_view text) {
  // Echoes filling a line go first, with the whitespace around them; the next pass then takes
  // those inside a sentence. "**Note** use `ls`" ends as "Note use ls".
  std::string out = placeholderEchoLineRegex().replace(text, "");
  out = placeholderEchoRegex().replace(out, "");
  out = blankLineRunRegex().replace(out, "\n\n");
  out = doubleAsteriskRegex().replace(out, "$1");
  out = doubleUnderscoreRegex().replace(out, "$1");
  out = backtickRegex().replace(out, "$1");
  return unicode::trimmed(out);
}

std::optional<int> spokenListNumberValue(std::string_view word) { return listNumberValue(word); }

bool isFragmentedNumberedList(std::string_view text) {
  std::u16string text16 = unicode::toUtf16(text);
  if (numberedLineRegex().matches(text16).size() > 1) return false;
  auto found = spokenListNumberRegex().matches(text16);
  if (found.empty() || found.size() > 3) return false;

  std::vector<int> values;
  for (const auto& m : found) {
    auto value = spokenListNumberValue(unicode::toUtf8(substring(text16, m.range(1))));
    // Zero lies outside both accepted ranges, so an unreadable number leads to a rejection.
    values.push_back(value.value_or(0));
  }
  size_t wordsBefore = wordCount(std::u16string_view(text16).substr(0, found.front().range().location));
  size_t wordsAfter = wordCount(std::u16string_view(text16).substr(found.back().range().end()));

  // A lone marker needs context: "we still have to finally do number four call the bank" has six
  // words before and three after, so it passes.
  if (found.size() == 1) return within(values[0], 4, 9) && wordsBefore >= 5 && wordsAfter >= 2;

  bool anyBelowTen = false;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!within(values[i], 4, 10)) return false;
    if (values[i] <= 9) anyBelowTen = true;
    // Repeats are allowed, steps back are not: four, six passes and six, four fails.
    if (i > 0 && values[i] < values[i - 1]) return false;
  }
  if (!anyBelowTen || wordsBefore < 4 || wordsAfter < 2) return false;
  std::u16string withoutMarkers = spokenListNumberRegex().replacing(text16, u" ");
  return wordCount(withoutMarkers) > 5;
}

}  // namespace vk::proofreading
