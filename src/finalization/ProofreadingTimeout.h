#pragma once

#include <functional>
#include <mutex>

#include "finalization/FoundationModelProofreader.h"
#include "platform/MainQueue.h"

namespace vk {

// Hands one outcome to its continuation, the first time only.
class ProofreadingTimeoutCompletion {
 public:
  explicit ProofreadingTimeoutCompletion(ProofreadingCompletion continuation)
      : continuation_(std::move(continuation)) {}
  void complete(ProofreadingOutcome outcome);

 private:
  std::mutex lock_;
  ProofreadingCompletion continuation_;
};

// One model call, started with the token that abandons it.
using ProofreadingOperation = std::function<void(const CancelToken& cancel, ProofreadingCompletion done)>;

// Races the operation against a timer of max(seconds, 0.1) s on `timers`.
// `done` runs once: with the operation's outcome, or with a timeout as soon
// as the timer fires. The loser is cancelled and never waited for.
void runWithTimeout(MainQueue& timers, double seconds, ProofreadingOperation operation, ProofreadingCompletion done);

}  // namespace vk
