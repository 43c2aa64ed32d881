/*
 * Asks for Accessibility trust in stages and reports the outcome through a callback. The callback
 * is moved from one stage into the next, with a main queue timer between stages. Both timers hold
 * the object weakly, so if it is gone when one fires, the callback is never called.
 */
#include "app/AccessibilityPermission.h"

#include "core/Log.h"

namespace vk {

std::shared_ptr<AccessibilityPermission> AccessibilityPermission::create(std::shared_ptr<AccessibilityTrust> trust,
                                                                         std::shared_ptr<Workspace> workspace,
                                                                         std::shared_ptr<MainQueue> main) {
  // The object must be owned by a shared_ptr, or weak_from_this would give an empty pointer and
  // the timers would do nothing.
  return std::shared_ptr<AccessibilityPermission>(
      new AccessibilityPermission(std::move(trust), std::move(workspace), std::move(main)));
}

void AccessibilityPermission::ensure(std::function<void(bool trusted)> done) {
  if (trust_->isProcessTrusted()) {
    done(true);
    return;
  }
  // The prompt is easy to miss behind another application's window.
  workspace_->activateSelf();
  if (trust_->isProcessTrustedPrompting()) {
    done(true);
    return;
  }
  // Several shortcut runs may wait at once, so the waits are not kept in a field.
  std::weak_ptr<AccessibilityPermission> weak = weak_from_this();
  // The lambda is mutable so that it can move the callback on instead of copying it.
  main_->postAfter(firstWaitSeconds, [weak, done = std::move(done)]() mutable {
    if (auto self = weak.lock()) self->afterFirstWait(std::move(done));
  });
}

void AccessibilityPermission::afterFirstWait(std::function<void(bool)> done) {
  if (trust_->isProcessTrusted()) {
    done(true);
    return;
  }
  // The result is ignored here, since the answer is read again after the second wait.
  trust_->isProcessTrustedPrompting();
  std::weak_ptr<AccessibilityPermission> weak = weak_from_this();
  main_->postAfter(secondWaitSeconds, [weak, done = std::move(done)]() mutable {
    if (auto self = weak.lock()) self->afterSecondWait(std::move(done));
  });
}

void AccessibilityPermission::afterSecondWait(std::function<void(bool)> done) {
  if (!trust_->isProcessTrusted()) openAccessibilitySettings();
  // Trust is read afresh, so a grant made since the check above still counts.
  done(trust_->isProcessTrusted());
}

bool AccessibilityPermission::openAccessibilitySettings() {
  bool opened = workspace_->openURL(settingsURL);
  log(std::string("Accessibility: opened settings fallback=") + (opened ? "true" : "false"));
  return opened;
}

}  // namespace vk
