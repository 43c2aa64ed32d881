/*
 * Exercises the regular expression wrapper through its UTF-8 calls (count, contains, replace,
 * fullMatch) and its UTF-16 ones (firstMatch, matches, matchesEntire, replacing). Tests obtain a
 * compiled pattern from make, then compare counts, ranges or replaced text with values worked out
 * by hand. Ranges are in UTF-16 code units, so the tests that check positions pass UTF-16 text.
 * Patterns come either from compile, which returns null on bad syntax, or from builtIn, which ends
 * the process.
 */
#include "platform/Regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace vk {
namespace {

// A fatal assertion needs a void function, so a pattern that does not compile is recorded here,
// with its text, before the null reaches the caller.
std::shared_ptr<const Regex> make(std::string_view pattern) {
  auto re = Regex::compile(pattern);
  EXPECT_NE(re, nullptr) << pattern;
  return re;
}

TEST(RegexTest, PositionsCountUtf16CodeUnits) {
  auto re = make("world");
  // Thumbs up and its skin tone are two code units each.
  const std::u16string text = u"👍🏽 world";
  const auto m = re->firstMatch(text);
  ASSERT_TRUE(m);
  // Two emoji code points at two units each plus the space put the word at 2 + 2 + 1 = 5.
  EXPECT_EQ(m->range().location, 5u);
  EXPECT_EQ(m->range().length, 5u);
  EXPECT_EQ(substring(text, m->range()), u"world");

  auto emoji = make("\\x{1F600}+");
  const auto e = emoji->firstMatch(u"a😀😀b");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->range().location, 1u);
  // The plus repeats the whole code point, not its second surrogate: two emoji of two units make
  // 4.
  EXPECT_EQ(e->range().length, 4u);
}

TEST(RegexTest, IcuSyntax) {
  struct Case {
    const char* pattern;
    std::string text;
    size_t count;
  };
  // The punctuation row counts runs: the comma, the three dots, and each guillemet make 4. The
  // U+00E9 row finds only the precomposed letter, so canonically equal spellings are not matched.
  const std::vector<Case> cases = {
      {"(?<=Mr)\\.", "Mr. and Dr. Mr.", 2},
      {"(?<!\\S)x", "x ax x", 2},
      {"(?i)hello", "HeLLo hello HELLO", 3},
      {"(?m)^line", "line one\nline two", 2},
      {"^line", "line one\nline two", 1},
      {"\\x{00E9}", "caf\u00E9 cafe\u0301", 1},
      {"\\p{P}+", "Hi, there... «ok»", 4},
      {"\\b\\w+\\b", "Zoë's 東京", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(make(c.pattern)->count(c.text), c.count) << c.pattern << " on " << c.text;
}

TEST(RegexTest, GroupsThatDoNotTakePartAreNotFound) {
  auto re = make("(\\d+)(px)?");
  const auto all = re->matches(u"10px 20");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].range(1).location, 0u);
  EXPECT_EQ(all[0].range(2).location, 2u);
  EXPECT_EQ(all[1].range(0).location, 5u);
  EXPECT_FALSE(all[1].range(2).found());
  EXPECT_FALSE(all[1].range(7).found());  // a group the pattern does not have
  // A range that was not found yields empty text, so callers may take the substring without
  // checking found() first.
  EXPECT_EQ(substring(u"10px 20", all[1].range(2)), u"");
}

TEST(RegexTest, FirstMatchFromAnOffset) {
  auto re = make("\\d");
  const std::u16string text = u"1a2";
  // The location counts from the start of the text, not from the offset given.
  EXPECT_EQ(re->firstMatch(text, 1)->range().location, 2u);
  // Offset 3 is the end of the text and 99 lies beyond it; both mean no match, not an error.
  EXPECT_FALSE(re->firstMatch(text, 3));
  EXPECT_FALSE(re->firstMatch(text, 99));
  // Look-behind still sees the text before the offset.
  EXPECT_EQ(make("(?<=a)2")->firstMatch(text, 2)->range().location, 2u);
}

TEST(RegexTest, EntireMatch) {
  auto re = make("[a-z]+");
  EXPECT_TRUE(re->matchesEntire(u"abc"));
  EXPECT_FALSE(re->matchesEntire(u"abc1"));
  EXPECT_TRUE(re->fullMatch("abc"));
  EXPECT_FALSE(re->fullMatch(""));
  EXPECT_TRUE(re->contains("12x"));
}

TEST(RegexTest, TemplatesKnowOnlyGroupOne) {
  struct Case {
    const char* pattern;
    std::string text;
    std::string templ;
    std::string expected;
  };
  // Only a dollar followed by 1 is replaced; other dollars and backslashes are copied. So "$10"
  // gives group one and then a 0, "$$1" keeps its first dollar, and "$2$1" on "a-b" gives "$2a". A
  // group that is absent or took no part inserts nothing.
  const std::vector<Case> cases = {
      {"(\\w+)@", "me@ you@", "[$1]", "[me] [you]"},
      {"(\\w+)-(\\w+)", "a-b", "$2$1", "$2a"},
      {"(x)", "x", "\\$1\\", "\\x\\"},
      {"(x)", "x", "$", "$"},
      {"(x)", "x", "$10", "x0"},
      {"(x)", "x", "$$1", "$x"},
      {"(a)?b", "b ab", "<$1>", "<> <a>"},
      {"x", "axb", "$1", "ab"},  // no group 1 at all
      {"(\\d+)", "no digits", "#", "no digits"},
      {"(👍)", "a👍b", "$1$1", "a👍👍b"},
      {"😀", "😀x😀", "é", "éxé"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(make(c.pattern)->replace(c.text, c.templ), c.expected) << c.pattern << " -> " << c.templ;
}

TEST(RegexTest, EmptyMatchesAdvance) {
  auto re = make("x*");
  // The pattern matches emptily before a, before b and at the end, which makes 3; a search that
  // did not step forward after an empty match would never finish.
  EXPECT_EQ(re->count("ab"), 3u);
  EXPECT_EQ(re->replace("ab", "-"), "-a-b-");
  EXPECT_EQ(re->replace("", "-"), "-");
}

TEST(RegexTest, CallbackReplacement) {
  auto re = make("(\\d+)");
  const std::u16string out = re->replacing(u"a1b22", [](const RegexMatch& m, std::u16string_view text) {
    return u"<" + std::u16string(substring(text, m.range(1))) + u">";
  });
  EXPECT_EQ(out, u"a<1>b<22>");
}

TEST(RegexTest, RuntimePatternThatDoesNotCompileIsNull) {
  // Among these are a repeat whose maximum is below its minimum, a look-behind of unbounded length
  // and a code point past U+10FFFF.
  for (const char* bad : {"(", "[a-", "a{2,1}", "(?<=a+)b", "\\x{110000}", "*"}) EXPECT_EQ(Regex::compile(bad), nullptr) << bad;
  auto ok = Regex::compile("(?i)é+");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->pattern(), "(?i)é+");
  EXPECT_TRUE(ok->contains("CAFÉ"));
}

TEST(RegexDeathTest, BuiltInPatternThatDoesNotCompileStopsTheProgram) {
  // This style runs the test binary afresh for the child process instead of carrying on from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second argument is a regular expression searched for in the child's stderr, so the message
  // has to contain the failing pattern.
  EXPECT_DEATH(Regex::builtIn("(unclosed"), "\\(unclosed");
}

TEST(RegexTest, BuiltInPatternIsBuiltOnce) {
  auto get = [] {
    static const auto re = Regex::builtIn("\\s+");
    return re;
  };
  // The static is initialised on the first call only, so both calls give the same object.
  EXPECT_EQ(get().get(), get().get());
  EXPECT_EQ(get()->replace("a \t b", " "), "a b");
}

TEST(RegexTest, BrokenInputDoesNotFail) {
  auto re = make("a");
  EXPECT_EQ(re->matches(std::u16string{0xD800, u'a', 0xDC00}).size(), 1u);
  // The byte that is not UTF-8 comes out as U+FFFD, and the match after it is still replaced. The
  // literal is split because a hex escape would otherwise take in the following a.
  EXPECT_EQ(re->replace("\xFF" "a", "b"), "\uFFFD" "b");
}

TEST(RegexTest, OnePatternServesManyThreads) {
  auto re = make("(\\w+)@(\\w+)");
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element.
  std::vector<std::string> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      std::string text;
      for (int i = 0; i < 200; ++i) text += "user" + std::to_string(t) + "@host ";
      results[t] = re->replace(text, "$1");
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < results.size(); ++t) {
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "user" + std::to_string(t) + " ";
    EXPECT_EQ(results[t], expected);
  }
}

}  // namespace
}  // namespace vk
