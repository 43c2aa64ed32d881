#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ClassicSpeech.h"

namespace vk {

// Pure text helpers of the recognition paths; any thread.

// Every character is a capital letter; true for the empty text.
bool isAllUppercase(std::string_view text);
// Single characters by the same rules: a single-scalar character by its
// scalar's property, any other by its case mappings.
bool isUppercaseCharacter(std::string_view character);
bool isLowercaseCharacter(std::string_view character);

// The two texts joined where the end of `base` and the start of `addition`
// share up to 8 words (compared without surrounding punctuation, ignoring
// case); none when they share none.
std::optional<std::string> joinWithWordOverlap(std::string_view base, std::string_view addition);
// The running segment's text shown behind what was committed before it.
std::string mergeWithPrefix(std::string_view prefix, std::string_view current);
// A finished segment added to the text accumulated so far.
std::string appendSegment(std::string_view accumulated, std::string_view segment);
// Too short to count as speech: blank, at most one letter or digit, or a
// single word of fewer than three.
bool isShortFragment(std::string_view text);
// A spoken formatting command ("caps on", "new line", ...) as a plain substring.
bool containsFormattingCommandCue(const std::string& text);
// The text that stands for one classic result: its segments when the
// formatted string swallowed a formatting command.
std::string classicResultText(const ClassicRecognitionResult& result);

}  // namespace vk
