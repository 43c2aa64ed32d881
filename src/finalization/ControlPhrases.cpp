/*
 * Recognises spoken control phrases in dictated text and returns the text without them. Phrases
 * become case-insensitive regular expressions, matched at the end of the text or, for "delete
 * everything", at the last occurrence. Match offsets are UTF-16 units, so the text is converted
 * for matching and the kept part converted back. Live partials report a stop phrase only when it
 * stands as a command, while final texts lose a trailing stop phrase whatever precedes it.
 */
#include "finalization/ControlPhrases.h"

#include "core/WordHelpers.h"
#include "platform/Defaults.h"
#include "platform/Regex.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

// A phrase's words, each made literal, joined so that any run of whitespace
// and commas separates them ("stop, vantrel" is still the phrase). None for a
// phrase without words.
std::optional<std::string> phraseWordsPattern(std::string_view phrase) {
  const std::vector<std::string_view> words = splitOnWhitespace(phrase);
  if (words.empty()) return std::nullopt;
  std::string pattern;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) pattern += "[\\s,]+";
    for (const char c : words[i]) {
      // A backslash before an ASCII non-alphanumeric is always literal in ICU;
      // bytes of other scripts are literal as they stand.
      const auto byte = static_cast<unsigned char>(c);
      const bool asciiAlnum =
          (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
      if (byte < 0x80 && !asciiAlnum) pattern += '\\';
      pattern += c;
    }
  }
  return pattern;
}

// None means no match; an empty string means that nothing but whitespace stood before it. Callers
// rely on the difference, since a phrase spoken alone is still a hit.
std::optional<std::string> textBeforeMatch(const Regex& regex, std::u16string_view text) {
  const std::optional<RegexMatch> match = regex.firstMatch(text);
  if (!match) return std::nullopt;
  return unicode::trimmed(unicode::toUtf8(text.substr(0, match->range().location)));
}

std::optional<std::string> textBeforeTrailingWords(std::u16string_view text, std::string_view phrase) {
  const std::optional<std::string> words = phraseWordsPattern(phrase);
  if (!words) return std::nullopt;
  // The word boundaries keep "nonstop dictation" from matching "stop dictation". Only whitespace
  // and . ! ? may follow, so a comma after the phrase prevents the match.
  const auto regex = Regex::compile("(?i)\\b" + *words + "\\b[\\s\\.!\\?]*$");
  if (!regex) return std::nullopt;
  return textBeforeMatch(*regex, text);
}

const Regex& productStopRegex() {
  static const auto regex = Regex::builtIn("(?i)\\bstop\\s+vantrel(\\s+kesto)?\\b[\\s\\.!\\?]*$");
  return *regex;
}

const Regex& leadingSeparatorsRegex() {
  static const auto regex = Regex::builtIn("^[\\s\\p{P}]+");
  return *regex;
}

}  // namespace

std::string configuredSendPhrase(const Defaults& defaults) {
  const std::string stored = unicode::trimmed(defaults.string(kSendPhraseSetting).value_or(""));
  return stored.empty() ? std::string(kDefaultSendPhrase) : stored;
}

std::optional<std::string> textBeforeTrailingPhrase(std::string_view text, std::string_view phrase) {
  const std::u16string utf16 = unicode::toUtf16(text);
  // The full phrase goes first: for "hello ok press send" it leaves "hello", where the shortened
  // one would leave "hello ok".
  if (auto before = textBeforeTrailingWords(utf16, phrase)) return before;

  // "press send" still ends "ok press send": the opening "ok"/"okay" is often dropped.
  const std::vector<std::string_view> words = splitOnWhitespace(phrase);
  if (words.size() >= 2 && unicode::lowercased(phrase).starts_with("ok")) {
    // The words are views into the phrase, so the pointer difference is the offset of the second
    // word, 3 in "ok press send".
    const std::string_view rest = phrase.substr(static_cast<size_t>(words[1].data() - phrase.data()));
    if (auto before = textBeforeTrailingWords(utf16, rest)) return before;
  }

  if (phrase == "stop vantrel kesto") return textBeforeMatch(productStopRegex(), utf16);
  return std::nullopt;
}

std::optional<std::string> textAfterLastPhrase(std::string_view text, std::string_view phrase) {
  const std::optional<std::string> words = phraseWordsPattern(phrase);
  if (!words) return std::nullopt;
  const auto regex = Regex::compile("(?i)\\b" + *words + "\\b");
  if (!regex) return std::nullopt;
  const std::u16string utf16 = unicode::toUtf16(text);
  const std::vector<RegexMatch> found = regex->matches(utf16);
  if (found.empty()) return std::nullopt;
  // A phrase at the very end yields an empty string, not none, so a closing "delete everything"
  // empties the text instead of leaving it as it was.
  const std::u16string_view after = std::u16string_view(utf16).substr(found.back().range().end());
  return unicode::toUtf8(leadingSeparatorsRegex().replacing(after, u""));
}

bool isStopPhraseLeadIn(std::string_view textBefore) {
  const std::string text = unicode::trimmed(textBefore);
  if (text.empty()) return true;
  // Only the last clause counts, and a comma does not end one. Text ending in a terminator leaves
  // an empty clause, so "It works." is no lead-in.
  const size_t terminator = text.find_last_of(".!?:;\n");
  const std::string clause =
      terminator == std::string::npos ? text : unicode::trimmed(std::string_view(text).substr(terminator + 1));
  if (clause.empty()) return false;
  const WordList words = normalizedWords(clause);
  if (words.empty() || words.size() > 3) return false;
  for (const std::string& word : words)
    if (!trailingCourtesyWords.contains(word)) return false;
  return true;
}

std::optional<std::string> stopCommandPhraseHit(std::string_view partialText,
                                                std::span<const std::string_view> stopPhrases) {
  const std::string text = unicode::trimmed(partialText);
  if (text.empty()) return std::nullopt;
  for (const std::string_view phrase : stopPhrases) {
    const std::optional<std::string> before = textBeforeTrailingPhrase(text, phrase);
    // The result is the listed phrase, not the words heard: "i'm done talking" alone already
    // matches "ok i'm done talking" with its "ok" unsaid. A phrase with other speech before it is
    // passed over and the search goes on.
    if (before && isStopPhraseLeadIn(*before)) return unicode::lowercased(phrase);
  }
  return std::nullopt;
}

ControlPhraseResult applyControlPhrases(std::string_view text, std::string_view sendPhrase,
                                        std::span<const std::string_view> stopPhrases) {
  const std::string trimmedText = unicode::trimmed(text);
  const std::string working = textAfterLastPhrase(trimmedText, kDeleteEverythingPhrase).value_or(trimmedText);

  // "draft delete everything hello clear chat ok press send" shrinks to "hello clear chat ok press
  // send", then "hello clear chat", then "hello", with both flags set.
  if (const auto beforeSend = textBeforeTrailingPhrase(working, sendPhrase)) {
    if (auto beforeClear = textBeforeTrailingPhrase(*beforeSend, kClearChatPhrase))
      return {std::move(*beforeClear), true, true};
    return {*beforeSend, true, false};
  }
  if (auto beforeClear = textBeforeTrailingPhrase(working, kClearChatPhrase))
    return {std::move(*beforeClear), false, true};
  for (const std::string_view phrase : stopPhrases)
    if (auto before = textBeforeTrailingPhrase(working, phrase)) return {std::move(*before), false, false};
  // Any separators between the two words: "stop, vantrel" at the end is the
  // product's stop too, which the full-name pattern above does not catch.
  if (auto before = textBeforeTrailingPhrase(working, "stop vantrel")) return {std::move(*before), false, false};

  // With nothing cut, the caller gets its own text back, outer whitespace included, not the
  // trimmed copy.
  if (working == trimmedText) return {std::string(text), false, false};
  return {working, false, false};
}

}  // namespace vk
