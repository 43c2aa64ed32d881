/*
 * Checks the conversion between WallTime and ISO 8601 text in both directions. Formatting gives
 * UTC with whole seconds, while parsing also takes offsets and fractions and must leave its output
 * untouched when it refuses the text.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

using namespace std::chrono_literals;

WallTime at(long long secondsSinceEpoch) { return WallTime(std::chrono::seconds(secondsSinceEpoch)); }

TEST(ClockTest, FormatsUtcWithWholeSeconds) {
  EXPECT_EQ(iso8601(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601(at(1797255214)), "2026-12-14T13:33:34Z");
  EXPECT_EQ(iso8601(at(1797255214) + 999ms), "2026-12-14T13:33:34Z");
  EXPECT_EQ(iso8601(at(1709208000)), "2024-02-29T12:00:00Z");
  // Before the epoch the second is floored, not rounded towards zero.
  EXPECT_EQ(iso8601(at(0) - 500ms), "1969-12-31T23:59:59Z");
}

TEST(ClockTest, RoundTripsWholeSeconds) {
  // The values include both sides of the epoch, a leap day in a century year (951782400 is
  // 2000-02-29) and the last second of 2099.
  for (long long s : {0LL, 1LL, 951782400LL, 1797255214LL, -1LL, 4102444799LL}) {
    WallTime parsed;
    ASSERT_TRUE(parseIso8601(iso8601(at(s)), parsed)) << s;
    EXPECT_EQ(parsed, at(s));
  }
}

TEST(ClockTest, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    WallTime expected;
  };
  const WallTime base = at(1769847300);  // 2026-01-31T08:15:00Z
  // An offset is subtracted to reach UTC: 10:15 at +02:00 and 02:45 at -05:30 are both 08:15Z.
  // Fractions may have any of the lengths shown, and digits after the ninth are dropped, not
  // rounded.
  const std::vector<Case> cases = {
      {"2026-01-31T08:15:00Z", base},
      {"2026-01-31T10:15:00+02:00", base},
      {"2026-01-31T02:45:00-05:30", base},
      {"2026-01-31T08:15:00+00:00", base},
      {"2026-01-31T08:15:00.250Z", base + 250ms},
      {"2026-01-31T08:15:00.5+01:00", base - 1h + 500ms},
      {"2026-01-31T08:15:00.123456789123Z", base + 123456789ns},
  };
  for (const auto& c : cases) {
    WallTime parsed;
    ASSERT_TRUE(parseIso8601(c.text, parsed)) << c.text;
    EXPECT_EQ(parsed, c.expected) << c.text;
  }
}

TEST(ClockTest, RejectsGarbageAndLeavesTheOutputAlone) {
  for (const char* bad : {"", "garbage", "2026-01-31", "2026-01-31T08:15:00", "2026-01-31 08:15:00Z",
                          "2026-1-31T08:15:00Z", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
                          "2026-04-31T00:00:00Z", "2026-01-31T24:00:00Z", "2026-01-31T08:60:00Z",
                          "2026-01-31T08:15:60Z", "2026-01-31T08:15:00Zjunk", "2026-01-31T08:15:00.Z",
                          "2026-01-31T08:15:00+0200", "2026-01-31T08:15:00+2:00", "2026-01-31T08:15:00+24:00",
                          " 2026-01-31T08:15:00Z", "2026-01-31T08:15:00z"}) {
    // A recognisable value is put in first, so a parser that wrote part of a result before
    // refusing would be noticed.
    WallTime out = at(42);
    EXPECT_FALSE(parseIso8601(bad, out)) << bad;
    EXPECT_EQ(out, at(42)) << bad;
  }
}

}  // namespace
}  // namespace vk
