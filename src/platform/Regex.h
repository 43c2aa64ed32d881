#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// A range in UTF-16 code units; location is npos for a group that did not take part.
struct TextRange {
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t location = npos;
  size_t length = 0;
  bool found() const { return location != npos; }
  size_t end() const { return location + length; }
};

struct RegexMatch {
  std::vector<TextRange> ranges;  // [0] is the whole match
  TextRange range(size_t group = 0) const { return group < ranges.size() ? ranges[group] : TextRange{}; }
};

// A compiled ICU pattern. Immutable once built; matching creates its own
// matcher, so one Regex may be shared by every thread.
class Regex {
 public:
  // Patterns assembled from data at run time: none when the pattern does not compile.
  static std::shared_ptr<const Regex> compile(std::string_view pattern);
  // A pattern of the program itself: stops the program when it does not
  // compile. Keep the result in a function-local static so it is built once.
  static std::shared_ptr<const Regex> builtIn(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }

  // UTF-16 interface (positions count code units).
  std::vector<RegexMatch> matches(std::u16string_view text) const;
  std::optional<RegexMatch> firstMatch(std::u16string_view text, size_t from = 0) const;
  bool matchesEntire(std::u16string_view text) const;
  // Replaces every match with the template: "$1" is capture group 1 (empty when
  // it did not take part); every other character is literal.
  std::u16string replacing(std::u16string_view text, std::u16string_view templ) const;
  // Replaces every match with what the callback returns.
  std::u16string replacing(std::u16string_view text,
                           const std::function<std::u16string(const RegexMatch&, std::u16string_view)>& make) const;

  // UTF-8 conveniences over the above.
  bool contains(std::string_view text) const;
  bool fullMatch(std::string_view text) const;
  std::string replace(std::string_view text, std::string_view templ) const;
  size_t count(std::string_view text) const;

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

 private:
  struct Impl;
  Regex(std::string pattern, std::unique_ptr<Impl> impl);
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

// Text of a range of a UTF-16 string.
inline std::u16string_view substring(std::u16string_view text, TextRange r) {
  if (!r.found() || r.location > text.size()) return {};
  return text.substr(r.location, r.length);
}

}  // namespace vk
