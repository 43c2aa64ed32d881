/*
 * Handles UTF-8 text on top of ICU: conversion, classes of characters, user-visible characters,
 * case, trimming and comparison. Scalar loops decode with `nextScalar` and encode with
 * `appendUtf8`, which put U+FFFD in place of what is not valid Unicode. The functions on whole
 * characters all cut at the byte offsets from `graphemeBoundaries`. Several functions answer ASCII
 * text directly and go to ICU only for the rest. The one state kept between calls is a break
 * iterator per thread, which gets its text anew before each use.
 */
#include "platform/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace vk::unicode {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// ICU counts in int32_t; dictation text never comes near that, but a huge
// buffer must not wrap into a negative length.
int32_t icuLength(size_t n) { return static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)); }

// Decodes the scalar at `i` and moves past it; a broken sequence reads as U+FFFD.
char32_t nextScalar(std::string_view text, size_t& i) {
  // `i` must lie before the end of the text. The macro moves on by at least one byte even over a
  // broken sequence, which is what lets the callers' loops end. For "é" (C3 A9) at 0 it returns
  // U+00E9 and leaves `i` at 2.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT_OR_FFFD(s, pos, icuLength(text.size()), c);
  i = static_cast<size_t>(pos);
  return static_cast<char32_t>(c);
}

void appendUtf8(std::string& out, char32_t c) {
  // The append macro below checks nothing, so surrogates and values past the last code point must
  // be replaced first.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// ICU turns broken sequences into U+FFFD here, so text that passes through a UnicodeString comes
// back as valid UTF-8.
icu::UnicodeString toIcu(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), icuLength(utf8.size())));
}

std::string fromIcu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// One character iterator per thread: creating one loads rule data, and
// BreakIterator is not safe to share.
icu::BreakIterator* characterIterator() {
  // The initialiser runs once per thread. If it fails, the null stays for the life of the thread
  // and isn't retried, so callers must test for it. The root locale keeps the breaks independent
  // of the user's language.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) bi.reset();
    return bi;
  }();
  return iterator.get();
}

// ICU owns the shared instance; callers must not delete it.
const icu::Normalizer2* nfcInstance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

const icu::Normalizer2* nfdInstance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

bool inCategory(char32_t c, uint32_t mask) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0; }

}  // namespace

bool isAscii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative and pass as below
  // 0x80. Empty text counts as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = icuLength(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Unlike the macro in `nextScalar`, this one reports a broken sequence as a negative value, so
    // a genuine U+FFFD in the text still counts as valid.
    if (c < 0) return false;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view text) {
  // Valid text is copied unchanged. Otherwise it is rebuilt scalar by scalar: the bytes 61 FF 62
  // become "a", U+FFFD, "b", which takes five bytes.
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) appendUtf8(out, nextScalar(text, i));
  return out;
}

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough in one go: no scalar takes more UTF-16 units than it had UTF-8 bytes.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const char32_t c = nextScalar(utf8, i);
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Scalars above U+FFFF need a surrogate pair: U+1F600 becomes D83D DE00.
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  const int32_t length = icuLength(utf16.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(utf16.data(), i, length, c);
    // A surrogate without its partner comes out of the macro as itself and has no UTF-8 form, so
    // it is replaced.
    appendUtf8(out, U16_IS_SURROGATE(c) ? kReplacement : static_cast<char32_t>(c));
  }
  return out;
}

std::u32string toUtf32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) out.push_back(nextScalar(utf8, i));
  return out;
}

std::string fromCodePoint(char32_t c) {
  std::string out;
  appendUtf8(out, c);
  return out;
}

std::string fromUtf32(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) appendUtf8(out, c);
  return out;
}

size_t utf16Length(std::string_view utf8) {
  size_t n = 0;
  // Gives the size `toUtf16` would produce, without building the string.
  for (size_t i = 0; i < utf8.size();) n += nextScalar(utf8, i) > 0xFFFF ? 2 : 1;
  return n;
}

bool isWhitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool isNewline(char32_t c) {
  // Line feed, vertical tab, form feed and carriage return, then next line, line separator and
  // paragraph separator.
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Line feed and tab are kept as ordinary text; a carriage return counts as stray, as do DEL and
// the C1 range up to U+009F.
bool isStrayControl(char32_t c) { return (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F); }

namespace {

// Length of the stray control at `i` (a byte, or a two-byte C1 sequence), 0 when none starts there.
size_t strayControlAt(std::string_view text, size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return isStrayControl(byte) ? 1 : 0;
  // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte equals the code point. The
  // size test keeps a C2 at the very end from reading past the text.
  const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                  static_cast<unsigned char>(text[i + 1]) >= 0x80;
  return c1 ? 2 : 0;
}

// Copies the text in spans: `copied` marks where the part not yet written to `out` begins. For
// "a", BEL, "b" the control at 1 writes "a", hands BEL to `replace`, sets `copied` to 2, and the
// tail adds "b". Stepping by single bytes is fine because C2 never occurs as a continuation byte.
// Broken sequences pass through as they are.
template <typename Replace>
std::string replacingStrayControls(std::string_view text, Replace replace) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t length = strayControlAt(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    if (out.empty()) out.reserve(text.size() + 8);
    out.append(text.substr(copied, i - copied));
    const char32_t c = length == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i + 1]);
    replace(out, c);
    i += length;
    copied = i;
  }
  // A control that was found leaves `copied` at 1 or more, so zero means there was none.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string removingStrayControls(std::string_view text) {
  // The callback appends nothing, which drops the control; CR LF thus shrinks to LF.
  return replacingStrayControls(text, [](std::string&, char32_t) {});
}

bool isLineOrDirectionControl(char32_t c) {
  // Beyond the newlines these are the bidirectional marks, embeddings, overrides and isolates,
  // which can change the order in which a line is displayed.
  return isNewline(c) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string escapingForOneLine(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = nextScalar(text, i);
    if (!isStrayControl(c) && !isLineOrDirectionControl(c)) {
      out.append(text.substr(start, i - start));  // a broken sequence stays as it came
      continue;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
  }
  return out;
}

bool isLetter(char32_t c) { return inCategory(c, U_GC_L_MASK); }
bool isDecimalDigit(char32_t c) { return inCategory(c, U_GC_ND_MASK); }
bool isPunctuation(char32_t c) { return inCategory(c, U_GC_P_MASK); }
bool isSymbol(char32_t c) { return inCategory(c, U_GC_S_MASK); }
// This and the next test use the Unicode property, which is wider than the letter category: the
// Roman numeral U+2167 counts as uppercase.
bool isUppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool isLowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
// Marks are included, so a combining accent doesn't split a word written in decomposed form.
bool isAlphanumeric(char32_t c) { return inCategory(c, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK); }

std::optional<char32_t> firstScalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t i = 0;
  return nextScalar(text, i);
}

std::optional<char32_t> lastScalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t pos = icuLength(text.size());
  UChar32 c;
  // Steps back from the end to the start of the last sequence, so the text before it isn't
  // decoded.
  U8_PREV_OR_FFFD(s, 0, pos, c);
  return static_cast<char32_t>(c);
}

// Returns byte offsets from 0 to the end of the text, one more than there are characters. Empty
// text gives the single offset 0, and the functions below rely on both facts.
std::vector<size_t> graphemeBoundaries(std::string_view text) {
  std::vector<size_t> bounds;
  if (text.empty()) {
    bounds.push_back(0);
    return bounds;
  }
  bounds.reserve(text.size() + 1);
  if (isAscii(text)) {
    // In ASCII every byte is a character except that CR LF stays together.
    for (size_t i = 0; i < text.size(); ++i) {
      // Leaves out the offset between CR and LF: "a\r\nb" gives 0, 1, 3, 4, which makes three
      // characters.
      if (i > 0 && text[i] == '\n' && text[i - 1] == '\r') continue;
      bounds.push_back(i);
    }
    bounds.push_back(text.size());
    return bounds;
  }
  icu::BreakIterator* bi = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, text.data(), icuLength(text.size()), &status);
  // The thread's iterator still refers to the text of an earlier call, so it must be given this
  // one before use. Over a UTF-8 UText it reports byte offsets, which need no mapping back.
  if (bi != nullptr && U_SUCCESS(status)) bi->setText(&ut, status);
  if (bi == nullptr || U_FAILURE(status)) {
    // No break data: fall back to one character per scalar.
    for (size_t i = 0; i < text.size();) {
      bounds.push_back(i);
      nextScalar(text, i);
    }
    bounds.push_back(text.size());
  } else {
    for (int32_t b = bi->first(); b != icu::BreakIterator::DONE; b = bi->next()) bounds.push_back(static_cast<size_t>(b));
  }
  utext_close(&ut);
  return bounds;
}

std::vector<std::string> graphemes(std::string_view text) {
  std::vector<std::string> out;
  const std::vector<size_t> bounds = graphemeBoundaries(text);
  out.reserve(bounds.size());
  // Each neighbouring pair of offsets encloses one character, so empty text, with its single
  // offset, yields no strings.
  for (size_t i = 1; i < bounds.size(); ++i) out.emplace_back(text.substr(bounds[i - 1], bounds[i] - bounds[i - 1]));
  return out;
}

size_t graphemeCount(std::string_view text) { return graphemeBoundaries(text).size() - 1; }

std::optional<std::string> firstGrapheme(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::vector<size_t> bounds = graphemeBoundaries(text);
  // Text that isn't empty has at least two offsets, so index 1 exists; the same holds for `size()
  // - 2` in `lastGrapheme`.
  return std::string(text.substr(0, bounds[1]));
}

std::optional<std::string> lastGrapheme(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::vector<size_t> bounds = graphemeBoundaries(text);
  return std::string(text.substr(bounds[bounds.size() - 2]));
}

std::string lowercased(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString s = toIcu(text);
  // The root locale keeps language rules out, such as the Turkish one that lowercases "I" to a
  // dotless i.
  s.toLower(icu::Locale::getRoot());
  return fromIcu(s);
}

std::string uppercased(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  icu::UnicodeString s = toIcu(text);
  // The result may be longer than the input: "ß" becomes "SS".
  s.toUpper(icu::Locale::getRoot());
  return fromIcu(s);
}

std::string capitalizedFirst(std::string_view text) {
  if (text.empty()) return {};
  const std::vector<size_t> bounds = graphemeBoundaries(text);
  // Works on the whole first character, so a letter followed by a combining accent keeps it. The
  // rest keeps its case and is only sanitized.
  return uppercased(text.substr(0, bounds[1])) + sanitizeUtf8(text.substr(bounds[1]));
}

std::string capitalizedWords(std::string_view text) {
  // Title casing also lowercases the remainder of each word: "hELLO wORLD" becomes "Hello World".
  icu::UnicodeString s = toIcu(text);
  // A null iterator makes ICU use its word breaks for the root locale.
  s.toTitle(nullptr, icu::Locale::getRoot());
  return fromIcu(s);
}

std::string trimmedLeading(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i;
    // Decodes through a copy of the offset, so `i` still points at the first scalar that isn't
    // white space when the loop breaks.
    if (!isWhitespace(nextScalar(text, next))) break;
    i = next;
  }
  return sanitizeUtf8(text.substr(i));
}

std::string trimmedTrailing(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t end = icuLength(text.size());
  while (end > 0) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV_OR_FFFD(s, 0, prev, c);
    if (!isWhitespace(static_cast<char32_t>(c))) break;
    // Moves only after the scalar proved to be white space; `end` therefore stays just behind the
    // last one to keep.
    end = prev;
  }
  return sanitizeUtf8(text.substr(0, static_cast<size_t>(end)));
}

std::string trimmed(std::string_view text) { return trimmedTrailing(trimmedLeading(text)); }

// Gives one part more than there are separators: "a,,b" yields "a", "" and "b", and empty text
// yields one empty part. The search compares bytes, so the separator must be ASCII, which never
// occurs inside a multi-byte sequence.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(separator, from)) != std::string_view::npos; from = at + 1)
    parts.emplace_back(text.substr(from, at - from));
  parts.emplace_back(text.substr(from));
  return parts;
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

std::string nfc(std::string_view text) {
  // ASCII is already in this form. Other text is sanitized first, and that sanitized copy is also
  // the answer when ICU fails.
  if (isAscii(text)) return std::string(text);
  const icu::Normalizer2* n = nfcInstance();
  const std::string clean = sanitizeUtf8(text);
  if (n == nullptr) return clean;
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(clean.data(), icuLength(clean.size()));
  if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return clean;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, icuLength(clean.size()));
  // ICU calls do nothing when handed a failed status, so an error from the check above must be
  // cleared first.
  status = U_ZERO_ERROR;
  n->normalizeUTF8(0, piece, sink, nullptr, status);
  return U_SUCCESS(status) ? out : clean;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Normalizing leaves ASCII unchanged, so two ASCII texts with different bytes can't be equal.
  if (isAscii(a) && isAscii(b)) return false;
  // "é" as one scalar equals "e" plus U+0301. Broken sequences are compared as U+FFFD, so the lone
  // bytes FE and FF count as equal.
  return nfc(a) == nfc(b);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
             return lower(x) == lower(y);
           });
  }
  // Canonical caseless match: NFD(fold(NFD(x))), so composed and decomposed
  // spellings fold alike.
  const icu::Normalizer2* nfd = nfdInstance();
  // The second pass is needed because folding can leave text that is no longer decomposed. Folding
  // is the full kind, so "Straße" matches "STRASSE" although their lengths differ. Without a
  // normalizer the keys are only folded.
  auto key = [nfd](std::string_view s) {
    icu::UnicodeString u = toIcu(s);
    UErrorCode status = U_ZERO_ERROR;
    if (nfd != nullptr) u = nfd->normalize(u, status);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    status = U_ZERO_ERROR;
    if (nfd != nullptr) u = nfd->normalize(u, status);
    return u;
  };
  return key(a) == key(b);
}

}  // namespace vk::unicode
