#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vk {

// The positions 0..<count of the `limit` best items, best first, where
// `better(a, b)` is a strict total order. Time n·log(limit) and memory for
// `limit` positions only: vocabularies of millions of terms are ranked at
// every dictation.
template <typename Better>
std::vector<size_t> topRanked(size_t count, size_t limit, Better better) {
  std::vector<size_t> best;
  if (limit == 0) return best;
  best.reserve(std::min(count, limit));
  // A heap whose top is the worst of the best so far.
  for (size_t i = 0; i < count; ++i) {
    if (best.size() < limit) {
      best.push_back(i);
      std::push_heap(best.begin(), best.end(), better);
    } else if (better(i, best.front())) {
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = i;
      std::push_heap(best.begin(), best.end(), better);
    }
  }
  std::sort_heap(best.begin(), best.end(), better);
  return best;
}

}  // namespace vk
