#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "insertion/DraftDeliveryMode.h"
#include "insertion/TextInsertion.h"

namespace vk {

// The application's side of the live-draft channel to the input method (and
// its Accessibility and typed-draft fallbacks). What the recogniser uses of
// it; the bridge itself is built with the insertion subsystem.
class IBusTextInsertionBridge {
 public:
  // A short status line of the live-output path, or none to clear it; called
  // on whatever thread the bridge runs on.
  using StatusTextHandler = std::function<void(const std::optional<std::string>& status)>;

  virtual ~IBusTextInsertionBridge() = default;

  virtual void setOnStatusTextChange(StatusTextHandler handler) = 0;
  // The decimal session number of the live-draft session in progress.
  virtual std::optional<std::string> activeSessionIdentifier() const = 0;
  // How that session's drafts go now: where the input method cannot show
  // them, the bridge has fallen back to another way since the session began.
  virtual DraftDeliveryMode activeMode() const = 0;
  // Opens the live-draft session and answers the mode it could establish;
  // the inserter is kept weakly for the session's fallbacks.
  virtual DraftDeliveryMode beginSession(uint64_t sessionID, const std::shared_ptr<TextInsertion>& textInserter) = 0;
  virtual void beginLiveDictation(uint64_t sessionID) = 0;
  virtual void updateMarkedText(const std::string& text, uint64_t sessionID, bool awaitingFinalPolish) = 0;
  virtual void beginAwaitingFinalPolish(uint64_t sessionID, const std::optional<std::string>& currentText) = 0;
  // The active session's live draft is visible in the target.
  virtual bool isActiveDraftApplied() const = 0;
  // Puts the final text in place of the session's draft; false when the
  // bridge could not deliver it (the caller then inserts it itself).
  virtual bool commit(const std::string& text, uint64_t sessionID) = 0;
  // After a `commit` of that session that answered false: a live draft of it
  // may still be in the field (it could not be taken out, or the user
  // edited the field since), so the text must not go in beside it.
  virtual bool leftDraftInField(uint64_t sessionID) const = 0;
  // Puts the final text of an older session, whose own draft is gone, into
  // the field at the caret, ahead of the active session's input-method
  // draft, which stays; false when it did not go in (the active session
  // drafts another way, or the input method's field did not take it).
  virtual bool commitAheadOfActiveDraft(const std::string& text, uint64_t olderSessionID) = 0;
  // Main thread; the bridge decides whether anything is posted.
  virtual void postAudioLevel(uint64_t sessionID, float level) = 0;
  virtual void cancelActiveSession(const std::optional<std::string>& reason) = 0;
  // Only when the number is the active session's.
  virtual void cancel(uint64_t sessionID) = 0;
  // At quit: the user's input source, due back a moment after the input
  // method's commit, comes back now, since nothing runs later.
  virtual void restorePendingInputSource() = 0;
};

}  // namespace vk
