#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "finalization/FinalOutputProofreading.h"
#include "finalization/FoundationModelProofreader.h"
#include "finalization/ProofreadingSettings.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/MainQueue.h"
#include "textprocessing/TextProcessor.h"

namespace vk {

// Gatekeeper of the optional AI pass over a finished dictation. It decides
// whether the pass may run, hides vocabulary terms behind placeholders, calls
// the model under a time limit, checks what comes back and returns either the
// model's text or the input unchanged with the reason. It never fails.
class FinalOutputProofreader : public FinalOutputProofreading,
                               public std::enable_shared_from_this<FinalOutputProofreader> {
 public:
  static constexpr const char* timeoutStateQueueLabel = "com.vantrelkesto.final-proofreader.timeout-state";

  // `timers` runs the time limits of the model calls; `clock` dates the cooldown.
  static std::shared_ptr<FinalOutputProofreader> create(std::shared_ptr<Defaults> defaults,
                                                        std::shared_ptr<FoundationModelProofreading> proofreader,
                                                        QueueFactory& queues, std::shared_ptr<MainQueue> timers,
                                                        std::shared_ptr<const Clock> clock);

  void transform(std::string text, TextProcessor::ContextMode contextMode, std::vector<std::string> protectedTerms,
                 std::optional<FinalOutputRawHints> hints, Completion completion) override;

  ProofreadingSettings loadSettings() const override;
  void saveSettings(const ProofreadingSettings& settings) override;

  // The time limit of one model call: grows with the text, never above 10 s.
  static double transformTimeout(FinalOutputAIMode mode, std::string_view text, double baseSeconds);

  // Timeout streak and cooldown; each runs synchronously on the timeout-state queue.
  bool isInTimeoutCooldown(uint64_t nowNanoseconds);
  void registerTimeout();
  void resetTimeoutCooldown();
  int consecutiveTimeouts();

 private:
  friend class FinalOutputTransformCall;
  FinalOutputProofreader(std::shared_ptr<Defaults> defaults, std::shared_ptr<FoundationModelProofreading> proofreader,
                         QueueFactory& queues, std::shared_ptr<MainQueue> timers, std::shared_ptr<const Clock> clock);

  std::shared_ptr<Defaults> defaults_;
  std::shared_ptr<FoundationModelProofreading> proofreader_;
  std::shared_ptr<SerialQueue> timeoutStateQueue_;
  std::shared_ptr<MainQueue> timers_;
  std::shared_ptr<const Clock> clock_;

  // Timeout-state queue only. The cooldown is dated on the monotonic clock so
  // a change of the wall clock cannot stretch it.
  int consecutiveTimeouts_ = 0;
  std::optional<uint64_t> timeoutCooldownUntil_;
};

}  // namespace vk
