#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk {

class Defaults;

// Spoken stop phrases, tested in this order.
inline constexpr std::array<std::string_view, 15> stopCommandPhrases = {
    "ok this is it i'm done talking",
    "okay this is it i'm done talking",
    "ok i'm done talking",
    "okay i'm done talking",
    "ok i think i'm done now",
    "okay i think i'm done now",
    "stop vantrel kesto",
    "stop dictation",
    "stop listening",
    "stop recording",
    "i think i'm done now",
    "im done now",
    "i'm done now",
    "i'm done talking",
    "im done talking",
};

inline constexpr std::string_view kDeleteEverythingPhrase = "delete everything";
inline constexpr std::string_view kClearChatPhrase = "clear chat";
inline constexpr std::string_view kDefaultSendPhrase = "ok press send";
inline constexpr const char* kSendPhraseSetting = "speechRecognizer.sendPhrase";

// The stored send phrase, trimmed; the default when none is stored or it is blank.
std::string configuredSendPhrase(const Defaults& defaults);

// The text before `phrase` when the phrase ends the text (trailing spaces and
// . ! ? allowed), trimmed; none otherwise. A leading "ok…" word of the phrase
// may be left unsaid.
std::optional<std::string> textBeforeTrailingPhrase(std::string_view text, std::string_view phrase);

// What follows the last occurrence of `phrase`, without leading whitespace and
// punctuation; none when it does not occur.
std::optional<std::string> textAfterLastPhrase(std::string_view text, std::string_view phrase);

// Whether the text before a stop phrase leaves it a command: nothing at all,
// or up to three courtesy words in the last clause.
bool isStopPhraseLeadIn(std::string_view textBefore);

// The stop phrase (lower case) that ends a live partial text as a command, or
// none. The recogniser's stop-command check asks this for every partial.
std::optional<std::string> stopCommandPhraseHit(std::string_view partialText,
                                                std::span<const std::string_view> stopPhrases = stopCommandPhrases);

struct ControlPhraseResult {
  std::string text;
  bool pressReturn = false;
  bool clearTarget = false;

  bool operator==(const ControlPhraseResult&) const = default;
};

// Cuts the control phrases out of a final text: everything up to the last
// "delete everything", then a trailing send phrase (and a "clear chat" before
// it), else a trailing "clear chat", else a trailing stop phrase.
ControlPhraseResult applyControlPhrases(std::string_view text, std::string_view sendPhrase,
                                        std::span<const std::string_view> stopPhrases = stopCommandPhrases);

}  // namespace vk
