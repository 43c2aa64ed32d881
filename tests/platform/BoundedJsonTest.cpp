/*
 * Checks JSON parsing that limits nesting, in three forms: a whole document, an array handed over
 * element by element, and a flat array of strings. Table cases pair a text with its expected
 * outcome, and a failed parse must also fill in the error text. The two array forms deliver
 * through callbacks while they parse, so elements seen before a failure have already reached the
 * caller. The tests pin down exactly which ones those are.
 */
#include "platform/BoundedJson.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vk {
namespace {

// For example, nested(3) is "[[[]]]", whose innermost array is empty, so the depth equals the
// number of opening brackets.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BoundedJsonTest, ParsesDocumentsUpToTheDepthLimit) {
  struct Case {
    const char* name;
    std::string text;
    // The limit is inclusive and counts open containers: {"a":[{"b":[]}]} opens object, array,
    // object, array, which is 4 and passes, and one more {} inside makes 5.
    size_t maxDepth;
    bool parses;
  } cases[] = {
      {"a scalar needs no depth", "7", 0, true},
      {"an empty object", "{}", 1, true},
      {"arrays at the limit", nested(4), 4, true},
      {"arrays one past the limit", nested(5), 4, false},
      {"objects and arrays count alike", R"({"a":[{"b":[]}]})", 4, true},
      {"objects one past the limit", R"({"a":[{"b":[{}]}]})", 4, false},
      {"only the deepest path counts", R"([[[]],[[]],[[]]])", 3, true},
      {"brackets inside strings are text", R"(["[[[[[[", "{{{{{{"])", 1, true},
      {"a million levels", nested(1'000'000), maxJsonDepth, false},
      {"malformed", "[1,", maxJsonDepth, false},
      {"trailing content", "[] []", maxJsonDepth, false},
      {"invalid UTF-8 in a string", "[\"\xff\"]", maxJsonDepth, false},
      {"a number too large for a double", "[1e400]", maxJsonDepth, false},
      {"the largest double", "[1.7976931348623157e308]", maxJsonDepth, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto parsed = parseBoundedJson(c.text, &error, c.maxDepth);
    EXPECT_EQ(parsed.has_value(), c.parses);
    EXPECT_EQ(error.empty(), c.parses) << error;
    if (parsed) {
      // The library's own parser serves as the reference. It runs only for texts that were
      // accepted, so the million-level one never reaches it.
      EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
    }
  }
}

// The second "a" replaces the first one's value entirely, even though a number gives way to an
// object.
TEST(BoundedJsonTest, LaterKeysOfTheSameNameWin) {
  auto parsed = parseBoundedJson(R"({"a":1,"b":[2],"a":{"c":3}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"a":{"c":3},"b":[2]})"));
}

TEST(BoundedJsonTest, ArrayElementsArriveOneAtATime) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<nlohmann::json> elements;
    bool parses;
  } cases[] = {
      {"scalars and containers", R"([1,"two",{"three":[3]},[4,[4]],null])",
       {1, "two", {{"three", {3}}}, nlohmann::json::parse("[4,[4]]"), nullptr}, true},
      {"an empty array", "[]", {}, true},
      {"an object is no array", R"({"a":1})", {}, false},
      {"a scalar is no array", "1", {}, false},
      {"elements before the damage still arrive", R"([1,2,)", {1, 2}, false},
      {"an element past the depth limit", "[1," + nested(maxJsonDepth) + "]", {1}, false},
  };
  // In the last case the outer array adds a level to nested(maxJsonDepth), so the second element
  // goes one past the limit, after 1 has already been delivered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<nlohmann::json> seen;
    std::string error;
    // A false result does not take back elements already passed on, so a caller that needs all or
    // nothing has to discard them itself.
    EXPECT_EQ(parseBoundedJsonArray(c.text, [&](nlohmann::json&& e) { seen.push_back(std::move(e)); }, &error),
              c.parses);
    EXPECT_EQ(seen, c.elements);
    EXPECT_EQ(error.empty(), c.parses) << error;
  }
}

TEST(BoundedJsonTest, AnElementThatThrowsStopsTheParse) {
  int seen = 0;
  auto decode = [&](nlohmann::json&& e) {
    // Counted before the throw, so 1 and "x" make two. A count of 3 would mean the parse went on
    // after the exception.
    ++seen;
    if (e.is_string()) throw std::runtime_error("no strings here");
  };
  // The callback's exception has to reach the caller unchanged, not be turned into a false result
  // and an error text.
  EXPECT_THROW(parseBoundedJsonArray(R"([1,"x",3])", decode), std::runtime_error);
  EXPECT_EQ(seen, 2);
}

TEST(BoundedJsonTest, AFlatListOfStringsArrivesStringByString) {
  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    Strings strings;
    const char* error;  // none when it parses
  } cases[] = {
      {"plain strings", R"(["Kesto", "", "  spaced "])", {"Kesto", "", "  spaced "}, nullptr},
      {"escapes are decoded", R"(["say \"hi\"", "back\\slash", "\u00e9\n"])",
       {"say \"hi\"", "back\\slash", "\xc3\xa9\n"}, nullptr},
      {"brackets inside strings are text", R"(["[", "{\"a\":1}"])", {"[", "{\"a\":1}"}, nullptr},
      {"an empty array", " [ ] ", {}, nullptr},
      {"a number element", R"(["Kesto", 7])", {"Kesto"}, "an element is not a string"},
      {"a nested array", R"(["Kesto", ["deep"]])", {"Kesto"}, "an element is not a string"},
      {"an object element", R"([{"text":"Kesto"}])", {}, "an element is not a string"},
      {"null", R"([null])", {}, "an element is not a string"},
      {"an object", R"({"a":"b"})", {}, "the document is not an array"},
      {"a string", R"("Kesto")", {}, "the document is not an array"},
      {"malformed", R"(["Kesto",)", {"Kesto"}, "parse error"},
      {"trailing content", R"(["a"] ["b"])", {"a"}, "parse error"},
      {"invalid UTF-8", "[\"\xff\"]", {}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays 0 when the size callback is not called, which suits documents that are not arrays,
    // since they deliver no strings either.
    size_t expected = 0;
    Strings seen;
    std::string error;
    // The first callback announces how many strings to expect, so a caller can reserve room, and
    // the second receives each decoded string.
    const bool parsed = parseJsonStringArray(
        c.text, [&](size_t n) { expected = n; }, [&](const std::string& s) { seen.push_back(s); }, &error);
    EXPECT_EQ(parsed, c.error == nullptr);
    EXPECT_EQ(seen, c.strings);
    // Errors are matched by a fragment anywhere in the text, because the parser's own messages
    // carry further detail around "parse error".
    if (c.error)
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    else
      EXPECT_EQ(expected, c.strings.size()) << "a list is sized exactly once";
    // Holds for failed parses as well: the announced size may exceed what arrives, as when a later
    // element is not a string, but must not fall short of it.
    EXPECT_GE(expected, seen.size());
  }
}

}  // namespace
}  // namespace vk
