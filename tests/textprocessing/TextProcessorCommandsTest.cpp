/*
 * Checks how spoken commands turn into text: line breaks, quotation marks, capitals and snippet
 * expansion. Most cases are tables of input and exact output, including the spaces and punctuation
 * a command swallows or leaves. The quote pass is also run on thousands of generated texts and
 * compared with a single regular expression that serves as its specification.
 */
#include "textprocessing/TextProcessor.h"

#include "platform/Regex.h"
#include "platform/Unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vk {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// A command takes the spaces around it and the mark after it, while a comma before it stays:
// "list, new line, item" gives "list,\nitem". Longer runs of line breaks shrink to two.
TEST(TextProcessorCommandsTest, LineBreakCommands) {
  const std::vector<Case> cases = {
      {"hello new line world", "hello\nworld"},
      {"one new paragraph two", "one\n\ntwo"},
      {"first New Line. second", "first\nsecond"},
      {"list, new line, item", "list,\nitem"},
      {"a new paragraph new paragraph new paragraph b", "a\n\nb"},
      {"newline stays", "newline stays"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"he said quote hello there unquote", "he said \"hello there\""},
      {"quote , hello , end quote", "\"hello\""},
      {"QUOTE hi END QUOTE and quote bye unquote", "\"hi\" and \"bye\""},
      {"quote unquote", "quote unquote"},
      {"quote hello", "quote hello"},
      {"unquote alone", "unquote alone"},
      // The quoted words never run over a line break.
      {"quote a\nb unquote", "quote a\nb unquote"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextProcessor::applyLineBreakCommands(c.input), c.expected) << c.input;
}

// The quote pass only tries the openers that can reach a closer; whatever the
// arrangement of openers, closers, marks and line breaks, it must give what
// the plain pattern applied everywhere gives.
TEST(TextProcessorCommandsTest, QuotesMatchThePlainPattern) {
  // The lazy group ends at the first closer that fits and needs at least one character, so "quote
  // unquote" does not match. \s may cross a line break, but the group cannot.
  const auto plain = Regex::compile(R"((?i)\bquote\b\s*[,;:]?\s+(.+?)\s*[,;:]?\s*\b(?:unquote|end\s+quote)\b)");
  ASSERT_NE(plain, nullptr);
  auto reference = [&](const std::string& text) {
    return unicode::toUtf8(plain->replacing(unicode::toUtf16(text), [](const RegexMatch& m, std::u16string_view src) {
      const std::string quoted = unicode::trimmed(unicode::toUtf8(substring(src, m.range(1))));
      // A capture of spaces alone, as in "quote  unquote" with two spaces, puts the matched text
      // back unchanged instead of giving empty quotation marks.
      return quoted.empty() ? std::u16string(substring(src, m.range(0))) : unicode::toUtf16("\"" + quoted + "\"");
    }));
  };
  // Pieces are joined without separators, so words also run together and miss their word
  // boundaries. "quote" and the single space are listed twice and so drawn twice as often.
  const std::vector<std::string> pieces = {"quote", "Quote", "unquote", "end", "quote", " ", " ",      "  ",      "\n",
                                           "\t",    ",",     ":",       ";",   "x",     "é", "\u2028", "unquoted"};
  // A fixed seed and plain remainders give the same texts on every run and platform, so a failure
  // can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // From 1 to 14 pieces.
    const int length = 1 + static_cast<int>(random() % 14);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    ASSERT_EQ(TextProcessor::applyQuoteCommands(text), reference(text)) << text;
  }
}

// Capitals last until the off command or the end of the text, and an off command alone is just
// removed. Upper-casing may lengthen the text: "straße" becomes "STRASSE". Text without a command
// keeps its spacing.
TEST(TextProcessorCommandsTest, CapsCommands) {
  const std::vector<Case> cases = {
      {"caps on hello world caps off again", "HELLO WORLD again"},
      {"all caps, on note", "NOTE"},
      {"caps on: note", ": NOTE"},
      {"caps lock on x", "X"},
      {"cap\u2019s on straße", "STRASSE"},
      {"uppercase on a caps off b uppercase on c", "A b C"},
      {"caps off hello", "hello"},
      {"caps on", ""},
      {"say caps on\n  next line", "say\nNEXT LINE"},
      {"no command here  at all ", "no command here  at all "},
  };
  for (const Case& c : cases) EXPECT_EQ(TextProcessor::applyCapsCommands(c.input), c.expected) << c.input;
}

// Triggers match inside words: "signal" becomes "Best, Ann" plus "nal". Snippets apply in list
// order to the result so far, so "BACK" replaces the "back" that "brb" has just inserted, not the
// later one.
TEST(TextProcessorCommandsTest, SnippetsReplaceTheFirstOccurrenceIgnoringCase) {
  const std::vector<VoiceSnippet> signature = {{"id-1", "sig", "Best, Ann"}};
  const std::vector<VoiceSnippet> chained = {{"id-1", "brb", "be right back"}, {"id-2", "BACK", "[back]"}};
  // The trigger has six letters and its match "STRASSE" seven, so the match length cannot be taken
  // from the trigger.
  const std::vector<VoiceSnippet> unicodeTrigger = {{"id-1", "straße", "street"}};
  // An empty trigger would match at the start of any text; it has to be ignored.
  const std::vector<VoiceSnippet> empty = {{"id-1", "", "nothing"}};

  struct SnippetCase {
    const std::vector<VoiceSnippet>* snippets;
    std::string input;
    std::string expected;
  };
  const std::vector<SnippetCase> cases = {
      {&signature, "signal", "Best, Annnal"},
      {&signature, "SIG and sig", "Best, Ann and sig"},
      {&chained, "brb and back", "be right [back] and back"},
      {&unicodeTrigger, "the STRASSE sign", "the street sign"},
      {&signature, "\U0001F600 sig \U0001F600", "\U0001F600 Best, Ann \U0001F600"},
      {&empty, "anything", "anything"},
      {&signature, "nothing here", "nothing here"},
  };
  for (const SnippetCase& c : cases)
    EXPECT_EQ(TextProcessor::expandSnippets(c.input, *c.snippets), c.expected) << c.input;
}

}  // namespace
}  // namespace vk
