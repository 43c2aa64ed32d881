/*
 * Carries dictation sessions from the application's notifications into the text field that has the
 * focus. The bridge holds the shared state: the current session, its latest draft and animation,
 * and the numbers of finished and sealed sessions. Each route changes that state first, then lets
 * the active controller draw, commit or clear, and most routes post an answer. Controllers pull
 * the state from the bridge in applyCurrentSession, so a field that gains the focus late still
 * gets the latest draft. Both sides retry on the main queue while a field or an acceptable client
 * is lacking.
 */
#include "inputmethod/VantrelKestoIMNotificationBridge.h"

#include <algorithm>

#include "core/InputMethodProtocol.h"
#include "core/Log.h"

namespace vk {

namespace im = im_protocol;

// The constructor is private, which std::make_shared cannot reach. Shared ownership is required
// all the same: the callbacks and controllers get the bridge through weak_from_this.
std::shared_ptr<VantrelKestoIMNotificationBridge> VantrelKestoIMNotificationBridge::create(
    std::shared_ptr<NotificationCenter> center, std::shared_ptr<MainQueue> mainQueue,
    std::shared_ptr<const Clock> clock) {
  return std::shared_ptr<VantrelKestoIMNotificationBridge>(
      new VantrelKestoIMNotificationBridge(std::move(center), std::move(mainQueue), std::move(clock)));
}

VantrelKestoIMNotificationBridge::VantrelKestoIMNotificationBridge(std::shared_ptr<NotificationCenter> center,
                                                                   std::shared_ptr<MainQueue> mainQueue,
                                                                   std::shared_ptr<const Clock> clock)
    : center_(std::move(center)),
      mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      ignoredLines_(mainQueue_, "VantrelKestoIM ignored notifications") {}

// Call it once, on a bridge that create() returned: a second call would add a second set of
// observers, and each notification would be routed twice. "Ready" goes out last, when every route
// is already observed.
void VantrelKestoIMNotificationBridge::start() {
  using Route = void (VantrelKestoIMNotificationBridge::*)(const Notification&);
  const std::pair<const char*, Route> routes[] = {
      {im::startSession, &VantrelKestoIMNotificationBridge::routeStartSession},
      {im::sealSession, &VantrelKestoIMNotificationBridge::routeSealSession},
      {im::updateMarkedText, &VantrelKestoIMNotificationBridge::routeMarkedTextUpdate},
      {im::commitText, &VantrelKestoIMNotificationBridge::routeCommit},
      {im::cancelSession, &VantrelKestoIMNotificationBridge::routeCancel},
      {im::audioLevelUpdate, &VantrelKestoIMNotificationBridge::routeAudioLevelUpdate},
  };
  // Only the application may drive our drafts: anyone else could type into
  // the user's field through us.
  for (const auto& [name, route] : routes) {
    // The bridge owns these observations, so a strong capture would keep it alive through itself.
    // The locked pointer holds it for the length of one route.
    observers_.push_back(center_->observe(name, im::applicationBusName,
                                          [weak = weak_from_this(), route = route](const Notification& n) {
                                            if (auto self = weak.lock()) ((*self).*route)(n);
                                          }));
  }
  center_->post(im::ready, {});
}

// The controller refers back weakly, because the bridge keeps the active one strongly; two strong
// references would never be released.
std::shared_ptr<VantrelKestoInputController> VantrelKestoIMNotificationBridge::makeController(
    std::shared_ptr<InputMethodClient> client) {
  return std::shared_ptr<VantrelKestoInputController>(new VantrelKestoInputController(weak_from_this(), std::move(client)));
}

double VantrelKestoIMNotificationBridge::now() const { return secondsSinceReferenceDate(clock_->now()); }

void VantrelKestoIMNotificationBridge::postForSession(const char* name, const std::string& id) {
  center_->post(name, {{im::sessionIDKey, id}});
}

// Called from activateServer. Forgetting the reported session lets the same session be reported
// again if the focus later leaves for no field. The wait ends here because the controller applies
// the session itself right afterwards.
void VantrelKestoIMNotificationBridge::becomeActive(const std::shared_ptr<VantrelKestoInputController>& controller) {
  activeController_ = controller;
  focusOnNoField_ = false;
  noFieldReportedSession_.reset();
  stopControllerWait();
}

void VantrelKestoIMNotificationBridge::focusMovedToNoField() {
  focusOnNoField_ = true;
  reportNoField();
}

// Reached on each retry and each draft while no field has the focus, so the session last reported
// is remembered and the application hears of it once.
void VantrelKestoIMNotificationBridge::reportNoField() {
  if (!currentSessionIdentifier_ || isCommitted(*currentSessionIdentifier_) ||
      noFieldReportedSession_ == currentSessionIdentifier_)
    return;
  noFieldReportedSession_ = currentSessionIdentifier_;
  log("VantrelKestoIM: no text field has the focus session=" + *currentSessionIdentifier_);
  center_->post(im::deactivated, {{im::sessionIDKey, *currentSessionIdentifier_}, {im::inputContextKey, false}});
}

std::optional<std::string> VantrelKestoIMNotificationBridge::requiredString(const Notification& n, const char* key) {
  auto value = payloadString(n.payload, key);
  if (!value) ignoredLines_.log(std::string("VantrelKestoIM: ignored ") + n.name + " without a text " + key);
  return value;
}

std::optional<std::string> VantrelKestoIMNotificationBridge::sessionOf(const Notification& n) {
  return sessionNumberIn(n, im::sessionIDKey);
}

// Accepts 1 to 20 characters, all from 0 to 9: "42" passes, while "", "-1" and "4a" are logged and
// refused. The number stays a string, so "7" and "07" are different sessions.
std::optional<std::string> VantrelKestoIMNotificationBridge::sessionNumberIn(const Notification& n, const char* key) {
  auto id = requiredString(n, key);
  if (!id) return std::nullopt;
  const bool digits = !id->empty() && id->size() <= maxSessionIDLength &&
                      std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    ignoredLines_.log(std::string("VantrelKestoIM: ignored ") + n.name + " whose " + key + " is no session number");
    return std::nullopt;
  }
  return id;
}

// Resetting the count with the timer gives the next wait its full 80 tries.
void VantrelKestoIMNotificationBridge::stopControllerWait() {
  controllerWaitWorkItem_.cancel();
  controllerWaitRetryCount_ = 0;
}

void VantrelKestoIMNotificationBridge::routeStartSession(const Notification& n) {
  auto id = sessionOf(n);
  if (!id) return;
  // Compared before the current number is overwritten below; afterwards it would be true every
  // time.
  const bool sameSession = currentSessionIdentifier_ == *id;
  stopControllerWait();
  if (activeController_) activeController_->cancelPendingApply();
  // A number that is started again becomes usable again. Left in these sets, its drafts would be
  // refused and applyCurrentSession would return early.
  committedSessionIdentifiers_.erase(*id);
  sealedSessionIdentifiers_.erase(*id);
  currentSessionIdentifier_ = *id;
  // Without a target here, isAcceptableClient takes any client.
  currentTargetBundleIdentifier_ = payloadString(n.payload, im::targetBundleIDKey);
  // The application repeats a start until we attach: keep the draft it sent meanwhile.
  if (!sameSession) {
    pendingMarkedText_.reset();
    pendingShimmerKind_ = ShimmerKind::none;
  }
  deliverPendingState();
}

void VantrelKestoIMNotificationBridge::routeMarkedTextUpdate(const Notification& n) {
  auto id = sessionOf(n);
  if (!id) return;
  auto text = requiredString(n, im::textKey);
  if (!text) return;
  // Awaiting the final polish wins when both flags are set; a missing flag counts as false.
  const ShimmerKind kind = payloadBool(n.payload, im::awaitingFinalPolishKey).value_or(false) ? ShimmerKind::polish
                           : payloadBool(n.payload, im::liveDictationKey).value_or(false) ? ShimmerKind::live
                                                                                          : ShimmerKind::none;
  // Leaving the live animation drops the level, so a later live draft does not begin with the old
  // loudness.
  if (pendingShimmerKind_ == ShimmerKind::live && kind != ShimmerKind::live) liveAudioLevel_ = 0;
  pendingShimmerKind_ = kind;
  // A late draft must never mark text again after its commit or cancel.
  if (isCommitted(*id) || isSealed(*id)) return;
  // With no current session, the draft's own session is adopted, so a draft can arrive without a
  // start. A draft for any other session than the current one is dropped.
  if (currentSessionIdentifier_ && *currentSessionIdentifier_ != *id) return;
  currentSessionIdentifier_ = *id;
  pendingMarkedText_ = std::move(*text);
  deliverPendingState();
}

// Sealing stops further drafts but keeps the session current, and the field keeps what it shows,
// so the commit can still land there. A commit, a cancel or a new start lifts the seal.
void VantrelKestoIMNotificationBridge::routeSealSession(const Notification& n) {
  auto id = sessionOf(n);
  if (!id) return;
  sealedSessionIdentifiers_.insert(*id);
  if (currentSessionIdentifier_ == *id) {
    pendingMarkedText_.reset();
    pendingShimmerKind_ = ShimmerKind::none;
  }
}

void VantrelKestoIMNotificationBridge::routeCommit(const Notification& n) {
  auto id = sessionOf(n);
  if (!id) return;
  auto text = requiredString(n, im::textKey);
  if (!text) return;
  // The key's presence alone selects this path. An unusable number ends the route too: going on
  // would clear the state of the newer session, which is still being shown.
  if (n.payload.count(im::aheadOfSessionIDKey)) {
    auto ahead = sessionNumberIn(n, im::aheadOfSessionIDKey);
    if (ahead) routeCommitAhead(*id, *text, *ahead);
    return;
  }
  // Recorded before the text is inserted, so a draft of this session that arrives later is
  // refused.
  committedSessionIdentifiers_.insert(*id);
  sealedSessionIdentifiers_.erase(*id);
  currentSessionIdentifier_.reset();
  currentTargetBundleIdentifier_.reset();
  pendingMarkedText_.reset();
  pendingShimmerKind_ = ShimmerKind::none;
  stopControllerWait();
  // IBus sends a commit to whichever context has the focus now: only the
  // field that holds the session and still has the focus may take it.
  // IBus gone, a commit would go nowhere.
  auto controller = activeController_;
  // With no check installed the framework counts as connected.
  const bool connected = !frameworkConnected_ || frameworkConnected_();
  const bool taken =
      connected && controller && controller->hasFocus() && controller->activeSessionIdentifier() == *id;
  if (taken) {
    controller->commit(*text);
  } else {
    log("VantrelKestoIM: commit session=" + *id + " left to the application: " +
        (connected ? "its field does not have the focus" : "IBus is not reachable"));
  }
  // The answer goes out in both cases. A false value tells the application that the text was not
  // inserted here and is left to it.
  center_->post(im::deactivated, {{im::sessionIDKey, *id}, {im::committedKey, taken}});
}

// The newer session's state stays as it is: its draft shows on after the
// older text, and its own commit replaces it later.
void VantrelKestoIMNotificationBridge::routeCommitAhead(const std::string& id, const std::string& text,
                                                        const std::string& ahead) {
  // Only the older session is finished here. With id 7 and ahead 8, late drafts of 7 are refused
  // while 8 stays current.
  committedSessionIdentifiers_.insert(id);
  sealedSessionIdentifiers_.erase(id);
  // Only the field that holds the newer session, with the focus, is the
  // field both dictations are for.
  auto controller = activeController_;
  const bool connected = !frameworkConnected_ || frameworkConnected_();
  // The bridge's current session and the one the controller holds must both be the newer one: a
  // controller can still hold a session that the bridge has moved on from.
  const bool taken = connected && id != ahead && currentSessionIdentifier_ == ahead && !isCommitted(ahead) &&
                     controller && controller->hasFocus() && controller->activeSessionIdentifier() == ahead;
  if (taken) {
    controller->commitAhead(text);
  } else {
    log("VantrelKestoIM: commit session=" + id + " ahead of session=" + ahead + " left to the application: " +
        (connected ? "no field with the focus shows that session" : "IBus is not reachable"));
  }
  center_->post(im::deactivated, {{im::sessionIDKey, id}, {im::committedKey, taken}});
}

// A cancelled number joins the committed set, which therefore means "finished": late drafts are
// refused for both. The acknowledgement is posted even when no field held the session.
void VantrelKestoIMNotificationBridge::routeCancel(const Notification& n) {
  auto id = sessionOf(n);
  if (!id) return;
  committedSessionIdentifiers_.insert(*id);
  sealedSessionIdentifiers_.erase(*id);
  if (currentSessionIdentifier_ == *id) {
    currentSessionIdentifier_.reset();
    currentTargetBundleIdentifier_.reset();
    pendingMarkedText_.reset();
    pendingShimmerKind_ = ShimmerKind::none;
  }
  stopControllerWait();
  // Asked of the controller separately, since the field may hold this session when it is no longer
  // the bridge's current one. The focus is not required, so the draft disappears from a field that
  // lost it.
  if (activeController_ && activeController_->activeSessionIdentifier() == *id) {
    activeController_->clearCancelledSession();
  }
  postForSession(im::cancelSessionAcknowledged, *id);
}

// Only stores the level; nothing is drawn here. The next frame of a running live animation reads
// it, at most about 1/30 s later.
void VantrelKestoIMNotificationBridge::routeAudioLevelUpdate(const Notification& n) {
  auto id = sessionOf(n);
  if (!id) return;
  auto level = payloadNumber(n.payload, im::audioLevelKey);
  if (!level) {
    ignoredLines_.log(std::string("VantrelKestoIM: ignored ") + n.name + " without a number audioLevel");
    return;
  }
  if (currentSessionIdentifier_ != *id) return;
  liveAudioLevel_ = std::clamp(*level, 0.0, 1.0);
}

// Runs after a start or a draft, and again as its own retry callback. With a controller known no
// timer is needed, because activateServer applies the session when the focus returns.
void VantrelKestoIMNotificationBridge::deliverPendingState() {
  if (!currentSessionIdentifier_) return;
  if (activeController_) {
    stopControllerWait();
    // A field without the focus takes the session when it gets it back.
    if (activeController_->hasFocus()) {
      // A local copy keeps the controller alive during the call, even if another one becomes
      // active meanwhile.
      auto controller = activeController_;
      controller->applyCurrentSession();
    } else if (focusOnNoField_) {
      reportNoField();
    }
    return;
  }
  if (focusOnNoField_) reportNoField();
  // No field has our input method yet; one may come any moment.
  if (controllerWaitRetryCount_ >= maxRetries) return;
  ++controllerWaitRetryCount_;
  controllerWaitWorkItem_ = mainQueue_->asyncAfter(retrySeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->deliverPendingState();
  });
}

// The controller.

VantrelKestoInputController::VantrelKestoInputController(std::weak_ptr<VantrelKestoIMNotificationBridge> bridge,
                                                         std::shared_ptr<InputMethodClient> client)
    : bridge_(std::move(bridge)), client_(std::move(client)) {}

// No target accepts every client, but a named target refuses a client without an identifier.
// Beyond equality, a target from the first list accepts a client from the second. That does not
// work in reverse, nor between two different entries of the second list.
bool VantrelKestoInputController::isAcceptableClient(const std::optional<std::string>& target,
                                                     const std::optional<std::string>& client) {
  static const char* const chromiumHosts[] = {"com.openai.codex", "com.todesktop.230313mzl4w4u92"};
  static const char* const chromiumClients[] = {"com.google.Chrome", "org.chromium.Chromium", "com.microsoft.edgemac",
                                                "google-chrome", "chromium", "chromium-browser", "microsoft-edge"};
  if (!target) return true;
  if (!client) return false;
  if (*client == *target) return true;
  auto in = [](const auto& list, const std::string& value) {
    return std::any_of(std::begin(list), std::end(list), [&](const char* entry) { return value == entry; });
  };
  return in(chromiumHosts, *target) && in(chromiumClients, *client);
}

void VantrelKestoInputController::activateServer() {
  auto bridge = bridge_.lock();
  if (!bridge) return;
  // Set before applyCurrentSession, which returns at once without the focus.
  hasFocus_ = true;
  bridge->becomeActive(shared_from_this());
  applyCurrentSession();
}

// The held session is released first, with its own "deactivated"; the bridge's report that no
// field has the focus follows.
void VantrelKestoInputController::focusOnNoField() {
  deactivateServer();
  if (auto bridge = bridge_.lock()) bridge->focusMovedToNoField();
}

void VantrelKestoInputController::deactivateServer() {
  hasFocus_ = false;
  stopShimmer();
  cancelPendingApply();
  // Emptied before posting, so a session is given up once and a second call posts nothing. The
  // bridge keeps its draft, and a later activation takes the session up again and posts
  // "activated" anew.
  auto held = std::exchange(activeSessionIdentifier_, std::nullopt);
  if (!held) return;
  if (auto bridge = bridge_.lock()) bridge->postForSession(im_protocol::deactivated, *held);
}

// With the focus flag down, the bridge leaves a commit to the application instead of handing it to
// a controller without a client.
void VantrelKestoInputController::clientGone() {
  hasFocus_ = false;
  stopShimmer();
  cancelPendingApply();
  client_.reset();
}

void VantrelKestoInputController::applyCurrentSession() {
  auto bridge = bridge_.lock();
  if (!bridge) return;
  auto session = bridge->currentSessionIdentifier();
  if (!hasFocus_ || !session || bridge->isCommitted(*session)) return;
  // A missing or unsuitable client may be a passing state, so the session is tried again rather
  // than refused.
  if (!client_ || !isAcceptableClient(bridge->currentTargetBundleIdentifier(), client_->bundleIdentifier())) {
    scheduleClientRetry();
    return;
  }
  cancelPendingApply();
  // "Activated" is posted when the field takes the session, not for each draft. The number is
  // stored before the draft is drawn because setMarkedText names it in its own answer.
  if (activeSessionIdentifier_ != session) {
    activeSessionIdentifier_ = session;
    bridge->postForSession(im_protocol::activated, *session);
  }
  if (auto text = bridge->pendingMarkedText()) setMarkedText(*text, bridge->pendingShimmerKind());
}

void VantrelKestoInputController::cancelPendingApply() {
  pendingApplyWorkItem_.cancel();
  clientRetryCount_ = 0;
}

// Gives up after 80 tries, about 4 s. The count starts over in cancelPendingApply, which a new
// start, a loss of focus or a successful apply calls.
void VantrelKestoInputController::scheduleClientRetry() {
  if (clientRetryCount_ >= VantrelKestoIMNotificationBridge::maxRetries) return;
  ++clientRetryCount_;
  auto bridge = bridge_.lock();
  if (!bridge) return;
  pendingApplyWorkItem_ = bridge->mainQueue_->asyncAfter(VantrelKestoIMNotificationBridge::retrySeconds,
                                                        [weak = weak_from_this()] {
                                                          if (auto self = weak.lock()) self->applyCurrentSession();
                                                        });
}

void VantrelKestoInputController::setMarkedText(const std::string& text, ShimmerKind kind) {
  // Clears the base text as well, so `text` must not be a reference to polishShimmerBaseText_.
  stopShimmer();
  auto bridge = bridge_.lock();
  if (!client_ || !bridge) return;
  // An empty draft is never animated; it goes to the client as it is.
  if (kind != ShimmerKind::none && !text.empty()) {
    polishShimmerBaseText_ = text;
    polishShimmerStartTime_ = bridge->now();
    polishShimmerKind_ = kind;
    polishShimmerTimer_ = bridge->mainQueue_->repeating(shimmerInterval, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->renderShimmerFrame();
    });
    // Draws the first frame at once instead of one interval later.
    renderShimmerFrame();
  } else {
    client_->setMarkedText(text, text.size());
  }
  if (activeSessionIdentifier_) bridge->postForSession(im_protocol::markedTextApplied, *activeSessionIdentifier_);
}

void VantrelKestoInputController::renderShimmerFrame() {
  auto bridge = bridge_.lock();
  if (!client_ || !bridge || polishShimmerBaseText_.empty() || polishShimmerKind_ == ShimmerKind::none) return;
  const double t = bridge->now();
  const std::string frame = polishShimmerKind_ == ShimmerKind::live
                                ? liveShimmerFrameText(polishShimmerBaseText_, t, bridge->liveAudioLevel())
                                : polishShimmerFrameText(polishShimmerBaseText_, t);
  // The length passed is the draft's alone, which tells the client where the animation begins.
  client_->setMarkedText(frame, shimmerDecorationStart(polishShimmerBaseText_));
  ++polishShimmerFrameCount_;
}

void VantrelKestoInputController::commit(const std::string& text) {
  // Must come before the insertion: a timer left running would draw the old draft again behind the
  // final text.
  stopShimmer();
  activeSessionIdentifier_.reset();
  if (!client_) return;
  client_->insertText(text);
  client_->unmarkText();
}

// The session, the timer and the base text stay untouched, so the newer draft goes on animating.
void VantrelKestoInputController::commitAhead(const std::string& text) {
  if (client_) client_->insertTextBeforeMarkedText(text);
}

// Clearing the base text and the kind also makes renderShimmerFrame return early, so a frame asked
// for afterwards draws nothing. Calling it with no animation running is harmless.
void VantrelKestoInputController::stopShimmer() {
  polishShimmerTimer_.cancel();
  polishShimmerBaseText_.clear();
  polishShimmerStartTime_ = 0;
  polishShimmerFrameCount_ = 0;
  polishShimmerKind_ = ShimmerKind::none;
}

void VantrelKestoInputController::clearCancelledSession() {
  stopShimmer();
  // Empty marked text takes the draft out of the field. The number is dropped without posting
  // "deactivated", as routeCancel answers with its acknowledgement.
  if (client_) client_->setMarkedText("", 0);
  activeSessionIdentifier_.reset();
}

}  // namespace vk
