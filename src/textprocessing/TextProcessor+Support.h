#pragma once

// Shared by the text passes: UTF-16 helpers, the quick checks that let a pass
// skip the regex scans that cannot match, and the passes' UTF-16 forms, which
// process() chains without converting between them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/RegexEscape.h"
#include "platform/Regex.h"
#include "textprocessing/VoiceSnippet.h"

namespace vk::textpasses {

constexpr size_t npos = std::u16string_view::npos;

// An ASCII literal as FoldedText looks for it.
std::string foldedLiteral(std::string_view literal);

// Full case folding, the comparison ICU's case-insensitive matching uses.
std::u16string foldCase(std::u16string_view text);
// Full, locale-independent case mappings.
std::u16string lowercased(std::u16string_view text);
std::u16string uppercased(std::u16string_view text);

// Trims White_Space (line feeds included).
std::u16string_view trimmedWhitespace(std::u16string_view text);
// Trims spaces (Zs) and tabs, never line feeds.
std::u16string_view trimmedSpacesAndTabs(std::u16string_view text);

// Range of the first occurrence of `needle`, compared by full case folding,
// starting and ending on scalar boundaries of `text`.
std::optional<TextRange> findIgnoringCase(std::u16string_view text, std::u16string_view needle);

// The quick checks only ever skip work that cannot change the text. Tests
// and the fuzzer switch them off to compare every pass against plain full
// scans of the plain patterns.
void setQuickChecksEnabled(bool enabled);
bool quickChecksEnabled();

// The regex engine's \s (White_Space) and the line terminators "." does
// not match; every such character lies in the basic plane.
bool isPatternSpace(char16_t c);
bool isLineTerminator(char16_t c);

// Whether the full case folding of a code unit holds ASCII characters.
bool foldsToAscii(char16_t c);

// The start of the run of pattern whitespace (\s) that ends at `position`.
size_t startOfSpacesBefore(std::u16string_view text, size_t position);

// A case-folded copy of a text, for telling cheaply where a case-insensitive
// pattern built around a literal can match: most dictations hold none of the
// command words, and scanning only near the ones they hold keeps the passes
// fast.
class FoldedText {
 public:
  // Which ends of a literal the pattern puts on a word boundary (\b).
  enum class Edges { none, start, both };

  explicit FoldedText(std::u16string_view text) { reset(text); }
  void reset(std::u16string_view text);

  // The text position of the first place at or after `from` where `literal`
  // (lower-case ASCII) may stand with those edges; npos when it stands
  // nowhere there. May name a place where no match is possible, never misses one.
  size_t find(std::string_view literal, size_t from = 0, Edges edges = Edges::none) const;
  bool mayContain(std::string_view literal, Edges edges = Edges::none) const { return find(literal, 0, edges) != npos; }

 private:
  size_t length_ = 0;
  bool direct_ = true;              // folded bytes line up with the text
  std::string narrow_;              // the folded text, one byte a folded code unit
  std::vector<size_t> origin_;      // unless direct: folded unit → text position of its scalar
  std::vector<size_t> foldedFrom_;  // unless direct: text position → its first folded unit
};

// Every match of `regex` in `text`, the same as Regex::matches, but the
// engine starts scanning only at `nextStart(p)`: a lower bound of where the
// first match at or after p can begin, or npos when none can.
template <class NextStart>
std::vector<RegexMatch> matchesFrom(const Regex& regex, std::u16string_view text, NextStart nextStart) {
  std::vector<RegexMatch> out;
  size_t position = 0;
  while (position <= text.size()) {
    const size_t from = quickChecksEnabled() ? nextStart(position) : position;
    if (from == npos) break;
    auto match = regex.firstMatch(text, from < position ? position : from);
    if (!match) break;
    const TextRange whole = match->range(0);
    position = whole.length > 0 ? whole.end() : whole.end() + 1;
    out.push_back(std::move(*match));
  }
  return out;
}

// Matches of a pattern that begins with `literal` (after \b), found near its
// occurrences only.
std::vector<RegexMatch> matchesAtLiteral(const Regex& regex, std::u16string_view text, const FoldedText& folded,
                                         std::string_view literal, FoldedText::Edges edges);

// Rebuilds the text with each match replaced by the template ("$1" is group
// 1, everything else literal); false and no change when there is no match.
bool replaceMatches(std::u16string& text, const std::vector<RegexMatch>& matches, std::u16string_view templ);
// Replaces every match of a full scan.
bool replaceAll(const Regex& regex, std::u16string& text, std::u16string_view templ);

// Replaces each run of two or more spaces (U+0020) by one.
void collapseRunsOfSpaces(std::u16string& text);

// Whether the text holds `needle` (always yes with the quick checks off).
bool mayHold(std::u16string_view text, std::u16string_view needle);
bool mayHoldAnyOf(std::u16string_view text, std::u16string_view characters);

std::optional<size_t> lastClauseBoundary(std::u16string_view text, size_t limit);

// Matches of the passes' patterns, as the passes find them; with the quick
// checks off, those of the plain patterns.
std::vector<RegexMatch> bracketedCommandMatches(std::u16string_view text);
std::vector<RegexMatch> capsCommandMatches(std::u16string_view text);
std::vector<RegexMatch> quoteMatches(std::u16string_view text, const FoldedText& folded);
std::vector<RegexMatch> spokenMarkMatches(size_t entry, std::u16string_view text, const FoldedText& folded);
size_t spokenMarkCount();
std::vector<RegexMatch> listMarkerMatches(size_t row, std::u16string_view text, const FoldedText& folded);
size_t listMarkerCount();
std::vector<RegexMatch> trailingEmojiWordMatches(std::u16string_view text);

// The passes in UTF-16.
std::u16string expandSnippets(std::u16string text, const std::vector<VoiceSnippet>& snippets);
std::u16string unwrapBracketedCommands(std::u16string_view text);
std::u16string applyQuoteCommands(std::u16string_view text);
std::u16string applyLineBreakCommands(std::u16string_view text);
std::u16string applySpokenPunctuation(std::u16string_view text);
std::u16string removeSpaceBeforePunctuation(std::u16string_view text);
std::u16string applyCapsCommands(std::u16string_view text);
std::u16string removeFillers(std::u16string_view text);
std::u16string collapseRepeats(std::u16string_view text);
std::u16string applySelfCorrections(std::u16string_view text);
std::u16string repairMisheardListMarkers(std::u16string_view text);
std::u16string formatNumberedLists(std::u16string_view text);

}  // namespace vk::textpasses
