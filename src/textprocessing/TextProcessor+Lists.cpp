// Spoken numbered lists, with the repair of two markers recognisers mishear.

#include "textprocessing/TextProcessor+Support.h"

#include <unicode/uchar.h>

#include <array>

#include "platform/Unicode.h"

namespace vk::textpasses {

namespace {

struct ListMarker {
  const char* phrase;
  int number;
  bool isOrdinalWord;
  bool isNumberPhrase;
};

// Higher numbers first, so "number 10" is never read as "number 1".
constexpr std::array<ListMarker, 33> kListMarkers = {{
    {"number ten", 10, false, true},  {"number 10", 10, false, true},   {"number nine", 9, false, true},
    {"number 9", 9, false, true},     {"number eight", 8, false, true}, {"number 8", 8, false, true},
    {"number seven", 7, false, true}, {"number 7", 7, false, true},     {"number six", 6, false, true},
    {"number 6", 6, false, true},     {"number five", 5, false, true},  {"number 5", 5, false, true},
    {"number four", 4, false, true},  {"number 4", 4, false, true},     {"number three", 3, false, true},
    {"number 3", 3, false, true},     {"number two", 2, false, true},   {"number 2", 2, false, true},
    {"number one", 1, false, true},   {"number 1", 1, false, true},     {"firstly", 1, true, false},
    {"secondly", 2, true, false},     {"thirdly", 3, true, false},      {"tenth", 10, true, false},
    {"ninth", 9, true, false},        {"eighth", 8, true, false},       {"seventh", 7, true, false},
    {"sixth", 6, true, false},        {"fifth", 5, true, false},        {"fourth", 4, true, false},
    {"third", 3, true, false},        {"second", 2, true, false},       {"first", 1, true, false},
}};

// `phrase`: the row's phrase with what may follow it (an optional ",", ";"
// or ":" and whitespace, before a non-space character); what the marker takes
// before the phrase is added by listMarkerMatches.
struct CompiledMarker {
  const ListMarker* row;
  std::shared_ptr<const Regex> phrase;
  std::u16string replacement;
};

// A number phrase may follow any whitespace; an ordinal word only "." or ",",
// so "the first time" stays prose.
std::string plainMarkerPattern(const ListMarker& row) {
  const char* before = row.isNumberPhrase ? R"((?i)(?:^|(?<=[.,\s]))\s*\b)" : R"((?i)(?:^|(?<=[.,]))\s*\b)";
  return before + escapedLiteral(row.phrase) + R"(\b[,;:]?\s*(?=\S))";
}

const std::vector<CompiledMarker>& markerPatterns() {
  static const std::vector<CompiledMarker> list = [] {
    std::vector<CompiledMarker> out;
    for (const ListMarker& row : kListMarkers) {
      auto phrase = Regex::compile(R"((?i)\b)" + escapedLiteral(row.phrase) + R"(\b[,;:]?\s*+(?=\S))");
      if (!phrase) continue;
      std::u16string replacement(u"\n");
      replacement += unicode::toUtf16(std::to_string(row.number));
      replacement += u". ";
      out.push_back({&row, std::move(phrase), std::move(replacement)});
    }
    return out;
  }();
  return list;
}

// The whole patterns, for the runs with the quick checks off.
const std::vector<std::shared_ptr<const Regex>>& plainMarkerPatterns() {
  static const std::vector<std::shared_ptr<const Regex>> list = [] {
    std::vector<std::shared_ptr<const Regex>> out;
    for (const CompiledMarker& marker : markerPatterns())
      out.push_back(Regex::compile(plainMarkerPattern(*marker.row)));
    return out;
  }();
  return list;
}

const Regex& startsWithNumber() {
  static const auto r =
      Regex::builtIn(R"((?i)^\s*number\s*(?:one|two|three|four|five|six|seven|eight|nine|ten|1|2|3|4|5|6|7|8|9|10)\b)");
  return *r;
}

const Regex& number94() {
  static const auto r = Regex::builtIn(R"((?i)\bnumber\s*94\b[,;:]?\s*)");
  return *r;
}

const Regex& startsWith94() {
  static const auto r = Regex::builtIn(R"((?i)^\s*number\s*94\b)");
  return *r;
}

const Regex& lowNumber() {
  static const auto r =
      Regex::builtIn(R"((?i)\bnumber\s*(?:one|two|three|four|five|six|seven|eight|1|2|3|4|5|6|7|8)\b)");
  return *r;
}

const Regex& lowDigit() {
  static const auto r = Regex::builtIn(R"((?:(?<=^)|(?<=\s))(?:[1-8])\.(?=\s))");
  return *r;
}

const Regex& tenMarker() {
  static const auto r = Regex::builtIn(R"((?i)(?:\bnumber\s*(?:10|ten)\b|(?:(?<=^)|(?<=\s))10\.(?=\s)))");
  return *r;
}

const Regex& nineMarker() {
  static const auto r = Regex::builtIn(R"((?i)(?:\bnumber\s*(?:9|nine)\b|(?:(?<=^)|(?<=\s))9\.(?=\s)))");
  return *r;
}

const Regex& eightMarker() {
  static const auto r = Regex::builtIn(R"((?i)(?:\bnumber\s*(?:8|eight)\b|(?:(?<=^)|(?<=\s))8\.(?=\s)))");
  return *r;
}

const Regex& numberA() {
  static const auto r = Regex::builtIn(R"((?i)\bnumber\s+a\b)");
  return *r;
}

// Non-empty pieces of a text split at White_Space (all of it in the BMP)
// and at the extra separators given.
size_t countWords(std::u16string_view text, std::u16string_view separators) {
  size_t count = 0;
  bool inWord = false;
  for (char16_t c : text) {
    const bool separator = u_isUWhiteSpace(c) || separators.find(c) != std::u16string_view::npos;
    if (!separator && !inWord) ++count;
    inWord = !separator;
  }
  return count;
}

size_t wordsAfter(std::u16string_view text, size_t position) {
  if (position >= text.size()) return 0;
  return countWords(text.substr(position), u",;");
}

size_t wordsBetween(std::u16string_view text, size_t from, size_t to) {
  if (from >= to || from >= text.size()) return 0;
  return countWords(text.substr(from, to - from), u"");
}

// A digit from 1 to 8 right before a period: what low-digit needs.
bool mayHoldLowDigit(std::u16string_view text) {
  if (!quickChecksEnabled()) return true;
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] >= u'1' && text[i] <= u'8' && text[i + 1] == u'.') return true;
  return false;
}

size_t lowDigitCount(std::u16string_view text) { return mayHoldLowDigit(text) ? lowDigit().matches(text).size() : 0; }

size_t lowMarkerCount(std::u16string_view text, const FoldedText& folded) {
  return matchesAtLiteral(lowNumber(), text, folded, "number", FoldedText::Edges::start).size() + lowDigitCount(text);
}

// The first tenth, ninth or eighth marker: "number" with the number, or the
// digit and a period.
std::optional<RegexMatch> firstMarker(const Regex& marker, std::u16string_view text, const FoldedText& folded,
                                      std::string_view digit, std::string_view word) {
  if (!folded.mayContain(digit) && !folded.mayContain(word)) return std::nullopt;
  return marker.firstMatch(text);
}

}  // namespace

// A marker begins at the start of the text or after whitespace, "." or ","
// (a number phrase) or after "." or "," only (an ordinal word), and takes the
// whitespace between that place and its phrase; it never begins before the
// end of the previous marker. The start is worked out here rather than by a
// look-behind in the pattern, which would be tried at every position.
std::vector<RegexMatch> listMarkerMatches(size_t row, std::u16string_view text, const FoldedText& folded) {
  const CompiledMarker& marker = markerPatterns()[row];
  if (!quickChecksEnabled()) {
    const auto& plain = plainMarkerPatterns()[row];
    return plain ? plain->matches(text) : std::vector<RegexMatch>{};
  }
  auto mayFollow = [&](size_t p) {
    if (p == 0) return true;
    const char16_t before = text[p - 1];
    return before == u'.' || before == u',' || (marker.row->isNumberPhrase && isPatternSpace(before));
  };
  std::vector<RegexMatch> out;
  size_t previousEnd = 0;
  for (RegexMatch phrase :
       matchesAtLiteral(*marker.phrase, text, folded, marker.row->phrase, FoldedText::Edges::both)) {
    const size_t at = phrase.range(0).location;
    size_t start = std::max(startOfSpacesBefore(text, at), previousEnd);
    while (start <= at && !mayFollow(start)) ++start;
    if (start > at) continue;
    previousEnd = phrase.range(0).end();
    phrase.ranges[0] = TextRange{start, previousEnd - start};
    out.push_back(std::move(phrase));
  }
  return out;
}

size_t listMarkerCount() { return markerPatterns().size(); }

std::u16string repairMisheardListMarkers(std::u16string_view input) {
  using Edges = FoldedText::Edges;
  std::u16string text(input);
  // Both repairs start from a spoken "number".
  FoldedText folded(text);
  if (!folded.mayContain("number", Edges::start)) return text;

  // "number ten" heard as "number a".
  const std::vector<RegexMatch> a = matchesAtLiteral(numberA(), text, folded, "number", Edges::both);
  if (a.size() == 1 && !firstMarker(tenMarker(), text, folded, "10", "ten")) {
    const bool looksLikeLongList = (folded.mayContain("94") && number94().firstMatch(text)) ||
                                   firstMarker(nineMarker(), text, folded, "9", "nine") ||
                                   lowMarkerCount(text, folded) > 1;
    if (looksLikeLongList && wordsAfter(text, a.front().range(0).end()) > 3) {
      replaceMatches(text, a, u"number 10 a");
      folded.reset(text);
    }
  }

  // "number nine, four ..." heard as "number 94".
  if (!folded.mayContain("94")) return text;
  const auto ten = firstMarker(tenMarker(), text, folded, "10", "ten");
  const auto m94 = number94().firstMatch(text);
  if (!ten || !m94 || firstMarker(nineMarker(), text, folded, "9", "nine")) return text;
  const size_t at94 = m94->range(0).location;
  const size_t atTen = ten->range(0).location;
  const bool manyWordsBeforeTen = at94 < atTen && wordsBetween(text, m94->range(0).end(), atTen) > 3;
  bool repair = lowMarkerCount(text, folded) > 2;
  if (!repair && manyWordsBeforeTen) {
    const auto eight = firstMarker(eightMarker(), text, folded, "8", "eight");
    repair = startsWith94().firstMatch(text).has_value() || (eight && eight->range(0).location < at94);
  }
  if (repair) replaceAll(number94(), text, u"number 9 four ");
  return text;
}

std::u16string formatNumberedLists(std::u16string_view input) {
  std::u16string text = repairMisheardListMarkers(input);
  const bool startedWithLineFeed = !text.empty() && text.front() == u'\n';
  FoldedText folded(text);

  size_t numberPhraseCount = 0;
  size_t ordinalCount = 0;
  const std::vector<CompiledMarker>& markers = markerPatterns();
  for (size_t row = 0; row < markers.size(); ++row) {
    const size_t found = listMarkerMatches(row, text, folded).size();
    if (markers[row].row->isNumberPhrase) numberPhraseCount += found;
    if (markers[row].row->isOrdinalWord) ordinalCount += found;
  }
  // A lone "number two" or "first" in a sentence stays as spoken. Without a
  // spoken "number" no number row can match, whatever is allowed.
  const bool numbersAllowed =
      folded.mayContain("number", FoldedText::Edges::start) &&
      (numberPhraseCount > 1 || startsWithNumber().firstMatch(text).has_value() || lowDigitCount(text) >= 2);
  const bool ordinalsAllowed = ordinalCount >= 2;
  if (!numbersAllowed && !ordinalsAllowed) return text;

  for (size_t row = 0; row < markers.size(); ++row) {
    if (markers[row].row->isNumberPhrase && !numbersAllowed) continue;
    if (markers[row].row->isOrdinalWord && !ordinalsAllowed) continue;
    if (replaceMatches(text, listMarkerMatches(row, text, folded), markers[row].replacement)) folded.reset(text);
  }
  if (!startedWithLineFeed && !text.empty() && text.front() == u'\n') text.erase(0, 1);
  return text;
}

}  // namespace vk::textpasses
