#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "insertion/TextInserterBackend.h"

namespace vk {

// What dictation does with the text inserter: the recogniser captures the
// target, the finaliser and the menu put text into it, and the input-method
// bridge works its live drafts through it. The inserter implements it; a test
// can stand in for it with a few lines. Main thread.
// What swapping a typed live draft left in the target.
enum class TypedDraftSwap {
  // The new draft stands where the previous one stood.
  swapped,
  // The previous draft, if any, was not taken out (or only part of it, when
  // the keys stopped half way): nothing more may be typed beside it.
  previousKept,
  // The previous draft is gone, the new one could not be put in.
  previousRemoved,
  // The previous draft is gone and the keys stopped half way through the new
  // one: only its start (`TypedDraftResult::typed`) stands before the caret.
  partlyTyped,
  // Nothing was touched: another swap is half done (this call came while it
  // waited between its keys); ask again once it has returned.
  busy,
};

// What a swap did, and with `partlyTyped` the start of the new draft that went in.
struct TypedDraftResult {
  TypedDraftResult(TypedDraftSwap swap, std::string typed = {}) : swap(swap), typed(std::move(typed)) {}
  TypedDraftSwap swap;
  std::string typed;
};

// True when the swap took the previous draft out of the field.
inline bool removedTypedDraft(TypedDraftSwap swap) {
  return swap == TypedDraftSwap::swapped || swap == TypedDraftSwap::previousRemoved;
}
inline bool removedTypedDraft(const TypedDraftResult& result) { return removedTypedDraft(result.swap); }

class TextInsertion {
 public:
  using Completion = std::function<void()>;

  virtual ~TextInsertion() = default;

  // Remembers the window that has the focus now as where text goes.
  virtual void captureTarget() = 0;
  // Stops what the current session still has waiting to reach the target.
  virtual void cancelPending() = 0;
  virtual std::optional<int32_t> targetPID() const = 0;
  // Brings the target to the front, waiting at most `timeoutSeconds`; true when it is frontmost.
  virtual bool activateCapturedTarget(double timeoutSeconds) = 0;
  // Swaps a typed live draft for a newer one. The previous draft is taken out
  // only where that is exact: deleted back by its length while the target has
  // kept the front since it was typed; never by undo.
  virtual TypedDraftResult replaceTypedDraft(const std::string& previousDraft, const std::string& newDraft,
                                           bool record) = 0;
  virtual std::shared_ptr<FocusedTextSnapshot> focusedTextSnapshot() = 0;
  virtual std::optional<std::string> frontmostBundleIdentifier() = 0;
  // The target takes text by typing (a terminal, or a terminal-like field as
  // `snapshot` describes it): there the keys that edit a field are control
  // keys of the program running in it.
  virtual bool targetIsTerminal(const std::shared_ptr<FocusedTextSnapshot>& snapshot) = 0;

  // For text that reaches the target another way (the input method's commit,
  // a draft rewritten in place): the text as `insert` would put it after the
  // previous insertion, and recording it as the last insertion once it is in.
  virtual std::string spacedForInsertion(const std::string& text, bool casual) = 0;
  virtual void recordInsertion(const std::string& text) = 0;

  // What the user is told, beyond the log, when a dictation could not be put
  // into the target (a short line for the menu's header and tool tip).
  virtual void setOnNotice(std::function<void(const std::string& notice)>) {}
  // Whether a dictation is under way now: a key the user holds meanwhile is
  // most likely its trigger, and the keys of an earlier text wait for it.
  virtual void setDictationUnderWay(std::function<bool()>) {}

  // Asynchronous: `completion` runs on the main queue once the effect is done.
  virtual void insert(const std::string& text, bool casual, Completion completion) = 0;
  // The last `insert` did not put its text into the field: it stopped short
  // of the target (its session was cancelled, the target changed, a draft
  // left there), or its keys or the clipboard failed. Read in its completion.
  virtual bool lastInsertStopped() const = 0;
  virtual void pressReturn(Completion completion) = 0;
  virtual void clearTarget(Completion completion) = 0;
  // The program is quitting: the user's clipboard comes back from under a
  // paste still waiting for its window, unless something newer was copied.
  virtual void endPasteBeforeQuit() = 0;
};

}  // namespace vk
