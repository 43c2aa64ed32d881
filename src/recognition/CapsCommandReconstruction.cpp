/*
 * Rebuilds the capitals of a spoken caps command on a list of words and gaps instead of the raw
 * string. reconstructCapsCommands tries several sources in turn for the start of the run, then for
 * its end, and only then changes case and joins the words again. The searches compare words by
 * their letters in lower case, so punctuation and capitals do not hinder a match. What a partial
 * result teaches is written to the cache, where the next call looks first for the start and last
 * for the end.
 */
#include "recognition/CapsCommandReconstruction.h"

#include <set>

#include "core/Log.h"
#include "core/WordHelpers.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/RecognizerTextHelpers.h"

namespace vk {

namespace {

// Capital words that are ordinary words or abbreviations, never a caps command.
const std::set<std::string>& exceptionList() {
  static const std::set<std::string> words = {"ON", "OFF", "OK", "US", "TV", "UK", "ID", "AM", "PM", "IT", "OR", "NO",
                                              "SO", "DO", "GO", "UP", "IF", "HE", "WE", "MY", "OH", "AH", "HA"};
  return words;
}

// The text as words and the gaps between them: a gap is a run of spaces and
// line feeds only, so tabs stay inside words and the text joins back exactly.
struct WordModel {
  // Starting with one empty word makes gap i the one that follows word i, even when the text
  // begins with a space: " a b" gives the words "", "a", "b" and the gaps " ", " ".
  std::vector<std::string> words{""};
  std::vector<std::string> gaps;

  explicit WordModel(const std::string& text) {
    bool inGap = false;
    // Going byte by byte is enough, as a space or line feed byte never occurs inside a UTF-8
    // multi-byte character.
    for (char c : text) {
      bool gapCharacter = c == ' ' || c == '\n';
      if (gapCharacter && !inGap) gaps.emplace_back();
      if (!gapCharacter && inGap) words.emplace_back();
      inGap = gapCharacter;
      (gapCharacter ? gaps.back() : words.back()) += c;
    }
  }
  size_t size() const { return words.size(); }
  std::string joined() const {
    std::string out = words[0];
    for (size_t i = 0; i < gaps.size(); ++i) out += gaps[i] + words[i + 1];
    return out;
  }
  bool gapHasLineFeed(size_t i) const { return gaps[i].find('\n') != std::string::npos; }
  // The word begins a sentence: the first word, after a line feed, or after ".", "?" or "!".
  bool isSentenceStart(size_t i) const {
    // Testing for word 0 first keeps the index i - 1 in range.
    if (i == 0 || gapHasLineFeed(i - 1)) return true;
    auto last = unicode::lastGrapheme(words[i - 1]);
    return last == "." || last == "?" || last == "!";
  }
};

bool isLetterCharacter(const std::string& character) {
  // The first scalar decides, so a letter followed by combining marks counts as one letter.
  auto first = unicode::firstScalar(character);
  return first && unicode::isLetter(*first);
}

std::vector<std::string> letters(std::string_view word) {
  std::vector<std::string> out;
  for (auto& character : unicode::graphemes(word))
    if (isLetterCharacter(character)) out.push_back(std::move(character));
  return out;
}

std::string letterText(std::string_view word) {
  std::string out;
  for (const auto& l : letters(word)) out += l;
  return out;
}

// The form in which words are compared: "Hello," becomes "hello". A word without letters, such as
// "42", becomes the empty string.
std::string normalized(std::string_view word) { return unicode::lowercased(letterText(word)); }

// Needs at least two letters, so "I" and "A" do not count. Digits and punctuation are ignored:
// "NASA," passes, while "B2" has only one letter and fails.
bool isAllCapitals(std::string_view word) {
  auto l = letters(word);
  if (l.size() < 2) return false;
  std::string joined;
  for (const auto& c : l) joined += c;
  return isAllUppercase(joined);
}

// A capital first letter and one lower-case letter anywhere after it are enough: "Hello" and
// "McDonald" pass, "HELLO" and "A" do not.
bool isTitleCase(std::string_view word) {
  auto l = letters(word);
  if (l.size() < 2 || !isUppercaseCharacter(l[0])) return false;
  for (size_t i = 1; i < l.size(); ++i)
    if (isLowercaseCharacter(l[i])) return true;
  return false;
}

// Looks up the letters with their case as written, so "OK." is an exception and "ok" is not.
bool isException(std::string_view word) { return exceptionList().count(letterText(word)) > 0; }

std::optional<std::string> firstLetter(std::string_view word) {
  for (auto& character : unicode::graphemes(word))
    if (isLetterCharacter(character)) return character;
  return std::nullopt;
}

// The word with its first letter replaced by `map` of it.
std::string withFirstLetter(const std::string& word, std::string (*map)(std::string_view)) {
  // Characters before the first letter are kept, so "(hello" mapped to upper case becomes
  // "(Hello". A word without letters comes back unchanged.
  std::string out;
  bool done = false;
  for (const auto& character : unicode::graphemes(word)) {
    if (!done && isLetterCharacter(character)) {
      out += map(character);
      done = true;
    } else {
      out += character;
    }
  }
  return out;
}

// Counts whole characters, not bytes, so the cut at 80 cannot split one.
std::string shortened(const std::string& text) {
  auto characters = unicode::graphemes(text);
  if (characters.size() <= 80) return text;
  std::string out;
  for (size_t i = 0; i < 80; ++i) out += characters[i];
  return out + "...";
}

std::string optionalWord(const std::optional<std::string>& word) { return word ? "'" + *word + "'" : "nil"; }

std::string describe(const CachedCapsTrigger& trigger) {
  return "(word: '" + trigger.word + "', before: " + optionalWord(trigger.beforeWord) +
         ", after: " + optionalWord(trigger.afterWord) + ")";
}

// Runs of spaces yield no empty words: "a  b" gives "a" and "b". After the last piece, start lies
// one past the size, which ends the loop.
std::vector<std::string> splitAtSpaces(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The trigger remembered from a partial result, found again in this text.
std::optional<size_t> findCachedTrigger(const WordModel& m, const CachedCapsTrigger& cached) {
  // The first pass wants the word together with each neighbour that was remembered, which tells
  // repeated words apart. With "hello" remembered between "say" and "world", the text "hello then
  // say hello world" gives word 3, not word 0.
  const size_t n = m.size();
  const std::string target = normalized(cached.word);
  for (size_t i = 0; i < n; ++i) {
    if (normalized(m.words[i]) != target) continue;
    if (cached.beforeWord && !(i >= 1 && normalized(m.words[i - 1]) == normalized(*cached.beforeWord))) continue;
    if (cached.afterWord && !(i + 1 < n && normalized(m.words[i + 1]) == normalized(*cached.afterWord))) continue;
    verboseLog("formattedText: cached trigger matched at word " + std::to_string(i) + " ('" + m.words[i] +
               "') context=" + describe(cached));
    return i;
  }
  // With no match in context the word alone will do, since the neighbours may have been recognised
  // differently by now. Word 0 is left out here.
  for (size_t i = 1; i < n; ++i) {
    if (normalized(m.words[i]) != target) continue;
    verboseLog("formattedText: cached trigger word-only match at word " + std::to_string(i) + " ('" + m.words[i] + "')");
    return i;
  }
  verboseLog("formattedText: cached trigger not found in final text (word='" + cached.word + "')");
  return std::nullopt;
}

// A word in capitals followed by a cased word: where a "caps on" left its mark.
std::optional<size_t> scanForCapitals(const WordModel& m, bool hasCapsHint, bool hasCache) {
  const size_t n = m.size();
  // The last word cannot be a trigger in this scan, because the word after it has to be examined.
  for (size_t j = 0; j + 1 < n; ++j) {
    const std::string& word = m.words[j];
    const std::string& next = m.words[j + 1];
    if (!isAllCapitals(word) || isException(word)) continue;
    size_t letterCount = letters(word).size();
    // A word of two or three capitals may be a mere abbreviation, so it needs a second sign: a
    // caps hint, a remembered trigger, or a title-case word just before it that does not begin a
    // sentence. "then NEW york" is skipped, while "then Say NEW york" triggers at "NEW".
    bool titleBefore = j >= 1 && !m.isSentenceStart(j - 1) && isTitleCase(m.words[j - 1]);
    if ((letterCount == 2 || letterCount == 3) && !hasCapsHint && !hasCache && !titleBefore) {
      verboseLog("formattedText: caps-scan skip short all-caps at word " + std::to_string(j) + " ('" + word + "')");
      continue;
    }
    // In a run of capitals only the last word can trigger: "GOOD NEWS today" passes over "GOOD"
    // and stops at "NEWS".
    if (isAllCapitals(next)) {
      verboseLog("formattedText: caps-scan skip consecutive all-caps at word " + std::to_string(j) + " ('" + word +
                 "') next='" + next + "'");
      continue;
    }
    auto nextLetter = firstLetter(next);
    if (!nextLetter) {
      verboseLog("formattedText: caps-scan skip next no letters at word " + std::to_string(j + 1) + " ('" + next + "')");
      continue;
    }
    // What fails here is a letter without case, as in Chinese, which cannot show that the capitals
    // stand out.
    if (isLowercaseCharacter(*nextLetter) || isUppercaseCharacter(*nextLetter)) {
      verboseLog("formattedText: caps-scan trigger at word " + std::to_string(j) + " ('" + word + "')");
      return j;
    }
    verboseLog("formattedText: caps-scan skip next letter case at word " + std::to_string(j + 1) + " ('" + next + "')");
  }
  return std::nullopt;
}

// A capital word of the classic side's text, found in ours.
std::optional<size_t> findHintedTrigger(const WordModel& m, const std::string& classicCapsHint) {
  auto hintWords = splitOnWhitespace(classicCapsHint);
  // The order of the hint's words decides, not the order of ours. The case of our word does not
  // matter: the hint "say HELLO" finds word 1 of "say hello world".
  for (auto hint : hintWords) {
    if (!isAllCapitals(hint) || isException(hint)) continue;
    const std::string target = unicode::lowercased(letterText(hint));
    for (size_t k = 0; k < m.size(); ++k) {
      if (normalized(m.words[k]) != target) continue;
      verboseLog("formattedText: Classic caps-hint fallback found trigger at word " + std::to_string(k) + " ('" +
                 m.words[k] + "')");
      return k;
    }
  }
  verboseLog("formattedText: Classic caps-hint fallback found no trigger (hint words=" +
             std::to_string(hintWords.size()) + ")");
  return std::nullopt;
}

// The end of the run, taken from where the classic text goes back to title case.
std::optional<size_t> findClassicEnd(const WordModel& m, size_t t, const std::string& classicText) {
  const size_t n = m.size();
  const auto classic = splitAtSpaces(classicText);
  // The longest common tail of both texts.
  size_t pStart = n, cStart = classic.size();
  while (pStart > 0 && cStart > 0 && normalized(m.words[pStart - 1]) == normalized(classic[cStart - 1])) {
    --pStart;
    --cStart;
  }
  // The tail ends where the two texts differ, and a title-case classic word there marks the end.
  // With t = 0, "hello wurld then we left" and the classic "HELLO WORLD Then we left" share their
  // last three words, so pStart is 2 and "then" ends the run. The first test keeps at least one
  // word between the trigger and the end.
  if (t + 1 < pStart && pStart < n && cStart < classic.size() && isTitleCase(classic[cStart])) {
    verboseLog("formattedText: caps-off at word " + std::to_string(pStart) + " via Classic hint ('" + classic[cStart] +
               "')");
    return pStart;
  }
  // Reached for instance when both texts hold the same words, as the tail then takes in everything
  // and pStart drops to 0. The first title-case classic word that also occurs after the trigger is
  // taken; those found only before it are passed over.
  for (const auto& c : classic) {
    if (!isTitleCase(c)) continue;
    const std::string target = unicode::lowercased(letterText(c));
    for (size_t k = t + 1; k < n; ++k) {
      if (normalized(m.words[k]) != target) continue;
      verboseLog("formattedText: caps-off at word " + std::to_string(k) + " via Classic forward-scan ('" + c + "')");
      return k;
    }
  }
  verboseLog("formattedText: caps-off not found via Classic hint (classicWords=" + std::to_string(classic.size()) + ")");
  return std::nullopt;
}

// The end of the run remembered from a partial result.
std::optional<size_t> findCachedEnd(const WordModel& m, size_t t, const CachedCapsOff& off) {
  const std::string target = normalized(off.word);
  // Starting behind the trigger keeps the run from being empty and k - 1 in range.
  for (size_t k = t + 1; k < m.size(); ++k) {
    if (normalized(m.words[k]) != target) continue;
    if (off.beforeWord && normalized(m.words[k - 1]) != normalized(*off.beforeWord)) continue;
    verboseLog("formattedText: caps-off at word " + std::to_string(k) + " via cached boundary ('" + m.words[k] + "')");
    return k;
  }
  verboseLog("formattedText: cached caps-off boundary not found (word='" + off.word + "')");
  return std::nullopt;
}

}  // namespace

// The run is the half-open range from start to l, so word l is the first one outside it. The cache
// is passed by value, but its members are references, so each assignment to them reaches the
// caller.
std::string reconstructCapsCommands(const std::string& text, const std::optional<std::string>& classicText,
                                    const std::optional<std::string>& classicCapsHint, CapsCommandCache cache,
                                    const std::vector<std::string>& classicResetHints, bool isFinal) {
  WordModel m(text);
  const size_t n = m.size();
  // An empty classic text or hint counts as absent from here on, though the log line below still
  // reports it as present.
  const bool hasClassic = classicText && !classicText->empty();
  const bool hasCapsHint = classicCapsHint && !classicCapsHint->empty();
  verboseLog(std::string("formattedText: caps-check start final=") + formatBool(isFinal) +
             " words=" + std::to_string(n) + " classicHint=" + formatBool(classicText.has_value()) +
             " classicCapsHint=" + formatBool(classicCapsHint.has_value()) + " cachedTrigger=" +
             formatBool(cache.trigger.has_value()) + " cachedCapsOff=" + formatBool(cache.capsOff.has_value()) +
             " resetHints=" + std::to_string(classicResetHints.size()) + " text='" + shortened(text) + "'");
  // Returns before the cache is touched, so a single word neither uses nor changes what was
  // remembered.
  if (n < 2) {
    verboseLog("formattedText: caps-check skipped (words<2)");
    return text;
  }

  // Where the capitals start: a trigger word p found in the text, or a start t
  // set directly by a classic reset hint.
  std::optional<size_t> p;
  std::optional<size_t> t;
  // The remembered trigger goes first because a later result may have lost the capitals that the
  // scan relies on. If it is not found, the scan still treats short capital words less strictly,
  // as a trigger was seen before.
  if (cache.trigger) p = findCachedTrigger(m, *cache.trigger);
  if (!p) p = scanForCapitals(m, hasCapsHint, cache.trigger.has_value());
  if (!p && hasCapsHint) p = findHintedTrigger(m, *classicCapsHint);
  if (!p && !classicResetHints.empty()) {
    // A reset hint alone is too weak a sign; a remembered trigger or a caps hint must show that
    // capitals were asked for.
    if (!cache.trigger && !hasCapsHint) {
      verboseLog("formattedText: Classic reset fallback skipped (no caps signal)");
    } else {
      verboseLog("formattedText: Classic reset fallback attempting hints=" + std::to_string(classicResetHints.size()));
      for (const auto& hint : classicResetHints) {
        for (size_t k = 1; k < n && !t; ++k) {
          // The hint is compared as it comes, so it must already be in normalized form, lower-case
          // letters only: "World" would never match. A word already preceded by a line feed is
          // passed over, since there is no break to add.
          if (normalized(m.words[k]) != hint || m.gapHasLineFeed(k - 1)) continue;
          t = k;
          verboseLog("formattedText: Classic reset fallback at word " + std::to_string(k) + " ('" + m.words[k] +
                     "') from hint '" + hint + "'");
          // The break is added to the gap and the space stays: "say hello" becomes "say", a space,
          // a line feed, "hello". The flag makes later results that find the trigger by another
          // route put the break back.
          m.gaps[k - 1] += '\n';
          cache.newlineBefore = true;
          verboseLog("formattedText: inserted newline before caps-on at word " + std::to_string(k) + " via Classic reset");
        }
        if (t) break;
      }
      if (!t) verboseLog("formattedText: Classic reset fallback found no trigger");
    }
  }
  if (!p && !t) {
    verboseLog(std::string("formattedText: caps-check no trigger found (cached=") +
               formatBool(cache.trigger.has_value()) + " classicCapsHint=" + formatBool(classicCapsHint.has_value()) +
               " resetHints=" + std::to_string(classicResetHints.size()) + ")");
    return text;
  }

  // A found trigger may need its line break back, or may sit on the first
  // word only because the recogniser capitalised the sentence start.
  bool moved = false;
  if (p) {
    t = p;
    if (*p >= 1 && cache.newlineBefore) {
      // The test keeps a break that the text already has from being doubled.
      if (!m.gapHasLineFeed(*p - 1)) {
        m.gaps[*p - 1] += '\n';
        verboseLog("formattedText: reinserted newline before caps-on at word " + std::to_string(*p) +
                   " from cached reset");
      }
    } else if (*p == 0 && hasClassic) {
      // The classic text may show that the command came later. With "PLEASE write hello there" and
      // the classic "please write HELLO there", the start moves from word 0 to word 2, and the
      // result is "Please write HELLO THERE". If the capital classic word is not found after word
      // 0, the start stays.
      for (const auto& w : splitAtSpaces(*classicText)) {
        if (!isAllCapitals(w)) continue;
        const std::string target = unicode::lowercased(letterText(w));
        for (size_t k = 1; k < n; ++k) {
          if (normalized(m.words[k]) != target) continue;
          t = k;
          moved = true;
          verboseLog("formattedText: Classic cross-ref moved trigger from 0 to " + std::to_string(k) + " ('" +
                     m.words[k] + "')");
          break;
        }
        break;  // only the first capital classic word counts
      }
    }
  }
  const size_t start = *t;

  // Remember the trigger so the final result, which may lose the capitals, finds it again.
  if (start >= 1 && !isFinal) {
    // Taken before the case changes below, so the cache holds the words as they were recognised.
    // The condition start >= 1 makes sure that there is a word before.
    cache.trigger = CachedCapsTrigger{m.words[start], m.words[start - 1],
                                      start + 1 < n ? std::optional<std::string>(m.words[start + 1]) : std::nullopt};
    verboseLog("formattedText: cached trigger from intermediate: word='" + m.words[start] + "' before='" +
               m.words[start - 1] + "' after='" + (start + 1 < n ? m.words[start + 1] : std::string("nil")) + "'");
  }

  // Title-case words before the trigger mean the text is cased throughout, so
  // title case after it cannot mark the end of the run.
  bool preCapsTitle = false;
  // The word directly before the trigger is left out, as it may be capitalised because of the
  // command and is lowered further down. In "we met Anna in PARIS yesterday" the start is 4 and
  // "Anna" at word 2 sets the flag.
  for (size_t k = 0; k + 2 <= start && !preCapsTitle; ++k)
    preCapsTitle = !m.isSentenceStart(k) && isTitleCase(m.words[k]);
  const bool triggerAllCaps = isAllCapitals(m.words[start]);
  verboseLog("formattedText: caps-state start=" + std::to_string(start) + " preCapsTitle=" + formatBool(preCapsTitle) +
             " triggerAllCaps=" + formatBool(triggerAllCaps));

  // Where the capitals end: title case in our text, the classic text, or the remembered end.
  std::optional<size_t> end;
  if (triggerAllCaps && !preCapsTitle) {
    // The word right after the trigger belongs to the run even in title case, so the search starts
    // two words on: "say HELLO World Then stop" ends at "Then" and gives "say HELLO WORLD Then
    // stop".
    for (size_t k = start + 2; k < n && !end; ++k) {
      if (!isTitleCase(m.words[k])) continue;
      end = k;
      verboseLog("formattedText: caps-off at word " + std::to_string(k) + " via primary title-case ('" + m.words[k] + "')");
    }
  }
  if (!end && hasClassic) end = findClassicEnd(m, start, *classicText);
  if (!end && cache.capsOff) end = findCachedEnd(m, start, *cache.capsOff);
  // With no end found, the capitals run to the end of the text.
  const size_t l = end.value_or(n);

  // Remember the end for the final result; a final result ends the reset's line break.
  if (l < n) {
    if (!isFinal) {
      cache.capsOff = CachedCapsOff{m.words[l], l >= 1 ? std::optional<std::string>(m.words[l - 1]) : std::nullopt};
      verboseLog("formattedText: cached caps-off from intermediate: word='" + m.words[l] + "' before='" +
                 (l >= 1 ? m.words[l - 1] : std::string("nil")) + "'");
    } else {
      // Cleared only when an end was found; a final result whose run reaches the end of the text
      // leaves the flag as it is.
      cache.newlineBefore = false;
    }
  }

  // Capitalise the run, undo the sentence-start capital a moved trigger left,
  // lower a capitalised word just before it and restore sentence case after it.
  for (size_t k = start; k < l; ++k) m.words[k] = unicode::uppercased(m.words[k]);
  // Lowering the whole word first turns "PLEASE" into "Please" and not just its first letter.
  if (moved) m.words[0] = withFirstLetter(unicode::lowercased(m.words[0]), unicode::uppercased);
  if (start >= 1 && !m.isSentenceStart(start - 1)) {
    // Only a capital followed by nothing but lower-case letters is undone, so "we Say HELLO world"
    // becomes "we say HELLO WORLD", while "I" and "McDonald" stay. A word that begins a sentence
    // keeps its capital.
    auto before = letters(m.words[start - 1]);
    bool capitalisedWord = before.size() >= 2 && isUppercaseCharacter(before[0]);
    for (size_t i = 1; i < before.size() && capitalisedWord; ++i) capitalisedWord = isLowercaseCharacter(before[i]);
    if (capitalisedWord) m.words[start - 1] = withFirstLetter(m.words[start - 1], unicode::lowercased);
  }
  if (l < n) {
    // Has to come before the sentence pass: after a full stop "STOP" becomes "stop" here and
    // "Stop" below. In the other order it would stay "stop".
    for (size_t k = l; k < n; ++k)
      if (isAllCapitals(m.words[k])) m.words[k] = unicode::lowercased(m.words[k]);
    // Starts at l, so a run that ends in a full stop gives the first word after it a capital.
    for (size_t k = l; k < n; ++k) {
      auto first = firstLetter(m.words[k]);
      if (m.isSentenceStart(k) && first && isLowercaseCharacter(*first))
        m.words[k] = withFirstLetter(m.words[k], unicode::uppercased);
    }
  }
  verboseLog("formattedText: all-caps-on at word " + std::to_string(start) + ", uppercased " + std::to_string(start) +
             "..<" + std::to_string(l) + "/" + std::to_string(n));
  verboseLog("formattedText: caps-check end start=" + std::to_string(start) + " end=" + std::to_string(l) +
             " words=" + std::to_string(n));
  return m.joined();
}

}  // namespace vk
