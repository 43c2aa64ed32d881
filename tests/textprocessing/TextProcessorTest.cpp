/*
 * Runs whole texts through TextProcessor::process and compares the results, with settings held in
 * an in-memory store and one snippet supplied by a callback. The tests change the stored mode and
 * switches between calls on one processor, so they rely on it seeing the settings as they stand at
 * each call. Tables pin down which switches a writing mode overrides, what several passes make of
 * one text and what a lone command becomes. Random texts are processed twice, with the quick
 * checks off and on, and malformed or very long input must still give valid UTF-8.
 */
#include "textprocessing/TextProcessor.h"

#include "platform/Unicode.h"
#include "textprocessing/TextProcessor+Support.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vk {
namespace {

using Mode = TextProcessor::ContextMode;
using Setting = TextProcessor::Setting;

constexpr std::array<Mode, 5> kModes = {Mode::general, Mode::casual, Mode::email, Mode::code, Mode::notes};

class TextProcessorTest : public ::testing::Test {
 protected:
  // Stores the text as given, so a test can also store a name that contextMode does not recognise.
  void setMode(std::string raw) { defaults.set(TextProcessor::contextModeKey, std::move(raw)); }
  void store(Setting s, bool on) { defaults.set(TextProcessor::settingKey(s), on); }

  MemoryDefaults defaults;
  std::vector<VoiceSnippet> snippets = {{"00000000-0000-4000-8000-000000000001", "brb", "be right back"}};
  // Declared last because its initializer uses the two members above: it is built after them and
  // destroyed before them. The callback returns a copy of the snippets at each call.
  TextProcessor processor{defaults, [this] { return snippets; }};
};

TEST_F(TextProcessorTest, ContextModeRawValues) {
  for (Mode m : kModes) EXPECT_EQ(contextModeFromRawValue(rawValue(m)), m);
  EXPECT_EQ(contextModeFromRawValue("Email"), std::nullopt);
  EXPECT_EQ(contextModeFromRawValue(""), std::nullopt);

  EXPECT_EQ(TextProcessor::contextMode(defaults), Mode::general);
  setMode("notes");
  EXPECT_EQ(TextProcessor::contextMode(defaults), Mode::notes);
  // Names are compared with their case, so "Email" is no mode and the general one applies. The
  // same holds below for a stored value that is not text.
  setMode("Email");
  EXPECT_EQ(TextProcessor::contextMode(defaults), Mode::general);
  defaults.set(TextProcessor::contextModeKey, 3);
  EXPECT_EQ(TextProcessor::contextMode(defaults), Mode::general);
}

// One row per writing mode and stored state of the switches; each switch is
// checked through isEnabled and through what process() does to a probe text.
TEST_F(TextProcessorTest, WritingModesOverrideTheSwitches) {
  enum Stored { absent, allOn, allOff };
  struct Row {
    const char* mode;  // nullptr: no mode stored
    Stored stored;
    // The order must follow the enumerators of Setting: the probe loop finds its flag by the
    // enumerator's number, the switch loop by the position in kSettings.
    std::array<bool, 4> effective;  // fillerRemoval, autoCorrection, numberedLists, voiceSnippets
  };
  // With nothing stored, autoCorrection is off and the other three are on. The email mode forces
  // the first three on, code forces fillerRemoval on and the next two off, and notes forces
  // fillerRemoval and numberedLists on. What these modes do not force keeps its stored value:
  // notes with allOff has autoCorrection off, with allOn it has it on.
  const std::vector<Row> rows = {
      {nullptr, absent, {true, false, true, true}},      {"general", allOn, {true, true, true, true}},
      {"general", allOff, {false, false, false, false}}, {"casual", allOff, {false, false, false, false}},
      {"Email", allOff, {false, false, false, false}},   {"email", allOff, {true, true, true, false}},
      {"email", absent, {true, true, true, true}},       {"code", allOn, {true, false, false, true}},
      {"code", allOff, {true, false, false, false}},     {"notes", allOff, {true, false, true, false}},
      {"notes", allOn, {true, true, true, true}},
  };
  struct Probe {
    Setting setting;
    std::string input;
    std::string whenOn;
  };
  // With its switch off, a probe must come back unchanged whatever the other switches say. The
  // texts are lower case so that the casual mode leaves them alone.
  const std::vector<Probe> probes = {
      {Setting::fillerRemoval, "um hello there", "hello there"},
      {Setting::autoCorrection, "meet at five no wait six", "meet at six"},
      {Setting::numberedLists, "number one apples number two pears", "1. apples \n2. pears"},
      {Setting::voiceSnippets, "brb", "be right back"},
  };
  constexpr std::array<Setting, 4> kSettings = {Setting::fillerRemoval, Setting::autoCorrection, Setting::numberedLists,
                                                Setting::voiceSnippets};
  for (const Row& row : rows) {
    // Assigning to the member empties the settings in place, so the processor built on it sees the
    // new row and nothing of the row before.
    defaults = MemoryDefaults();
    if (row.mode) setMode(row.mode);
    for (Setting s : kSettings)
      if (row.stored != absent) store(s, row.stored == allOn);
    const std::string label = std::string(row.mode ? row.mode : "(none)") + " stored=" + std::to_string(row.stored);
    for (size_t i = 0; i < kSettings.size(); ++i)
      EXPECT_EQ(TextProcessor::isEnabled(kSettings[i], defaults), row.effective[i]) << label << " switch " << i;
    for (const Probe& p : probes) {
      const bool on = row.effective[static_cast<size_t>(p.setting)];
      EXPECT_EQ(processor.process(p.input), on ? p.whenOn : p.input) << label << " on " << p.input;
    }
  }
}

TEST_F(TextProcessorTest, EmptyTextReadsNoSettings) {
  class CountingDefaults : public MemoryDefaults {
   public:
    std::optional<nlohmann::json> object(const std::string& key) const override {
      ++reads;
      return MemoryDefaults::object(key);
    }
    mutable int reads = 0;
  } counting;
  int snippetReads = 0;
  const TextProcessor p(counting, [&] {
    ++snippetReads;
    return snippets;
  });
  // An empty text must return before the mode, the switches or the snippets are looked up.
  EXPECT_EQ(p.process(""), "");
  EXPECT_EQ(counting.reads, 0);
  EXPECT_EQ(snippetReads, 0);
}

TEST_F(TextProcessorTest, CasualLowercasesAfterEveryOtherPass) {
  const std::string input = "caps on hello number one Apples number two Pears thumbs up 42";
  EXPECT_EQ(processor.process(input), "HELLO \n1. APPLES \n2. PEARS \U0001F44D 42");
  setMode("casual");
  // Nothing ends the caps command, so it raises the text up to its end; the lower-case result
  // shows that the casual mode works on what the caps pass left. Line breaks, list numbers and the
  // emoji come out as before.
  EXPECT_EQ(processor.process(input), "hello \n1. apples \n2. pears \U0001F44D 42");
}

TEST_F(TextProcessorTest, PassesRunInOrder) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A bracketed command goes together with its brackets and the spaces left around it. A spoken
  // mark absorbs the written ones beside it: the comma and the period around "question mark"
  // become a single "?".
  const std::vector<Case> cases = {
      {"hello (new line) world", "hello\nworld"},
      {"[caps on] shout {caps off} whisper", "SHOUT whisper"},
      {"wow exclamation point", "wow!"},
      {"really, question mark.", "really?"},
      {"hello , world", "hello, world"},
      // Snippets run before everything else, so a body can hold commands.
      {"brb new line bye", "be right back\nbye"},
      {"I love it heart emoji", "I love it \u2764\uFE0F"},
      {"the the cat um sat", "the cat sat"},
  };
  for (const Case& c : cases) EXPECT_EQ(processor.process(c.input), c.expected) << c.input;
}

TEST_F(TextProcessorTest, CommandWordsAlone) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Some commands vanish, as "caps on" does; others stay as words when there is nothing for them
  // to act on, as "quote" does. "number one" needs text after it to become a list item, and
  // "emoji" needs something before it. The correction phrases stay because autoCorrection is off
  // by default.
  const std::vector<Case> cases = {
      {"new line", "\n"},
      {"new paragraph", "\n\n"},
      {"(new line)", "\n"},
      {"quote", "quote"},
      {"unquote", "unquote"},
      {"end quote", "end quote"},
      {"caps on", ""},
      {"caps off", ""},
      {"all caps on", ""},
      {"caps lock off", ""},
      {"uppercase on", ""},
      {"[caps on]", ""},
      {"exclamation point", "!"},
      {"exclamation mark", "!"},
      {"question mark", "?"},
      {"no wait", "no wait"},
      {"actually", "actually"},
      {"I mean", "I mean"},
      {"sorry", "sorry"},
      {"um", ""},
      {"you know", ""},
      {"like", "like"},
      {"number one", "number one"},
      {"number a", "number a"},
      {"number 94", "number 94"},
      {"firstly", "firstly"},
      {"first", "first"},
      {"emoji", "emoji"},
      {"fire emoji", "\U0001F525"},
      {"thumbs up", "\U0001F44D"},
  };
  for (const Case& c : cases) EXPECT_EQ(processor.process(c.input), c.expected) << c.input;
  // The email mode turns autoCorrection on without a stored switch, so a correction phrase with
  // nothing around it is removed.
  setMode("email");
  EXPECT_EQ(processor.process("sorry"), "");
  EXPECT_EQ(processor.process("no wait"), "");
}

// The passes skip scans that cannot match and start the others near the
// words they look for; with those shortcuts off every pattern scans the whole
// text. Both must give the same text for any mix of command words, marks,
// spacing and letters that fold to ASCII.
TEST_F(TextProcessorTest, QuickChecksNeverChangeTheResult) {
  // Some pieces are hard on a scan for ASCII words: U+017F folds to s and U+212A to k, so U+017F
  // followed by "econd" equals "second" when case is ignored. "_x" right after a word takes away
  // the word boundary, as in "first_x".
  const std::vector<std::string> pieces = {"number one",
                                           "number two",
                                           "Number 3",
                                           "number ten",
                                           "number a",
                                           "number 94",
                                           "number nine",
                                           "8.",
                                           "1.",
                                           "first",
                                           "secondly",
                                           "third",
                                           "quote",
                                           "unquote",
                                           "end quote",
                                           "caps on",
                                           "all caps, on",
                                           "caps off",
                                           "new line",
                                           "new paragraph",
                                           "no wait",
                                           "actually",
                                           "I mean",
                                           "sorry",
                                           "um",
                                           "you know",
                                           "like",
                                           "fire emoji",
                                           "thumbs up",
                                           "heart",
                                           "red heart",
                                           "emoji",
                                           "exclamation point",
                                           "question mark",
                                           "the",
                                           "five",
                                           "6 pm",
                                           "word",
                                           "\U0001F44D",
                                           "\u2764\uFE0F",
                                           " ",
                                           "  ",
                                           "\n",
                                           "\t",
                                           ",",
                                           ".",
                                           ":",
                                           "!",
                                           "(",
                                           ")",
                                           "\u017Fecond",
                                           "NUMBER ONE",
                                           "\u212Aiss",
                                           "caf\u00E9",
                                           "\u00A0",
                                           "_x"};
  std::mt19937 random(11);
  std::vector<std::string> inputs;
  for (int round = 0; round < 800; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 16);
    for (int i = 0; i < length; ++i) {
      text += pieces[random() % pieces.size()];
      if (random() % 3 != 0) text += ' ';
    }
    inputs.push_back(std::move(text));
  }
  // Every switch on runs every pass.
  store(Setting::autoCorrection, true);
  for (const std::string& input : inputs) {
    // This setting lives outside the processor and outlasts the test. It is back on before the
    // assertion, which leaves the test at the first difference, so a failure does not leave the
    // checks off for later tests.
    textpasses::setQuickChecksEnabled(false);
    const std::string plain = processor.process(input);
    textpasses::setQuickChecksEnabled(true);
    ASSERT_EQ(processor.process(input), plain) << input;
  }
}

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Whatever comes in, every mode returns valid UTF-8 and never hangs.
TEST_F(TextProcessorTest, HostileInputs) {
  std::string manyWords;
  const std::array<const char*, 24> vocabulary = {
      "number", "one",    "quote",   "caps",    "on",        "new",   "line",
      "no",     "wait",   "um",      "the",     "the",       "sorry", "\xF0\x9F\x94\xA5",
      "emoji",  "first,", "second,", "unquote", "paragraph", "off",   "94",
      "a",      "ten",    "."};
  // The newline replaces the space after word 0 and then after every 97th. As 97 and 24 share no
  // factor, it moves through the vocabulary instead of following the same word: i = 0 puts it
  // after "number", i = 97 after "one".
  for (size_t i = 0; i < 10000; ++i)
    manyWords += std::string(vocabulary[i % vocabulary.size()]) + (i % 97 ? " " : "\n");

  // Beside the long runs stand bytes that are not UTF-8: an encoded surrogate (ED A0 80), a
  // sequence cut short (F0 9F) and an overlong form (C0 AF). The text with a NUL is given its
  // length, since the constructor would otherwise stop at the NUL.
  const std::vector<std::string> inputs = {
      " ",
      "   \t\n  \n",
      "\n\n\n\n",
      "\"",
      "quote \"open",
      "unquote quote unquote quote",
      "caps on \xED\xA0\x80 x",
      "\xF0\x9F",
      "\xFF\xFE quote \xC0\xAF unquote",
      std::string("a\0b", 3),
      std::string(5000, ' ') + "number one x number two",
      std::string(3000, '\t') + "!",
      manyWords,
      // Long runs of whitespace next to command words, and openers with no
      // closer: each once cost the square or cube of its length.
      std::string(3000, '\t') + "exclamation pint",
      "caps" + std::string(3000, '\t') + "x",
      "all" + std::string(3000, '\t') + "caps" + std::string(3000, '\t') + "x",
      repeated("quote ", 3000),
      "unquote " + repeated("quote ", 3000),
      "x number one" + std::string(3000, '\t'),
  };
  for (Mode m : kModes) {
    setMode(rawValue(m));
    for (const std::string& input : inputs) {
      const std::string out = processor.process(input);
      // The message gives the size, not the text, as inputs can be long and need not be valid
      // UTF-8.
      EXPECT_TRUE(unicode::isValidUtf8(out)) << rawValue(m) << " on input of " << input.size() << " bytes";
    }
  }
  setMode("general");
  EXPECT_EQ(processor.process(" "), "");
  // Each of the three bytes of the encoded surrogate becomes its own U+FFFD. The caps command
  // still works on such a text and raises the x.
  EXPECT_EQ(processor.process("caps on \xED\xA0\x80 x"), "\uFFFD\uFFFD\uFFFD X");
}

}  // namespace
}  // namespace vk
