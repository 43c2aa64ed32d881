/*
 * Translates the engine, Dual mode, prewarm and session kind enums into their fixed strings and
 * traits, and parses stored strings back. The selectable engines live in one table, so the raw
 * value written and the one parsed come from the same row. Parsing is exact and gives none for an
 * unknown string, which leaves the choice of a default to the caller.
 */
#include "recognition/SpeechEngine.h"

#include <array>

namespace vk {

namespace {

struct EngineRow {
  SpeechEngine engine;
  const char* raw;
  const char* display;
  bool speechAnalyzer;
  bool preCapture;
};

// Row order matters, because row() falls back to a fixed index. The raw strings are what the
// setting is stored as: change one and a choice stored earlier no longer parses.
constexpr std::array<EngineRow, 5> engines{{
    {SpeechEngine::dictation, "dictation", "Dictation", true, false},
    {SpeechEngine::speechTranscriber, "speechTranscriber", "Speech Transcriber", true, false},
    {SpeechEngine::classic, "classic", "Classic", false, false},
    {SpeechEngine::dual, "dual", "Dual", true, true},
    {SpeechEngine::parakeetTDT, "parakeetTDT", "Vantrel Kesto Local AI", false, true},
}};

const EngineRow& row(SpeechEngine engine) {
  for (const auto& r : engines)
    if (r.engine == engine) return r;
  // Reached only by a value outside the enum, as each enumerator has its row; index 3 is dual.
  return engines[3];
}

}  // namespace

const char* rawValue(SpeechEngine engine) { return row(engine).raw; }
const char* displayName(SpeechEngine engine) { return row(engine).display; }
bool usesSpeechAnalyzer(SpeechEngine engine) { return row(engine).speechAnalyzer; }
bool usesPreCapture(SpeechEngine engine) { return row(engine).preCapture; }

std::optional<SpeechEngine> speechEngineFromRawValue(std::string_view raw) {
  for (const auto& r : engines)
    if (raw == r.raw) return r.engine;
  return std::nullopt;
}

const char* rawValue(DualPrimaryEngineMode mode) {
  return mode == DualPrimaryEngineMode::dictationTranscriber ? "dictationTranscriber" : "speechTranscriber";
}

std::optional<DualPrimaryEngineMode> dualPrimaryModeFromRawValue(std::string_view raw) {
  if (raw == "dictationTranscriber") return DualPrimaryEngineMode::dictationTranscriber;
  if (raw == "speechTranscriber") return DualPrimaryEngineMode::speechTranscriber;
  return std::nullopt;
}

const char* rawValue(SpeechAnalyzerPrewarmProfile profile) {
  return profile == SpeechAnalyzerPrewarmProfile::dictationTranscriber ? "dictationTranscriber" : "speechTranscriber";
}

// Not to be derived from usesSpeechAnalyzer: parakeetTDT answers false there yet has a profile
// here. Classic is the one engine without any.
std::optional<SpeechAnalyzerPrewarmProfile> prewarmProfile(SpeechEngine engine, DualPrimaryEngineMode dualPrimaryMode) {
  switch (engine) {
    case SpeechEngine::dictation: return SpeechAnalyzerPrewarmProfile::dictationTranscriber;
    case SpeechEngine::speechTranscriber: return SpeechAnalyzerPrewarmProfile::speechTranscriber;
    case SpeechEngine::classic: return std::nullopt;
    case SpeechEngine::dual:
      return dualPrimaryMode == DualPrimaryEngineMode::dictationTranscriber
                 ? SpeechAnalyzerPrewarmProfile::dictationTranscriber
                 : SpeechAnalyzerPrewarmProfile::speechTranscriber;
    case SpeechEngine::parakeetTDT: return SpeechAnalyzerPrewarmProfile::speechTranscriber;
  }
  return std::nullopt;
}

const char* logName(SessionEngineKind kind) {
  switch (kind) {
    case SessionEngineKind::classic: return "classic";
    case SessionEngineKind::speechAnalyzer: return "SA";
    case SessionEngineKind::dual: return "dual";
    case SessionEngineKind::localAI: return "whisper";
  }
  return "classic";
}

// Differs from logName only for localAI, "parakeet" here and "whisper" there, so a log search for
// such a session needs both words.
const char* captureLabel(SessionEngineKind kind) {
  switch (kind) {
    case SessionEngineKind::classic: return "classic";
    case SessionEngineKind::speechAnalyzer: return "SA";
    case SessionEngineKind::dual: return "dual";
    case SessionEngineKind::localAI: return "parakeet";
  }
  return "classic";
}

}  // namespace vk
