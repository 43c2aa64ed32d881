#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/LogRateLimit.h"
#include "inputmethod/ProgressShimmer.h"
#include "platform/Clock.h"
#include "platform/InputMethodClient.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace vk {

class VantrelKestoInputController;

// The input method's side of the live-draft notifications: it hears only the
// application (the current owner of its bus name), keeps the session state
// every controller shares, routes each notification into it and answers.
// Main thread.
class VantrelKestoIMNotificationBridge : public std::enable_shared_from_this<VantrelKestoIMNotificationBridge> {
 public:
  // Waits for a controller: every 0.05 s, at most 80 times.
  static constexpr double retrySeconds = 0.05;
  static constexpr int maxRetries = 80;
  // A session number in decimal never has more digits than this.
  static constexpr size_t maxSessionIDLength = 20;

  static std::shared_ptr<VantrelKestoIMNotificationBridge> create(std::shared_ptr<NotificationCenter> center,
                                                                  std::shared_ptr<MainQueue> mainQueue,
                                                                  std::shared_ptr<const Clock> clock);
  // Observes the application's six notifications for the life of the bridge
  // and says "ready".
  void start();
  // Whether the desktop's input-method framework still takes what we send
  // (our connection to IBus is open); taken for granted until set.
  void setFrameworkConnected(std::function<bool()> connected) { frameworkConnected_ = std::move(connected); }
  // A controller for one client field of the desktop's input-method framework.
  std::shared_ptr<VantrelKestoInputController> makeController(std::shared_ptr<InputMethodClient> client);

  std::optional<std::string> currentSessionIdentifier() const { return currentSessionIdentifier_; }
  std::optional<std::string> currentTargetBundleIdentifier() const { return currentTargetBundleIdentifier_; }
  std::optional<std::string> pendingMarkedText() const { return pendingMarkedText_; }
  ShimmerKind pendingShimmerKind() const { return pendingShimmerKind_; }
  double liveAudioLevel() const { return liveAudioLevel_; }
  bool isCommitted(const std::string& id) const { return committedSessionIdentifiers_.count(id) > 0; }
  bool isSealed(const std::string& id) const { return sealedSessionIdentifiers_.count(id) > 0; }
  std::shared_ptr<VantrelKestoInputController> activeController() const { return activeController_; }
  int controllerWaitRetryCount() const { return controllerWaitRetryCount_; }

 private:
  friend class VantrelKestoInputController;
  VantrelKestoIMNotificationBridge(std::shared_ptr<NotificationCenter> center, std::shared_ptr<MainQueue> mainQueue,
                                   std::shared_ptr<const Clock> clock);

  void routeStartSession(const Notification& n);
  void routeMarkedTextUpdate(const Notification& n);
  void routeSealSession(const Notification& n);
  void routeCommit(const Notification& n);
  // A commit for a session that ended before its text was decided, into the
  // field that shows the newer session `ahead` now.
  void routeCommitAhead(const std::string& id, const std::string& text, const std::string& ahead);
  void routeCancel(const Notification& n);
  void routeAudioLevelUpdate(const Notification& n);
  void deliverPendingState();
  void stopControllerWait();
  // The session a notification is for; none (with a log line) when it has
  // none, or one that is no session number.
  std::optional<std::string> sessionOf(const Notification& n);
  // Likewise for another key that carries a session number.
  std::optional<std::string> sessionNumberIn(const Notification& n, const char* key);
  std::optional<std::string> requiredString(const Notification& n, const char* key);

  // For the controllers.
  void becomeActive(const std::shared_ptr<VantrelKestoInputController>& controller);
  void focusMovedToNoField();
  // Tells the application, once per session, that no field can show its draft.
  void reportNoField();
  void postForSession(const char* name, const std::string& id);
  double now() const;

  std::shared_ptr<NotificationCenter> center_;
  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<const Clock> clock_;
  // Whoever holds the application's name decides how often these come.
  LogRateLimit ignoredLines_;
  std::vector<NotificationObservation> observers_;
  std::function<bool()> frameworkConnected_;

  std::optional<std::string> currentSessionIdentifier_;
  std::optional<std::string> currentTargetBundleIdentifier_;
  std::optional<std::string> pendingMarkedText_;
  ShimmerKind pendingShimmerKind_ = ShimmerKind::none;
  double liveAudioLevel_ = 0;
  std::set<std::string> committedSessionIdentifiers_;
  std::set<std::string> sealedSessionIdentifiers_;
  int controllerWaitRetryCount_ = 0;
  WorkItem controllerWaitWorkItem_;
  // The controller that was activated last; kept after it is deactivated.
  std::shared_ptr<VantrelKestoInputController> activeController_;
  // The framework's focus is on no text field since the last activation.
  bool focusOnNoField_ = false;
  std::optional<std::string> noFieldReportedSession_;
};

// One client field's controller: takes the current session when the field is
// acceptable, shows its draft as marked text with its animation, and puts the
// final text in. It never consumes a key. Main thread.
class VantrelKestoInputController : public std::enable_shared_from_this<VantrelKestoInputController> {
 public:
  // The animation's frame rate.
  static constexpr double shimmerInterval = 1.0 / 30;

  // The desktop's framework made this controller's field the active one.
  void activateServer();
  // ...and took it away again.
  void deactivateServer();
  // The framework gave the focus to no text field (IBus's stand-in for a
  // window without an input context): nothing can be drawn or committed.
  void focusOnNoField();
  // Drafts and commits reach the field only while it has the focus.
  bool hasFocus() const { return hasFocus_; }
  // Keys always go on to the application.
  bool handleEvent() const { return false; }
  // The field went away: nothing is drawn into it any more.
  void clientGone();

  void applyCurrentSession();
  void cancelPendingApply();
  void setMarkedText(const std::string& text, ShimmerKind kind);
  void commit(const std::string& text);
  // An older session's text, at the caret ahead of the draft shown, which stays.
  void commitAhead(const std::string& text);
  void stopShimmer();
  void renderShimmerFrame();

  std::optional<std::string> activeSessionIdentifier() const { return activeSessionIdentifier_; }
  int clientRetryCount() const { return clientRetryCount_; }
  bool isShimmering() const { return polishShimmerTimer_.isPending(); }
  int shimmerFrameCount() const { return polishShimmerFrameCount_; }

  // Hosts whose own window is a Chromium client of another identifier.
  static bool isAcceptableClient(const std::optional<std::string>& target, const std::optional<std::string>& client);

 private:
  friend class VantrelKestoIMNotificationBridge;
  VantrelKestoInputController(std::weak_ptr<VantrelKestoIMNotificationBridge> bridge,
                              std::shared_ptr<InputMethodClient> client);
  void scheduleClientRetry();
  // What a cancel of the held session does to this field.
  void clearCancelledSession();

  std::weak_ptr<VantrelKestoIMNotificationBridge> bridge_;
  std::shared_ptr<InputMethodClient> client_;
  std::optional<std::string> activeSessionIdentifier_;
  int clientRetryCount_ = 0;
  bool hasFocus_ = false;
  WorkItem pendingApplyWorkItem_;
  WorkItem polishShimmerTimer_;
  std::string polishShimmerBaseText_;
  double polishShimmerStartTime_ = 0;
  int polishShimmerFrameCount_ = 0;
  ShimmerKind polishShimmerKind_ = ShimmerKind::none;
};

}  // namespace vk
