#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vk::linux_backend {

// How an English word sounds, in the phones of pocketsphinx's US English model
// ("K AH B ER N IY T S"), from flite's CMU lexicon and, for words it lacks, its
// letter-to-sound rules. Both speak the CMU phone set the model was trained
// on, so only stress marks and flite's schwa need mapping. Any thread.
class FlitePronunciations {
 public:
  // None for a word it cannot say: one with digits, symbols or letters other
  // than a to z. Apostrophes are silent and a hyphen joins two words
  // ("o'brien", "kube-proxy"); letter case does not matter.
  static std::optional<std::string> pronunciation(std::string_view word);
};

}  // namespace vk::linux_backend
