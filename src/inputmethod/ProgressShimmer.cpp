/*
 * Builds the text frames of two animations drawn behind a draft. Each frame follows from the time,
 * the draft and, for live dictation, the level, so nothing is kept between calls. Both share the
 * spacing and the tables of glyphs below.
 */
#include "inputmethod/ProgressShimmer.h"

#include <algorithm>
#include <cmath>

namespace vk {

namespace {

const char* const spinner[10] = {"\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
                                 "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};
const char* const emptyCell = "\u00B7";
const char* const litCell = "\u2022";
const char* const thinkingDots[4] = {"", ".", "..", "..."};
const char* const levelBlocks[9] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                                    "\u2585", "\u2586", "\u2587", "\u2588"};

// floor(x) taken modulo m into 0...m-1, negative times included.
long wrapped(double x, long m) {
  long r = static_cast<long>(std::fmod(std::floor(x), static_cast<double>(m)));
  // fmod keeps the sign of its first operand: -1 with m = 10 gives -1, shifted here to 9.
  return r < 0 ? r + m : r;
}

// The floor of 0.06 keeps negative values at index 0; 0.5 gives 4, and 1 or more the full block.
int blockIndex(double value) {
  if (value >= 1) return 8;
  return static_cast<int>(std::max(value, 0.06) * 8);
}

}  // namespace

std::string polishShimmerFrameText(const std::string& base, double time) {
  std::string bar;
  const long d = wrapped(8 * time, 12);
  for (long cell = 0; cell < 12; ++cell) {
    // Distance behind the run's first cell, round the ring: d = 11 lights cells 11, 0 and 1.
    const long offset = (cell - d + 12) % 12;
    bar += offset < 3 ? litCell : emptyCell;
  }
  std::string label = std::string("Thinking ") + thinkingDots[static_cast<long>(std::floor(3 * time)) & 3];
  // Padded to the three-dot width, so the frame's length stays constant.
  label.resize(12, ' ');
  return base + "  " + spinner[wrapped(10 * time, 10)] + "  " + bar + "  " + label;
}

std::string liveShimmerFrameText(const std::string& base, double time, double level) {
  const double l = std::clamp(level, 0.0, 1.0);
  const double phase = 7.5 * time;
  const double left = 0.08 * std::sin(phase) + 0.95 * l;
  const double middle = 0.08 * std::sin(phase + 1.1) + 1.05 * l;
  const double right = 0.08 * std::sin(phase + 2.2) + 0.95 * l;
  return base + "  " + levelBlocks[blockIndex(left)] + levelBlocks[blockIndex(middle)] + levelBlocks[blockIndex(right)];
}

}  // namespace vk
