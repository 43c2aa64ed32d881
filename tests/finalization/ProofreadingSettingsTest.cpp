/*
 * Checks how proofreading settings travel between a key-value store and the ProofreadingSettings
 * struct. Loading reads each key, falls back to a default where the stored value is unusable and
 * forces numbers into their range without writing anything back. Saving writes clamped values,
 * except for non-finite numbers, which leave the stored entry as it was. The timeout is fixed at 4
 * seconds: it is neither saved nor taken from the caller. Every test that needs a store builds its
 * own MemoryDefaults, so no test depends on what another one stored.
 */
#include "finalization/ProofreadingSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vk {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares false with both ends of a range, so a plain clamp would let it through; it needs a
// check of its own.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ProofreadingSettingsTest, EmptyDefaultsLoadTheDefaultValues) {
  MemoryDefaults defaults;
  ProofreadingSettings s = loadProofreadingSettings(defaults);
  EXPECT_EQ(s.mode, FinalOutputAIMode::off);
  EXPECT_EQ(s.rewriteStyle, RewriteStyle::light);
  EXPECT_DOUBLE_EQ(s.temperature, 0.15);
  EXPECT_EQ(s.maxTokens, 384);
  EXPECT_EQ(s.samplingMode, ProofreadingSamplingMode::greedy);
  EXPECT_EQ(s.topK, 20);
  EXPECT_DOUBLE_EQ(s.probabilityThreshold, 0.9);
  EXPECT_DOUBLE_EQ(s.timeoutSeconds, 4.0);
  // Compares the whole struct, which ties the loader's defaults to the struct's own initialisers:
  // changing one of them without the other fails here.
  EXPECT_EQ(s, ProofreadingSettings{});
}

// An empty optional means that the key is not written at all, which is a different case from a
// stored value of the wrong type or spelling.
struct ModeCase {
  const char* name;
  std::optional<nlohmann::json> mode;
  std::optional<nlohmann::json> enabled;
  FinalOutputAIMode expected;
};

TEST(ProofreadingSettingsTest, ModeFallsBackToTheOlderSwitchOnlyWithoutAValidMode) {
  // An unusable mode counts as missing, so "Proofread" with the older switch on gives proofread,
  // and with it off gives off. A valid "off" is a real choice and keeps the switch from turning
  // proofreading on again. The switch also accepts the number 1 as true.
  const ModeCase cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, FinalOutputAIMode::off},
      {"older switch on", std::nullopt, true, FinalOutputAIMode::proofread},
      {"older switch off", std::nullopt, false, FinalOutputAIMode::off},
      {"older switch as a number", std::nullopt, 1, FinalOutputAIMode::proofread},
      {"wrong case falls back", "Proofread", false, FinalOutputAIMode::off},
      {"wrong case, older switch on", "Proofread", true, FinalOutputAIMode::proofread},
      {"valid mode wins", "rewrite", true, FinalOutputAIMode::rewrite},
      {"off wins over the older switch", "off", true, FinalOutputAIMode::off},
      {"a number is no mode", 2, std::nullopt, FinalOutputAIMode::off},
  };
  for (const auto& c : cases) {
    MemoryDefaults defaults;
    if (c.mode) defaults.set(kProofreadingModeKey, *c.mode);
    if (c.enabled) defaults.set(kProofreadingEnabledKey, *c.enabled);
    EXPECT_EQ(loadProofreadingSettings(defaults).mode, c.expected) << c.name;
  }
}

TEST(ProofreadingSettingsTest, UnknownStyleAndSamplingLoadTheirDefaults) {
  MemoryDefaults defaults;
  // Both strings differ from a valid value in letter case alone ("heavy", "topK"), so they show
  // that matching is exact.
  defaults.set(kProofreadingRewriteStyleKey, "Heavy");
  defaults.set(kProofreadingSamplingModeKey, "topk");
  ProofreadingSettings s = loadProofreadingSettings(defaults);
  EXPECT_EQ(s.rewriteStyle, RewriteStyle::light);
  EXPECT_EQ(s.samplingMode, ProofreadingSamplingMode::greedy);

  defaults.set(kProofreadingRewriteStyleKey, "balanced");
  defaults.set(kProofreadingSamplingModeKey, "probabilityThreshold");
  s = loadProofreadingSettings(defaults);
  EXPECT_EQ(s.rewriteStyle, RewriteStyle::balanced);
  EXPECT_EQ(s.samplingMode, ProofreadingSamplingMode::probabilityThreshold);
}

struct NumberCase {
  const char* key;
  nlohmann::json stored;
  double expected;
};

TEST(ProofreadingSettingsTest, StoredNumbersAreClampedOnLoadAndLeftAsStored) {
  // The range has to be applied before the conversion to int: 1e300 does not fit an int, and
  // converting it directly would be undefined behaviour. In range, the fraction is cut off, so
  // 100.7 loads as 100. Infinity does not count as a very large number: it gives the default 0.15
  // for the temperature, not the upper bound 1. The strings "nan", "inf" and "-inf" are treated
  // like the numbers they spell.
  const NumberCase cases[] = {
      {kProofreadingMaxTokensKey, 10, 32},
      {kProofreadingMaxTokensKey, 5000, 2048},
      {kProofreadingMaxTokensKey, 1e300, 2048},
      {kProofreadingMaxTokensKey, 100.7, 100},
      {kProofreadingTopKKey, 0, 1},
      {kProofreadingTopKKey, 500, 128},
      {kProofreadingTemperatureKey, -1, 0},
      {kProofreadingTemperatureKey, 3, 1},
      {kProofreadingTemperatureKey, 0.4, 0.4},
      {kProofreadingProbabilityThresholdKey, 0.01, 0.05},
      {kProofreadingProbabilityThresholdKey, 2, 1},
      // Something that is not a number reads as 0, then takes the bound.
      {kProofreadingTemperatureKey, "warm", 0},
      {kProofreadingTopKKey, nlohmann::json::array(), 1},
      // Non-finite numbers are refused: the default applies.
      {kProofreadingTemperatureKey, "nan", 0.15},
      {kProofreadingTemperatureKey, kInf, 0.15},
      {kProofreadingProbabilityThresholdKey, "-inf", 0.9},
      {kProofreadingMaxTokensKey, "inf", 384},
      {kProofreadingTopKKey, kNaN, 20},
  };
  for (const auto& c : cases) {
    MemoryDefaults defaults;
    defaults.set(c.key, c.stored);
    ProofreadingSettings s = loadProofreadingSettings(defaults);
    // The key is wrapped in std::string because comparing two const char pointers would compare
    // addresses, not text. Integer fields widen to double exactly, so one expected type serves all
    // four keys.
    double loaded = std::string(c.key) == kProofreadingMaxTokensKey ? s.maxTokens
                    : std::string(c.key) == kProofreadingTopKKey    ? s.topK
                    : std::string(c.key) == kProofreadingTemperatureKey ? s.temperature
                                                                        : s.probabilityThreshold;
    EXPECT_DOUBLE_EQ(loaded, c.expected) << c.key << " = " << c.stored.dump();
    // The dumps are compared, not the values, because a stored NaN is unequal even to itself. The
    // JSON library writes non-finite numbers as null, so those rows compare null with null.
    EXPECT_EQ(defaults.object(c.key)->dump(), c.stored.dump()) << "loading never writes";
  }
}

TEST(ProofreadingSettingsTest, SaveWritesClampedValuesAndNeverTheTimeoutOrOlderSwitch) {
  MemoryDefaults defaults;
  defaults.set(kProofreadingEnabledKey, true);
  ProofreadingSettings s;
  s.mode = FinalOutputAIMode::rewrite;
  s.rewriteStyle = RewriteStyle::heavy;
  s.temperature = 1.5;
  s.maxTokens = 9000;
  s.samplingMode = ProofreadingSamplingMode::topK;
  s.topK = -3;
  s.probabilityThreshold = 0;
  s.timeoutSeconds = 9;
  // The temperature, token limit, topK and threshold set above are all out of range, and the
  // timeout differs from its fixed value, so a save that passed the struct through unchanged would
  // fail the checks below.
  saveProofreadingSettings(defaults, s);

  EXPECT_EQ(defaults.string(kProofreadingModeKey), "rewrite");
  EXPECT_EQ(defaults.string(kProofreadingRewriteStyleKey), "heavy");
  EXPECT_DOUBLE_EQ(defaults.doubleValue(kProofreadingTemperatureKey), 1);
  EXPECT_EQ(defaults.integer(kProofreadingMaxTokensKey), 2048);
  EXPECT_EQ(defaults.string(kProofreadingSamplingModeKey), "topK");
  EXPECT_EQ(defaults.integer(kProofreadingTopKKey), 1);
  EXPECT_DOUBLE_EQ(defaults.doubleValue(kProofreadingProbabilityThresholdKey), 0.05);
  EXPECT_TRUE(defaults.boolValue(kProofreadingEnabledKey)) << "the older switch is left alone";

  ProofreadingSettings loaded = loadProofreadingSettings(defaults);
  EXPECT_DOUBLE_EQ(loaded.timeoutSeconds, 4.0);
  // Holds although s asked for a timeout of 9, because clamped() resets it to the same 4 seconds
  // that loading gives.
  EXPECT_EQ(loaded, s.clamped());
}

TEST(ProofreadingSettingsTest, SavingANonFiniteNumberKeepsTheStoredOne) {
  MemoryDefaults defaults;
  ProofreadingSettings s;
  s.temperature = 0.3;
  s.probabilityThreshold = 0.5;
  saveProofreadingSettings(defaults, s);

  // The first save has put 0.3 and 0.5 into the store; this second one must skip both keys,
  // neither overwriting them with the default nor deleting them.
  s.temperature = kNaN;
  s.probabilityThreshold = kInf;
  saveProofreadingSettings(defaults, s);
  EXPECT_DOUBLE_EQ(defaults.doubleValue(kProofreadingTemperatureKey), 0.3);
  EXPECT_DOUBLE_EQ(defaults.doubleValue(kProofreadingProbabilityThresholdKey), 0.5);

  // s still holds NaN and infinity here. With nothing stored before, skipping leaves the key
  // absent, and the default comes from the loader.
  MemoryDefaults fresh;
  saveProofreadingSettings(fresh, s);
  EXPECT_FALSE(fresh.object(kProofreadingTemperatureKey));
  EXPECT_DOUBLE_EQ(loadProofreadingSettings(fresh).temperature, 0.15);
}

TEST(ProofreadingSettingsTest, ClampedForcesRangesKeepsChoicesAndResetsTheTimeout) {
  ProofreadingSettings s;
  s.mode = FinalOutputAIMode::proofread;
  s.rewriteStyle = RewriteStyle::balanced;
  s.samplingMode = ProofreadingSamplingMode::probabilityThreshold;
  s.temperature = -0.5;
  s.maxTokens = 1;
  s.topK = 129;
  s.probabilityThreshold = 7;
  s.timeoutSeconds = 30;
  ProofreadingSettings c = s.clamped();
  EXPECT_EQ(c.mode, s.mode);
  EXPECT_EQ(c.rewriteStyle, s.rewriteStyle);
  EXPECT_EQ(c.samplingMode, s.samplingMode);
  EXPECT_DOUBLE_EQ(c.temperature, 0);
  EXPECT_EQ(c.maxTokens, 32);
  EXPECT_EQ(c.topK, 128);
  EXPECT_DOUBLE_EQ(c.probabilityThreshold, 1);
  EXPECT_DOUBLE_EQ(c.timeoutSeconds, 4.0);

  // Non-finite values take the default and not the nearest bound: negative infinity gives 0.9,
  // where a clamp would give 0.05.
  s.temperature = kNaN;
  s.probabilityThreshold = -kInf;
  c = s.clamped();
  EXPECT_DOUBLE_EQ(c.temperature, 0.15);
  EXPECT_DOUBLE_EQ(c.probabilityThreshold, 0.9);
}

TEST(ProofreadingSettingsTest, RawValuesRoundTripAndAreCaseSensitive) {
  // Each value is turned into its stored string and back. A value left out of its list of all
  // values would go untested here.
  for (auto mode : allFinalOutputAIModes) EXPECT_EQ(finalOutputAIMode(rawValue(mode)), mode);
  for (auto style : allRewriteStyles) EXPECT_EQ(rewriteStyle(rawValue(style)), style);
  for (auto sampling : allProofreadingSamplingModes) EXPECT_EQ(proofreadingSamplingMode(rawValue(sampling)), sampling);
  // The round trip would pass with any consistent spelling, so this line pins the actual string.
  // Settings already stored under it would stop loading if it changed.
  EXPECT_EQ(rawValue(ProofreadingSamplingMode::probabilityThreshold), "probabilityThreshold");
  EXPECT_FALSE(finalOutputAIMode("Off"));
  EXPECT_FALSE(rewriteStyle(""));
  EXPECT_FALSE(proofreadingSamplingMode("top_k"));
}

TEST(ProofreadingSettingsTest, SkipReasonDescriptions) {
  // Reasons with a detail put it in brackets after the name; the plain ones below give the name
  // alone.
  EXPECT_EQ(ProofreadingSkipReason::aiUnavailable("model_not_ready").description(), "aiUnavailable(model_not_ready)");
  EXPECT_EQ(ProofreadingSkipReason::modelError("boom").description(), "modelError(boom)");
  EXPECT_EQ(ProofreadingSkipReason(ProofreadingSkipReason::timeoutCooldown).description(), "timeoutCooldown");
  EXPECT_EQ(ProofreadingSkipReason(ProofreadingSkipReason::primaryEmptyClassicFallback).description(),
            "primaryEmptyClassicFallback");
  EXPECT_EQ(ProofreadingSkipReason(ProofreadingSkipReason::fragmentedNumberedList).description(),
            "fragmentedNumberedList");
}

}  // namespace
}  // namespace vk
