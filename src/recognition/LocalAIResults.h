#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/WordHelpers.h"

namespace vk::local_ai_results {

// Which text a Local AI session keeps when a newer partial or final arrives:
// an earlier partial that was richer, or kept a leading list marker, wins over
// a shorter later text. Both texts are returned as they came.
std::string chooseLocalEngineFinal(const std::string& current, const std::string& candidate);
// Blank, or only a few punctuation marks and symbols.
bool isLowSignalText(std::string_view text);
// What a silent capture tends to leave: low signal, or one short word behind punctuation.
bool looksLikeSilentResidual(std::string_view text);
// An empty final after a silent capture: whether the committed text is left over from nothing.
bool shouldDiscardSilentResidual(std::string_view final, std::string_view residual, bool sawSpeech,
                                 bool captureBecameActive);
// "3. buy milk" gives 3 (1 to 20), "number two ..." gives 2 (one to ten); none otherwise.
std::optional<int> leadingListNumber(const WordList& words);

}  // namespace vk::local_ai_results
