#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vk {

// What the desktop shows of a shortcut the application offers.
struct AppShortcut {
  std::string intentTitle;
  // "${applicationName}" stands for the application's name.
  std::string phrase;
  std::string shortTitle;
  std::string systemImageName;
};

// The system's shortcuts: the application offers one that starts a dictation,
// and the desktop asks for it to run. Main thread.
class Shortcuts {
 public:
  // Answers a run: none on success, else the message the desktop shows the user.
  using Reply = std::function<void(std::optional<std::string> failureMessage)>;
  using RunHandler = std::function<void(Reply reply)>;

  virtual ~Shortcuts() = default;
  // Offers the shortcut; each run request reaches `run`, which answers through the reply.
  virtual void provide(const AppShortcut& shortcut, RunHandler run) = 0;
  // Asks the desktop to read the offered shortcuts' parameters again.
  virtual void updateParameters() = 0;
};

}  // namespace vk
