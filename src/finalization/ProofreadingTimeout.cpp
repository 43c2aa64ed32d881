/*
 * Races one asynchronous operation against a timer and reports whichever answers first. Both
 * callbacks share ownership of one Race, which keeps the completion and the timer handle alive for
 * as long as either callback exists. Each side cancels the other and then calls complete(), where
 * taking the continuation under the lock decides the winner.
 */
#include "finalization/ProofreadingTimeout.h"

#include <memory>

namespace vk {

namespace {

constexpr double kShortestLimitSeconds = 0.1;

// The timer and the operation, each cancelled by whichever side wins.
struct ProofreadingTimeoutTasks {
  std::mutex lock;
  WorkItem timeoutTask;
  CancelToken operationToken;
};

struct Race {
  explicit Race(ProofreadingCompletion done) : completion(std::move(done)) {}
  ProofreadingTimeoutCompletion completion;
  ProofreadingTimeoutTasks tasks;
};

}  // namespace

void ProofreadingTimeoutCompletion::complete(ProofreadingOutcome outcome) {
  ProofreadingCompletion taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    taken = std::move(continuation_);
    // A moved-from std::function is left in an unspecified state, so this explicit null is what
    // makes a second call do nothing.
    continuation_ = nullptr;
  }
  // Runs after the lock is released, so the continuation does not execute while holding it.
  if (taken) taken(std::move(outcome));
}

void runWithTimeout(MainQueue& timers, double seconds, ProofreadingOperation operation, ProofreadingCompletion done) {
  double limit = seconds >= kShortestLimitSeconds ? seconds : kShortestLimitSeconds;  // NaN too
  auto race = std::make_shared<Race>(std::move(done));
  CancelToken operationToken = race->tasks.operationToken;

  // The timer goes first so an operation that answers at once can still cancel it.
  WorkItem timer = timers.asyncAfter(limit, [race, operationToken] {
    operationToken.cancel();
    race->completion.complete(ProofreadingError::timeout());
  });
  {
    std::lock_guard<std::mutex> guard(race->tasks.lock);
    race->tasks.timeoutTask = std::move(timer);
  }
  operation(operationToken, [race](ProofreadingOutcome outcome) {
    WorkItem timeoutTask;
    {
      std::lock_guard<std::mutex> guard(race->tasks.lock);
      timeoutTask = std::move(race->tasks.timeoutTask);
    }
    timeoutTask.cancel();
    race->completion.complete(std::move(outcome));
  });
}

}  // namespace vk
