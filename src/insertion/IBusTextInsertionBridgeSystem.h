#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/LogRateLimit.h"
#include "insertion/IBusTextInsertionBridge.h"
#include "insertion/SystemInputMethodInstaller.h"
#include "insertion/TextInserterBackend.h"
#include "platform/Accessibility.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace vk {

// The live-draft channel to our input method over the session's notification
// bus, with the Accessibility and typed-draft paths for targets the input
// method cannot attach to. One per recogniser; main thread only.
//
// Split over files: this one's .cpp (session start, native attach, the input
// method's notifications), +Drafts (live drafts and levels), +Commit (commit,
// cancel, restoring the user's input source).
class SystemIBusTextInsertionBridge : public IBusTextInsertionBridge,
                                     public std::enable_shared_from_this<SystemIBusTextInsertionBridge> {
 public:
  struct Services {
    std::shared_ptr<NotificationCenter> center;
    std::shared_ptr<SystemInputMethodInstaller> installer;
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<const Clock> clock;
    // The identifier of the running application with that process id.
    std::function<std::optional<std::string>(int32_t pid)> bundleIdentifierForProcess;
    // Follows who owns the input method's name on the bus: `changed` gets
    // the owner's unique name each time it changes, empty once nobody owns it.
    std::function<Subscription(std::function<void(const std::string& owner)> changed)> watchInputMethodOwner;
    // Tells whether the target's focused control takes text; none: nothing tells.
    std::shared_ptr<Accessibility> accessibility;
  };

  static std::shared_ptr<SystemIBusTextInsertionBridge> create(Services services);
  ~SystemIBusTextInsertionBridge() override;

  void setOnStatusTextChange(StatusTextHandler handler) override { onStatusTextChange_ = std::move(handler); }
  std::optional<std::string> activeSessionIdentifier() const override { return activeSessionIdentifier_; }
  DraftDeliveryMode beginSession(uint64_t sessionID, const std::shared_ptr<TextInsertion>& textInserter) override;
  void beginLiveDictation(uint64_t sessionID) override;
  void updateMarkedText(const std::string& text, uint64_t sessionID, bool awaitingFinalPolish) override;
  void beginAwaitingFinalPolish(uint64_t sessionID, const std::optional<std::string>& currentText) override;
  bool isActiveDraftApplied() const override;
  bool commit(const std::string& text, uint64_t sessionID) override;
  bool leftDraftInField(uint64_t sessionID) const override;
  bool commitAheadOfActiveDraft(const std::string& text, uint64_t olderSessionID) override;
  void postAudioLevel(uint64_t sessionID, float level) override;
  void cancelActiveSession(const std::optional<std::string>& reason) override;
  void cancel(uint64_t sessionID) override;
  void restorePendingInputSource() override;

  DraftDeliveryMode activeMode() const override { return activeMode_; }
  // Whether the typed draft would wait for a word boundary before `next` is typed.
  static bool shouldDeferEventTypedDraft(const std::string& previous, const std::string& next);

  // The bounds of the native attach and of the cancel acknowledgement.
  static constexpr double startSessionRetrySeconds = 0.12;
  static constexpr int maxStartSessionRetries = 40;
  static constexpr int attemptsBeforeDirectFallback = 7;
  static constexpr double cancelAcknowledgementSeconds = 0.25;
  // An input method that is there answers a commit at once; this long only
  // one that hangs keeps the session from ending.
  static constexpr double commitAnswerSeconds = 3.0;
  static constexpr double inputSourceRestoreDelaySeconds = 0.35;
  // How long an older text waits for the input method to take the newer
  // session it goes ahead of: by then the bridge has fallen back to direct drafts.
  static constexpr double aheadCommitAttachWaitSeconds = startSessionRetrySeconds * (attemptsBeforeDirectFallback + 1);
  static constexpr double readyReactivationDelaySeconds = 0.15;
  static constexpr double audioLevelIntervalSeconds = 1.0 / 15.0;
  static constexpr double audioLevelStep = 0.05;
  // Targets whose input field takes a pasted line break better than a committed one.
  static const std::vector<std::string>& newlinePasteFallbackBundleIDs();

 private:
  explicit SystemIBusTextInsertionBridge(Services services);
  void observeInputMethod();

  // Session start and attach.
  DraftDeliveryMode selectDirectDraftFallback(const std::string& id, const std::string& statusText);
  // The target's focused control can be read and takes no text (a button).
  bool focusedControlTakesNoText(int32_t pid) const;
  std::optional<std::string> inputSourceToRestore();
  void postStartSession(const std::string& id);
  void scheduleStartSessionRetry();
  void cancelStartSessionRetry();
  void retryNativeAttach(const std::string& reason);
  bool isAttached() const;
  bool activateTarget();

  // The input method's notifications.
  bool isForActiveSession(const Notification& notification) const;
  void handleInputMethodReady();
  void handleActivated(const Notification& notification);
  void handleMarkedTextApplied(const Notification& notification);
  void handleDeactivated(const Notification& notification);
  void handleDebugEvent(const Notification& notification);
  void handleInputMethodOwnerChanged(const std::string& owner);

  // Drafts.
  void postDraftNotification(const std::string& name, const std::string& id, const std::optional<std::string>& text,
                             std::optional<bool> awaitingFinalPolish, std::optional<bool> liveDictation);
  // The field's text and caret with `draft` in place of the selection the
  // session began with.
  std::pair<std::string, SelectionRange> fieldWithAccessibilityDraft(const std::string& draft) const;
  bool applyAccessibilityDraft(const std::string& text, const std::string& id);
  bool applyEventTypedDraft(const std::string& text, const std::string& id, bool force);
  // Takes in what a typed swap left in the field; false when the new draft is not there.
  bool recordEventTypedSwap(const TypedDraftResult& swap, const std::string& text);
  // A session that ended while its swap was under way: nothing of its draft may stay.
  void removeDraftOfEndedSession(const TypedDraftResult& swap, const std::string& text, const std::string& id,
                                 const std::function<TypedDraftResult(const std::string&, const std::string&, bool)>& replace);

  // Endings.
  bool shouldBypassNativeCommit(const std::string& text) const;
  void cancelNativeDraftBeforePaste(const std::string& id);
  // Posts the cancel, ends the session and waits (bounded) for the acknowledgement.
  void cancelNativeDraftAndWait(const std::string& id);
  bool awaitCancelAcknowledgement(const std::string& id);
  // Whether the input method put the committed text into the field (bounded wait).
  // `committedTo` is the input method's connection that took the session;
  // `otherwise` says in the log what becomes of a text not taken.
  bool awaitCommitAnswer(const std::string& id, const std::optional<std::string>& committedTo, const char* otherwise);
  bool removeDirectDraft(const std::string& id);
  // Puts the field back as it was before our drafts where it holds one of
  // them as written; true when nothing of ours can be left in it.
  bool takeOutAccessibilityDraft();
  // How a typed draft's removal is logged: never as seen to succeed.
  static const char* typedRemovalVerdict(bool keysSent);
  void forgetDirectDraft();
  void restoreInputSourceNow();
  // Selects `id` again, or a plain keyboard layout in place of ours when no
  // source was current before the session.
  void putUserInputSourceBack(const std::optional<std::string>& id);
  void scheduleInputSourceRestore();
  void resetSessionState();
  void reportStatus(const std::optional<std::string>& status);

  Services services_;
  std::vector<NotificationObservation> observers_;
  // Whoever holds the input method's name decides how often these come.
  LogRateLimit inputMethodLines_;
  std::weak_ptr<TextInsertion> activeTextInserter_;
  std::optional<std::string> activeSessionIdentifier_;
  std::optional<std::string> activatedSessionIdentifier_;
  std::optional<std::string> appliedMarkedTextSessionIdentifier_;
  // The connection of the input method that took the active session: its
  // draft and any commit go with it when it goes.
  std::optional<std::string> attachedInputMethod_;
  // Who owns the input method's name, as last reported; none before a report.
  std::optional<std::string> inputMethodOwner_;
  Subscription inputMethodOwnerWatch_;
  std::optional<std::string> previousInputSourceID_;
  // The user's own source when a session last began: what to put back when a
  // session begins while ours is still current.
  std::optional<std::string> lastUserInputSourceID_;
  std::optional<std::string> activeTargetBundleID_;
  std::function<bool()> targetActivationHandler_;
  std::function<std::optional<std::string>()> frontmostBundleIDHandler_;
  std::shared_ptr<FocusedTextSnapshot> accessibilityDraftSnapshot_;
  std::string accessibilityDraftBaseText_;
  SelectionRange accessibilityDraftBaseSelection_;
  std::optional<std::string> accessibilityDraftAppliedSessionIdentifier_;
  // Every draft written into the field this session, shown or not: one that
  // did not show at once may still land. The drafts, not the field's whole
  // text, which may be a long document.
  std::set<std::string> accessibilityDraftTexts_;
  // The field did not show a draft as written: nothing more is written into it.
  bool accessibilityDraftRefused_ = false;
  // The last session whose commit left its draft in the field.
  std::optional<std::string> draftLeftSessionIdentifier_;
  std::string eventTypedDraftText_;
  // The typed draft could not be taken out exactly: it is left alone, and no
  // further draft is typed beside it.
  bool eventTypedDraftStranded_ = false;
  // The newest draft that came while a swap was under way, for the session
  // it came for; typed once that swap has returned.
  struct WaitingTypedDraft {
    std::string sessionID;
    std::string text;
  };
  std::optional<WaitingTypedDraft> eventTypedDraftWaiting_;
  // A swap has sent some of its keys and turns the main loop before the rest.
  bool typedSwapUnderWay_ = false;
  std::function<TypedDraftResult(const std::string& previous, const std::string& next, bool force)>
      eventTypedDraftReplaceHandler_;
  WorkItem pendingRestoreWorkItem_;
  // The source the pending restore will select.
  std::optional<std::string> pendingRestoreSourceID_;
  WorkItem pendingStartSessionRetryWorkItem_;
  int startSessionRetryCount_ = 0;
  DraftDeliveryMode activeMode_ = DraftDeliveryMode::finalInsertOnly;
  bool inputMethodReady_ = false;
  bool awaitingFinalPolishForActiveSession_ = false;
  bool liveDictationForActiveSession_ = false;
  StatusTextHandler onStatusTextChange_;
  double lastPostedAudioLevelUptime_ = 0;
  double lastPostedAudioLevel_ = -1.0;
};

}  // namespace vk
