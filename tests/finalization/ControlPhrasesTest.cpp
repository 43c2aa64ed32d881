/*
 * Checks how spoken commands are found in dictated text and cut out of it. The first tests take
 * the matching helpers one at a time: the text before a phrase at the end, the text after the last
 * occurrence, and the few words allowed ahead of a stop phrase. The later ones cover their
 * combined use, once for spotting a stop command in partial text and once for the finished text,
 * where the order of the cuts decides the result. The last test covers the send phrase read from
 * the settings.
 */
#include "finalization/ControlPhrases.h"

#include <gtest/gtest.h>

#include "platform/Defaults.h"

namespace vk {
namespace {

using Text = std::optional<std::string>;

struct PhraseCase {
  const char* name;
  std::string text;
  std::string phrase;
  // No value means the phrase was not found; an empty string means it was found and nothing is
  // left. Callers need the difference, since an empty rest still counts as a command.
  Text expected;
};

// The phrase must end the text, apart from punctuation and space, and its words may be separated
// by commas. A leading "ok" or "okay" may be missing if other words follow it: "buy milk, press
// send." matches "ok press send" and leaves "buy milk,". A phrase of one word has to be there in
// full.
TEST(ControlPhrasesTest, TextBeforeTrailingPhrase) {
  // "stop vantrel kesto" may also lose its last word, but then only whitespace may stand between
  // the other two: "stop Vantrel." matches and "stop, vantrel" does not. With all three words
  // present, commas are fine.
  const std::vector<PhraseCase> cases = {
      {"phrase at the end", "buy milk ok press send", "ok press send", "buy milk"},
      {"dropped opening ok, comma before stays", "buy milk, press send.", "ok press send", "buy milk,"},
      {"any case, commas between words, trailing marks", "Buy milk OK, press,  send!? ", "ok press send", "Buy milk"},
      {"phrase alone leaves an empty text", "ok press send", "ok press send", ""},
      {"not at the end", "ok press send the file", "ok press send", std::nullopt},
      {"okay-phrase without its first word", "so I'm done talking", "okay i'm done talking", "so"},
      {"whole words only", "please resend", "send", std::nullopt},
      {"one-word phrase is not shortened", "sounds good okay", "okay", "sounds good"},
      {"one-word phrase elsewhere", "okay sounds good", "okay", std::nullopt},
      {"product name with commas", "stop, vantrel, kesto", "stop vantrel kesto", ""},
      {"product name without kesto", "Then stop Vantrel.", "stop vantrel kesto", "Then"},
      {"product pattern needs whitespace", "stop, vantrel", "stop vantrel kesto", std::nullopt},
      {"product pattern only for its own phrase", "stop vantrel", "stop vantrel now", std::nullopt},
      {"pattern characters are literal", "rate is 3x5", "3.5", std::nullopt},
      {"dot in a phrase matches a dot", "rate is 3.5", "3.5", "rate is"},
      {"apostrophe is literal", "well im done now", "i'm done now", std::nullopt},
      {"phrase without words", "anything", " \t ", std::nullopt},
      {"empty text", "", "ok press send", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(textBeforeTrailingPhrase(c.text, c.phrase), c.expected) << c.name;
}

// Here the phrase may stand anywhere and the last occurrence decides. Punctuation and space are
// removed only from the front of the rest, so a closing quote or a trailing space survives.
TEST(ControlPhrasesTest, TextAfterLastPhrase) {
  const std::vector<PhraseCase> cases = {
      {"text after the phrase", "hello delete everything goodbye", "delete everything", "goodbye"},
      {"last occurrence counts", "a delete everything b Delete, everything: c", "delete everything", "c"},
      {"nothing after it", "hello delete everything", "delete everything", ""},
      {"leading punctuation and space go, the end stays", "x delete everything -- \"quoted\" rest ",
       "delete everything", "quoted\" rest "},
      {"absent", "hello", "delete everything", std::nullopt},
      {"part of a longer word", "undelete everythings", "delete everything", std::nullopt},
      {"phrase without words", "hello", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(textAfterLastPhrase(c.text, c.phrase), c.expected) << c.name;
}

TEST(ControlPhrasesTest, StopPhraseLeadIn) {
  // Only the words since the last sentence end or line break count, which is why "Thanks. OK"
  // passes. At most three filler words are accepted: "hey vantrel kesto" passes, "ok ok okay
  // please" does not. A text that ends with its sentence, such as "Thanks.", fails although
  // nothing follows it, while a blank text passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"  \n ", true},
      {"ok", true},
      {"OK, please", true},
      {"hey vantrel kesto", true},
      {"ok ok okay please", false},
      {"please remind me to", false},
      {"Thanks. OK", true},
      {"Thanks.", false},
      {"Thanks;", false},
      {"first line\nhey", true},
      {"hello, please", false},
      {"\"ok\"", true},
      {"-- --", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(isStopPhraseLeadIn(text), expected) << text;
}

TEST(ControlPhrasesTest, StopCommandPhraseHitOfPartialText) {
  const std::vector<std::pair<std::string, Text>> cases = {
      {"stop dictation", "stop dictation"},
      {"  Stop dictation.  ", "stop dictation"},
      {"please remind me to stop listening", std::nullopt},
      {"Thanks. OK stop recording", "stop recording"},
      {"Thanks. stop recording", std::nullopt},
      {"stop, vantrel, kesto", "stop vantrel kesto"},
      {"Stop Vantrel.", "stop vantrel kesto"},
      {"stop, vantrel", std::nullopt},
      // The table order decides: the "ok" form already matches without its "ok".
      {"okay this is it I'm done talking", "ok this is it i'm done talking"},
      {"I'm done talking", "ok i'm done talking"},
      {"im done now", "im done now"},
      {"we are done now", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(stopCommandPhraseHit(text), expected) << text;
}

struct ControlCase {
  const char* name;
  std::string text;
  std::string sendPhrase;
  // In order: the remaining text, whether the send phrase was cut, and whether "clear chat" was
  // cut.
  ControlPhraseResult expected;
};

// "clear chat" is looked for at the end once the send phrase is gone: "please summarise this clear
// chat ok press send" loses both and sets both flags. A stop phrase is cut only when no send
// phrase was, and "clear chat" in front of it stays as text with its flag unset. Unlike the
// partial-text check, a final "stop, vantrel" is cut here in spite of the comma.
TEST(ControlPhrasesTest, ApplyControlPhrases) {
  // The texts below spell out "ok press send", so they have to change along with the default.
  const std::string send(kDefaultSendPhrase);
  // The text is trimmed only when a phrase was found; otherwise it comes back with its outer
  // spaces.
  const std::vector<ControlCase> cases = {
      {"send phrase", "buy milk ok press send", send, {"buy milk", true, false}},
      {"send phrase without ok", "buy milk, press send.", send, {"buy milk,", true, false}},
      {"delete everything keeps what follows", "hello delete everything goodbye", send, {"goodbye", false, false}},
      {"delete everything at the end empties", "hello delete everything", send, {"", false, false}},
      {"last delete everything, then send", "one delete everything two delete everything three ok press send", send,
       {"three", true, false}},
      {"clear chat before the send phrase", "please summarise this clear chat ok press send", send,
       {"please summarise this", true, true}},
      {"clear chat alone", "summarise this Clear chat.", send, {"summarise this", false, true}},
      {"clear chat before a stop phrase is kept", "summarise this clear chat stop recording", send,
       {"summarise this clear chat", false, false}},
      {"stop phrase at the end", "note to self stop recording", send, {"note to self", false, false}},
      {"stop phrase is not cut after a send phrase", "draft stop recording ok press send", send,
       {"draft stop recording", true, false}},
      {"send phrase not at the end stays", "ok press send stop recording", send, {"ok press send", false, false}},
      {"full product name", "end it Stop Vantrel Kesto.", send, {"end it", false, false}},
      {"short product name with a comma", "end it stop, vantrel", send, {"end it", false, false}},
      {"nothing found keeps the text as given", "  hello world  ", send, {"  hello world  ", false, false}},
      {"a found phrase returns the trimmed rest", "  padded text ok press send  ", send, {"padded text", true, false}},
      {"custom one-word send phrase", "sounds good okay", "okay", {"sounds good", true, false}},
      {"custom send phrase elsewhere", "okay sounds good", "okay", {"okay sounds good", false, false}},
      {"empty text", "", send, {"", false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(applyControlPhrases(c.text, c.sendPhrase), c.expected) << c.name;
}

// The stored phrase is trimmed but keeps its case. An absent, empty or blank value gives the
// default, so there is always a phrase with words to match.
TEST(ControlPhrasesTest, ConfiguredSendPhraseFallsBackWhenBlank) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "ok press send"},
      {"  Send It \n", "Send It"},
      {"   ", "ok press send"},
      {"", "ok press send"},
  };
  for (const auto& [stored, expected] : cases) {
    // Fresh settings for each row, so that no value is carried over from the row before.
    MemoryDefaults defaults;
    // Skipping the call leaves the key absent, which is a different case from storing an empty
    // string. The key is written out in full, so renaming it in the code alone makes the "Send It"
    // row fail.
    if (stored) defaults.set("speechRecognizer.sendPhrase", *stored);
    EXPECT_EQ(configuredSendPhrase(defaults), expected) << stored.value_or("<absent>");
  }
}

}  // namespace
}  // namespace vk
