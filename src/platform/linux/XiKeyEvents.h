#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/KeyEvents.h"
#include "platform/MainQueue.h"
#include "platform/linux/X11Keys.h"

namespace vk::linux_backend {

// The keyboard watched through XInput2 raw key events on the root window:
// every key press and release of every keyboard, and every click with the
// window it landed in, seen without grabbing anything, on a thread of its
// own; handlers run on the main queue. The right Alt key plays the right
// Option key. There is no Fn key on X11: keyboards
// handle it in their firmware and never send it.
//
// Every event reaches the global monitors: this application has no window
// that takes typing, so nothing is addressed to it.
class XiKeyEvents : public KeyEvents, public std::enable_shared_from_this<XiKeyEvents> {
 public:
  // None when the display cannot be opened or has no XInput 2.
  static std::shared_ptr<XiKeyEvents> create(const std::string& displayName, std::shared_ptr<MainQueue> main,
                                             std::shared_ptr<SyntheticKeyLedger> ledger);
  ~XiKeyEvents() override;

  Subscription addGlobalMonitor(KeyEventType type, Handler handler) override;
  Subscription addLocalMonitor(KeyEventType type, Handler handler) override;
  uint64_t currentModifierFlags() const override;
  uint64_t userInputCount() const override { return userInput_.load(); }
  uint64_t userInputHandledCount() const override { return handled_; }
  uint64_t pasteKeysCount() const override { return pasteKeys_.load(); }

 private:
  class Reader;
  XiKeyEvents(std::shared_ptr<MainQueue> main, std::shared_ptr<X11Connection> query);
  void deliver(std::optional<KeyEventType> type, const KeyEvent& event, uint64_t counted);
  Subject<KeyEvent>& subject(KeyEventType type);

  std::shared_ptr<MainQueue> main_;
  // Main-thread connection for the keyboard's current state.
  std::shared_ptr<X11Connection> query_;
  ModifierKeys roles_{};
  Subject<KeyEvent> flagsChanged_, keyDown_, pointerButtonDown_;
  // Counted by the reader's thread; it goes (joined) before the count.
  std::atomic<uint64_t> userInput_{0};
  std::atomic<uint64_t> pasteKeys_{0};
  // Main thread: the count as of the last event handed on.
  uint64_t handled_ = 0;
  std::unique_ptr<Reader> reader_;
};

}  // namespace vk::linux_backend
