#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vk {

// The recognition engine the user selected; stored under "speechEngine" by its raw value.
enum class SpeechEngine { dictation, speechTranscriber, classic, dual, parakeetTDT };

const char* rawValue(SpeechEngine engine);
// Exactly the five raw values, case-sensitive.
std::optional<SpeechEngine> speechEngineFromRawValue(std::string_view raw);
// The name log lines and menu texts use.
const char* displayName(SpeechEngine engine);
bool usesSpeechAnalyzer(SpeechEngine engine);
bool usesPreCapture(SpeechEngine engine);

// The capture a session's engine path runs, as its safety timer and startup
// probe know it.
enum class SessionEngineKind { classic, speechAnalyzer, dual, localAI };

// The name log lines give the kind: "classic", "SA", "dual", "whisper".
const char* logName(SessionEngineKind kind);
// The name the capture gives itself in the watchdog and recovery lines:
// "classic", "SA", "dual", "parakeet".
const char* captureLabel(SessionEngineKind kind);

// Which analyzer module Dual runs as its primary.
enum class DualPrimaryEngineMode { dictationTranscriber, speechTranscriber };

const char* rawValue(DualPrimaryEngineMode mode);
std::optional<DualPrimaryEngineMode> dualPrimaryModeFromRawValue(std::string_view raw);

// The analyzer module whose format and assets are prepared ahead of a session.
enum class SpeechAnalyzerPrewarmProfile { dictationTranscriber, speechTranscriber };

const char* rawValue(SpeechAnalyzerPrewarmProfile profile);
// The profile of an engine; Dual's follows its primary mode.
std::optional<SpeechAnalyzerPrewarmProfile> prewarmProfile(SpeechEngine engine, DualPrimaryEngineMode dualPrimaryMode);

// Whether the selected engine can start a session now, with the text the menu
// shows while it cannot.
class MenuEngineReadiness {
 public:
  static MenuEngineReadiness ready() { return MenuEngineReadiness(std::nullopt); }
  static MenuEngineReadiness notReady(std::string text) { return MenuEngineReadiness(std::move(text)); }

  bool isReady() const { return !text_; }
  // The not-ready text; none when ready.
  const std::optional<std::string>& notReadyText() const { return text_; }
  bool operator==(const MenuEngineReadiness&) const = default;

 private:
  explicit MenuEngineReadiness(std::optional<std::string> text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
};

}  // namespace vk
