#include "finalization/ResultMerger.h"

#include "platform/NumberFormat.h"

#include "core/Log.h"
#include "finalization/PolicyTextHelpers.h"
#include "platform/Unicode.h"
#include "textprocessing/CommonWords.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

namespace vk::ResultMerger {

namespace {

constexpr size_t kContextWords = 3;
constexpr double kWholeUtteranceSimilarity = 0.4;
constexpr double kAcronymThreshold = 0.4;
constexpr double kDiceThreshold = 0.55;

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isLetterOrNumber(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Word comparisons fold case and treat canonically equivalent spellings alike.
std::string fold(std::string_view text) { return unicode::nfc(unicode::lowercased(text)); }

// Runs of letter-or-number characters of an already lower-cased text.
std::vector<std::string_view> letterNumberRuns(std::string_view lower) {
  std::vector<std::string_view> runs;
  size_t runStart = std::string_view::npos;
  auto visit = [&](size_t start, bool keep) {
    if (keep && runStart == std::string_view::npos) runStart = start;
    if (!keep && runStart != std::string_view::npos) {
      runs.push_back(lower.substr(runStart, start - runStart));
      runStart = std::string_view::npos;
    }
  };
  if (isAscii(lower)) {
    for (size_t i = 0; i < lower.size(); ++i) {
      const char c = lower[i];
      visit(i, (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    }
  } else {
    const std::vector<size_t> bounds = unicode::graphemeBoundaries(lower);
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      const auto first = unicode::firstScalar(lower.substr(bounds[i], bounds[i + 1] - bounds[i]));
      visit(bounds[i], first && isLetterOrNumber(*first));
    }
  }
  visit(lower.size(), false);
  return runs;
}

std::vector<std::string_view> spaceSeparated(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Characters are numbered so that bigrams become plain integers: ASCII keeps
// its code, anything longer gets the next free number.
class CharacterTable {
 public:
  uint32_t id(std::string_view character) {
    if (character.size() == 1) return static_cast<unsigned char>(character[0]);
    const auto [it, inserted] = ids_.try_emplace(std::string(character), next_);
    if (inserted) ++next_;
    return it->second;
  }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  uint32_t next_ = 256;
};

uint64_t bigramKey(uint32_t first, uint32_t second) { return (static_cast<uint64_t>(first) << 32) | second; }

// A text as numbered characters with its sorted set of distinct bigrams.
struct Profile {
  std::vector<uint32_t> characters;
  std::vector<uint64_t> bigrams;

  void seal() {
    bigrams.clear();
    if (characters.size() < 2) return;
    bigrams.reserve(characters.size() - 1);
    for (size_t i = 0; i + 1 < characters.size(); ++i) bigrams.push_back(bigramKey(characters[i], characters[i + 1]));
    std::sort(bigrams.begin(), bigrams.end());
    bigrams.erase(std::unique(bigrams.begin(), bigrams.end()), bigrams.end());
  }
};

// `text` must already be in NFC.
Profile makeProfile(std::string_view text, CharacterTable& table) {
  Profile p;
  if (isAscii(text)) {
    p.characters.assign(text.begin(), text.end());
    // CR LF is one character.
    for (size_t i = 1; i < text.size(); ++i)
      if (text[i - 1] == '\r' && text[i] == '\n') {
        p.characters.clear();
        break;
      }
  }
  if (p.characters.empty() && !text.empty()) {
    const std::vector<size_t> bounds = unicode::graphemeBoundaries(text);
    for (size_t i = 0; i + 1 < bounds.size(); ++i)
      p.characters.push_back(table.id(text.substr(bounds[i], bounds[i + 1] - bounds[i])));
  }
  p.seal();
  return p;
}

double dice(const Profile& a, const Profile& b) {
  if (a.characters.size() < 2 || b.characters.size() < 2) return a.characters == b.characters ? 1.0 : 0.0;
  const double total = static_cast<double>(a.bigrams.size() + b.bigrams.size());
  size_t shared = 0;
  for (auto i = a.bigrams.begin(), j = b.bigrams.begin(); i != a.bigrams.end() && j != b.bigrams.end();) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++shared;
      ++i;
      ++j;
    }
  }
  return 2.0 * static_cast<double>(shared) / total;
}

double edit(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return 1.0 - static_cast<double>(row[b.size()]) / static_cast<double>(std::max(a.size(), b.size()));
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbouring characters ("rogue" and "rouge" are one apart).
size_t slips(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], before[j - 2] + 1);
    }
    before.swap(previous);
    previous.swap(row);
  }
  return previous[b.size()];
}

bool lengthCompatible(size_t a, size_t b) {
  if (a == 0 || b == 0) return false;
  const size_t shorter = std::min(a, b);
  const size_t longer = std::max(a, b);
  if (100 * shorter >= 67 * longer) return true;  // shorter / longer >= 0.67, without rounding
  return longer <= 5 && shorter >= 3 && longer - shorter <= 2;
}

// Two or more letters, every one of them upper case, in a short word: "AWS", "GPU".
bool isAcronymLike(std::string_view word, size_t compactLength) {
  if (compactLength < 2 || compactLength > 4) return false;
  size_t letters = 0;
  for (const char32_t c : unicode::toUtf32(word)) {
    if (!unicode::isLetter(c)) continue;
    if (!unicode::isUppercase(c)) return false;
    ++letters;
  }
  return letters >= 2;
}

template <class LowerAt>
std::vector<TermOccurrence> findRuns(const std::vector<std::string>& words, size_t count, LowerAt lowerAt) {
  std::vector<TermOccurrence> found;
  if (words.empty() || words.size() > count) return found;
  for (size_t start = 0; start + words.size() <= count; ++start) {
    size_t q = 0;
    while (q < words.size() && lowerAt(start + q) == words[q]) ++q;
    if (q == words.size()) found.push_back({start, start + words.size()});
  }
  return found;
}

std::vector<std::string> lowerTermWords(std::string_view term) {
  std::vector<std::string> words;
  const std::string folded = fold(term);
  for (std::string_view piece : spaceSeparated(folded)) words.emplace_back(piece);
  return words;
}

// The bigrams of one term as bits, by their place in its sorted bigram list.
struct BigramMask {
  static constexpr size_t kBits = 128;
  uint64_t low = 0;
  uint64_t high = 0;

  void set(size_t q) { (q < 64 ? low : high) |= uint64_t{1} << (q % 64); }
  bool any() const { return (low | high) != 0; }
  BigramMask& operator|=(const BigramMask& other) {
    low |= other.low;
    high |= other.high;
    return *this;
  }
  size_t count() const { return bits(low) + bits(high); }

 private:
  // Without a hardware popcount target, std::popcount becomes a library call.
  static size_t bits(uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555u);
    v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return static_cast<size_t>((v * 0x0101010101010101u) >> 56);
  }
};

// For each bigram, the positions that hold it. The fuzzy pass asks only about
// a term's own bigrams instead of comparing the term with every token.
class BigramIndex {
 public:
  void clear() {
    std::fill(asciiHeads_.begin(), asciiHeads_.end(), -1);
    otherHeads_.clear();
    nodes_.clear();
  }

  void add(uint64_t bigram, uint32_t position) {
    int32_t& first = head(bigram);
    nodes_.push_back({position, first});
    first = static_cast<int32_t>(nodes_.size() - 1);
  }

  template <class Visit>
  void forEach(uint64_t bigram, Visit visit) const {
    int32_t node = -1;
    if (const auto pair = asciiPair(bigram)) {
      node = asciiHeads_[*pair];
    } else if (const auto it = otherHeads_.find(bigram); it != otherHeads_.end()) {
      node = it->second;
    }
    for (; node >= 0; node = nodes_[static_cast<size_t>(node)].next) visit(nodes_[static_cast<size_t>(node)].position);
  }

 private:
  struct Node {
    uint32_t position;
    int32_t next;
  };

  // Pairs of ASCII characters, by far the most common, sit in a flat table.
  static std::optional<size_t> asciiPair(uint64_t bigram) {
    const uint64_t first = bigram >> 32;
    const uint64_t second = bigram & 0xffffffffu;
    if (first >= 128 || second >= 128) return std::nullopt;
    return static_cast<size_t>(first * 128 + second);
  }

  int32_t& head(uint64_t bigram) {
    if (const auto pair = asciiPair(bigram)) return asciiHeads_[*pair];
    return otherHeads_.try_emplace(bigram, -1).first->second;
  }

  std::vector<int32_t> asciiHeads_ = std::vector<int32_t>(128 * 128, -1);
  std::unordered_map<uint64_t, int32_t> otherHeads_;
  std::vector<Node> nodes_;
};

// Puts `fresh` in place of items [from, to), moving every item at most once.
template <class T>
void splice(std::vector<T>& items, size_t from, size_t to, std::vector<T> fresh) {
  if (fresh.size() == to - from) {
    std::move(fresh.begin(), fresh.end(), items.begin() + static_cast<std::ptrdiff_t>(from));
    return;
  }
  std::vector<T> result;
  result.reserve(items.size() - (to - from) + fresh.size());
  std::move(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(from), std::back_inserter(result));
  std::move(fresh.begin(), fresh.end(), std::back_inserter(result));
  std::move(items.begin() + static_cast<std::ptrdiff_t>(to), items.end(), std::back_inserter(result));
  items.swap(result);
}

// A term's compact form. When indexed, the merger's masks tell which of its
// bigrams each token (and each join between tokens) holds.
struct Target {
  Profile profile;
  bool indexed = false;
};

// What the merge knows about one token of the final text.
struct TokenInfo {
  std::string lower;
  std::string compact;
  Profile profile;
  bool acronymLike = false;
  bool compactCommon = false;
  bool lowerCommon = false;
  bool replaced = false;  // written by this merge
  bool uncontested = false;  // the second recogniser heard it too, or heard nothing
};

class Merger {
 public:
  explicit Merger(std::string_view finalText) : tokens_(tokenize(finalText)) {
    info_.reserve(tokens_.size());
    for (const MergeToken& token : tokens_) info_.push_back(describe(token, false));
    for (const TokenInfo& info : info_) ++lowerCounts_[info.lower];
    for (auto& cache : windowBigramCounts_) cache.assign(size(), -1);
    refresh();
  }

  std::string text() const { return rebuildText(tokens_); }

  void anchoredPass(std::string_view secondaryText, TermTexts terms,
                    std::vector<MergeResult::Substitution>& out);
  void fuzzyPass(TermTexts terms, std::vector<MergeResult::Substitution>& out);
  // A word both recognisers heard, the secondary one while it listened for
  // the user's terms, is what was said rather than a misspelling of one of a
  // long vocabulary's terms: the fuzzy pass leaves such words alone. Of a few
  // terms, it takes such words only where they are a slip away from a term.
  // A second recogniser that heard nothing contests no word either.
  void noteUncontestedWords(std::string_view secondaryText, bool longVocabulary) {
    std::unordered_set<std::string> heard;
    for (const MergeToken& token : tokenize(secondaryText)) heard.insert(fold(token.word));
    for (TokenInfo& info : info_)
      info.uncontested = !info.replaced && (heard.empty() || heard.contains(info.lower));
    uncontestedOnlyIfOneSlipAway_ = !longVocabulary;
    refresh();
  }

 private:
  TokenInfo describe(const MergeToken& token, bool replaced) {
    TokenInfo info;
    info.lower = fold(token.word);
    info.compact = compactForm(token.word);
    info.profile = makeProfile(info.compact, table_);
    info.acronymLike = isAcronymLike(token.word, info.profile.characters.size());
    info.compactCommon = commonWords().contains(info.compact);
    info.lowerCommon = commonWords().contains(info.lower);
    info.replaced = replaced;
    return info;
  }

  // Rebuilds what depends on token positions; the bigram index waits until
  // the fuzzy pass asks for it.
  void refresh() {
    const size_t n = size();
    lengthPrefix_.assign(n + 1, 0);
    replacedPrefix_.assign(n + 1, 0);
    commonPrefix_.assign(n + 1, 0);
    uncontestedPrefix_.assign(n + 1, 0);
    joinEnd_.assign(n, n);
    acronymPositions_.clear();
    std::optional<size_t> previous;
    for (size_t i = 0; i < n; ++i) {
      const Profile& p = info_[i].profile;
      lengthPrefix_[i + 1] = lengthPrefix_[i] + p.characters.size();
      replacedPrefix_[i + 1] = replacedPrefix_[i] + (info_[i].replaced ? 1 : 0);
      commonPrefix_[i + 1] = commonPrefix_[i] + (info_[i].lowerCommon ? 1 : 0);
      uncontestedPrefix_[i + 1] = uncontestedPrefix_[i] + (info_[i].uncontested ? 1 : 0);
      if (info_[i].acronymLike) acronymPositions_.push_back(i);
      if (p.characters.empty()) continue;
      // Joined without spaces, the last character of one word and the first
      // of the next non-empty one make a bigram of their own.
      if (previous) joinEnd_[*previous] = i;
      previous = i;
    }
    indexed_ = false;
  }

  void ensureIndex() {
    if (indexed_) return;
    const size_t n = size();
    tokenIndex_.clear();
    joinIndex_.clear();
    for (size_t i = 0; i < n; ++i) {
      const Profile& p = info_[i].profile;
      for (const uint64_t bigram : p.bigrams) tokenIndex_.add(bigram, static_cast<uint32_t>(i));
      if (joinEnd_[i] < n)
        joinIndex_.add(bigramKey(p.characters.back(), info_[joinEnd_[i]].profile.characters.front()),
                       static_cast<uint32_t>(i));
    }
    tokenMasks_.assign(n, BigramMask{});
    joinMasks_.assign(n, BigramMask{});
    touchedTokens_.clear();
    touchedJoins_.clear();
    indexed_ = true;
  }

  Target prepareTarget(std::string_view compact) {
    ensureIndex();
    Target target{makeProfile(compact, table_)};
    for (const size_t p : touchedTokens_) tokenMasks_[p] = {};
    for (const size_t p : touchedJoins_) joinMasks_[p] = {};
    touchedTokens_.clear();
    touchedJoins_.clear();
    target.indexed = target.profile.characters.size() >= 2 && target.profile.bigrams.size() <= BigramMask::kBits;
    if (!target.indexed) return target;
    auto mark = [](std::vector<BigramMask>& masks, std::vector<size_t>& touched, size_t q) {
      return [&masks, &touched, q](uint32_t position) {
        if (!masks[position].any()) touched.push_back(position);
        masks[position].set(q);
      };
    };
    for (size_t q = 0; q < target.profile.bigrams.size(); ++q) {
      tokenIndex_.forEach(target.profile.bigrams[q], mark(tokenMasks_, touchedTokens_, q));
      joinIndex_.forEach(target.profile.bigrams[q], mark(joinMasks_, touchedJoins_, q));
    }
    return target;
  }

  // Equal to `dice` of the token's compact form and the target.
  double tokenDice(size_t i, const Target& target) const {
    const Profile& a = info_[i].profile;
    if (!target.indexed) return dice(a, target.profile);
    if (a.characters.size() < 2) return 0.0;  // the target has two or more
    return 2.0 * static_cast<double>(tokenMasks_[i].count()) /
           static_cast<double>(a.bigrams.size() + target.profile.bigrams.size());
  }

  // Characters of the compact forms of tokens [start, start + m).
  size_t windowLength(size_t m, size_t start) const { return lengthPrefix_[start + m] - lengthPrefix_[start]; }

  Profile windowProfile(size_t m, size_t start) const {
    Profile p;
    for (size_t i = start; i < start + m; ++i) {
      const auto& chars = info_[i].profile.characters;
      p.characters.insert(p.characters.end(), chars.begin(), chars.end());
    }
    p.seal();
    return p;
  }

  // Distinct bigrams of the window's compact forms joined: its tokens' own and
  // those across the joins inside it.
  size_t countWindowBigrams(size_t m, size_t start) {
    // Each token's bigrams are sorted and distinct already: merge them.
    std::vector<uint64_t>& all = bigramScratch_;
    std::vector<uint64_t>& merged = mergeScratch_;
    all.clear();
    for (size_t i = start; i < start + m; ++i) {
      const auto& own = info_[i].profile.bigrams;
      merged.clear();
      std::set_union(all.begin(), all.end(), own.begin(), own.end(), std::back_inserter(merged));
      all.swap(merged);
    }
    size_t count = all.size();
    std::array<uint64_t, 3> joins{};
    size_t joinCount = 0;
    for (size_t i = start; i + 1 < start + m; ++i) {
      if (joinEnd_[i] >= start + m) continue;
      const uint64_t join =
          bigramKey(info_[i].profile.characters.back(), info_[joinEnd_[i]].profile.characters.front());
      if (std::binary_search(all.begin(), all.end(), join) ||
          std::find(joins.begin(), joins.begin() + static_cast<std::ptrdiff_t>(joinCount), join) !=
              joins.begin() + static_cast<std::ptrdiff_t>(joinCount))
        continue;
      joins[joinCount++] = join;
      ++count;
    }
    return count;
  }

  // Equal to `dice` of the window's compact forms joined and the target: the
  // window's bigrams are those of its tokens and of the joins inside it.
  double windowDice(size_t m, size_t start, const Target& target) {
    if (!target.indexed) return dice(windowProfile(m, start), target.profile);
    if (windowLength(m, start) < 2) return 0.0;
    int& distinct = windowBigramCounts_[m - 2][start];
    if (distinct < 0) distinct = static_cast<int>(countWindowBigrams(m, start));
    BigramMask shared;
    for (size_t i = start; i < start + m; ++i) {
      shared |= tokenMasks_[i];
      if (joinEnd_[i] < start + m) shared |= joinMasks_[i];
    }
    return 2.0 * static_cast<double>(shared.count()) /
           static_cast<double>(static_cast<size_t>(distinct) + target.profile.bigrams.size());
  }

  // Starts of the windows of m tokens that share a bigram with an indexed
  // target, in order; every start when the target is not indexed.
  const std::vector<size_t>& windowStarts(size_t m, const Target& target) {
    std::vector<size_t>& starts = startsScratch_;
    starts.clear();
    if (size() < m) return starts;
    const size_t last = size() - m;
    std::vector<char>& marked = markedScratch_;
    marked.assign(last + 1, target.indexed ? 0 : 1);
    auto markCovering = [&](size_t first, size_t end) {  // windows holding positions [first, end]
      const size_t from = end + 1 >= m ? end + 1 - m : 0;
      for (size_t j = from; j <= std::min(first, last); ++j) marked[j] = 1;
    };
    if (target.indexed) {
      for (const size_t p : touchedTokens_) markCovering(p, p);
      for (const size_t p : touchedJoins_) markCovering(p, joinEnd_[p]);
    }
    for (size_t j = 0; j <= last; ++j)
      if (marked[j]) starts.push_back(j);
    return starts;
  }

  size_t size() const { return tokens_.size(); }

  bool matchesAt(const std::vector<std::string>& words, size_t position) const {
    if (position + words.size() > size()) return false;
    for (size_t q = 0; q < words.size(); ++q)
      if (info_[position + q].lower != words[q]) return false;
    return true;
  }

  bool anyReplaced(size_t from, size_t to) const { return replacedPrefix_[to] != replacedPrefix_[from]; }
  bool allCommon(size_t from, size_t to) const { return commonPrefix_[to] - commonPrefix_[from] == to - from; }
  bool allUncontested(size_t from, size_t to) const {
    return uncontestedPrefix_[to] - uncontestedPrefix_[from] == to - from;
  }

  std::vector<uint32_t> characters(size_t from, size_t to) const {
    std::vector<uint32_t> joined;
    for (size_t i = from; i < to; ++i)
      joined.insert(joined.end(), info_[i].profile.characters.begin(), info_[i].profile.characters.end());
    return joined;
  }

  // Whether the fuzzy pass may put a term over tokens [from, to). Words the
  // second recogniser does not contest are a look-alike of the term only when
  // they spell it with one slip ("john smith" for Jon Smith, "cafe rogue" for
  // Cafe Rouge); a different name ("mary jones" for Mary Jane) or another
  // word ("lunch" for Lunn or Lunchly) is what was said.
  bool mayTake(size_t from, size_t to, const Profile& target) const {
    if (!allUncontested(from, to)) return true;
    return uncontestedOnlyIfOneSlipAway_ && slips(characters(from, to), target.characters) <= 1;
  }

  // A window one token longer than the term is taken only where it is the
  // term split into more words ("git hub actions"): each of its end tokens
  // brings it closer to the term, so it never takes the word after a
  // look-alike ("john smith at").
  bool splitsTheTerm(size_t start, size_t k, const Profile& target) const {
    const size_t whole = slips(characters(start, start + k + 1), target.characters);
    return whole < slips(characters(start, start + k), target.characters) &&
           whole < slips(characters(start + 1, start + k + 1), target.characters);
  }

  bool contains(const std::vector<std::string>& words) const {
    if (words.empty() || !lowerCounts_.contains(words.front())) return false;
    return !findRuns(words, size(), [this](size_t i) -> const std::string& { return info_[i].lower; }).empty();
  }

  std::string originals(size_t from, size_t to) const {
    std::vector<std::string_view> pieces;
    for (size_t i = from; i < to; ++i) pieces.push_back(tokens_[i].original);
    return policytext::join(pieces, " ");
  }

  std::optional<MergeResult::Substitution> replaceTokens(size_t from, size_t to, const std::string& term);
  std::optional<MergeResult::Substitution> anchoredReplace(const std::vector<std::string>& left,
                                                           const std::vector<std::string>& right,
                                                           const std::string& term, size_t termWordCount);
  std::optional<MergeResult::Substitution> wholeUtteranceReplace(const std::string& term, size_t termWordCount);
  std::optional<MergeResult::Substitution> singleWordFuzzyMatch(const std::string& term);
  std::optional<MergeResult::Substitution> multiWordFuzzyMatch(const std::string& term,
                                                               const std::vector<std::string_view>& words);

  std::vector<MergeToken> tokens_;
  std::vector<TokenInfo> info_;
  CharacterTable table_;

  std::unordered_map<std::string, int> lowerCounts_;  // lower-cased words of the tokens

  // Rebuilt by refresh().
  std::vector<size_t> joinEnd_;  // the join's right token, or size() when there is none
  std::vector<size_t> lengthPrefix_;
  std::vector<size_t> replacedPrefix_;
  std::vector<size_t> commonPrefix_;  // tokens whose lower-cased word is a common word
  std::vector<size_t> uncontestedPrefix_;
  bool uncontestedOnlyIfOneSlipAway_ = false;
  std::vector<size_t> acronymPositions_;

  // Rebuilt by ensureIndex() after any change.
  bool indexed_ = false;
  BigramIndex tokenIndex_;
  BigramIndex joinIndex_;  // by the position of the join's left token

  // The term being matched: which of its bigrams each token and join holds.
  std::vector<BigramMask> tokenMasks_;
  std::vector<BigramMask> joinMasks_;
  std::vector<size_t> touchedTokens_;
  std::vector<size_t> touchedJoins_;

  // Distinct bigrams of the windows of 2, 3 and 4 tokens by start; -1 until needed.
  std::array<std::vector<int>, 3> windowBigramCounts_;

  std::vector<size_t> startsScratch_;
  std::vector<char> markedScratch_;
  std::vector<uint64_t> bigramScratch_;
  std::vector<uint64_t> mergeScratch_;
};

std::optional<MergeResult::Substitution> Merger::replaceTokens(size_t from, size_t to, const std::string& term) {
  const std::vector<std::string_view> termWords = spaceSeparated(term);
  if (!(from < to && to <= size()) || termWords.empty()) return std::nullopt;
  MergeResult::Substitution substitution{originals(from, to), term};
  const std::string keptTrailing = tokens_[to - 1].trailing;

  std::vector<MergeToken> fresh;
  std::vector<TokenInfo> freshInfo;
  for (size_t q = 0; q < termWords.size(); ++q) {
    MergeToken token;
    token.word = termWords[q];
    if (q + 1 == termWords.size()) token.trailing = keptTrailing;
    token.original = token.word + token.trailing;
    freshInfo.push_back(describe(token, true));
    fresh.push_back(std::move(token));
  }
  for (size_t i = from; i < to; ++i)
    if (--lowerCounts_[info_[i].lower] == 0) lowerCounts_.erase(info_[i].lower);
  for (const TokenInfo& info : freshInfo) ++lowerCounts_[info.lower];
  const size_t freshCount = fresh.size();
  splice(tokens_, from, to, std::move(fresh));
  splice(info_, from, to, std::move(freshInfo));
  // Windows that touch the replaced tokens are counted again; later ones just move.
  for (size_t m = 2; m <= 4; ++m) {
    std::vector<int>& cache = windowBigramCounts_[m - 2];
    const size_t start = from >= m - 1 ? from - (m - 1) : 0;
    cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(start), cache.begin() + static_cast<std::ptrdiff_t>(to));
    cache.insert(cache.begin() + static_cast<std::ptrdiff_t>(start), from - start + freshCount, -1);
  }
  refresh();
  return substitution;
}

void Merger::anchoredPass(std::string_view secondaryText, TermTexts terms,
                          std::vector<MergeResult::Substitution>& out) {
  std::vector<std::string> secondary;
  for (const MergeToken& token : tokenize(secondaryText)) secondary.push_back(fold(token.word));

  struct Candidate {
    std::vector<std::string> words;
    const std::string* term;
    size_t termLength;
    std::vector<TermOccurrence> found;
  };
  std::unordered_map<std::string_view, std::vector<size_t>> startsByWord;
  for (size_t i = 0; i < secondary.size(); ++i) startsByWord[secondary[i]].push_back(i);

  std::vector<Candidate> candidates;
  for (const std::string& term : terms) {
    std::vector<std::string> words = lowerTermWords(term);
    if (words.empty()) continue;
    const auto starts = startsByWord.find(words.front());
    if (starts == startsByWord.end()) continue;
    std::vector<TermOccurrence> found;
    for (const size_t start : starts->second) {
      size_t q = 1;
      while (q < words.size() && start + q < secondary.size() && secondary[start + q] == words[q]) ++q;
      if (q == words.size()) found.push_back({start, start + words.size()});
    }
    if (!found.empty()) candidates.push_back({std::move(words), &term, unicode::graphemeCount(term), std::move(found)});
  }
  // Longer terms first, so "New York Times" is placed before "New York" can claim its words.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.words.size() != b.words.size()) return a.words.size() > b.words.size();
    return a.termLength > b.termLength;
  });

  for (const Candidate& candidate : candidates) {
    if (contains(candidate.words)) continue;
    for (const TermOccurrence& occurrence : candidate.found) {
      const size_t leftStart = occurrence.startIndex > kContextWords ? occurrence.startIndex - kContextWords : 0;
      const size_t rightEnd = std::min(occurrence.endIndex + kContextWords, secondary.size());
      const std::vector<std::string> left(secondary.begin() + static_cast<std::ptrdiff_t>(leftStart),
                                          secondary.begin() + static_cast<std::ptrdiff_t>(occurrence.startIndex));
      const std::vector<std::string> right(secondary.begin() + static_cast<std::ptrdiff_t>(occurrence.endIndex),
                                           secondary.begin() + static_cast<std::ptrdiff_t>(rightEnd));
      if (auto substitution = anchoredReplace(left, right, *candidate.term, candidate.words.size()))
        out.push_back(std::move(*substitution));
    }
  }
}

std::optional<MergeResult::Substitution> Merger::anchoredReplace(const std::vector<std::string>& left,
                                                                 const std::vector<std::string>& right,
                                                                 const std::string& term, size_t termWordCount) {
  const size_t largest = std::min(std::max(left.size(), right.size()), kContextWords);
  for (size_t s = largest; s >= 1; --s) {
    const std::vector<std::string> ls(left.end() - static_cast<std::ptrdiff_t>(std::min(s, left.size())), left.end());
    const std::vector<std::string> rs(right.begin(),
                                      right.begin() + static_cast<std::ptrdiff_t>(std::min(s, right.size())));
    if ((ls.empty() && rs.empty()) || size() == 0) continue;
    bool giveUpSize = false;
    for (size_t w = 0; w < size() && !giveUpSize; ++w) {
      if (w < ls.size() || !matchesAt(ls, w - ls.size())) continue;
      if (rs.empty()) return replaceTokens(w, std::min(w + termWordCount + 1, size()), term);
      const size_t reach = std::min(w + termWordCount + 3, size());
      for (size_t i = w; i < reach; ++i) {
        if (!matchesAt(rs, i)) continue;
        if (i == w) {
          giveUpSize = true;
          break;
        }
        if (anyReplaced(w, i)) continue;
        return replaceTokens(w, i, term);
      }
    }
  }

  if (left.empty() && right.empty()) {
    if (auto substitution = wholeUtteranceReplace(term, termWordCount)) return substitution;
  } else if (left.empty()) {
    for (size_t s = std::min(right.size(), kContextWords); s >= 1; --s) {
      const std::vector<std::string> rs(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(s));
      const size_t reach = std::min(termWordCount + 3, size());
      for (size_t j = 1; j < reach; ++j)
        if (matchesAt(rs, j) && !anyReplaced(0, j)) return replaceTokens(0, j, term);
    }
  }
  log("Merge: no context match for '" + term + "' in primary");
  return std::nullopt;
}

std::optional<MergeResult::Substitution> Merger::wholeUtteranceReplace(const std::string& term, size_t termWordCount) {
  if (size() == 0 || size() > termWordCount + 3) return std::nullopt;
  std::string utterance;
  std::vector<std::string_view> words;
  for (size_t i = 0; i < size(); ++i) {
    utterance += info_[i].compact;
    words.push_back(tokens_[i].word);
  }
  const double similarity = dice(makeProfile(utterance, table_), makeProfile(compactForm(term), table_));
  if (similarity < kWholeUtteranceSimilarity) return std::nullopt;
  log("Merge: whole-utterance replace '" + policytext::join(words, " ") + "' → '" + term +
      "' (similarity=" + formatFixed(similarity, 2) + ")");
  return replaceTokens(0, size(), term);
}

void Merger::fuzzyPass(TermTexts terms, std::vector<MergeResult::Substitution>& out) {
  for (const std::string& term : terms) {
    const std::vector<std::string_view> words = spaceSeparated(term);
    std::optional<MergeResult::Substitution> substitution;
    if (words.size() == 1) substitution = singleWordFuzzyMatch(term);
    if (words.size() == 2 || words.size() == 3) substitution = multiWordFuzzyMatch(term, words);
    if (substitution) out.push_back(std::move(*substitution));
  }
}

std::optional<MergeResult::Substitution> Merger::singleWordFuzzyMatch(const std::string& term) {
  const std::string lowerTerm = fold(term);
  if (size() == 0 || lowerCounts_.contains(lowerTerm)) return std::nullopt;

  const std::string target = compactForm(term);
  const Target prepared = prepareTarget(target);
  const Profile& targetProfile = prepared.profile;
  // "Spacex" heard as "space x": the lone x joins the word before it.
  const bool endsInX = lowerTerm.ends_with("x");
  auto loneXAfter = [&](size_t i) { return i + 1 < size() && !info_[i + 1].replaced && info_[i + 1].compact == "x"; };

  // Only tokens that share a bigram, look like acronyms or stand before a lone
  // x can score above zero; they are visited in order, so ties still go to
  // the earliest.
  std::vector<char>& isCandidate = markedScratch_;
  isCandidate.assign(size(), prepared.indexed ? 0 : 1);
  for (const size_t i : touchedTokens_) isCandidate[i] = 1;
  for (const size_t i : acronymPositions_) isCandidate[i] = 1;
  for (size_t i = 0; endsInX && i < size(); ++i)
    if (loneXAfter(i)) isCandidate[i] = 1;

  std::optional<size_t> best;
  double score = 0.0;
  size_t span = 1;
  for (size_t i = 0; i < size(); ++i) {
    if (!isCandidate[i]) continue;
    const TokenInfo& info = info_[i];
    if (info.replaced) continue;
    if (!info.compactCommon && mayTake(i, i + 1, targetProfile)) {
      if (const double d = tokenDice(i, prepared); d > score) {
        best = i;
        span = 1;
        score = d;
      }
      if (info.acronymLike) {
        if (const double e = edit(info.profile.characters, targetProfile.characters); e > score) {
          best = i;
          span = 1;
          score = e;
        }
      }
    }
    if (endsInX && loneXAfter(i) && mayTake(i, i + 2, targetProfile)) {
      if (const double x = dice(makeProfile(info.compact + "x", table_), targetProfile); x > score) {
        best = i;
        span = 2;
        score = x;
      }
    }
  }
  if (!best) return std::nullopt;

  const bool acronym = info_[*best].acronymLike && !info_[*best].compactCommon;
  const double threshold = acronym ? kAcronymThreshold : kDiceThreshold;
  if (score < threshold) return std::nullopt;
  if (span == 1 && endsInX && loneXAfter(*best)) span = 2;

  const size_t end = std::min(*best + span, size());
  std::string spanCompact;
  size_t spanLength = 0;
  for (size_t i = *best; i < end; ++i) {
    spanCompact += info_[i].compact;
    spanLength += info_[i].profile.characters.size();
  }
  if (!lengthCompatible(spanLength, targetProfile.characters.size())) {
    verboseLog("Merge: fuzzy candidate rejected by length guard '" + spanCompact + "' vs '" + target + "'");
    return std::nullopt;
  }
  log("Merge: fuzzy match '" + originals(*best, end) + "' → '" + term + "' (" + (acronym ? "editSim" : "dice") + "=" +
      formatFixed(score, 3) + ")");
  return replaceTokens(*best, end, term);
}

std::optional<MergeResult::Substitution> Merger::multiWordFuzzyMatch(const std::string& term,
                                                                     const std::vector<std::string_view>& words) {
  const size_t k = words.size();
  std::vector<std::string> lowerWords;
  for (std::string_view word : words) lowerWords.push_back(fold(word));
  if (contains(lowerWords)) return std::nullopt;
  const Target target = prepareTarget(compactForm(term));
  const size_t targetLength = target.profile.characters.size();
  if (targetLength == 0) return std::nullopt;

  std::optional<size_t> bestStart;
  size_t bestLength = k;
  double bestScore = 0.0;
  for (size_t m = k; m <= k + 1; ++m) {
    for (const size_t j : windowStarts(m, target)) {
      if (!lengthCompatible(windowLength(m, j), targetLength) || anyReplaced(j, j + m) || allCommon(j, j + m))
        continue;
      const double d = windowDice(m, j, target);
      if (d <= bestScore || !mayTake(j, j + m, target.profile) || (m > k && !splitsTheTerm(j, k, target.profile)))
        continue;
      bestStart = j;
      bestLength = m;
      bestScore = d;
    }
  }
  if (!bestStart || bestScore < kDiceThreshold) return std::nullopt;
  const size_t end = *bestStart + bestLength;
  log("Merge: fuzzy multi-word match '" + originals(*bestStart, end) + "' → '" + term +
      "' (dice=" + formatFixed(bestScore, 3) + ")");
  return replaceTokens(*bestStart, end, term);
}

}  // namespace

MergeResult merge(std::string_view finalText, std::string_view secondaryText, TermTexts terms,
                  SecondarySource source) {
  if (terms.empty()) return {std::string(finalText), {}};
  Merger merger(finalText);
  const bool longVocabulary = terms.size() > fewTermsAtMost;
  std::vector<MergeResult::Substitution> substitutions;
  if (!secondaryText.empty()) merger.anchoredPass(secondaryText, terms, substitutions);
  // A secondary text is a second recogniser's words.
  if (!secondaryText.empty() || source == SecondarySource::recogniser) {
    // A second recogniser that heard nothing leaves a long vocabulary's
    // look-alikes nothing to tell them from the words that were said.
    if (secondaryText.empty() && longVocabulary) return {merger.text(), std::move(substitutions)};
    merger.noteUncontestedWords(secondaryText, longVocabulary);
  }
  merger.fuzzyPass(terms, substitutions);
  return {merger.text(), std::move(substitutions)};
}

std::vector<MergeToken> tokenize(std::string_view text) {
  std::vector<MergeToken> tokens;
  for (std::string_view piece : spaceSeparated(text)) {
    size_t end = piece.size();
    // The set is ASCII, so its characters are single bytes that no multi-byte sequence ends with.
    while (end > 0 && mergeTrailingPunctuation.find(static_cast<char32_t>(
                          static_cast<unsigned char>(piece[end - 1]))) != std::u32string_view::npos)
      --end;
    tokens.push_back({std::string(piece.substr(0, end)), std::string(piece.substr(end)), std::string(piece)});
  }
  return tokens;
}

std::string rebuildText(const std::vector<MergeToken>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ' ';
    out += tokens[i].word;
    out += tokens[i].trailing;
  }
  return out;
}

std::vector<TermOccurrence> occurrences(const std::vector<std::string>& termWords,
                                        const std::vector<MergeToken>& tokens) {
  std::vector<std::string> lower;
  lower.reserve(tokens.size());
  for (const MergeToken& token : tokens) lower.push_back(fold(token.word));
  return findRuns(termWords, lower.size(), [&](size_t i) -> const std::string& { return lower[i]; });
}

std::string compactForm(std::string_view text) {
  const std::string lower = unicode::lowercased(text);
  std::string compact;
  for (std::string_view run : letterNumberRuns(lower)) compact += run;
  return unicode::nfc(compact);
}

std::vector<std::string> shrinkageWords(std::string_view text) {
  const std::string lower = unicode::lowercased(text);
  std::vector<std::string> words;
  for (std::string_view run : letterNumberRuns(lower)) words.push_back(unicode::nfc(run));
  return words;
}

double diceSimilarity(std::string_view a, std::string_view b) {
  CharacterTable table;
  return dice(makeProfile(unicode::nfc(a), table), makeProfile(unicode::nfc(b), table));
}

double editSimilarity(std::string_view a, std::string_view b) {
  CharacterTable table;
  return edit(makeProfile(unicode::nfc(a), table).characters, makeProfile(unicode::nfc(b), table).characters);
}

bool isLengthCompatible(std::string_view a, std::string_view b) {
  return lengthCompatible(unicode::graphemeCount(a), unicode::graphemeCount(b));
}

}  // namespace vk::ResultMerger
