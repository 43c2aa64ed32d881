#pragma once

#include <string>
#include <string_view>

namespace vk::EmojiConverter {

// Spoken emoji names ("fire emoji", "thumbs up") become emoji; a spoken
// "emoji" after an emoji character and a name said right before its own
// emoji are dropped. Never fails.
std::string convert(std::string_view text);
std::u16string convert(std::u16string_view text);

}  // namespace vk::EmojiConverter
