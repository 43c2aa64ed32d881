#pragma once

#include <string>

namespace vk {

// The decoration drawn after a draft shown as marked text.
enum class ShimmerKind { none, live, polish };

// Frames of the animation, as pure functions of the wall clock (`time` in
// seconds since 2001-01-01 UTC), so the animation runs on across drafts.
// The draft comes first, unchanged; the animation follows two spaces later.
std::string polishShimmerFrameText(const std::string& base, double time);
// Three level bars; `level` is clamped to 0...1.
std::string liveShimmerFrameText(const std::string& base, double time, double level);

// Where the animation starts in a frame built on `base`.
inline size_t shimmerDecorationStart(const std::string& base) { return base.size(); }

}  // namespace vk
