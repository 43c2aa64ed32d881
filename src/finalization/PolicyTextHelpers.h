#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Unicode.h"

// Small text helpers shared by the Dual decision and rescue policies.
namespace vk::policytext {

// The text's last character (untrimmed) is exactly one of the given ASCII marks.
bool endsWithAnyOf(std::string_view text, std::string_view asciiMarks);
// Sentence end: ".", "!" or "?".
inline bool endsSentence(std::string_view text) { return endsWithAnyOf(text, ".!?"); }

// Distinct words present in both lists, and the distinct-word count of each.
struct DistinctOverlap {
  size_t shared = 0;
  size_t distinctA = 0;
  size_t distinctB = 0;
};
DistinctOverlap distinctOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Equal words as equal small integers, so that run searches compare integers.
// Holds views: the words must outlive it.
class WordIds {
 public:
  int id(std::string_view word) { return ids_.emplace(word, static_cast<int>(ids_.size())).first->second; }
  std::vector<int> ids(const std::vector<std::string>& words) {
    std::vector<int> out;
    out.reserve(words.size());
    for (const std::string& w : words) out.push_back(id(w));
    return out;
  }

 private:
  std::unordered_map<std::string_view, int> ids_;
};

// Pieces joined with `separator`.
template <typename Range>
std::string join(const Range& pieces, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) out += separator;
    out += piece;
    first = false;
  }
  return out;
}

// The comparison forms of a list of tokens.
template <typename Token>
std::vector<std::string> normalizedForms(const std::vector<Token>& tokens) {
  std::vector<std::string> forms;
  forms.reserve(tokens.size());
  for (const Token& t : tokens) forms.push_back(t.normalized);
  return forms;
}

// The original forms of a's first `aEnd` tokens followed by b's from `bStart`,
// joined with single spaces and trimmed.
template <typename Token>
std::string joinOriginals(const std::vector<Token>& a, size_t aEnd, const std::vector<Token>& b, size_t bStart) {
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i < aEnd && i < a.size(); ++i) pieces.push_back(a[i].original);
  for (size_t i = bStart; i < b.size(); ++i) pieces.push_back(b[i].original);
  return unicode::trimmed(join(pieces, " "));
}

}  // namespace vk::policytext
