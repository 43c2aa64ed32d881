// The end of a live-draft session: the final text through the draft path, or
// the draft removed so the caller can insert it; cancels; putting the user's
// input source back.

#include <algorithm>

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "core/InputMethodProtocol.h"
#include "insertion/IBusTextInsertionBridgeSystem.h"
#include "platform/Unicode.h"

namespace vk {

namespace im = im_protocol;

namespace {
const char* flag(bool value) { return value ? "true" : "false"; }
}  // namespace

const std::vector<std::string>& SystemIBusTextInsertionBridge::newlinePasteFallbackBundleIDs() {
  static const std::vector<std::string> ids{"com.openai.codex", "com.todesktop.230313mzl4w4u92"};
  return ids;
}

bool SystemIBusTextInsertionBridge::isActiveDraftApplied() const {
  if (!activeSessionIdentifier_) return false;
  switch (activeMode_) {
    case DraftDeliveryMode::nativeMarkedText: return appliedMarkedTextSessionIdentifier_ == activeSessionIdentifier_;
    case DraftDeliveryMode::accessibilityDraft:
      return accessibilityDraftAppliedSessionIdentifier_ == activeSessionIdentifier_;
    case DraftDeliveryMode::eventTypedDraft:
      // A draft typed only in part is in the field too.
      return accessibilityDraftAppliedSessionIdentifier_ == activeSessionIdentifier_ || !eventTypedDraftText_.empty();
    case DraftDeliveryMode::finalInsertOnly: break;
  }
  return false;
}

bool SystemIBusTextInsertionBridge::shouldBypassNativeCommit(const std::string& text) const {
  if (activeMode_ != DraftDeliveryMode::nativeMarkedText || !activeTargetBundleID_) return false;
  const auto& ids = newlinePasteFallbackBundleIDs();
  if (std::find(ids.begin(), ids.end(), *activeTargetBundleID_) == ids.end()) return false;
  return text.find_first_of("\r\n") != std::string::npos;
}

bool SystemIBusTextInsertionBridge::commit(const std::string& text, uint64_t sessionID) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  const std::string id = im::sessionText(sessionID);
  if (activeSessionIdentifier_ != id) return false;
  if (shouldBypassNativeCommit(text)) {
    log("IBusTextInsertionBridge: bypassing native commit for newline-bearing text session=" + id +
        " targetBundleID=" + activeTargetBundleID_.value_or("nil") +
        " length=" + std::to_string(unicode::graphemeCount(text)) + " reason=newline_paste_fallback");
    cancelNativeDraftBeforePaste(id);
    return false;
  }

  bool delivered = false;
  switch (activeMode_) {
    case DraftDeliveryMode::eventTypedDraft:
      // The typed draft goes first and the final text is typed into the clean
      // field; should the typing fail, nothing of the draft is left beside
      // the text the caller inserts.
      if (text != eventTypedDraftText_ && !removeDirectDraft(id)) break;
      // The next session began while the draft came out: the caller puts the
      // text in ahead of that one's drafts.
      if (activeSessionIdentifier_ != id) break;
      delivered = applyEventTypedDraft(text, id, true);
      // Typed only in part, it comes out again before the caller inserts it.
      if (!delivered && activeSessionIdentifier_ == id) removeDirectDraft(id);
      break;
    case DraftDeliveryMode::accessibilityDraft:
      // The user may have clicked elsewhere since the last draft; the target
      // coming forward usually gives its element the focus back.
      if (accessibilityDraftSnapshot_ && accessibilityDraftSnapshot_->matchesFocusedElementHandler &&
          !accessibilityDraftSnapshot_->matchesFocusedElementHandler())
        activateTarget();
      // Not written into a field that did not show a draft: the caller inserts the text.
      delivered = applyAccessibilityDraft(text, id);
      break;
    case DraftDeliveryMode::nativeMarkedText:
      delivered = activatedSessionIdentifier_ == id && appliedMarkedTextSessionIdentifier_ == id;
      break;
    case DraftDeliveryMode::finalInsertOnly: break;
  }
  // The bridge is the next session's now, begun while the keys went out.
  if (activeSessionIdentifier_ != id) return delivered;
  if (delivered && activeMode_ != DraftDeliveryMode::nativeMarkedText) accessibilityDraftAppliedSessionIdentifier_ = id;
  log("IBusTextInsertionBridge: commit session=" + id + " activated=" + flag(activatedSessionIdentifier_ == id) +
      " applied=" + flag(appliedMarkedTextSessionIdentifier_ == id));

  if (activeMode_ == DraftDeliveryMode::nativeMarkedText) {
    cancelStartSessionRetry();
    if (delivered) {
      const auto committedTo = attachedInputMethod_;
      postDraftNotification(im::sealSession, id, std::nullopt, std::nullopt, std::nullopt);
      postDraftNotification(im::commitText, id, text, std::nullopt, std::nullopt);
      // The session is over before the wait: the answer cannot start an attach again.
      resetSessionState();
      reportStatus(std::nullopt);
      const bool taken = awaitCommitAnswer(id, committedTo, "inserting the text instead");
      // A session that began during the wait owns the input source now.
      if (activeSessionIdentifier_) return taken;
      if (taken) {
        scheduleInputSourceRestore();
      } else {
        // The caller inserts the text next, with the user's keyboard.
        restoreInputSourceNow();
      }
      return taken;
    } else {
      // The caller pastes next: the marked text must be gone from the target
      // first, or the paste lands inside it.
      cancelNativeDraftAndWait(id);
    }
  } else {
    // A draft left in the field would sit beside the final text the caller
    // inserts: where it cannot be taken out, the caller keeps the text out.
    if (!delivered && activeMode_ == DraftDeliveryMode::accessibilityDraft && !removeDirectDraft(id))
      draftLeftSessionIdentifier_ = id;
    forgetDirectDraft();
    restoreInputSourceNow();
  }
  resetSessionState();
  reportStatus(std::nullopt);
  return delivered;
}

// IBus puts a commit in at the caret, before the pre-edit text: the older
// text goes in ahead of the newer draft, in the field that shows it. The
// active session goes on as it was.
bool SystemIBusTextInsertionBridge::commitAheadOfActiveDraft(const std::string& text, uint64_t olderSessionID) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  const std::string id = im::sessionText(olderSessionID);
  if (!activeSessionIdentifier_ || *activeSessionIdentifier_ == id) return false;
  const std::string ahead = *activeSessionIdentifier_;
  // The newer session may have only just begun: the input method takes it in
  // a few retries, or the session drafts another way.
  auto native = [&] {
    return activeSessionIdentifier_ == ahead && activeMode_ == DraftDeliveryMode::nativeMarkedText;
  };
  services_.mainQueue->runUntil(aheadCommitAttachWaitSeconds,
                                [&] { return !native() || activatedSessionIdentifier_ == ahead; });
  if (!native() || activatedSessionIdentifier_ != ahead) return false;
  postDraftNotification(im::sealSession, id, std::nullopt, std::nullopt, std::nullopt);
  services_.center->post(im::commitText,
                         {{im::sessionIDKey, id}, {im::textKey, text}, {im::aheadOfSessionIDKey, ahead}});
  return awaitCommitAnswer(id, attachedInputMethod_, "the text is not in the field");
}

bool SystemIBusTextInsertionBridge::leftDraftInField(uint64_t sessionID) const {
  return draftLeftSessionIdentifier_ == im::sessionText(sessionID);
}

bool SystemIBusTextInsertionBridge::takeOutAccessibilityDraft() {
  // Nothing written, nothing to take out.
  if (accessibilityDraftTexts_.empty()) return true;
  // Where no draft ever showed, only one read as we wrote it can be ours.
  const bool shown = accessibilityDraftAppliedSessionIdentifier_ == activeSessionIdentifier_;
  const auto& snapshot = accessibilityDraftSnapshot_;
  auto inserter = activeTextInserter_.lock();
  if (!snapshot || !snapshot->matchesFocusedElementHandler || !snapshot->matchesFocusedElementHandler() || !inserter)
    return !shown;
  auto field = inserter->focusedTextSnapshot();
  if (!field) return !shown;
  if (field->text == accessibilityDraftBaseText_) return true;
  // Anything else has the user's own edits in it, which stay.
  const bool ours = std::any_of(
      accessibilityDraftTexts_.begin(), accessibilityDraftTexts_.end(),
      [&](const std::string& draft) { return fieldWithAccessibilityDraft(draft).first == field->text; });
  if (!ours) return !shown;
  return snapshot->applyHandler && snapshot->applyHandler(accessibilityDraftBaseText_, accessibilityDraftBaseSelection_);
}

bool SystemIBusTextInsertionBridge::removeDirectDraft(const std::string& id) {
  bool removed = true;
  std::string verdict;
  if (activeMode_ == DraftDeliveryMode::accessibilityDraft) {
    if (accessibilityDraftTexts_.empty()) return true;
    removed = takeOutAccessibilityDraft();
    verdict = flag(removed);
  } else if (activeMode_ == DraftDeliveryMode::eventTypedDraft) {
    if (eventTypedDraftText_.empty()) return true;
    removed = !eventTypedDraftStranded_ && eventTypedDraftReplaceHandler_ &&
              removedTypedDraft(eventTypedDraftReplaceHandler_(eventTypedDraftText_, "", true));
    if (removed) eventTypedDraftText_.clear();
    verdict = typedRemovalVerdict(removed);
  }
  log("IBusTextInsertionBridge: removed draft before final insertion session=" + id + " removed=" + verdict);
  return removed;
}

const char* SystemIBusTextInsertionBridge::typedRemovalVerdict(bool keysSent) {
  // The keys went out unmodified, but a field that takes typed drafts cannot
  // be read: whether they did what they should is not known.
  return keysSent ? "unverified" : "false";
}

void SystemIBusTextInsertionBridge::forgetDirectDraft() {
  if (activeMode_ == DraftDeliveryMode::accessibilityDraft) {
    accessibilityDraftSnapshot_.reset();
    accessibilityDraftBaseText_.clear();
    accessibilityDraftBaseSelection_ = {};
    accessibilityDraftAppliedSessionIdentifier_.reset();
    accessibilityDraftTexts_.clear();
    accessibilityDraftRefused_ = false;
  } else if (activeMode_ == DraftDeliveryMode::eventTypedDraft) {
    eventTypedDraftText_.clear();
    eventTypedDraftStranded_ = false;
    eventTypedDraftWaiting_.reset();
    eventTypedDraftReplaceHandler_ = nullptr;
  }
}

void SystemIBusTextInsertionBridge::cancelNativeDraftBeforePaste(const std::string& id) {
  cancelStartSessionRetry();
  cancelNativeDraftAndWait(id);
  activeMode_ = DraftDeliveryMode::finalInsertOnly;
  reportStatus(std::nullopt);
}

void SystemIBusTextInsertionBridge::cancelNativeDraftAndWait(const std::string& id) {
  postDraftNotification(im::cancelSession, id, std::nullopt, std::nullopt, std::nullopt);
  // The session is over before the wait, so what the input method says while
  // it takes its draft down (a deactivation) cannot start an attach again.
  resetSessionState();
  const bool acknowledged = awaitCancelAcknowledgement(id);
  log("IBusTextInsertionBridge: native draft cancel before paste session=" + id + " acknowledged=" + flag(acknowledged));
  restoreInputSourceNow();
}

bool SystemIBusTextInsertionBridge::awaitCancelAcknowledgement(const std::string& id) {
  auto acknowledged = std::make_shared<bool>(false);
  auto observation = services_.center->observe(im::cancelSessionAcknowledged, im::inputMethodBusName,
                                               [acknowledged, id](const Notification& n) {
                                                 if (payloadString(n.payload, im::sessionIDKey) == id) *acknowledged = true;
                                               });
  services_.mainQueue->runUntil(cancelAcknowledgementSeconds, [acknowledged] { return *acknowledged; });
  return *acknowledged;
}

bool SystemIBusTextInsertionBridge::awaitCommitAnswer(const std::string& id,
                                                     const std::optional<std::string>& committedTo,
                                                     const char* otherwise) {
  auto answer = std::make_shared<std::optional<bool>>();
  auto observation =
      services_.center->observe(im::deactivated, im::inputMethodBusName, [answer, id](const Notification& n) {
        if (payloadString(n.payload, im::sessionIDKey) == id) {
          if (auto taken = payloadBool(n.payload, im::committedKey)) *answer = *taken;
        }
      });
  // Gone, the input method answers nothing, and its commit went nowhere.
  auto gone = [this, &committedTo] { return committedTo && inputMethodOwner_ && *inputMethodOwner_ != *committedTo; };
  services_.mainQueue->runUntil(commitAnswerSeconds, [&] { return answer->has_value() || gone(); });
  if (answer->has_value()) {
    if (!**answer)
      log("IBusTextInsertionBridge: the input method did not take the commit session=" + id +
          " (its field lost the focus); " + otherwise);
    return **answer;
  }
  if (gone()) {
    log("IBusTextInsertionBridge: the input method went away before it answered the commit session=" + id +
        "; " + otherwise);
    return false;
  }
  // One that is there but hangs may still commit: inserting the text as
  // well could put it in twice.
  log("IBusTextInsertionBridge: no answer to the commit session=" + id + "; taken as committed");
  return true;
}

void SystemIBusTextInsertionBridge::cancel(uint64_t sessionID) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  const std::string id = im::sessionText(sessionID);
  if (activeSessionIdentifier_ != id) return;
  log("IBusTextInsertionBridge: cancel session=" + id);
  cancelActiveSession(std::nullopt);
}

void SystemIBusTextInsertionBridge::cancelActiveSession(const std::optional<std::string>& reason) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  if (!activeSessionIdentifier_) return;
  const std::string id = *activeSessionIdentifier_;
  if (reason) log("IBusTextInsertionBridge: " + *reason);
  cancelStartSessionRetry();
  switch (activeMode_) {
    case DraftDeliveryMode::eventTypedDraft:
      applyEventTypedDraft("", id, false);
      break;
    case DraftDeliveryMode::accessibilityDraft:
      takeOutAccessibilityDraft();
      break;
    case DraftDeliveryMode::nativeMarkedText:
      postDraftNotification(im::cancelSession, id, std::nullopt, std::nullopt, std::nullopt);
      break;
    case DraftDeliveryMode::finalInsertOnly: break;
  }
  forgetDirectDraft();
  restoreInputSourceNow();
  resetSessionState();
  activeMode_ = DraftDeliveryMode::finalInsertOnly;
  reportStatus(std::nullopt);
}

void SystemIBusTextInsertionBridge::restoreInputSourceNow() {
  putUserInputSourceBack(std::exchange(previousInputSourceID_, std::nullopt));
}

void SystemIBusTextInsertionBridge::putUserInputSourceBack(const std::optional<std::string>& id) {
  auto& installer = *services_.installer;
  if (installer.restoreInputSource(id)) {
    log("IBusTextInsertionBridge: restored previous input source");
    return;
  }
  // No source was current when the session began (a fresh IBus has no global
  // engine yet): ours must not stay behind, a plain keyboard layout takes over.
  if (!id && installer.isInputMethodSelected() && installer.deselectInputSource())
    log("IBusTextInsertionBridge: restored previous input source");
}

void SystemIBusTextInsertionBridge::scheduleInputSourceRestore() {
  pendingRestoreWorkItem_.cancel();
  pendingRestoreSourceID_ = std::exchange(previousInputSourceID_, std::nullopt);
  std::weak_ptr<SystemIBusTextInsertionBridge> weak = weak_from_this();
  // Ours stays current a moment longer so the input method can finish the commit.
  pendingRestoreWorkItem_ = services_.mainQueue->asyncAfter(inputSourceRestoreDelaySeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->pendingRestoreWorkItem_ = WorkItem();
    self->putUserInputSourceBack(std::exchange(self->pendingRestoreSourceID_, std::nullopt));
  });
}

void SystemIBusTextInsertionBridge::restorePendingInputSource() {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  if (!pendingRestoreWorkItem_.isPending()) return;
  pendingRestoreWorkItem_.cancel();
  putUserInputSourceBack(std::exchange(pendingRestoreSourceID_, std::nullopt));
}

void SystemIBusTextInsertionBridge::resetSessionState() {
  activatedSessionIdentifier_.reset();
  appliedMarkedTextSessionIdentifier_.reset();
  attachedInputMethod_.reset();
  activeSessionIdentifier_.reset();
  activeTextInserter_.reset();
  activeTargetBundleID_.reset();
  targetActivationHandler_ = nullptr;
  frontmostBundleIDHandler_ = nullptr;
  accessibilityDraftAppliedSessionIdentifier_.reset();
  awaitingFinalPolishForActiveSession_ = false;
  liveDictationForActiveSession_ = false;
}

}  // namespace vk
