/*
 * Calls the two shimmer frame functions at chosen times and levels and compares whole strings, so
 * that spacing and padding count as much as the glyphs.
 */
#include <gtest/gtest.h>

#include <string>

#include "inputmethod/ProgressShimmer.h"

// The animation's frames as functions of the clock.

namespace vk {
namespace {

const std::string dot = "\u00B7", bullet = "\u2022";

// Builds the twelve-cell bar with the listed cells lit. The order of the list does not matter, so
// {11, 0, 1} is simply the window that wraps round the end.
std::string cells(std::initializer_list<int> lit) {
  std::string bar;
  for (int cell = 0; cell < 12; ++cell) {
    bool on = false;
    for (int l : lit) on = on || l == cell;
    bar += on ? bullet : dot;
  }
  return bar;
}

TEST(ProgressShimmer, ThinkingFramesOverTime) {
  struct Case {
    double time;
    std::string spinner, bar, label;
  };
  // 12 s: floor(10 t) = 120, floor(8 t) = 96 = 8 * 12, floor(3 t) = 36 = 9 * 4.
  const Case cases[] = {
      {12.0, "\u280B", cells({0, 1, 2}), "Thinking    "},
      {12.125, "\u2819", cells({1, 2, 3}), "Thinking    "},
      {12.34, "\u2838", cells({2, 3, 4}), "Thinking .  "},
      {12.7, "\u2827", cells({5, 6, 7}), "Thinking .. "},
      {13.0, "\u280B", cells({8, 9, 10}), "Thinking ..."},
      {12.0 + 11.0 / 8, "\u2838", cells({11, 0, 1}), "Thinking    "},
      {-0.05, "\u280F", cells({11, 0, 1}), "Thinking ..."},
  };
  // The negative time needs floor and a non-negative remainder: -0.05 s gives floor(-0.5) = -1,
  // which has to become spinner frame 9, and likewise bar start 11 and label 3.
  for (const auto& c : cases) {
    EXPECT_EQ(polishShimmerFrameText("Hi", c.time), "Hi  " + c.spinner + "  " + c.bar + "  " + c.label) << c.time;
  }
}

TEST(ProgressShimmer, LiveBarsFollowTheLevel) {
  const double wholeTurn = 2 * 3.141592653589793 / 7.5 * 100;  // phase 200 pi
  struct Case {
    double level;
    std::string bars;
  };
  const Case cases[] = {
      {0.5, "\u2583\u2584\u2584"},
      {0.0, "   "},
      {-0.2, "   "},
      {1.2, "\u2587\u2588\u2588"},
      {1.0, "\u2587\u2588\u2588"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(liveShimmerFrameText("so far", wholeTurn, c.level), "so far  " + c.bars) << c.level;
  }
  // At full level the bars waver between the two highest steps and the top one.
  for (double t = 0; t < 1; t += 0.01) {
    const std::string frame = liveShimmerFrameText("", t, 1.0);
    // With empty text the frame opens with its two spaces, and each block is three UTF-8 bytes, so
    // the walk starts at 2 and steps by 3.
    for (size_t i = 2; i < frame.size(); i += 3) {
      const std::string block = frame.substr(i, 3);
      EXPECT_TRUE(block == "\u2586" || block == "\u2587" || block == "\u2588") << t;
    }
  }
}

}  // namespace
}  // namespace vk
