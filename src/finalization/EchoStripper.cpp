/*
 * Splits a text into words with the whitespace before each, then writes it back with every run of
 * neighbouring words that share a key reduced to one. Keys come from normalizedToken, while the
 * output is built from the original pieces, so the wording and spacing of what stays are
 * unchanged. Whitespace after the last word belongs to no token and is added at the end.
 */
#include "finalization/EchoStripper.h"

#include "core/WordHelpers.h"
#include "platform/Unicode.h"

#include <vector>

namespace vk::EchoStripper {

namespace {

// The views point into the text given to strip, so tokens must not outlive it.
struct Token {
  std::string_view space;  // whitespace before the word, possibly empty
  std::string_view word;
  std::string key;
};

bool isWhitespaceCharacter(std::string_view character) {
  const auto c = unicode::firstScalar(character);
  return c && unicode::isWhitespace(*c);
}

bool endsWithEchoPunctuation(std::string_view word) {
  const auto c = unicode::lastScalar(word);
  return c && echoTrailingPunctuation.find(*c) != std::u32string_view::npos;
}

}  // namespace

std::string strip(std::string_view text) {
  if (text.empty()) return {};

  std::vector<Token> tokens;
  const std::vector<size_t> bounds = unicode::graphemeBoundaries(text);
  size_t i = 0;
  const size_t characters = bounds.size() - 1;
  size_t tailStart = text.size();
  while (i < characters) {
    const size_t spaceStart = bounds[i];
    while (i < characters && isWhitespaceCharacter(text.substr(bounds[i], bounds[i + 1] - bounds[i]))) ++i;
    if (i == characters) {
      tailStart = spaceStart;
      break;
    }
    const size_t wordStart = bounds[i];
    while (i < characters && !isWhitespaceCharacter(text.substr(bounds[i], bounds[i + 1] - bounds[i]))) ++i;
    const std::string_view word = text.substr(wordStart, bounds[i] - wordStart);
    tokens.push_back({text.substr(spaceStart, wordStart - spaceStart), word,
                      normalizedToken(word, echoTrailingPunctuation).value_or("")});
  }
  if (tokens.size() < 2) return std::string(text);

  std::string out;
  out.reserve(text.size());
  for (size_t t = 0; t < tokens.size();) {
    size_t end = t + 1;
    while (end < tokens.size() && tokens[end].key == tokens[t].key) ++end;
    // The last echo decides the punctuation when it carries some: "Yes yes," → "yes,".
    const std::string_view last = tokens[end - 1].word;
    const bool useLast = end - t > 1 && endsWithEchoPunctuation(last);
    // The run keeps the space before its first word; spaces between the echoes go with them.
    out += tokens[t].space;
    out += useLast ? last : tokens[t].word;
    t = end;
  }
  out += text.substr(tailStart);
  return out;
}

}  // namespace vk::EchoStripper
