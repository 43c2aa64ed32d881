#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Regex.h"

namespace vk::proofreading {

// The text sent to the model, with placeholders "VKTERM<n>END" where protected
// words stood, and what each placeholder replaced (exact case and spacing).
struct ProofreadingTermProtection {
  std::string tokenizedText;
  std::map<std::string, std::string> tokenToOriginal;
};

// Words the model must never see: it refuses, softens or "corrects" them.
inline constexpr std::array<const char*, 14> builtInProtectedWords{
    "chopped", "shoot", "shot", "kill", "killed", "stab", "stabbing",
    "murder", "assault", "bomb", "blood", "suicide", "stocking", "stockings"};

// The term as literal text, spaces matching any whitespace run, guarded
// against matching inside a longer word; case-insensitive. None when it cannot compile.
std::shared_ptr<const Regex> protectedTermRegex(std::string_view term);
std::vector<std::string> appendingBuiltInProtectedWords(std::vector<std::string> terms, std::string_view text);
// Trimmed, blank ones dropped, case-insensitive repeats dropped (first form
// kept), longest first so a term is protected before the shorter ones inside it.
std::vector<std::string> normalizedProtectedTerms(const std::vector<std::string>& terms);
ProofreadingTermProtection protectTerms(const std::vector<std::string>& terms, std::string_view text);
// Tolerant of the case and spacing a model gives the placeholder; the digits stay together.
std::shared_ptr<const Regex> placeholderRestoreRegex(std::string_view token);
// None when a placeholder went missing or anything placeholder-like is left.
std::optional<std::string> restoreProtectedTerms(std::string_view text,
                                                 const std::map<std::string, std::string>& tokenToOriginal);
std::set<std::string> termsPresent(const std::set<std::string>& terms, std::string_view text);
// Whether any of the terms occurs in the text (blank terms never do).
bool anyTermPresent(const std::vector<std::string>& terms, std::string_view text);

}  // namespace vk::proofreading
