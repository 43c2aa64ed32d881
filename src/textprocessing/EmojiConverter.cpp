#include "textprocessing/EmojiConverter.h"

#include <algorithm>
#include <array>

#include "platform/Regex.h"
#include "platform/Unicode.h"
#include "textprocessing/TextProcessor+Support.h"

namespace vk::EmojiConverter {

namespace {

using textpasses::FoldedText;
using textpasses::replaceAll;

struct SpokenEmoji {
  const char* name;
  const char* emoji;
};

// Converted only when the word "emoji" follows ("red heart" belongs here too).
constexpr std::array<SpokenEmoji, 24> kSingleWordNames = {{
    {"heart", "\u2764\uFE0F"}, {"red heart", "\u2764\uFE0F"}, {"fire", "\U0001F525"},    {"star", "\u2B50"},
    {"sun", "\u2600\uFE0F"},   {"moon", "\U0001F319"},        {"eyes", "\U0001F440"},    {"party", "\U0001F389"},
    {"wave", "\U0001F44B"},    {"skull", "\U0001F480"},       {"crown", "\U0001F451"},   {"rainbow", "\U0001F308"},
    {"rocket", "\U0001F680"},  {"poop", "\U0001F4A9"},        {"poo", "\U0001F4A9"},     {"muscle", "\U0001F4AA"},
    {"sparkles", "\u2728"},    {"100", "\U0001F4AF"},         {"ghost", "\U0001F47B"},   {"alien", "\U0001F47D"},
    {"robot", "\U0001F916"},   {"bomb", "\U0001F4A3"},        {"peace", "\u270C\uFE0F"}, {"kiss", "\U0001F618"},
}};

// Converted with or without a following "emoji".
constexpr std::array<SpokenEmoji, 24> kMultiWordNames = {{
    {"smiley face", "\U0001F60A"},   {"smiling face", "\U0001F60A"},   {"happy face", "\U0001F60A"},
    {"sad face", "\U0001F622"},      {"crying face", "\U0001F62D"},    {"laughing face", "\U0001F602"},
    {"winking face", "\U0001F609"},  {"thinking face", "\U0001F914"},  {"thumbs up", "\U0001F44D"},
    {"thumbs down", "\U0001F44E"},   {"clapping hands", "\U0001F44F"}, {"folded hands", "\U0001F64F"},
    {"praying hands", "\U0001F64F"}, {"prayer hands", "\U0001F64F"},   {"waving hand", "\U0001F44B"},
    {"flexed bicep", "\U0001F4AA"},  {"party popper", "\U0001F389"},   {"check mark", "\u2705"},
    {"cross mark", "\u274C"},        {"broken heart", "\U0001F494"},   {"rolling eyes", "\U0001F644"},
    {"mind blown", "\U0001F92F"},    {"face palm", "\U0001F926"},      {"hot dog", "\U0001F32D"},
}};

constexpr const char* kEmojiClass =
    R"([\x{1F300}-\x{1FAF8}\x{2600}-\x{27BF}\x{FE00}-\x{FE0F}\x{200D}\x{2702}-\x{27B0}\x{2764}\x{E0020}-\x{E007F}\x{2B50}\x{2B55}\x{231A}-\x{23F3}\x{2934}-\x{2935}\x{25AA}-\x{25FE}\x{3030}\x{303D}\x{3297}\x{3299}\x{20E3}])";

struct EmojiPattern {
  std::shared_ptr<const Regex> regex;
  std::string name;
  std::u16string emoji;
  bool needsEmojiWord;
};

EmojiPattern make(const SpokenEmoji& row, const std::string& pattern, bool needsEmojiWord) {
  return {Regex::compile(pattern), row.name, unicode::toUtf16(row.emoji), needsEmojiWord};
}

void appendIfCompiled(std::vector<EmojiPattern>& list, EmojiPattern pattern) {
  if (pattern.regex) list.push_back(std::move(pattern));
}

// A spoken name followed by its own emoji: the recogniser wrote both.
const std::vector<EmojiPattern>& namedEmojiPatterns() {
  static const std::vector<EmojiPattern> list = [] {
    std::vector<EmojiPattern> out;
    for (const auto* table : {&kSingleWordNames, &kMultiWordNames})
      for (const SpokenEmoji& row : *table)
        appendIfCompiled(
            out, make(row, R"((?i)\b)" + escapedLiteral(row.name) + R"(\s++()" + row.emoji + ")", false));
    return out;
  }();
  return list;
}

// Longest names first within each table, so "red heart emoji" wins over "heart emoji".
std::vector<const SpokenEmoji*> longestFirst(const std::array<SpokenEmoji, 24>& table) {
  std::vector<const SpokenEmoji*> rows;
  for (const SpokenEmoji& row : table) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(), [](const SpokenEmoji* a, const SpokenEmoji* b) {
    return unicode::graphemeCount(a->name) > unicode::graphemeCount(b->name);
  });
  return rows;
}

const std::vector<EmojiPattern>& namePatterns() {
  static const std::vector<EmojiPattern> list = [] {
    std::vector<EmojiPattern> out;
    for (const SpokenEmoji* row : longestFirst(kMultiWordNames))
      appendIfCompiled(out,
                       make(*row, R"((?i)\b)" + escapedLiteral(row->name) + R"((?:\s++emoji)?\b)", false));
    for (const SpokenEmoji* row : longestFirst(kSingleWordNames))
      appendIfCompiled(out, make(*row, R"((?i)\b)" + escapedLiteral(row->name) + R"(\s++emoji\b)", true));
    return out;
  }();
  return list;
}

const Regex& emojiThenWordEmoji() {
  static const auto r = Regex::builtIn(std::string("(?i)(") + kEmojiClass + R"(+(?:\x{FE0F}|\x{200D})?)\s++emoji\b)");
  return *r;
}

const Regex& emojiRun() {
  static const auto r = Regex::builtIn(std::string(kEmojiClass) + R"(+(?:\x{FE0F}|\x{200D})?)");
  return *r;
}

// Tried only where its match must begin; see trailingEmojiWordMatches.
const Regex& trailingWordEmojiAtStart() {
  static const auto r = Regex::builtIn(R"((?i)^\s+emoji\s*$)");
  return *r;
}

const Regex& trailingWordEmoji() {
  static const auto r = Regex::builtIn(R"((?i)\s+emoji\s*$)");
  return *r;
}

// Every emoji of the tables and the run class lies at or above U+2000.
bool mayHoldEmoji(std::u16string_view text) {
  return !textpasses::quickChecksEnabled() ||
         std::any_of(text.begin(), text.end(), [](char16_t c) { return c >= 0x2000; });
}

// Every pattern begins with its name on a word boundary; a name that the
// text does not hold as a word costs nothing.
bool replaceName(std::u16string& text, FoldedText& folded, const EmojiPattern& p) {
  const bool changed = textpasses::replaceMatches(
      text, textpasses::matchesAtLiteral(*p.regex, text, folded, p.name, FoldedText::Edges::both), p.emoji);
  if (changed) folded.reset(text);
  return changed;
}

}  // namespace

std::u16string convert(std::u16string_view input) {
  if (input.empty()) return std::u16string();
  std::u16string text(input);
  FoldedText folded(text);
  const bool saysEmoji = folded.mayContain("emoji", FoldedText::Edges::both);

  if (saysEmoji && mayHoldEmoji(text) && replaceAll(emojiThenWordEmoji(), text, u"$1")) folded.reset(text);
  if (mayHoldEmoji(text)) {
    for (const EmojiPattern& p : namedEmojiPatterns())
      if (textpasses::mayHold(text, p.emoji)) replaceName(text, folded, p);
  }
  for (const EmojiPattern& p : namePatterns())
    if (!p.needsEmojiWord || saysEmoji) replaceName(text, folded, p);
  if (folded.mayContain("emoji", FoldedText::Edges::both) && (text != input || emojiRun().firstMatch(text)))
    textpasses::replaceMatches(text, textpasses::trailingEmojiWordMatches(text), u"");
  textpasses::collapseRunsOfSpaces(text);
  return text;
}

std::string convert(std::string_view text) {
  if (text.empty()) return std::string();
  return unicode::toUtf8(convert(unicode::toUtf16(text)));
}

}  // namespace vk::EmojiConverter

namespace vk::textpasses {

// The match ends the text, so it can only begin where the whitespace before
// the last word does; trying it there alone keeps a long run of trailing
// whitespace from being scanned once for each of its characters.
std::vector<RegexMatch> trailingEmojiWordMatches(std::u16string_view text) {
  using namespace EmojiConverter;
  if (!quickChecksEnabled()) return trailingWordEmoji().matches(text);
  size_t lastWord = startOfSpacesBefore(text, text.size());
  while (lastWord > 0 && !isPatternSpace(text[lastWord - 1])) --lastWord;
  const size_t start = startOfSpacesBefore(text, lastWord);
  if (start == lastWord) return {};
  auto match = trailingWordEmojiAtStart().firstMatch(text.substr(start));
  if (!match) return {};
  match->ranges[0] = TextRange{start, match->range(0).length};
  return {std::move(*match)};
}

}  // namespace vk::textpasses
