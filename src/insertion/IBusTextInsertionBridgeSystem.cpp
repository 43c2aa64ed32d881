/*
 * Starts a dictation session and decides how its draft reaches the target: as pre-edit text from
 * the input method, or by a direct path when that cannot attach. beginSession tries the native
 * mode first and posts a start notification, then a timer repeats the attempt until the input
 * method answers. The answers arrive as notifications, and each session-bound one is matched
 * against the active session identifier before it changes any state. Activation and applied marked
 * text stop the timer; deactivation or loss of the input method's connection starts the attempts
 * again. Too many attempts, or word that no input context has the focus, lead to
 * selectDirectDraftFallback. Calls that turn the main queue can let the session change underneath,
 * so state must be checked again after them.
 */
#include "insertion/IBusTextInsertionBridgeSystem.h"

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "core/InputMethodProtocol.h"

namespace vk {

namespace im = im_protocol;

// Observing is a second step because weak_from_this() yields an empty pointer until a shared_ptr
// owns the object, so the constructor could not register these handlers. The private constructor
// also rules out make_shared here.
std::shared_ptr<SystemIBusTextInsertionBridge> SystemIBusTextInsertionBridge::create(Services services) {
  std::shared_ptr<SystemIBusTextInsertionBridge> bridge(new SystemIBusTextInsertionBridge(std::move(services)));
  bridge->observeInputMethod();
  return bridge;
}

// inputMethodLines_ reads the queue from services_, not from the parameter, which has been moved
// from by then. This relies on services_ being declared before inputMethodLines_ in the class.
SystemIBusTextInsertionBridge::SystemIBusTextInsertionBridge(Services services)
    : services_(std::move(services)), inputMethodLines_(services_.mainQueue, "VantrelKestoIM events") {}

SystemIBusTextInsertionBridge::~SystemIBusTextInsertionBridge() = default;

void SystemIBusTextInsertionBridge::observeInputMethod() {
  // The observers are stored in the bridge itself, so a handler holding a shared pointer would
  // keep the bridge alive through its own member. With a weak one, a notification that comes after
  // the bridge is gone does nothing.
  std::weak_ptr<SystemIBusTextInsertionBridge> weak = weak_from_this();
  auto on = [this, weak](const char* name, void (SystemIBusTextInsertionBridge::*handler)(const Notification&)) {
    observers_.push_back(services_.center->observe(name, im::inputMethodBusName, [weak, handler](const Notification& n) {
      if (auto self = weak.lock()) ((*self).*handler)(n);
    }));
  };
  observers_.push_back(services_.center->observe(im::ready, im::inputMethodBusName, [weak](const Notification&) {
    if (auto self = weak.lock()) self->handleInputMethodReady();
  }));
  on(im::activated, &SystemIBusTextInsertionBridge::handleActivated);
  on(im::markedTextApplied, &SystemIBusTextInsertionBridge::handleMarkedTextApplied);
  on(im::deactivated, &SystemIBusTextInsertionBridge::handleDeactivated);
  on(im::debugEvent, &SystemIBusTextInsertionBridge::handleDebugEvent);
  // The watch is optional: without this service, handleInputMethodOwnerChanged is not called from
  // here, and a vanished input method is not noticed by that route.
  if (services_.watchInputMethodOwner) {
    inputMethodOwnerWatch_ = services_.watchInputMethodOwner([weak](const std::string& owner) {
      if (auto self = weak.lock()) self->handleInputMethodOwnerChanged(owner);
    });
  }
}

void SystemIBusTextInsertionBridge::handleDebugEvent(const Notification& notification) {
  if (auto message = payloadString(notification.payload, im::messageKey))
    inputMethodLines_.log("VantrelKestoIM event: " + *message);
}

void SystemIBusTextInsertionBridge::reportStatus(const std::optional<std::string>& status) {
  if (onStatusTextChange_) onStatusTextChange_(status);
}

// Returns false both when no session has set a handler and when the session's inserter no longer
// exists. Callers here ignore the result and carry on with the attempt.
bool SystemIBusTextInsertionBridge::activateTarget() {
  return targetActivationHandler_ ? targetActivationHandler_() : false;
}

// MARK: session start

std::optional<std::string> SystemIBusTextInsertionBridge::inputSourceToRestore() {
  // A restore still pending from the last session holds the user's source:
  // by now ours is current, and recording it would strand the user in it.
  if (pendingRestoreSourceID_) return pendingRestoreSourceID_;
  auto current = services_.installer->currentInputSourceID();
  if (current != SystemInputMethodInstaller::inputSourceID) return current;
  log("IBusTextInsertionBridge: our input source is already current; restoring " +
      lastUserInputSourceID_.value_or("nil") + " afterwards");
  // Can be empty, when no session so far has recorded a user source; then previousInputSourceID_
  // stays empty too.
  return lastUserInputSourceID_;
}

DraftDeliveryMode SystemIBusTextInsertionBridge::beginSession(uint64_t sessionID,
                                                             const std::shared_ptr<TextInsertion>& textInserter) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  const std::string id = im::sessionText(sessionID);
  // Must run before the pending restore is cleared below, since that restore may hold the only
  // record of the user's source. The cancel matters as well: a restore left running would select
  // the user's source in the middle of the new session.
  auto restoreSource = inputSourceToRestore();
  pendingRestoreWorkItem_.cancel();
  pendingRestoreSourceID_.reset();
  cancelStartSessionRetry();

  activeSessionIdentifier_ = id;
  // Identifiers from the previous session are dropped so that isAttached() is false until the
  // input method answers for this one.
  activatedSessionIdentifier_.reset();
  appliedMarkedTextSessionIdentifier_.reset();
  awaitingFinalPolishForActiveSession_ = false;
  liveDictationForActiveSession_ = false;
  activeTextInserter_ = textInserter;

  activeTargetBundleID_.reset();
  if (auto pid = textInserter->targetPID(); pid && services_.bundleIdentifierForProcess)
    activeTargetBundleID_ = services_.bundleIdentifierForProcess(*pid);

  // The handlers hold the inserter weakly, so a session does not prolong its life. Once it is gone
  // they report failure: no activation, no frontmost identifier, and previousKept for a typed
  // swap, meaning the old draft was not replaced.
  std::weak_ptr<TextInsertion> inserter = activeTextInserter_;
  targetActivationHandler_ = [inserter] {
    auto i = inserter.lock();
    return i ? i->activateCapturedTarget(0.25) : false;
  };
  frontmostBundleIDHandler_ = [inserter]() -> std::optional<std::string> {
    auto i = inserter.lock();
    return i ? i->frontmostBundleIdentifier() : std::nullopt;
  };
  eventTypedDraftReplaceHandler_ = [inserter](const std::string& previous, const std::string& next, bool force) {
    auto i = inserter.lock();
    return i ? i->replaceTypedDraft(previous, next, force) : TypedDraftResult{TypedDraftSwap::previousKept};
  };

  previousInputSourceID_ = restoreSource;
  // An unknown source does not overwrite the last known one, which inputSourceToRestore falls back
  // on when ours is already current.
  if (restoreSource) lastUserInputSourceID_ = restoreSource;
  log("IBusTextInsertionBridge: beginSession session=" + id + " targetBundleID=" +
      activeTargetBundleID_.value_or("nil") + " previousInputSource=" + previousInputSourceID_.value_or("nil"));

  auto& installer = *services_.installer;
  if (installer.ensureRegistered()) {
    activateTarget();
    if (installer.isInputMethodSelected()) {
      // Switching away and back makes the desktop attach the input method to
      // the target afresh.
      if (installer.deselectInputSource()) {
        activateTarget();
        // The condition is never true, so this turns the main queue for the whole 0.05 seconds,
        // and other queued work can run before the input source is selected again.
        services_.mainQueue->runUntil(0.05, [] { return false; });
        log("IBusTextInsertionBridge: cycled the IBus engine so that it attaches to the target afresh, session=" + id);
      } else {
        log("IBusTextInsertionBridge: input source cycle skipped (failed to switch away) session=" + id);
      }
    }
    if (installer.selectInputSource()) {
      // The mode has to be set before the retry is scheduled, because scheduleStartSessionRetry
      // returns at once in any other mode.
      activeMode_ = DraftDeliveryMode::nativeMarkedText;
      log("IBusTextInsertionBridge: selected native draft mode for session=" + id);
      reportStatus(std::nullopt);
      activateTarget();
      postStartSession(id);
      scheduleStartSessionRetry();
      return activeMode_;
    }
    log("IBusTextInsertionBridge: failed to select input source for session=" + id);
  } else {
    log("IBusTextInsertionBridge: failed to enter native draft mode for session=" + id);
  }
  return selectDirectDraftFallback(id, installer.statusText());
}

// Picks the direct mode in a fixed order: no target process or a terminal gives finalInsertOnly, a
// readable text snapshot gives accessibilityDraft, a focused control known to take no text gives
// finalInsertOnly, and what remains gives eventTypedDraft. It serves both a failed start and a
// native session given up later, so it first stops the retries and puts the input source back.
DraftDeliveryMode SystemIBusTextInsertionBridge::selectDirectDraftFallback(const std::string& id,
                                                                          const std::string& statusText) {
  cancelStartSessionRetry();
  restoreInputSourceNow();
  activateTarget();
  auto inserter = activeTextInserter_.lock();
  // Only this outcome passes the installer's status text on; the other outcomes clear the status,
  // since they were chosen for a target that could be examined.
  if (!inserter || !inserter->targetPID()) {
    activeMode_ = DraftDeliveryMode::finalInsertOnly;
    log("IBusTextInsertionBridge: using final insert only for session=" + id);
    reportStatus(statusText);
    return activeMode_;
  }
  accessibilityDraftAppliedSessionIdentifier_.reset();
  auto snapshot = inserter->focusedTextSnapshot();
  // A terminal's line is the running program's input: a draft could only be
  // taken out again with keys that mean something else to that program.
  if (inserter->targetIsTerminal(snapshot)) {
    activeMode_ = DraftDeliveryMode::finalInsertOnly;
    log("IBusTextInsertionBridge: using final insert only for session=" + id + " (terminal target)");
    reportStatus(std::nullopt);
    return activeMode_;
  }
  if (snapshot) {
    activeMode_ = DraftDeliveryMode::accessibilityDraft;
    accessibilityDraftSnapshot_ = snapshot;
    // The text and selection from before any draft are kept because each later draft is composed
    // against them, in place of the original selection, and not against the field as the previous
    // draft left it.
    accessibilityDraftBaseText_ = snapshot->text;
    accessibilityDraftBaseSelection_ = snapshot->selectedRange;
    accessibilityDraftTexts_.clear();
    accessibilityDraftRefused_ = false;
    log("IBusTextInsertionBridge: selected accessibility draft mode for session=" + id +
        " elementID=" + snapshot->elementID);
  } else if (focusedControlTakesNoText(*inserter->targetPID())) {
    // A typed draft's spaces and line breaks would press it, again and again.
    activeMode_ = DraftDeliveryMode::finalInsertOnly;
    log("IBusTextInsertionBridge: using final insert only for session=" + id + " (the focused control takes no text)");
  } else {
    activeMode_ = DraftDeliveryMode::eventTypedDraft;
    eventTypedDraftText_.clear();
    eventTypedDraftStranded_ = false;
    eventTypedDraftWaiting_.reset();
    log("IBusTextInsertionBridge: selected event typed draft mode for session=" + id);
  }
  reportStatus(std::nullopt);
  return activeMode_;
}

bool SystemIBusTextInsertionBridge::focusedControlTakesNoText(int32_t pid) const {
  // False means "not known to refuse text": without the service or a focused element the caller
  // goes on to typed drafts.
  if (!services_.accessibility) return false;
  auto control = services_.accessibility->focusedElement(pid);
  return control && control->takesText() == false;
}

void SystemIBusTextInsertionBridge::postStartSession(const std::string& id) {
  if (activeTargetBundleID_) {
    auto frontmost = frontmostBundleIDHandler_ ? frontmostBundleIDHandler_() : std::nullopt;
    log("IBusTextInsertionBridge: posting start session=" + id + " targetBundleID=" + *activeTargetBundleID_ +
        " frontmostBundleID=" + frontmost.value_or("nil"));
  }
  postDraftNotification(im::startSession, id, std::nullopt, std::nullopt, std::nullopt);
}

// MARK: native attach

bool SystemIBusTextInsertionBridge::isAttached() const {
  // Two empty optionals compare equal, so the result means something only while a session is
  // active. Both callers here test activeSessionIdentifier_ first. Either answer counts as
  // attached, whichever comes first.
  return activatedSessionIdentifier_ == activeSessionIdentifier_ ||
         appliedMarkedTextSessionIdentifier_ == activeSessionIdentifier_;
}

void SystemIBusTextInsertionBridge::scheduleStartSessionRetry() {
  if (activeMode_ != DraftDeliveryMode::nativeMarkedText || !activeSessionIdentifier_ || isAttached() ||
      startSessionRetryCount_ > maxStartSessionRetries - 1)
    return;
  std::weak_ptr<SystemIBusTextInsertionBridge> weak = weak_from_this();
  pendingStartSessionRetryWorkItem_ = services_.mainQueue->asyncAfter(startSessionRetrySeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the attempt, which may schedule the next timer into the same member.
    self->pendingStartSessionRetryWorkItem_ = WorkItem();
    self->retryNativeAttach("retry");
  });
}

void SystemIBusTextInsertionBridge::cancelStartSessionRetry() {
  pendingStartSessionRetryWorkItem_.cancel();
  // Resetting the count gives the next session its full number of attempts. Handlers that only
  // stop the timer leave the count as it is.
  startSessionRetryCount_ = 0;
}

// One attempt, made by the timer or by a notification; both raise the same count. With the timer
// alone, attempts 1 to 7 come about 0.12 seconds apart, the fourth reactivates the input source,
// and the eighth, at about 0.96 seconds, switches to direct drafts.
void SystemIBusTextInsertionBridge::retryNativeAttach(const std::string& reason) {
  if (activeMode_ != DraftDeliveryMode::nativeMarkedText || !activeSessionIdentifier_ || isAttached()) {
    pendingStartSessionRetryWorkItem_.cancel();
    return;
  }
  const std::string id = *activeSessionIdentifier_;
  auto& installer = *services_.installer;
  if (startSessionRetryCount_ > maxStartSessionRetries - 1) {
    log("IBusTextInsertionBridge: giving up on native draft attach session=" + id);
    reportStatus(installer.statusText());
    cancelStartSessionRetry();
    return;
  }
  const int before = startSessionRetryCount_;
  const int attempt = before + 1;
  startSessionRetryCount_ = attempt;
  auto inserter = activeTextInserter_.lock();
  // With before at 7 this is the eighth attempt. Without a target process the fallback could only
  // end in finalInsertOnly, so native attempts go on instead, up to the limit of 40.
  if (before > attemptsBeforeDirectFallback - 1 && inserter && inserter->targetPID()) {
    log("IBusTextInsertionBridge: switching to direct draft fallback session=" + id + " reason=" + reason +
        " attempt=" + std::to_string(attempt));
    selectDirectDraftFallback(id, installer.statusText());
    return;
  }
  log("IBusTextInsertionBridge: retrying native draft attach session=" + id + " reason=" + reason +
      " attempt=" + std::to_string(attempt));
  activateTarget();
  if (installer.isInputMethodSelected()) {
    // Attempts 1, 2 and 3 only post the start again, which leaves a selected input source
    // undisturbed; attempt 4 reactivates it, as does every further multiple of four that gets this
    // far.
    if (attempt % 4 != 0) {
      log("IBusTextInsertionBridge: keeping existing input source during retry session=" + id);
      postStartSession(id);
      scheduleStartSessionRetry();
      return;
    }
    log("IBusTextInsertionBridge: forcing input source reactivation session=" + id +
        " attempt=" + std::to_string(attempt));
    installer.reactivate();
  } else {
    installer.selectInputSource();
  }
  // The installer turned the main queue: the session may have ended meanwhile.
  if (activeSessionIdentifier_ != id || activeMode_ != DraftDeliveryMode::nativeMarkedText) return;
  activateTarget();
  postStartSession(id);
  scheduleStartSessionRetry();
}

// MARK: the input method's notifications

bool SystemIBusTextInsertionBridge::isForActiveSession(const Notification& notification) const {
  return payloadString(notification.payload, im::sessionIDKey) == activeSessionIdentifier_;
}

void SystemIBusTextInsertionBridge::handleInputMethodReady() {
  const bool prior = std::exchange(inputMethodReady_, true);
  inputMethodLines_.log(std::string("IBusTextInsertionBridge: input method reported ready (priorReady=") +
                        (prior ? "true" : "false") + ")");
  // An active session that is not yet attached gets an attempt at once instead of waiting for its
  // timer; one already attached is left alone.
  retryNativeAttach("ready");
  if (activeSessionIdentifier_) return;
  std::weak_ptr<SystemIBusTextInsertionBridge> weak = weak_from_this();
  services_.mainQueue->postAfter(readyReactivationDelaySeconds, [weak] {
    auto self = weak.lock();
    // Checked again because a session may have begun during the 0.15 second delay, and
    // reactivating would then disturb its attach.
    if (self && !self->activeSessionIdentifier_) self->services_.installer->reactivate();
  });
}

void SystemIBusTextInsertionBridge::handleActivated(const Notification& notification) {
  if (!isForActiveSession(notification)) return;
  activatedSessionIdentifier_ = payloadString(notification.payload, im::sessionIDKey);
  // Remembered so that handleInputMethodOwnerChanged can tell whether the connection that took
  // this session is the one that went away.
  attachedInputMethod_ = notification.sender;
  // Stops the timer but keeps the count. If the session attached after three attempts and is later
  // deactivated, the next attempt is the fourth and reactivates a selected input source.
  pendingStartSessionRetryWorkItem_.cancel();
  inputMethodLines_.log("IBusTextInsertionBridge: input method activated session=" +
                        activatedSessionIdentifier_.value_or("nil"));
}

void SystemIBusTextInsertionBridge::handleMarkedTextApplied(const Notification& notification) {
  if (!isForActiveSession(notification)) return;
  appliedMarkedTextSessionIdentifier_ = payloadString(notification.payload, im::sessionIDKey);
  attachedInputMethod_ = notification.sender;
  pendingStartSessionRetryWorkItem_.cancel();
  inputMethodLines_.log("IBusTextInsertionBridge: marked text applied session=" +
                        appliedMarkedTextSessionIdentifier_.value_or("nil"));
}

void SystemIBusTextInsertionBridge::handleDeactivated(const Notification& notification) {
  if (!isForActiveSession(notification)) return;
  inputMethodLines_.log("IBusTextInsertionBridge: input method deactivated session=" +
                        activeSessionIdentifier_.value_or("nil"));
  // Both must be cleared before retryNativeAttach, which does nothing while isAttached() is true.
  activatedSessionIdentifier_.reset();
  appliedMarkedTextSessionIdentifier_.reset();
  attachedInputMethod_.reset();
  reportStatus(std::nullopt);
  // The focus is in a window without an input context: no draft of the input
  // method can show there, however often it is asked.
  if (activeMode_ == DraftDeliveryMode::nativeMarkedText &&
      payloadBool(notification.payload, im::inputContextKey) == false) {
    const std::string id = *activeSessionIdentifier_;
    log("IBusTextInsertionBridge: no input context has the focus session=" + id + "; drafting as without IBus");
    selectDirectDraftFallback(id, services_.installer->statusText());
    return;
  }
  retryNativeAttach("deactivated");
}

// An input method that ended (IBus went away, and it with its connection to
// IBus) took the session's pre-edit text along: nothing of the session is in
// the field, and nothing it is sent will be answered.
void SystemIBusTextInsertionBridge::handleInputMethodOwnerChanged(const std::string& owner) {
  inputMethodOwner_ = owner;
  // A report naming the attached connection itself changes nothing. An empty owner or a different
  // name means that the connection no longer holds the input method's name.
  if (!attachedInputMethod_ || *attachedInputMethod_ == owner) return;
  attachedInputMethod_.reset();
  // The direct modes do not depend on the input method, so losing it needs no new attempt there.
  if (!activeSessionIdentifier_ || activeMode_ != DraftDeliveryMode::nativeMarkedText) return;
  log("IBusTextInsertionBridge: the input method that showed the draft went away session=" + *activeSessionIdentifier_);
  activatedSessionIdentifier_.reset();
  appliedMarkedTextSessionIdentifier_.reset();
  retryNativeAttach("input method gone");
}

}  // namespace vk
