/*
 * Runs a dictation from a system shortcut. The shortcut's handler calls the intent, which asks for
 * the permission first and starts the dictation only if it is granted; the outcome travels back
 * through the completion and becomes the shortcut's reply, either an error text or none.
 */
#include "app/StartDictationIntent.h"

namespace vk {

std::string localizedDescription(AccessibilityError error) {
  switch (error) {
    case AccessibilityError::notEnabled:
      break;
  }
  return "Vantrel Kesto needs Accessibility permission. Please enable it in the System Settings window that has "
         "just opened.";
}

void StartDictationIntent::perform(std::function<void(std::optional<AccessibilityError>)> completion) {
  // The callback owns copies of both functions and does not touch the intent itself.
  permission_->ensure([start = startDictation_, completion = std::move(completion)](bool trusted) {
    if (!trusted) {
      completion(AccessibilityError::notEnabled);
      return;
    }
    if (start) start();
    completion(std::nullopt);
  });
}

AppShortcut VantrelKestoShortcuts::startDictationShortcut() {
  return AppShortcut{StartDictationIntent::title, "Start vantrel on ${applicationName}", "Start Dictation",
                     "mic.fill"};
}

VantrelKestoShortcuts::VantrelKestoShortcuts(std::shared_ptr<Shortcuts> shortcuts,
                                             std::shared_ptr<StartDictationIntent> intent)
    : shortcuts_(std::move(shortcuts)) {
  // The handler shares ownership of the intent, which therefore lives as long as the handler is
  // kept.
  shortcuts_->provide(startDictationShortcut(), [intent](Shortcuts::Reply reply) {
    intent->perform([reply = std::move(reply)](std::optional<AccessibilityError> error) {
      if (error) {
        reply(localizedDescription(*error));
      } else {
        reply(std::nullopt);
      }
    });
  });
}

}  // namespace vk
