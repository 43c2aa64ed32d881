/*
 * Cuts text into words at Unicode whitespace, brings the words to one comparable form, and
 * measures repetition or looks for word sequences in the result. splitOnWhitespace does the
 * cutting; whitespaceTokens copies its pieces as they are, while normalizedWords and
 * longestRepeatRun also trim and lower-case them. ASCII pieces take a shorter path through
 * trimming and composing. No function keeps state between calls.
 */
#include "core/WordHelpers.h"

#include "platform/Unicode.h"

#include <algorithm>
#include <unordered_set>

namespace vk {

// Entries are lower-case and bare, the form normalizedWords yields; a raw "Please," would not be
// found here.
const std::set<std::string> trailingCourtesyWords = {"ok", "okay", "please", "hey", "vantrel", "kesto"};

namespace {

// A character is whitespace (or punctuation) when its first scalar is: a
// combining mark riding on a space belongs to the separator, not to a word.
bool startsWith(std::string_view character, bool (*test)(char32_t)) {
  const unsigned char lead = static_cast<unsigned char>(character.front());
  if (lead < 0x80) return test(lead);
  // A character whose first scalar cannot be read passes no test, so it stays part of a word.
  const auto c = unicode::firstScalar(character);
  return c && test(*c);
}

// Words come out in NFC so that the plain string comparisons of their users
// treat canonically equivalent spellings as the same word.
std::string lowerWord(std::string_view piece) {
  if (unicode::isAscii(piece)) return unicode::lowercased(piece);
  // Composing comes last because lower-casing can itself leave a sequence that is not in NFC.
  return unicode::nfc(unicode::lowercased(piece));
}

// Most dictation is ASCII, where every byte is a character (CR LF aside, and
// neither is punctuation); skipping ICU there keeps the helpers cheap.
std::string_view trimAsciiPunctuation(std::string_view piece) {
  size_t first = 0;
  size_t last = piece.size();
  while (first < last && unicode::isPunctuation(static_cast<unsigned char>(piece[first]))) ++first;
  while (last > first && unicode::isPunctuation(static_cast<unsigned char>(piece[last - 1]))) --last;
  return piece.substr(first, last - first);
}

// Works on whole grapheme clusters, so a combining mark goes together with the punctuation it sits
// on. Punctuation inside the piece stays, and a piece of nothing but punctuation comes back empty.
std::string_view trimPunctuation(std::string_view piece) {
  if (unicode::isAscii(piece)) return trimAsciiPunctuation(piece);
  const std::vector<size_t> bounds = unicode::graphemeBoundaries(piece);
  size_t first = 0;
  size_t last = bounds.size() - 1;  // index of the end boundary
  auto isPunct = [&](size_t i) {
    return startsWith(piece.substr(bounds[i], bounds[i + 1] - bounds[i]), unicode::isPunctuation);
  };
  while (first < last && isPunct(first)) ++first;
  while (last > first && isPunct(last - 1)) --last;
  return piece.substr(bounds[first], bounds[last] - bounds[first]);
}

}  // namespace

// The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> splitOnWhitespace(std::string_view text, long maxSplits, bool omittingEmptySubsequences) {
  std::vector<std::string_view> result;
  size_t pieceStart = 0;
  auto append = [&](size_t end) {
    if (pieceStart == end && omittingEmptySubsequences) return false;
    result.push_back(text.substr(pieceStart, end - pieceStart));
    return true;
  };
  // The text stays in one piece here; an empty text yields no piece, or one empty piece when
  // empties are kept.
  if (maxSplits == 0 || text.empty()) {
    append(text.size());
    return result;
  }
  const std::vector<size_t> bounds = unicode::graphemeBoundaries(text);
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::string_view character = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
    if (!startsWith(character, unicode::isWhitespace)) continue;
    const bool appended = append(bounds[i]);
    pieceStart = bounds[i + 1];
    // Only pieces that were kept count towards the limit, so leading spaces use up no split when
    // empties are omitted. The remainder is not trimmed: "a  b" with one split gives "a" and " b".
    if (appended && maxSplits > 0 && result.size() == static_cast<size_t>(maxSplits)) break;
  }
  // Text that ends in whitespace leaves an empty last piece, which is dropped unless empties are
  // kept.
  if (pieceStart != text.size() || !omittingEmptySubsequences) result.push_back(text.substr(pieceStart));
  return result;
}

WordList whitespaceTokens(std::string_view text) {
  WordList words;
  for (std::string_view piece : splitOnWhitespace(text)) words.emplace_back(piece);
  return words;
}

// Can return fewer words than whitespaceTokens: "Don't -- STOP!" has three pieces but gives
// "don't" and "stop", as "--" trims to nothing.
WordList normalizedWords(std::string_view text) {
  WordList words;
  for (std::string_view piece : splitOnWhitespace(text)) {
    const std::string_view core = trimPunctuation(piece);
    if (core.empty()) continue;
    std::string word = lowerWord(core);
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

std::optional<std::string> normalizedToken(std::string_view token, std::u32string_view trailing) {
  size_t end = token.size();
  if (unicode::isAscii(token)) {
    while (end > 0 && trailing.find(static_cast<unsigned char>(token[end - 1])) != std::u32string_view::npos)
      end -= (end >= 2 && token[end - 2] == '\r' && token[end - 1] == '\n') ? 2 : 1;
  } else if (!token.empty()) {
    // Each step tests the last scalar before the current end and drops the whole cluster, so a
    // full stop that carries a combining mark is not trimmed as a full stop.
    const std::vector<size_t> bounds = unicode::graphemeBoundaries(token);
    size_t last = bounds.size() - 1;
    while (last > 0) {
      const auto scalar = unicode::lastScalar(token.substr(0, bounds[last]));
      if (!scalar || trailing.find(*scalar) == std::u32string_view::npos) break;
      --last;
    }
    end = bounds[last];
  }
  if (end == 0) return std::nullopt;
  std::string word = lowerWord(token.substr(0, end));
  if (word.empty()) return std::nullopt;
  return word;
}

// Compares each token with the one before it: "No, no. NO yes" gives 3, and a text without tokens
// gives 0.
size_t longestRepeatRun(std::string_view text) {
  static constexpr std::u32string_view kTrailing = U".,:;!?";
  size_t longest = 0;
  size_t run = 0;
  std::optional<std::string> previous;
  for (std::string_view piece : splitOnWhitespace(text)) {
    std::optional<std::string> token = normalizedToken(piece, kTrailing);
    // A piece of trailing marks alone is skipped without ending the run, so "no ... no" still
    // counts 2.
    if (!token) continue;
    run = previous && *previous == *token ? run + 1 : 1;
    longest = std::max(longest, run);
    previous = std::move(token);
  }
  return longest;
}

// Takes the share of repeated words and the share of equal neighbours from the share of distinct
// words, so a stutter costs twice. "go go now then" gives 3/4 - 1/4 - 1/3, about 0.17; "a b c a"
// has no equal neighbours and gives 0.5. An empty list scores 0, not 1.
double lexicalQualityScore(const WordList& words) {
  const size_t n = words.size();
  if (n == 0) return 0.0;
  // Callers usually pass normalizedWords output, already NFC; others may not.
  std::vector<std::string> composed;
  composed.reserve(n);  // never reallocates, so the views below stay valid
  std::vector<std::string_view> keys;
  keys.reserve(n);
  for (const std::string& w : words) {
    if (unicode::isAscii(w)) {
      keys.push_back(w);
    } else {
      composed.push_back(unicode::nfc(w));
      keys.push_back(composed.back());
    }
  }
  const std::unordered_set<std::string_view> distinctWords(keys.begin(), keys.end());
  const auto distinct = static_cast<double>(distinctWords.size());
  const double count = static_cast<double>(n);
  const double repeats = count - distinct;
  size_t adjacent = 0;
  for (size_t i = 0; i + 1 < n; ++i)
    if (keys[i] == keys[i + 1]) ++adjacent;
  const double raw = distinct / count - repeats / count -
                     static_cast<double>(adjacent) / static_cast<double>(std::max<size_t>(n - 1, 1));
  // Heavy repetition takes the sum below zero: "the the cat" gives 2/3 - 1/3 - 1/2.
  return std::clamp(raw, 0.0, 1.0);
}

std::optional<char32_t> firstUnicodeScalar(std::string_view text) { return unicode::firstScalar(text); }

std::optional<std::string> firstCharacter(std::string_view text) { return unicode::firstGrapheme(text); }

std::string firstCharacters(std::string_view text, size_t count) {
  const std::vector<size_t> bounds = unicode::graphemeBoundaries(text);
  // The list also holds the end boundary, so it has one entry more than there are characters, and
  // bounds[count] is the byte offset just past the last character kept.
  if (bounds.size() - 1 <= count) return std::string(text);
  return std::string(text.substr(0, bounds[count]));
}

bool containsWordSequence(const WordList& haystack, const WordList& needle) {
  // std::search would report an empty needle as found at the start, so it is refused first.
  if (needle.empty() || needle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace vk
