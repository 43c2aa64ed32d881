/*
 * Runs a transcript through a fixed chain of text passes, converting to UTF-16 once on the way in
 * and back to UTF-8 once on the way out. The writing mode is asked first and can force a switch on
 * or off; otherwise the stored switch decides, or its default when nothing is stored. The static
 * wrappers further down run one pass alone, with a conversion on each side.
 */
#include "textprocessing/TextProcessor.h"

#include <array>

#include "platform/Unicode.h"
#include "textprocessing/EmojiConverter.h"
#include "textprocessing/TextProcessor+Support.h"

namespace vk {

namespace {

// The order is that of ContextMode: both conversions below use the position as the enum value, so
// a new mode goes in at the same place in both.
constexpr std::array<const char*, 5> kModeRawValues = {"general", "casual", "email", "code", "notes"};

// What a writing mode forces, by switch; none where the stored switch applies.
std::optional<bool> modeOverride(TextProcessor::ContextMode mode, TextProcessor::Setting setting) {
  using Mode = TextProcessor::ContextMode;
  using Setting = TextProcessor::Setting;
  // Tested ahead of the modes, because email and notes would otherwise force snippets on.
  if (setting == Setting::voiceSnippets) return std::nullopt;
  switch (mode) {
    case Mode::general:
    case Mode::casual:
      return std::nullopt;
    case Mode::email:
      return true;
    case Mode::code:
      // Code mode forces both ways: true for fillers, and a real false, not an empty optional, for
      // self-corrections and numbered lists.
      return setting == Setting::fillerRemoval;
    case Mode::notes:
      if (setting == Setting::autoCorrection) return std::nullopt;
      return true;
  }
  return std::nullopt;
}

// One UTF-8 pass over a UTF-16 pass: bad UTF-8 becomes U+FFFD on the way in.
std::string viaUtf16(std::string_view text, std::u16string (*pass)(std::u16string_view)) {
  return unicode::toUtf8(pass(unicode::toUtf16(text)));
}

}  // namespace

const char* rawValue(TextProcessor::ContextMode mode) { return kModeRawValues[static_cast<size_t>(mode)]; }

std::optional<TextProcessor::ContextMode> contextModeFromRawValue(std::string_view raw) {
  for (size_t i = 0; i < kModeRawValues.size(); ++i)
    if (raw == kModeRawValues[i]) return static_cast<TextProcessor::ContextMode>(i);
  return std::nullopt;
}

const char* TextProcessor::settingKey(Setting setting) {
  switch (setting) {
    case Setting::fillerRemoval:
      return "textProcessor.fillerRemoval";
    case Setting::autoCorrection:
      return "textProcessor.autoCorrection";
    case Setting::numberedLists:
      return "textProcessor.numberedLists";
    case Setting::voiceSnippets:
      return "textProcessor.voiceSnippets";
  }
  return "";
}

TextProcessor::TextProcessor(Defaults& defaults, SnippetSource snippets)
    : defaults_(defaults), snippets_(std::move(snippets)) {}

TextProcessor::ContextMode TextProcessor::contextMode(const Defaults& defaults) {
  const auto stored = defaults.string(contextModeKey);
  if (!stored) return ContextMode::general;
  return contextModeFromRawValue(*stored).value_or(ContextMode::general);
}

bool TextProcessor::isEnabled(Setting setting, const Defaults& defaults) {
  // The condition asks whether a value is present, not whether it is true, so a forced false is
  // returned here and the stored switch is not read.
  if (auto forced = modeOverride(contextMode(defaults), setting)) return *forced;
  const char* key = settingKey(setting);
  // With nothing stored, every switch is on except self-corrections.
  if (!defaults.object(key)) return setting != Setting::autoCorrection;
  return defaults.boolValue(key);
}

std::string TextProcessor::process(std::string_view input) const {
  if (input.empty()) return std::string();
  std::u16string text = unicode::toUtf16(input);

  // An empty std::function would throw when called, hence the second test. Snippets come first, so
  // the text they bring in goes through the later passes too.
  if (isEnabled(Setting::voiceSnippets, defaults_) && snippets_)
    text = textpasses::expandSnippets(std::move(text), snippets_());
  text = EmojiConverter::convert(text);
  text = textpasses::unwrapBracketedCommands(text);
  text = textpasses::applyLineBreakCommands(text);
  text = textpasses::applySpokenPunctuation(text);
  text = textpasses::removeSpaceBeforePunctuation(text);
  text = textpasses::applyCapsCommands(text);
  if (isEnabled(Setting::fillerRemoval, defaults_)) text = textpasses::removeFillers(text);
  // Has no switch, and comes after the fillers so that it sees words their removal has left side
  // by side.
  text = textpasses::collapseRepeats(text);
  if (isEnabled(Setting::autoCorrection, defaults_)) text = textpasses::applySelfCorrections(text);
  if (isEnabled(Setting::numberedLists, defaults_)) text = textpasses::formatNumberedLists(text);
  // Lowering comes last, so it also covers capitals produced by the earlier passes.
  if (contextMode(defaults_) == ContextMode::casual) text = textpasses::lowercased(text);
  return unicode::toUtf8(text);
}

std::string TextProcessor::expandSnippets(std::string_view text, const std::vector<VoiceSnippet>& snippets) {
  // Converts by itself because the extra argument does not fit the function pointer viaUtf16
  // takes.
  return unicode::toUtf8(textpasses::expandSnippets(unicode::toUtf16(text), snippets));
}

std::string TextProcessor::applyLineBreakCommands(std::string_view text) {
  return viaUtf16(text, textpasses::applyLineBreakCommands);
}

std::string TextProcessor::applyQuoteCommands(std::string_view text) {
  return viaUtf16(text, textpasses::applyQuoteCommands);
}

std::string TextProcessor::applyCapsCommands(std::string_view text) {
  return viaUtf16(text, textpasses::applyCapsCommands);
}

std::string TextProcessor::removeFillers(std::string_view text) { return viaUtf16(text, textpasses::removeFillers); }

std::string TextProcessor::collapseRepeats(std::string_view text) {
  return viaUtf16(text, textpasses::collapseRepeats);
}

std::string TextProcessor::applySelfCorrections(std::string_view text) {
  return viaUtf16(text, textpasses::applySelfCorrections);
}

std::string TextProcessor::formatNumberedLists(std::string_view text) {
  return viaUtf16(text, textpasses::formatNumberedLists);
}

std::string TextProcessor::repairMisheardListMarkers(std::string_view text) {
  return viaUtf16(text, textpasses::repairMisheardListMarkers);
}

std::optional<size_t> TextProcessor::lastClauseBoundary(std::u16string_view text, size_t limit) {
  return textpasses::lastClauseBoundary(text, limit);
}

}  // namespace vk
