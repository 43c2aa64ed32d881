#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "insertion/TextInserterBackend.h"

namespace vk {

// What dictation does with the text inserter: the recogniser captures the
// target, the finaliser and the menu put text into it, and the input-method
// bridge works its live drafts through it. The inserter implements it; a test
// can stand in for it with a few lines. Main thread.
class TextInsertion {
 public:
  using Completion = std::function<void()>;

  virtual ~TextInsertion() = default;

  // Remembers the window that has the focus now as where text goes.
  virtual void captureTarget() = 0;
  virtual std::optional<int32_t> targetPID() const = 0;
  // Brings the target to the front, waiting at most `timeoutSeconds`; true when it is frontmost.
  virtual bool activateCapturedTarget(double timeoutSeconds) = 0;
  // Swaps a typed live draft for a newer one; true when the new draft is in place.
  virtual bool replaceTypedDraft(const std::string& previousDraft, const std::string& newDraft, bool record) = 0;
  virtual std::shared_ptr<FocusedTextSnapshot> focusedTextSnapshot() = 0;
  virtual std::optional<std::string> frontmostBundleIdentifier() = 0;

  // Asynchronous: `completion` runs on the main queue once the effect is done.
  virtual void insert(const std::string& text, bool casual, Completion completion) = 0;
  virtual void pressReturn(Completion completion) = 0;
  virtual void clearTarget(Completion completion) = 0;
};

}  // namespace vk
