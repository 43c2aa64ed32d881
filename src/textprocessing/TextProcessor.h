#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Defaults.h"
#include "textprocessing/VoiceSnippet.h"

namespace vk {

// Turns the final transcript of a dictation into the text that is inserted:
// snippets, spoken emoji and commands, fillers, repeats, self-corrections,
// numbered lists and the casual lowercase, in one fixed order. Holds no state
// between calls; switches and the writing mode are read from the settings at
// every call, so a change in the menu applies to the next dictation.
class TextProcessor {
 public:
  enum class ContextMode { general, casual, email, code, notes };
  enum class Setting { fillerRemoval, autoCorrection, numberedLists, voiceSnippets };

  static constexpr const char* contextModeKey = "textProcessor.contextMode";
  static const char* settingKey(Setting setting);

  // The snippets to expand, read once per call (the snippet store's list).
  using SnippetSource = std::function<std::vector<VoiceSnippet>()>;

  TextProcessor(Defaults& defaults, SnippetSource snippets);

  // Never fails; bad UTF-8 is replaced with U+FFFD before any pass runs.
  std::string process(std::string_view text) const;

  // The writing mode stored under "textProcessor.contextMode"; general when
  // absent or not one of the raw values.
  static ContextMode contextMode(const Defaults& defaults);
  // A switch's effective state under the current writing mode.
  static bool isEnabled(Setting setting, const Defaults& defaults);

  // The passes, each a pure function (UTF-8 in and out).
  static std::string expandSnippets(std::string_view text, const std::vector<VoiceSnippet>& snippets);
  static std::string applyLineBreakCommands(std::string_view text);
  static std::string applyQuoteCommands(std::string_view text);
  static std::string applyCapsCommands(std::string_view text);
  static std::string removeFillers(std::string_view text);
  static std::string collapseRepeats(std::string_view text);
  static std::string applySelfCorrections(std::string_view text);
  static std::string formatNumberedLists(std::string_view text);
  static std::string repairMisheardListMarkers(std::string_view text);
  // Position (UTF-16) of the last line feed, "!", ",", ".", ":", ";" or "?"
  // before `limit` (clamped to the text's length); none when there is none.
  static std::optional<size_t> lastClauseBoundary(std::u16string_view text, size_t limit = std::u16string_view::npos);

 private:
  Defaults& defaults_;
  SnippetSource snippets_;
};

const char* rawValue(TextProcessor::ContextMode mode);
// Exactly the five raw values, case-sensitive; none for any other string.
std::optional<TextProcessor::ContextMode> contextModeFromRawValue(std::string_view raw);

}  // namespace vk
