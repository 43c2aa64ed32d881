// Spoken commands: snippets, bracketed commands, quotes, line breaks, spoken
// punctuation and caps on/off.

#include "textprocessing/TextProcessor+Support.h"

#include <algorithm>

#include "platform/Unicode.h"

namespace vk::textpasses {

namespace {

// Where a pattern runs whitespace, an optional mark and whitespace into a
// word, the passes use possessive quantifiers: giving whitespace back can
// never let a word match, and without them a long run of tabs costs its
// square or cube. The plain forms are what they must agree with; they are
// used when the quick checks are off.

const Regex& bracketedCommand() {
  static const auto r = Regex::builtIn(
      R"((?i)[\(\[\{]\s*+((?:(?:all\s++)?cap(?:s|['\x{2019}]s)?|caps\s++lock|upper\s*+case|uppercase)\s*+[,;:]?+\s*+(?:on|off)|new\s++line|new\s++paragraph)\s*+[\)\]\}])");
  return *r;
}

const Regex& plainBracketedCommand() {
  static const auto r = Regex::builtIn(
      R"((?i)[\(\[\{]\s*((?:(?:all\s+)?cap(?:s|['\x{2019}]s)?|caps\s+lock|upper\s*case|uppercase)\s*[,;:]?\s*(?:on|off)|new\s+line|new\s+paragraph)\s*[\)\]\}])");
  return *r;
}

const Regex& capsCommand() {
  static const auto r = Regex::builtIn(
      R"((?i)\b(?:(?:all\s++)?cap(?:s|['\x{2019}]s)?|caps\s++lock|upper\s*+case|uppercase)\s*+[,;:]?+\s*+(on|off)\b)");
  return *r;
}

const Regex& plainCapsCommand() {
  static const auto r = Regex::builtIn(
      R"((?i)\b(?:(?:all\s+)?cap(?:s|['\x{2019}]s)?|caps\s+lock|upper\s*case|uppercase)\s*[,;:]?\s*(on|off)\b)");
  return *r;
}

const Regex& plainQuote() {
  static const auto r = Regex::builtIn(R"((?i)\bquote\b\s*[,;:]?\s+(.+?)\s*[,;:]?\s*\b(?:unquote|end\s+quote)\b)");
  return *r;
}

const Regex& quoteOpener() {
  static const auto r = Regex::builtIn(R"((?i)\bquote\b)");
  return *r;
}

const Regex& quoteCloser() {
  static const auto r = Regex::builtIn(R"((?i)\b(?:unquote|end\s++quote)\b)");
  return *r;
}

struct LineBreakCommand {
  std::shared_ptr<const Regex> regex;
  const char* literal;
  const char16_t* lineFeeds;
};

// New paragraph before new line; an entry that does not compile is left out.
const std::vector<LineBreakCommand>& lineBreakCommands() {
  static const std::vector<LineBreakCommand> list = [] {
    std::vector<LineBreakCommand> out;
    if (auto r = Regex::compile(R"((?i)\bnew paragraph\b[,.]?)")) out.push_back({r, "new paragraph", u"\n\n"});
    if (auto r = Regex::compile(R"((?i)\bnew line\b[,.]?)")) out.push_back({r, "new line", u"\n"});
    return out;
  }();
  return list;
}

const Regex& spacesBeforeLineFeed() {
  static const auto r = Regex::builtIn(R"( +\n)");
  return *r;
}

const Regex& spacesAfterLineFeed() {
  static const auto r = Regex::builtIn(R"(\n +)");
  return *r;
}

const Regex& threeOrMoreLineFeeds() {
  static const auto r = Regex::builtIn(R"(\n{3,})");
  return *r;
}

const Regex& whitespaceBeforePunctuation() {
  static const auto r = Regex::builtIn(R"(\s+([,.;:!?]))");
  return *r;
}

const Regex& emptyBrackets() {
  static const auto r = Regex::builtIn(R"(\(\s*+\)|\[\s*+\]|\{\s*+\})");
  return *r;
}

struct SpokenMark {
  const char* form;     // the spoken words, possessive
  const char* plain;    // the spoken words as plain pattern
  const char* literal;  // the word they start with
  const char16_t* mark;
};

constexpr SpokenMark kSpokenMarks[] = {
    {R"(exclamation\s++(?:point|mark))", R"(exclamation\s+(?:point|mark))", "exclamation", u"!"},
    {R"(question\s++mark)", R"(question\s+mark)", "question", u"?"},
};

// `words`: the spoken words with at most one ".", "!" or "?" after them (what
// a match takes before them is added by spokenMarkMatches); `plain`: the
// whole pattern.
struct CompiledMark {
  std::shared_ptr<const Regex> words;
  std::shared_ptr<const Regex> plain;
  std::string literal;
  std::u16string mark;
};

const std::vector<CompiledMark>& spokenMarks() {
  static const std::vector<CompiledMark> list = [] {
    std::vector<CompiledMark> out;
    for (const SpokenMark& m : kSpokenMarks) {
      auto words = Regex::compile(std::string(R"((?i)\b)") + m.form + R"(\b[.!?]?)");
      auto plain = Regex::compile(std::string(R"((?i)\s*[,;:.!?]?\s*\b)") + m.plain + R"(\b[.!?]?)");
      if (words && plain) out.push_back({std::move(words), std::move(plain), m.literal, m.mark});
    }
    return out;
  }();
  return list;
}

// The clean-up every line-break change needs: no spaces at either side of a
// line feed, at most one empty line.
void tidyLineFeeds(std::u16string& text, bool collapseEmptyLines) {
  // A run of spaces not followed by a line feed is never scanned.
  auto nextSpacesBeforeLineFeed = [&](size_t p) {
    const size_t i = text.find(u" \n", p);
    if (i == std::u16string::npos) return npos;
    size_t start = i;
    while (start > p && text[start - 1] == u' ') --start;
    return start;
  };
  replaceMatches(text, matchesFrom(spacesBeforeLineFeed(), text, nextSpacesBeforeLineFeed), u"\n");
  if (mayHold(text, u"\n ")) replaceAll(spacesAfterLineFeed(), text, u"\n");
  if (collapseEmptyLines && mayHold(text, u"\n\n\n")) replaceAll(threeOrMoreLineFeeds(), text, u"\n\n");
}

bool isSpokenPunctuationMark(char16_t c) {
  return c == u',' || c == u';' || c == u':' || c == u'.' || c == u'!' || c == u'?';
}

// The quote pattern reads: "quote" on word boundaries, a head (spaces, an
// optional ",", ";" or ":", at least one space), the quoted text lazily (one
// or more characters of one line), a tail (spaces, an optional mark, spaces)
// and a closer ("unquote" or "end quote"). Left to the regex engine, every
// "quote" without a closer costs the rest of its line and every space in the
// quoted text a run of backtracking, which grows with the square of the text
// and worse. Here each position is looked at a bounded number of times, and
// the matches are the engine's: the same head choices in the same order
// (longest first, the mark taken first), the shortest quoted text after each.
class QuoteScanner {
 public:
  QuoteScanner(std::u16string_view text, const std::vector<RegexMatch>& closers)
      : text_(text), n_(text.size()), closerEnd_(n_ + 1, npos), lineEnd_(n_ + 1, n_), nextTail_(n_ + 2, npos) {
    for (const RegexMatch& m : closers) closerEnd_[m.range(0).location] = m.range(0).end();
    for (size_t i = n_; i-- > 0;) lineEnd_[i] = isLineTerminator(text_[i]) ? i : lineEnd_[i + 1];
    // A tail reaches a closer from c over spaces, at most one mark and spaces.
    std::vector<bool> closerAfterSpaces(n_ + 2, false);
    for (size_t c = n_ + 1; c-- > 0;) {
      closerAfterSpaces[c] = (c <= n_ && closerEnd_[c] != npos) || (isSpace(c) && closerAfterSpaces[c + 1]);
      bool tail = closerAfterSpaces[c] || (isMark(c) && closerAfterSpaces[c + 1]);
      if (!tail && isSpace(c)) tail = nextTail_[c + 1] == c + 1;
      nextTail_[c] = tail ? c : nextTail_[c + 1];
    }
  }

  // The match of the quote pattern whose "quote" ends at `afterOpener`.
  std::optional<RegexMatch> matchAt(size_t opener, size_t afterOpener) const {
    const size_t firstRun = spacesFrom(afterOpener);
    if (isMark(firstRun)) {
      for (size_t start = spacesFrom(firstRun + 1); start >= firstRun + 2; --start)
        if (auto m = matchFrom(opener, start)) return m;
    }
    for (size_t start = firstRun; start >= afterOpener + 1; --start)
      if (auto m = matchFrom(opener, start)) return m;
    return std::nullopt;
  }

 private:
  bool isSpace(size_t i) const { return i < n_ && isPatternSpace(text_[i]); }
  bool isMark(size_t i) const { return i < n_ && (text_[i] == u',' || text_[i] == u';' || text_[i] == u':'); }
  size_t spacesFrom(size_t i) const {
    while (isSpace(i)) ++i;
    return i;
  }

  // The quoted text starting at `start`, ended by the first tail on its line.
  std::optional<RegexMatch> matchFrom(size_t opener, size_t start) const {
    if (start >= n_ || isLineTerminator(text_[start])) return std::nullopt;
    const size_t end = nextTail_[start + 1];
    if (end == npos || end > lineEnd_[start]) return std::nullopt;
    size_t closer = spacesFrom(end);
    if (isMark(closer)) closer = spacesFrom(closer + 1);
    RegexMatch match;
    match.ranges = {TextRange{opener, closerEnd_[closer] - opener}, TextRange{start, end - start}};
    return match;
  }

  std::u16string_view text_;
  size_t n_;
  std::vector<size_t> closerEnd_;  // closer start → its end
  std::vector<size_t> lineEnd_;    // first line terminator at or after a position
  std::vector<size_t> nextTail_;   // first tail at or after a position
};

}  // namespace

std::vector<RegexMatch> quoteMatches(std::u16string_view text, const FoldedText& folded) {
  using Edges = FoldedText::Edges;
  if (!quickChecksEnabled()) return plainQuote().matches(text);
  if (!folded.mayContain("quote", Edges::both)) return {};
  const std::vector<RegexMatch> closers = matchesFrom(quoteCloser(), text, [&](size_t p) {
    return std::min(folded.find("unquote", p, Edges::both), folded.find("end", p, Edges::both));
  });
  if (closers.empty()) return {};
  const QuoteScanner scanner(text, closers);
  std::vector<RegexMatch> out;
  size_t matchedUpTo = 0;
  for (const RegexMatch& opener : matchesAtLiteral(quoteOpener(), text, folded, "quote", Edges::both)) {
    if (opener.range(0).location < matchedUpTo) continue;  // inside the previous match
    if (auto match = scanner.matchAt(opener.range(0).location, opener.range(0).end())) {
      matchedUpTo = match->range(0).end();
      out.push_back(std::move(*match));
    }
  }
  return out;
}

// Every match holds the spoken words, and may begin before them: over
// whitespace, at most one mark and more whitespace, from the end of the
// previous match at the earliest. The start is worked out here rather than
// by the pattern, whose leading whitespace would be tried at every position.
std::vector<RegexMatch> spokenMarkMatches(size_t entry, std::u16string_view text, const FoldedText& folded) {
  const CompiledMark& m = spokenMarks()[entry];
  if (!quickChecksEnabled()) return m.plain->matches(text);
  std::vector<RegexMatch> out;
  size_t previousEnd = 0;
  for (RegexMatch words : matchesAtLiteral(*m.words, text, folded, m.literal, FoldedText::Edges::both)) {
    const size_t spaces = startOfSpacesBefore(text, words.range(0).location);
    size_t start = std::max(spaces, previousEnd);
    if (spaces > previousEnd && isSpokenPunctuationMark(text[spaces - 1]))
      start = std::max(startOfSpacesBefore(text, spaces - 1), previousEnd);
    previousEnd = words.range(0).end();
    words.ranges[0] = TextRange{start, previousEnd - start};
    out.push_back(std::move(words));
  }
  return out;
}

size_t spokenMarkCount() { return spokenMarks().size(); }

std::vector<RegexMatch> capsCommandMatches(std::u16string_view text) {
  return quickChecksEnabled() ? capsCommand().matches(text) : plainCapsCommand().matches(text);
}

std::vector<RegexMatch> bracketedCommandMatches(std::u16string_view text) {
  if (!quickChecksEnabled()) return plainBracketedCommand().matches(text);
  if (text.find_first_of(u"([{") == std::u16string_view::npos) return {};
  return bracketedCommand().matches(text);
}

std::u16string expandSnippets(std::u16string text, const std::vector<VoiceSnippet>& snippets) {
  for (const VoiceSnippet& snippet : snippets) {
    const std::u16string trigger = unicode::toUtf16(snippet.trigger);
    if (trigger.empty()) continue;
    const auto found = findIgnoringCase(text, trigger);
    if (!found) continue;
    text.replace(found->location, found->length, unicode::toUtf16(snippet.body));
  }
  return text;
}

std::u16string unwrapBracketedCommands(std::u16string_view text) {
  std::u16string out(text);
  replaceMatches(out, bracketedCommandMatches(text), u"$1");
  return out;
}

std::u16string applyQuoteCommands(std::u16string_view text) {
  const std::vector<RegexMatch> quotes = quoteMatches(text, FoldedText(text));
  std::u16string out;
  size_t copied = 0;
  for (const RegexMatch& quote : quotes) {
    // Nothing but spaces between the words: the command stays as spoken.
    const std::u16string_view quoted = trimmedWhitespace(substring(text, quote.range(1)));
    if (quoted.empty()) continue;
    out.append(text.substr(copied, quote.range(0).location - copied));
    out += u'"';
    out += quoted;
    out += u'"';
    copied = quote.range(0).end();
  }
  out.append(text.substr(copied));
  return out;
}

std::u16string applyLineBreakCommands(std::u16string_view input) {
  using Edges = FoldedText::Edges;
  std::u16string text = applyQuoteCommands(input);
  FoldedText folded(text);
  for (const LineBreakCommand& command : lineBreakCommands())
    if (replaceMatches(text, matchesAtLiteral(*command.regex, text, folded, command.literal, Edges::both),
                       command.lineFeeds))
      folded.reset(text);
  tidyLineFeeds(text, true);
  return text;
}

std::u16string applySpokenPunctuation(std::u16string_view input) {
  std::u16string text(input);
  FoldedText folded(text);
  for (size_t entry = 0; entry < spokenMarks().size(); ++entry)
    if (replaceMatches(text, spokenMarkMatches(entry, text, folded), spokenMarks()[entry].mark)) folded.reset(text);
  return text;
}

// Matches end on a mark with whitespace before it, and begin where that
// whitespace does.
std::u16string removeSpaceBeforePunctuation(std::u16string_view input) {
  std::u16string text(input);
  auto nextStart = [&](size_t p) {
    for (size_t i = std::max<size_t>(p, 1); i < text.size(); ++i)
      if (isSpokenPunctuationMark(text[i]) && isPatternSpace(text[i - 1])) return startOfSpacesBefore(text, i);
    return npos;
  };
  replaceMatches(text, matchesFrom(whitespaceBeforePunctuation(), text, nextStart), u"$1");
  return text;
}

std::u16string applyCapsCommands(std::u16string_view input) {
  const FoldedText folded(input);
  if (!folded.mayContain("cap", FoldedText::Edges::start) && !folded.mayContain("upper", FoldedText::Edges::start))
    return std::u16string(input);
  const std::vector<RegexMatch> commands = capsCommandMatches(input);
  if (commands.empty()) return std::u16string(input);

  std::u16string text;
  text.reserve(input.size());
  bool capsOn = false;
  size_t cursor = 0;
  auto appendUpTo = [&](size_t end) {
    const std::u16string_view piece = input.substr(cursor, end - cursor);
    text += capsOn ? uppercased(piece) : std::u16string(piece);
  };
  for (const RegexMatch& command : commands) {
    appendUpTo(command.range(0).location);
    capsOn = lowercased(substring(input, command.range(1))) == u"on";
    cursor = command.range(0).end();
  }
  appendUpTo(input.size());

  collapseRunsOfSpaces(text);
  text = removeSpaceBeforePunctuation(text);
  tidyLineFeeds(text, false);
  if (mayHoldAnyOf(text, u"([{")) replaceAll(emptyBrackets(), text, u"");
  return std::u16string(trimmedSpacesAndTabs(text));
}

}  // namespace vk::textpasses
