#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// Finds which of many texts may occur in a given text by looking up the
// text's pieces instead of searching for every one of them: the cost follows
// the text's length and the number of distinct lengths, not the number of
// texts. Matches are by hash, so the caller confirms each candidate.
class TermOccurrenceIndex {
 public:
  TermOccurrenceIndex() = default;
  // `count` texts, each given by `textAt` in the form it is looked for in;
  // empty ones occur nowhere.
  TermOccurrenceIndex(size_t count, const std::function<std::string(size_t)>& textAt);

  // The positions of the texts that may occur in `text`, ascending, each once.
  std::vector<size_t> candidates(std::string_view text) const;

 private:
  struct Entry {
    uint64_t hash;
    size_t position;
    bool operator<(const Entry& other) const {
      return hash != other.hash ? hash < other.hash : position < other.position;
    }
  };
  std::vector<Entry> entries_;  // sorted
  std::vector<size_t> lengths_;  // the distinct lengths in bytes, ascending
};

}  // namespace vk
