#include "textprocessing/TextProcessor+Support.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "platform/Unicode.h"

namespace vk::textpasses {

namespace {

int32_t icuLength(size_t n) { return static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)); }

bool isAscii(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

std::u16string asciiLowercased(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

icu::UnicodeString alias(std::u16string_view text) {
  return icu::UnicodeString(false, text.data(), icuLength(text.size()));
}

std::u16string fromIcu(const icu::UnicodeString& s) {
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

bool isSpaceOrTab(char16_t c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isAsciiWordUnit(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

std::atomic<bool> quickChecks{true};

// Calls visit(start, folded, count) for each scalar of the text with its full
// case folding (at most a few code units).
template <class Visit>
void forEachFoldedScalar(std::u16string_view text, Visit visit) {
  const int32_t length = icuLength(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U16_NEXT(text.data(), i, length, c);
    UChar folded[8];
    int32_t n = 1;
    if (c < 0x80) {
      folded[0] = static_cast<UChar>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      UErrorCode status = U_ZERO_ERROR;
      n = u_strFoldCase(folded, 8, text.data() + start, i - start, U_FOLD_CASE_DEFAULT, &status);
      if (U_FAILURE(status) || n <= 0 || n > 8) {
        n = i - start;
        std::copy(text.data() + start, text.data() + i, folded);
      }
    }
    visit(static_cast<size_t>(start), folded, n);
  }
}

}  // namespace

bool isPatternSpace(char16_t c) {
  if (c < 0x80) return c == u' ' || (c >= u'\t' && c <= u'\r');
  return u_isUWhiteSpace(c);
}

bool isLineTerminator(char16_t c) { return (c >= u'\n' && c <= u'\r') || c == 0x85 || c == 0x2028 || c == 0x2029; }

// The code points whose full case folding holds ASCII characters; all lie in
// the basic plane (a test holds ICU's data to this list).
bool foldsToAscii(char16_t c) {
  static constexpr char16_t kFoldsToAscii[] = {0x00DF, 0x0130, 0x0149, 0x017F, 0x01F0, 0x1E96, 0x1E97,
                                               0x1E98, 0x1E99, 0x1E9A, 0x1E9E, 0x212A, 0xFB00, 0xFB01,
                                               0xFB02, 0xFB03, 0xFB04, 0xFB05, 0xFB06};
  return std::find(std::begin(kFoldsToAscii), std::end(kFoldsToAscii), c) != std::end(kFoldsToAscii);
}

std::string foldedLiteral(std::string_view literal) {
  std::string out(literal);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::u16string foldCase(std::u16string_view text) {
  if (isAscii(text)) return asciiLowercased(text);
  icu::UnicodeString s = alias(text);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return fromIcu(s);
}

std::u16string lowercased(std::u16string_view text) {
  if (isAscii(text)) return asciiLowercased(text);
  return unicode::toUtf16(unicode::lowercased(unicode::toUtf8(text)));
}

std::u16string uppercased(std::u16string_view text) {
  return unicode::toUtf16(unicode::uppercased(unicode::toUtf8(text)));
}

// Every White_Space and space-separator character lies in the basic plane,
// so a code unit test is exact.
template <class Trimmed>
std::u16string_view trimmedWhere(std::u16string_view text, Trimmed trimmed) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && trimmed(text[first])) ++first;
  while (last > first && trimmed(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::u16string_view trimmedWhitespace(std::u16string_view text) {
  return trimmedWhere(text, [](char16_t c) { return u_isUWhiteSpace(c) != 0; });
}

std::u16string_view trimmedSpacesAndTabs(std::u16string_view text) { return trimmedWhere(text, isSpaceOrTab); }

std::optional<TextRange> findIgnoringCase(std::u16string_view text, std::u16string_view needle) {
  const std::u16string key = foldCase(needle);
  if (key.empty() || text.empty()) return std::nullopt;

  // The folded text, and for each of its units the text position of the
  // scalar it came from, so a match maps back onto whole scalars.
  std::u16string folded;
  std::vector<size_t> origin;
  std::vector<bool> startsScalar;
  folded.reserve(text.size());
  origin.reserve(text.size() + 1);
  startsScalar.reserve(text.size() + 1);
  forEachFoldedScalar(text, [&](size_t start, const UChar* units, int32_t n) {
    for (int32_t k = 0; k < n; ++k) {
      folded.push_back(units[k]);
      origin.push_back(start);
      startsScalar.push_back(k == 0);
    }
  });
  origin.push_back(text.size());
  startsScalar.push_back(true);

  for (size_t p = folded.find(key); p != std::u16string::npos; p = folded.find(key, p + 1)) {
    const size_t end = p + key.size();
    if (startsScalar[p] && startsScalar[end]) return TextRange{origin[p], origin[end] - origin[p]};
  }
  return std::nullopt;
}

void setQuickChecksEnabled(bool enabled) { quickChecks.store(enabled, std::memory_order_relaxed); }

bool quickChecksEnabled() { return quickChecks.load(std::memory_order_relaxed); }

size_t startOfSpacesBefore(std::u16string_view text, size_t position) {
  size_t start = std::min(position, text.size());
  while (start > 0 && isPatternSpace(text[start - 1])) --start;
  return start;
}

// The folded text is kept one byte per folded code unit: ASCII as itself,
// anything else as 0x80, which no ASCII literal matches and which never
// counts as a word character. Literals are all ASCII, so this loses nothing
// and lets the search run over bytes. Only the few characters whose folding
// holds ASCII letters (ß → ss, ſ → s, K → k, ﬁ → fi, ...) change lengths;
// without them the folded bytes line up with the text.
void FoldedText::reset(std::u16string_view text) {
  length_ = text.size();
  origin_.clear();
  foldedFrom_.clear();
  narrow_.resize(text.size());
  direct_ = true;
  for (size_t i = 0; i < text.size() && direct_; ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      narrow_[i] = static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c);
    } else {
      narrow_[i] = static_cast<char>(0x80);
      direct_ = !foldsToAscii(c);
    }
  }
  if (direct_) return;

  narrow_.clear();
  origin_.reserve(text.size() + 1);
  foldedFrom_.assign(text.size() + 1, 0);
  size_t previous = 0;
  forEachFoldedScalar(text, [&](size_t start, const UChar* units, int32_t n) {
    std::fill(foldedFrom_.begin() + static_cast<std::ptrdiff_t>(previous),
              foldedFrom_.begin() + static_cast<std::ptrdiff_t>(start) + 1, narrow_.size());
    previous = start + 1;
    for (int32_t k = 0; k < n; ++k) {
      narrow_.push_back(units[k] < 0x80 ? static_cast<char>(units[k]) : static_cast<char>(0x80));
      origin_.push_back(start);
    }
  });
  std::fill(foldedFrom_.begin() + static_cast<std::ptrdiff_t>(previous), foldedFrom_.end(), narrow_.size());
  origin_.push_back(text.size());
}

// A literal on a word boundary cannot follow or precede a word character;
// only ASCII neighbours are judged, anything else may be either.
size_t FoldedText::find(std::string_view literal, size_t from, Edges edges) const {
  if (from > length_) return npos;
  if (!quickChecksEnabled()) return from;
  auto isWordByte = [](char c) { return c != static_cast<char>(0x80) && isAsciiWordUnit(static_cast<char16_t>(c)); };
  auto fits = [&](size_t p) {
    if (edges == Edges::none) return true;
    if (p > 0 && isWordByte(narrow_[p - 1])) return false;
    const size_t end = p + literal.size();
    return edges == Edges::start || end >= narrow_.size() || !isWordByte(narrow_[end]);
  };
  for (size_t p = narrow_.find(literal, direct_ ? from : foldedFrom_[from]); p != std::string::npos;
       p = narrow_.find(literal, p + 1))
    if (fits(p)) return direct_ ? p : origin_[p];
  return npos;
}

std::vector<RegexMatch> matchesAtLiteral(const Regex& regex, std::u16string_view text, const FoldedText& folded,
                                         std::string_view literal, FoldedText::Edges edges) {
  return matchesFrom(regex, text, [&](size_t p) { return folded.find(literal, p, edges); });
}

bool replaceMatches(std::u16string& text, const std::vector<RegexMatch>& matches, std::u16string_view templ) {
  if (matches.empty()) return false;
  std::u16string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const RegexMatch& m : matches) {
    const TextRange whole = m.range(0);
    out.append(text, copied, whole.location - copied);
    for (size_t i = 0; i < templ.size(); ++i) {
      if (templ[i] == u'$' && i + 1 < templ.size() && templ[i + 1] == u'1') {
        out += substring(text, m.range(1));
        ++i;
      } else {
        out.push_back(templ[i]);
      }
    }
    copied = whole.end();
  }
  out.append(text, copied);
  text = std::move(out);
  return true;
}

bool replaceAll(const Regex& regex, std::u16string& text, std::u16string_view templ) {
  return replaceMatches(text, regex.matches(text), templ);
}

void collapseRunsOfSpaces(std::u16string& text) {
  static const auto runOfSpaces = Regex::builtIn(R"( {2,})");
  if (mayHold(text, u"  ")) replaceAll(*runOfSpaces, text, u" ");
}

bool mayHold(std::u16string_view text, std::u16string_view needle) {
  return !quickChecksEnabled() || text.find(needle) != std::u16string_view::npos;
}

bool mayHoldAnyOf(std::u16string_view text, std::u16string_view characters) {
  return !quickChecksEnabled() || text.find_first_of(characters) != std::u16string_view::npos;
}

}  // namespace vk::textpasses
