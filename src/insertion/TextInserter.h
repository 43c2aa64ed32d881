#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "insertion/TextInserterBackend.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace vk {

enum class InsertionStrategy { typeForTerminalApp, typeForTerminalField, paste };

// Puts text into the application that had the focus when the session began:
// typed into terminals, pasted (with the clipboard put back) elsewhere. One per
// process, owned by the recogniser. Main thread.
class TextInserter : public std::enable_shared_from_this<TextInserter> {
 public:
  using Completion = std::function<void()>;

  static std::shared_ptr<TextInserter> create(std::shared_ptr<TextInserterBackend> backend,
                                              std::shared_ptr<MainQueue> mainQueue,
                                              std::shared_ptr<const Clock> clock);

  // Remembers the frontmost application as the target and logs
  // "TextInserter: captured target pid=<pid> (<name>)".
  void captureTarget();
  std::optional<int32_t> targetPID() const { return targetPID_; }
  // Brings the target to the front, turning the main loop in short steps for
  // at most `timeoutSeconds`; true when it is frontmost.
  bool activateCapturedTarget(double timeoutSeconds);
  // Swaps a typed live draft for a newer one; true when the new draft is in place.
  bool replaceTypedDraft(const std::string& previousDraft, const std::string& newDraft, bool record);
  std::shared_ptr<FocusedTextSnapshot> focusedTextSnapshot();
  std::optional<std::string> frontmostBundleIdentifier();

  // Asynchronous: `completion` runs on the main queue once the effect is done.
  void insert(const std::string& text, bool casual, Completion completion);
  void pressReturn(Completion completion);
  void clearTarget(Completion completion);

  double spacingWindow = 15;
  uint64_t activationPollIntervalNanoseconds = 10'000'000;
  uint64_t activationTimeoutNanoseconds = 120'000'000;
  const std::shared_ptr<TextInserterBackend> backend;

  // Exposed for tests.
  std::string applySpacing(const std::string& text, bool casual) const;
  InsertionStrategy insertionStrategy(const std::shared_ptr<FocusedTextSnapshot>& snapshot,
                                      const std::optional<FocusedElementTraits>& traits) const;
  static bool isTerminalLikeField(const FocusedElementTraits& traits);

 private:
  TextInserter(std::shared_ptr<TextInserterBackend> backend, std::shared_ptr<MainQueue> mainQueue,
               std::shared_ptr<const Clock> clock);

  // Polls every `activationPollIntervalNanoseconds` until the target is in
  // front or `activationTimeoutNanoseconds` have passed, then goes on either way.
  void waitForTargetActivation(int32_t pid, std::function<void()> then);
  void pollTargetActivation(int32_t pid, uint64_t deadlineNanoseconds, std::function<void()> then);
  // Brings the target forward (logging "activated target pid=<pid><suffix>")
  // and waits for it; without a target goes on at once.
  void activateTargetThen(const std::string& logSuffix, std::function<void()> then);
  // Brings the target forward, then runs `keystrokes` and the completion;
  // without a target logs "<operation> skipped (no target)" and completes.
  void keystrokesInTarget(const std::string& operation, const std::string& activationSuffix, Completion completion,
                          std::function<void(TextInserter&)> keystrokes);
  void insertByTyping(const std::string& text, bool record, std::function<void(bool)> done);
  void insertByPasting(const std::string& text, bool record, std::function<void(bool)> done);
  void recordInsertion(const std::string& text);
  void complete(const Completion& completion);

  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<const Clock> clock_;
  std::optional<int32_t> targetPID_;
  std::optional<WallTime> lastInsertionTime_;
  std::optional<std::string> lastInsertedText_;
};

}  // namespace vk
