#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "textprocessing/VocabularyTerm.h"

namespace vk {

// The texts of a list of terms, read where they are: a vocabulary of millions
// of terms is not copied to be looked through. Holds no texts itself, so it
// lives no longer than the list it was made from.
class TermTexts {
 public:
  TermTexts(const std::vector<std::string>& texts) : strings_(texts.data()), size_(texts.size()) {}
  TermTexts(const std::vector<VocabularyTerm>& terms) : terms_(terms.data()), size_(terms.size()) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string& operator[](size_t i) const { return terms_ ? terms_[i].text : strings_[i]; }

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    Iterator(const TermTexts* texts, size_t i) : texts_(texts), i_(i) {}
    const std::string& operator*() const { return (*texts_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const TermTexts* texts_;
    size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size_}; }

 private:
  const std::string* strings_ = nullptr;
  const VocabularyTerm* terms_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vk
