/*
 * Converts the AI final-output settings between the stored key-value form and a struct, and spells
 * enum values and skip reasons as text. Loading, saving and clamping share one set of range
 * constants, and parsing is built on the same spellings that saving writes, so a saved choice
 * reads back as itself. Loading repairs unusable values in the returned struct only; the store
 * keeps them until the next save.
 */
#include "finalization/ProofreadingSettings.h"

#include <algorithm>
#include <cmath>

namespace vk {

namespace {

template <typename Enum, size_t N>
std::optional<Enum> fromRaw(const std::array<Enum, N>& all, std::string_view raw) {
  // Compares against the spelling of each listed value, so parsing follows rawValue by itself. An
  // enumerator left out of its array would still be saved, but would read back as none.
  for (Enum value : all)
    if (rawValue(value) == raw) return value;
  return std::nullopt;
}

// Non-finite numbers are refused: they take the default instead of a bound.
double clampedOr(double value, double low, double high, double fallback) {
  // NaN compares false with both bounds, so std::clamp could not pull it into range; infinity
  // would silently become a bound.
  if (!std::isfinite(value)) return fallback;
  return std::clamp(value, low, high);
}

// The stored number, the default when nothing is stored, 0 for a stored
// value that is not a number.
double storedNumber(const Defaults& defaults, const char* key, double fallback) {
  // The presence test keeps a stored 0 apart from a missing key. The 0 given for a non-number is
  // then clamped by the caller, so a word stored under the max tokens key loads as 32, not as the
  // default 384.
  if (!defaults.object(key)) return fallback;
  return defaults.doubleValue(key);
}

int clampedInt(double value, int low, int high, int fallback) {
  // Clamping happens while the value is still a double, because casting an out-of-range double to
  // int is undefined. A stored 1e12 becomes 2048, and 99.9 is cut to 99.
  return static_cast<int>(clampedOr(value, low, high, fallback));
}

// Low and high bounds, both inclusive. The ranges quoted beside the fields in the header have to
// be kept in step with these.
constexpr double kTemperatureRange[] = {0, 1};
constexpr int kMaxTokensRange[] = {32, 2048};
constexpr int kTopKRange[] = {1, 128};
constexpr double kThresholdRange[] = {0.05, 1};

}  // namespace

// These spellings are the storage format. Changing one makes settings already saved under the old
// spelling parse as none, so they load as a fallback.
std::string_view rawValue(FinalOutputAIMode mode) {
  switch (mode) {
    case FinalOutputAIMode::off: return "off";
    case FinalOutputAIMode::proofread: return "proofread";
    case FinalOutputAIMode::rewrite: return "rewrite";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new enumerator lacks a case.
  return "off";
}

std::string_view rawValue(RewriteStyle style) {
  switch (style) {
    case RewriteStyle::light: return "light";
    case RewriteStyle::balanced: return "balanced";
    case RewriteStyle::heavy: return "heavy";
  }
  return "light";
}

std::string_view rawValue(ProofreadingSamplingMode mode) {
  switch (mode) {
    case ProofreadingSamplingMode::greedy: return "greedy";
    case ProofreadingSamplingMode::topK: return "topK";
    case ProofreadingSamplingMode::probabilityThreshold: return "probabilityThreshold";
  }
  return "greedy";
}

std::optional<FinalOutputAIMode> finalOutputAIMode(std::string_view raw) { return fromRaw(allFinalOutputAIModes, raw); }
std::optional<RewriteStyle> rewriteStyle(std::string_view raw) { return fromRaw(allRewriteStyles, raw); }
std::optional<ProofreadingSamplingMode> proofreadingSamplingMode(std::string_view raw) {
  return fromRaw(allProofreadingSamplingModes, raw);
}

// Works on a copy, so the caller's settings keep their values. The integers go straight to
// std::clamp because they have no non-finite values to refuse.
ProofreadingSettings ProofreadingSettings::clamped() const {
  ProofreadingSettings out = *this;
  out.temperature = clampedOr(temperature, kTemperatureRange[0], kTemperatureRange[1], defaultTemperature);
  out.maxTokens = std::clamp(maxTokens, kMaxTokensRange[0], kMaxTokensRange[1]);
  out.topK = std::clamp(topK, kTopKRange[0], kTopKRange[1]);
  out.probabilityThreshold =
      clampedOr(probabilityThreshold, kThresholdRange[0], kThresholdRange[1], defaultProbabilityThreshold);
  out.timeoutSeconds = baseTimeoutSeconds;
  return out;
}

ProofreadingSettings loadProofreadingSettings(const Defaults& defaults) {
  ProofreadingSettings s;
  auto storedMode = defaults.string(kProofreadingModeKey);
  // An unreadable mode counts as a missing one and falls through to the older switch. For example,
  // a stored "Rewrite" with the switch on loads as proofread, because the capital letter matches
  // no spelling. With neither key usable, the mode stays off.
  if (auto mode = storedMode ? finalOutputAIMode(*storedMode) : std::nullopt) {
    s.mode = *mode;
  } else if (defaults.object(kProofreadingEnabledKey)) {
    s.mode = defaults.boolValue(kProofreadingEnabledKey) ? FinalOutputAIMode::proofread : FinalOutputAIMode::off;
  }
  auto style = defaults.string(kProofreadingRewriteStyleKey);
  // A missing style and an unknown one both end as light.
  s.rewriteStyle = style ? rewriteStyle(*style).value_or(RewriteStyle::light) : RewriteStyle::light;

  s.temperature = clampedOr(storedNumber(defaults, kProofreadingTemperatureKey, s.defaultTemperature),
                            kTemperatureRange[0], kTemperatureRange[1], s.defaultTemperature);
  s.maxTokens = clampedInt(storedNumber(defaults, kProofreadingMaxTokensKey, s.defaultMaxTokens), kMaxTokensRange[0],
                           kMaxTokensRange[1], s.defaultMaxTokens);
  s.topK = clampedInt(storedNumber(defaults, kProofreadingTopKKey, s.defaultTopK), kTopKRange[0], kTopKRange[1],
                      s.defaultTopK);
  s.probabilityThreshold =
      clampedOr(storedNumber(defaults, kProofreadingProbabilityThresholdKey, s.defaultProbabilityThreshold),
                kThresholdRange[0], kThresholdRange[1], s.defaultProbabilityThreshold);

  auto sampling = defaults.string(kProofreadingSamplingModeKey);
  s.samplingMode =
      sampling ? proofreadingSamplingMode(*sampling).value_or(ProofreadingSamplingMode::greedy)
               : ProofreadingSamplingMode::greedy;
  s.timeoutSeconds = ProofreadingSettings::baseTimeoutSeconds;
  return s;
}

void saveProofreadingSettings(Defaults& defaults, const ProofreadingSettings& settings) {
  // Skips the write for NaN or infinity, whereas clamped() would substitute the default. The
  // numbers are clamped here, so callers need not call clamped() first.
  auto setFinite = [&](const char* key, double value, double low, double high) {
    if (std::isfinite(value)) defaults.set(key, std::clamp(value, low, high));
  };
  // Once this key holds a readable mode, loading no longer consults the older switch, which is
  // left as it was.
  defaults.set(kProofreadingModeKey, std::string(rawValue(settings.mode)));
  defaults.set(kProofreadingRewriteStyleKey, std::string(rawValue(settings.rewriteStyle)));
  setFinite(kProofreadingTemperatureKey, settings.temperature, kTemperatureRange[0], kTemperatureRange[1]);
  defaults.set(kProofreadingMaxTokensKey, std::clamp(settings.maxTokens, kMaxTokensRange[0], kMaxTokensRange[1]));
  defaults.set(kProofreadingSamplingModeKey, std::string(rawValue(settings.samplingMode)));
  defaults.set(kProofreadingTopKKey, std::clamp(settings.topK, kTopKRange[0], kTopKRange[1]));
  setFinite(kProofreadingProbabilityThresholdKey, settings.probabilityThreshold, kThresholdRange[0],
            kThresholdRange[1]);
}

// Only the two carrying kinds add text in parentheses. One built from its bare Kind has nothing
// carried and reads as "modelError()".
std::string ProofreadingSkipReason::description() const {
  switch (kind_) {
    case Kind::aiUnavailable: return "aiUnavailable(" + carried_ + ")";
    case Kind::modelError: return "modelError(" + carried_ + ")";
    case Kind::modeOff: return "modeOff";
    case Kind::unsupportedOS: return "unsupportedOS";
    case Kind::codeContext: return "codeContext";
    case Kind::timeout: return "timeout";
    case Kind::timeoutCooldown: return "timeoutCooldown";
    case Kind::protectedTermIntegrity: return "protectedTermIntegrity";
    case Kind::proofreadDriftGuard: return "proofreadDriftGuard";
    case Kind::rewriteDriftGuard: return "rewriteDriftGuard";
    case Kind::lowTrustClassicFallback: return "lowTrustClassicFallback";
    case Kind::primaryEmptyClassicFallback: return "primaryEmptyClassicFallback";
    case Kind::emptyCandidate: return "emptyCandidate";
    case Kind::fragmentedNumberedList: return "fragmentedNumberedList";
  }
  return "unknown";
}

}  // namespace vk
