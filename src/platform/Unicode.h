#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::unicode {

// Text crosses the program as UTF-8 std::string. Outside input is checked once
// at the boundary: bad sequences become U+FFFD, so no lone surrogate or broken
// byte reaches the text passes.
bool isValidUtf8(std::string_view text);
bool isAscii(std::string_view text);
std::string sanitizeUtf8(std::string_view text);

// Conversions; bad input is replaced with U+FFFD.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);
std::u32string toUtf32(std::string_view utf8);
std::string fromCodePoint(char32_t c);
std::string fromUtf32(std::u32string_view text);

// Number of UTF-16 code units (positions of pattern matches count these).
size_t utf16Length(std::string_view utf8);

// Character classes by Unicode property.
bool isWhitespace(char32_t c);        // White_Space
bool isNewline(char32_t c);           // LF, VT, FF, CR, NEL, LS, PS
bool isLetter(char32_t c);            // L*
bool isDecimalDigit(char32_t c);      // Nd
bool isPunctuation(char32_t c);       // P*
bool isSymbol(char32_t c);            // S*
bool isUppercase(char32_t c);
bool isLowercase(char32_t c);
bool isAlphanumeric(char32_t c);      // L*, M*, N*

// Control characters (C0, DEL and C1) other than line feed and tab: nothing a
// person dictates, and NUL or a carriage return typed into a field does harm.
bool isStrayControl(char32_t c);
// The text without them: recognised text as it may reach a field.
std::string removingStrayControls(std::string_view text);
// Line breaks (LF, VT, FF, CR, NEL, LS, PS) and the marks that change the
// direction of the text around them (LRM, RLM, ALM, the embeddings,
// overrides and isolates).
bool isLineOrDirectionControl(char32_t c);
// Stray controls, line breaks and direction marks each written as \u and
// four hex digits: a log line quoting another program's text shows what came,
// stays one line, and cannot be made to read as another line.
std::string escapingForOneLine(std::string_view text);

// First scalar of the text, none for the empty text.
std::optional<char32_t> firstScalar(std::string_view text);
std::optional<char32_t> lastScalar(std::string_view text);

// User-perceived characters (extended grapheme clusters).
// Byte offsets where each character starts, then text.size(); {0} for the empty text.
std::vector<size_t> graphemeBoundaries(std::string_view text);
std::vector<std::string> graphemes(std::string_view text);
size_t graphemeCount(std::string_view text);
std::optional<std::string> firstGrapheme(std::string_view text);
std::optional<std::string> lastGrapheme(std::string_view text);

// Full, locale-independent case mappings.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Upper-cases the first character and leaves the rest as it is.
std::string capitalizedFirst(std::string_view text);
// Title case of every word: first letter upper, the rest lower.
std::string capitalizedWords(std::string_view text);

// Removes leading and trailing White_Space characters (newlines included).
std::string trimmed(std::string_view text);
std::string trimmedLeading(std::string_view text);
std::string trimmedTrailing(std::string_view text);
// The pieces between each `separator`, empty ones included.
std::vector<std::string> split(std::string_view text, char separator);
// Empty once trimmed.
bool isBlank(std::string_view text);

// Compatibility-free canonical comparison: NFC forms equal.
std::string nfc(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);

// Case-insensitive comparison by full case folding.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace vk::unicode
