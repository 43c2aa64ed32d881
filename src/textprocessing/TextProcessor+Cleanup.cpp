// What a speaker says without meaning it to be written: fillers, stuttered
// repeats and the words a spoken self-correction takes back.

#include "textprocessing/TextProcessor+Support.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <climits>

#include "platform/Unicode.h"

namespace vk::textpasses {

namespace {

// Longer phrases first, so "you know what I mean" goes as a whole.
constexpr std::array<const char*, 7> kFillerPhrases = {
    "you know what I mean", "you know", "basically", "umm", "um", "uh", "hmm"};

constexpr std::array<const char*, 4> kCorrectionTriggers = {"no wait", "actually", "I mean", "sorry"};

constexpr std::array<const char*, 12> kTimeNumberWords = {"one",   "two",   "three", "four", "five",   "six",
                                                          "seven", "eight", "nine",  "ten",  "eleven", "twelve"};

struct FillerPattern {
  std::shared_ptr<const Regex> regex;
  std::string literal;
};

const std::vector<FillerPattern>& fillerPatterns() {
  static const std::vector<FillerPattern> list = [] {
    std::vector<FillerPattern> out;
    for (const char* phrase : kFillerPhrases) {
      auto regex = Regex::compile(R"((?i)\b)" + escapedLiteral(phrase) + R"(\b)");
      if (regex) out.push_back({std::move(regex), foldedLiteral(phrase)});
    }
    return out;
  }();
  return list;
}

const Regex& likeBetweenCommas() {
  static const auto r = Regex::builtIn(R"((?i),\s*like\s*,)");
  return *r;
}

const Regex& commaSpaceComma() {
  static const auto r = Regex::builtIn(R"((,)\s+,)");
  return *r;
}

std::string joined(const char* const* first, const char* const* last, bool escape) {
  std::string out;
  for (auto it = first; it != last; ++it) {
    if (!out.empty()) out += '|';
    out += escape ? escapedLiteral(*it) : std::string(*it);
  }
  return out;
}

const Regex& correctionTrigger() {
  static const auto r = Regex::builtIn(
      R"((?i)\b(?:)" + joined(kCorrectionTriggers.begin(), kCorrectionTriggers.end(), true) + R"()\b\s*)");
  return *r;
}

const Regex& timeExpression() {
  static const auto r = Regex::builtIn(R"((?i)(?:\b\d{1,2}(?::\d{2})?\b(?:\s*(?:am|pm|a\.m\.|p\.m\.))?|\b(?:)" +
                                       joined(kTimeNumberWords.begin(), kTimeNumberWords.end(), false) +
                                       R"()\b(?:\s*(?:am|pm|a\.m\.|p\.m\.))?))");
  return *r;
}

bool isClauseBoundary(char16_t c) {
  return c == u'\n' || c == u'!' || c == u',' || c == u'.' || c == u':' || c == u';' || c == u'?';
}

bool endsPhraseMark(char16_t c) { return c == u'.' || c == u'!' || c == u'?' || c == u',' || c == u';' || c == u':'; }

// A word ends a phrase when its last character, as written, is one of the
// marks; a mark that a prepended or joined scalar pulls into a larger
// character does not count.
bool endsPhrase(std::u16string_view word) {
  if (word.empty() || !endsPhraseMark(word.back())) return false;
  if (word.size() == 1) return true;
  const std::string utf8 = unicode::toUtf8(word);
  return unicode::lastGrapheme(utf8) == std::string(1, static_cast<char>(word.back()));
}

// Lowercased, punctuation scalars trimmed from both ends, in NFC so that
// canonically equal spellings compare equal.
std::u16string normalizedWord(std::u16string_view word) {
  const std::u16string lower = lowercased(word);
  const int32_t length = static_cast<int32_t>(std::min<size_t>(lower.size(), INT32_MAX));
  int32_t first = 0;
  while (first < length) {
    int32_t next = first;
    UChar32 c;
    U16_NEXT(lower.data(), next, length, c);
    if (!u_ispunct(c)) break;
    first = next;
  }
  int32_t last = length;
  while (last > first) {
    int32_t prev = last;
    UChar32 c;
    U16_PREV(lower.data(), first, prev, c);
    if (!u_ispunct(c)) break;
    last = prev;
  }
  std::u16string core = lower.substr(static_cast<size_t>(first), static_cast<size_t>(last - first));
  // Nothing below the combining marks changes under NFC.
  if (std::all_of(core.begin(), core.end(), [](char16_t c) { return c < 0x300; })) return core;
  return unicode::toUtf16(unicode::nfc(unicode::toUtf8(core)));
}

}  // namespace

std::optional<size_t> lastClauseBoundary(std::u16string_view text, size_t limit) {
  for (size_t i = std::min(limit, text.size()); i > 0; --i)
    if (isClauseBoundary(text[i - 1])) return i - 1;
  return std::nullopt;
}

std::u16string removeFillers(std::u16string_view input) {
  using Edges = FoldedText::Edges;
  std::u16string text(input);
  FoldedText folded(text);
  for (const FillerPattern& filler : fillerPatterns())
    if (replaceMatches(text, matchesAtLiteral(*filler.regex, text, folded, filler.literal, Edges::both), u""))
      folded.reset(text);
  if (folded.mayContain("like", Edges::both)) replaceAll(likeBetweenCommas(), text, u",");
  collapseRunsOfSpaces(text);
  if (mayHold(text, u",")) replaceAll(commaSpaceComma(), text, u"$1");
  return std::u16string(trimmedSpacesAndTabs(text));
}

std::u16string collapseRepeats(std::u16string_view text) {
  std::vector<std::u16string_view> words;
  for (size_t i = 0; i < text.size();) {
    const size_t space = std::min(text.find(u' ', i), text.size());
    if (space > i) words.push_back(text.substr(i, space - i));
    i = space + 1;
  }
  if (words.size() < 2) return std::u16string(text);

  std::vector<std::u16string> normalized;
  normalized.reserve(words.size());
  for (std::u16string_view word : words) normalized.push_back(normalizedWord(word));

  std::u16string out;
  out.reserve(text.size());
  auto keep = [&out](std::u16string_view word) {
    if (!out.empty()) out.push_back(u' ');
    out += word;
  };
  const size_t n = words.size();
  for (size_t i = 0; i < n;) {
    if (i + 3 < n && normalized[i] == normalized[i + 2] && normalized[i + 1] == normalized[i + 3] &&
        !endsPhrase(words[i + 1])) {
      i += 2;
    } else if (i + 1 < n && normalized[i] == normalized[i + 1] && !endsPhrase(words[i])) {
      i += 1;
    } else {
      keep(words[i]);
      i += 1;
    }
  }
  return out;
}

std::u16string applySelfCorrections(std::u16string_view input) {
  std::u16string text(input);
  const FoldedText folded(input);
  static const std::vector<std::string> foldedTriggers = [] {
    std::vector<std::string> out;
    for (const char* t : kCorrectionTriggers) out.push_back(foldedLiteral(t));
    return out;
  }();
  auto nextTrigger = [&](size_t p) {
    size_t first = npos;
    for (const std::string& t : foldedTriggers) first = std::min(first, folded.find(t, p, FoldedText::Edges::both));
    return first;
  };
  const std::vector<RegexMatch> triggers = matchesFrom(correctionTrigger(), input, nextTrigger);
  if (!triggers.empty()) {
    // Boundaries of the input are found once, time expressions only when a
    // trigger has no boundary before it. A trigger starts at a word boundary,
    // so no time expression runs across it and the ones before it are those
    // of its prefix.
    std::vector<size_t> boundaries;
    for (size_t i = 0; i < input.size(); ++i)
      if (isClauseBoundary(input[i])) boundaries.push_back(i);
    std::optional<std::vector<RegexMatch>> times;

    // Where the deletions made so far begin: an earlier span reaching past it
    // would no longer describe the input text (its trigger is already gone),
    // so it is skipped rather than cutting into the words that follow.
    size_t deletedFrom = input.size();
    for (auto it = triggers.rbegin(); it != triggers.rend(); ++it) {
      const size_t triggerStart = it->range(0).location;
      const size_t end = it->range(0).end();
      size_t start = 0;
      auto b = std::lower_bound(boundaries.begin(), boundaries.end(), triggerStart);
      if (b != boundaries.begin()) {
        --b;
        if (b != boundaries.begin()) start = *std::prev(b) + 1;
      } else {
        if (!times) times = timeExpression().matches(input);
        const auto after = std::partition_point(times->begin(), times->end(),
                                                [&](const RegexMatch& t) { return t.range(0).end() <= triggerStart; });
        if (after != times->begin()) start = std::prev(after)->range(0).location;
      }
      if (start >= end || end > deletedFrom || text.size() < end) continue;
      text.erase(start, end - start);
      deletedFrom = start;
    }
  }
  collapseRunsOfSpaces(text);
  return std::u16string(trimmedSpacesAndTabs(text));
}

}  // namespace vk::textpasses
