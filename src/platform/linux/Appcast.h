#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UpdateFeed.h"

namespace vk::linux_backend {

// The maker's appcast (RSS with the "sparkle" names): one release per item,
// its display version from `sparkle:shortVersionString` (element or
// enclosure attribute), else `sparkle:version`, and its page from the item's
// `link`, else the channel's. Items without a version are skipped. Elements
// nested deeper than `maxAppcastDepth` and documents that are not
// well-formed XML give an error instead.
inline constexpr size_t maxAppcastDepth = 16;
FeedResult parseAppcast(std::string_view xml);

}  // namespace vk::linux_backend
