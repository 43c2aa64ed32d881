// Time limits of the model calls and the cooldown after a timeout.

#include <algorithm>

#include "core/Log.h"
#include "finalization/FinalOutputProofreader.h"
#include "core/WordHelpers.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

constexpr double kShortestBaseSeconds = 1.2;
constexpr double kLongestLimitSeconds = 10;
// A streak of 1 to 4 gives a cooldown of 20, 40, 60 or 80 seconds; later timeouts leave the streak
// at 4.
constexpr int kLongestStreak = 4;
constexpr double kCooldownPerTimeoutSeconds = 20;
constexpr double kLongestCooldownSeconds = 90;

uint64_t nanoseconds(double seconds) { return static_cast<uint64_t>(seconds * 1e9); }

}  // namespace

// The configured base can lengthen a tier but not shorten it, and the cap comes last. A proofread
// of 40 words and 200 characters falls in the 5.5 s tier: a base of 3 leaves 5.5, a base of 6
// gives 6 and a base of 12 gives 10.
double FinalOutputProofreader::transformTimeout(FinalOutputAIMode mode, std::string_view text, double baseSeconds) {
  double base = baseSeconds >= kShortestBaseSeconds ? baseSeconds : kShortestBaseSeconds;  // NaN too
  size_t words = splitOnWhitespace(text).size();
  size_t characters = unicode::graphemeCount(text);
  double tier = base;
  if (mode == FinalOutputAIMode::proofread) {
    // Either measure alone lifts the text into a longer tier, while the shortest tier needs both
    // to be small, so a text with few spaces still gets time for its length.
    if (words > 89 || characters > 519)
      tier = 8.5;
    else if (words > 59 || characters >= 360)
      tier = 7;
    else if (characters < 220 && words < 32)
      tier = 4;
    else
      tier = 5.5;
  } else if (mode == FinalOutputAIMode::rewrite) {
    if (words > 79 || characters > 459)
      tier = 8;
    else if (words > 44 || characters >= 300)
      tier = 6;
    else if (characters < 160 && words < 24)
      tier = 4;
    else
      tier = 5;
  }
  return std::min(std::max(base, tier), kLongestLimitSeconds);
}

bool FinalOutputProofreader::isInTimeoutCooldown(uint64_t nowNanoseconds) {
  bool cooling = false;
  timeoutStateQueue_->sync([&] {
    if (!timeoutCooldownUntil_) return;
    // Comparing first keeps the unsigned subtraction below from wrapping round.
    if (nowNanoseconds < *timeoutCooldownUntil_) {
      double remaining = static_cast<double>(*timeoutCooldownUntil_ - nowNanoseconds) / 1e9;
      log("AI transform: bypassed (timeout cooldown " + formatFixed(remaining, 1) + "s remaining)");
      cooling = true;
      return;
    }
    // No timer ends a cooldown: the first query at or after its end clears it together with the
    // streak, so the next timeout starts again at 20 s.
    timeoutCooldownUntil_.reset();
    consecutiveTimeouts_ = 0;
  });
  return cooling;
}

void FinalOutputProofreader::registerTimeout() {
  timeoutStateQueue_->sync([&] {
    consecutiveTimeouts_ = std::min(consecutiveTimeouts_ + 1, kLongestStreak);
    double cooldown = std::min(consecutiveTimeouts_ * kCooldownPerTimeoutSeconds, kLongestCooldownSeconds);
    // A further timeout replaces the end, counted from now, and does not add to what was left.
    timeoutCooldownUntil_ = clock_->uptimeNanoseconds() + nanoseconds(cooldown);
    log("AI transform: timeout cooldown armed " + formatFixed(cooldown, 0) + "s (streak=" +
        std::to_string(consecutiveTimeouts_) + ")");
  });
}

void FinalOutputProofreader::resetTimeoutCooldown() {
  timeoutStateQueue_->sync([&] {
    if (consecutiveTimeouts_ < 1 && !timeoutCooldownUntil_) return;
    consecutiveTimeouts_ = 0;
    timeoutCooldownUntil_.reset();
  });
}

int FinalOutputProofreader::consecutiveTimeouts() {
  int count = 0;
  timeoutStateQueue_->sync([&] { count = consecutiveTimeouts_; });
  return count;
}

}  // namespace vk
