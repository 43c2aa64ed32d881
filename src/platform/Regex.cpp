/*
 * Runs ICU regular expressions over UTF-16 text and returns matches as code-unit ranges, or the
 * text with its matches replaced. Both factories compile the same way and differ in what a failure
 * does: compile gives null, builtIn aborts. A search wraps the text without copying it, makes its
 * own matcher from the shared pattern and converts the hits to RegexMatch. Replacement is built on
 * matches, and the UTF-8 calls convert to UTF-16 and then take the same paths.
 */
#include "platform/Regex.h"

#include "platform/Unicode.h"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vk {

// Defined here so that the header needs no ICU types.
struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

struct CompileResult {
  std::unique_ptr<icu::RegexPattern> pattern;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
};

CompileResult compilePattern(std::string_view pattern) {
  CompileResult r;
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  r.pattern.reset(icu::RegexPattern::compile(source, 0, r.parseError, r.status));
  // Makes a null pattern the one sign of failure that both factories test; status and parseError
  // stay filled for builtIn's message.
  if (U_FAILURE(r.status)) r.pattern.reset();
  return r;
}

// A read-only alias of the caller's UTF-16 text: matching never copies it.
icu::UnicodeString alias(std::u16string_view text) {
  // ICU lengths are int32_t; without the clamp a huge size could turn negative in the cast.
  const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  // The false tells ICU that the text has no terminator, which a string view does not promise. The
  // caller's text must outlive the alias.
  return icu::UnicodeString(false, text.data(), length);
}

// Gives one range per group, so ranges[g] is always group g. For (a)|b on "b", group 0 is location
// 0, length 1, and group 1 is a range that was not found.
RegexMatch currentMatch(const icu::RegexMatcher& m) {
  RegexMatch match;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t groups = m.groupCount();
  match.ranges.reserve(static_cast<size_t>(groups) + 1);
  for (int32_t g = 0; g <= groups; ++g) {
    const int32_t start = m.start(g, status);
    const int32_t end = m.end(g, status);
    // ICU reports -1 for a group that did not take part. The placeholder keeps later groups at
    // their own index, and the status is reset because ICU calls do nothing once it holds a
    // failure.
    if (U_FAILURE(status) || start < 0) {
      match.ranges.push_back(TextRange{});
      status = U_ZERO_ERROR;
    } else {
      match.ranges.push_back(TextRange{static_cast<size_t>(start), static_cast<size_t>(end - start)});
    }
  }
  return match;
}

// A template is literal runs and "$1" slots; nothing else is special.
struct TemplatePiece {
  std::u16string literal;
  bool group1 = false;
};

// Splits "x$12" into the literal "x", a slot and the literal "2", since just one digit is read.
// "$2" and a "$" at the end stay literal.
std::vector<TemplatePiece> parseTemplate(std::u16string_view templ) {
  std::vector<TemplatePiece> pieces;
  std::u16string literal;
  for (size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == u'$' && i + 1 < templ.size() && templ[i + 1] == u'1') {
      if (!literal.empty()) pieces.push_back({std::move(literal), false});
      // A moved-from string has unspecified contents, so it is emptied before the next run is
      // collected.
      literal.clear();
      pieces.push_back({{}, true});
      ++i;
    } else {
      literal.push_back(templ[i]);
    }
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), false});
  return pieces;
}

}  // namespace

Regex::Regex(std::string pattern, std::unique_ptr<Impl> impl) : pattern_(std::move(pattern)), impl_(std::move(impl)) {}

// Defaulted here because destroying the unique_ptr needs the complete Impl.
Regex::~Regex() = default;

std::shared_ptr<const Regex> Regex::compile(std::string_view pattern) {
  CompileResult r = compilePattern(pattern);
  if (!r.pattern) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->pattern = std::move(r.pattern);
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<const Regex>(new Regex(std::string(pattern), std::move(impl)));
}

std::shared_ptr<const Regex> Regex::builtIn(std::string_view pattern) {
  CompileResult r = compilePattern(pattern);
  if (!r.pattern) {
    // A pattern of the program that does not compile is a programming error;
    // going on without it would silently skip a text pass.
    std::fprintf(stderr, "fatal: built-in regular expression does not compile: %.*s (%s at line %d, offset %d)\n",
                 static_cast<int>(pattern.size()), pattern.data(), u_errorName(r.status), r.parseError.line,
                 r.parseError.offset);
    std::fflush(stderr);
    std::abort();
  }
  auto impl = std::make_unique<Impl>();
  impl->pattern = std::move(r.pattern);
  return std::shared_ptr<const Regex>(new Regex(std::string(pattern), std::move(impl)));
}

std::vector<RegexMatch> Regex::matches(std::u16string_view text) const {
  std::vector<RegexMatch> out;
  // The matcher refers to this string rather than copying it, so it has to live as long as the
  // matcher does.
  const icu::UnicodeString input = alias(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(input, status));
  if (U_FAILURE(status)) return out;
  while (m->find(status) && U_SUCCESS(status)) out.push_back(currentMatch(*m));
  return out;
}

// Ranges count from the start of the text, not from `from`. A `from` equal to the size is allowed,
// as a pattern may match the empty end.
std::optional<RegexMatch> Regex::firstMatch(std::u16string_view text, size_t from) const {
  if (from > text.size()) return std::nullopt;
  const icu::UnicodeString input = alias(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(input, status));
  if (U_FAILURE(status)) return std::nullopt;
  if (!m->find(static_cast<int64_t>(from), status) || U_FAILURE(status)) return std::nullopt;
  return currentMatch(*m);
}

bool Regex::matchesEntire(std::u16string_view text) const {
  const icu::UnicodeString input = alias(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(input, status));
  if (U_FAILURE(status)) return false;
  const bool whole = m->matches(status);
  return U_SUCCESS(status) && whole;
}

std::u16string Regex::replacing(std::u16string_view text, std::u16string_view templ) const {
  const std::vector<TemplatePiece> pieces = parseTemplate(templ);
  return replacing(text, [&pieces](const RegexMatch& match, std::u16string_view source) {
    std::u16string out;
    for (const TemplatePiece& p : pieces) out += p.group1 ? substring(source, match.range(1)) : p.literal;
    return out;
  });
}

// Copies the gaps between matches and puts make's result in place of each match. With matches at 1
// and 3 of "a1b2", it copies "a", then "b", and an empty tail. This relies on matches coming in
// ascending order without overlap, or the gap length would wrap around.
std::u16string Regex::replacing(
    std::u16string_view text,
    const std::function<std::u16string(const RegexMatch&, std::u16string_view)>& make) const {
  const std::vector<RegexMatch> found = matches(text);
  if (found.empty()) return std::u16string(text);
  std::u16string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const RegexMatch& match : found) {
    const TextRange whole = match.range(0);
    out.append(text.substr(copied, whole.location - copied));
    out += make(match, text);
    copied = whole.end();
  }
  out.append(text.substr(copied));
  return out;
}

bool Regex::contains(std::string_view text) const { return firstMatch(unicode::toUtf16(text)).has_value(); }

bool Regex::fullMatch(std::string_view text) const { return matchesEntire(unicode::toUtf16(text)); }

std::string Regex::replace(std::string_view text, std::string_view templ) const {
  return unicode::toUtf8(replacing(unicode::toUtf16(text), unicode::toUtf16(templ)));
}

size_t Regex::count(std::string_view text) const { return matches(unicode::toUtf16(text)).size(); }

}  // namespace vk
