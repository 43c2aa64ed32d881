#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "insertion/OwedPastes.h"
#include "insertion/TextInserterBackend.h"
#include "platform/Accessibility.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/KeyEvents.h"
#include "platform/Keyboard.h"
#include "platform/MainQueue.h"
#include "platform/Pasteboard.h"
#include "platform/Workspace.h"

namespace vk {

struct SystemTextInserterServices {
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<Defaults> defaults;
  std::shared_ptr<const Clock> clock;
  // Runs the clipboard restore and the bound on Accessibility answers.
  std::shared_ptr<MainQueue> mainQueue;
  // The user's own keys and clicks; none: they are not watched.
  std::shared_ptr<KeyEvents> keyEvents;
};

// The desktop side of text insertion, over the platform services. Main thread.
class SystemTextInserterBackend : public TextInserterBackend {
 public:
  // Longest typed chunk, in UTF-16 units.
  static constexpr size_t typingChunkUnits = 20;
  static constexpr double suppressionSeconds = 0.35;
  // How often pastes waiting for their fetch look whether something else was
  // copied over the clipboard, which then answers no request of ours.
  static constexpr double copyWatchSeconds = 0.1;

  explicit SystemTextInserterBackend(SystemTextInserterServices services);
  ~SystemTextInserterBackend() override;
  SystemTextInserterBackend(const SystemTextInserterBackend&) = delete;
  SystemTextInserterBackend& operator=(const SystemTextInserterBackend&) = delete;

  std::optional<int32_t> frontmostProcessIdentifier() override;
  std::optional<uint64_t> frontmostWindow() override;
  std::optional<std::string> frontmostBundleIdentifier() override;
  std::optional<std::string> bundleIdentifier(int32_t pid) override;
  std::optional<std::string> localizedName(int32_t pid) override;
  void activateApplication(int32_t pid) override;
  void activateWindow(uint64_t window) override;
  bool postKeyStroke(uint16_t code, uint64_t flags) override;
  size_t deleteBackward(size_t characters, uint64_t userInput) override;
  bool keystrokesRefused() override { return services_.keyboard->refusesPresses(); }
  std::string typeText(const std::string& text) override;
  bool pasteText(const std::string& text) override;
  PasteboardSnapshot snapshotPasteboard() override;
  bool preparePaste(const std::string& text, const std::optional<std::string>& alone = std::nullopt) override;
  bool postPaste(const std::optional<InsertionTarget>& target, std::function<void()> notFetched) override;
  bool pasteboardHoldsWrittenText() const override;
  PastedTextFetch pastedTextFetch() const override;
  bool pasteAwaitedIn(const std::optional<InsertionTarget>& target) const override;
  void endPasteBeforeQuit() override;
  std::shared_ptr<FocusedTextSnapshot> focusedTextSnapshot(int32_t pid) override;
  void readFocusedElement(int32_t pid, double timeoutSeconds,
                          std::function<void(FocusedElementReading)> answer) override;
  std::optional<FocusedElementTraits> focusedElementTraits(int32_t pid) override;
  void dropPreparedPaste() override;
  void setOnUserInput(std::function<void(const UserInput&)> seen) override;
  uint64_t userInputCount() override { return services_.keyEvents ? services_.keyEvents->userInputCount() : 0; }
  uint64_t userInputHandledCount() override {
    return services_.keyEvents ? services_.keyEvents->userInputHandledCount() : 0;
  }

  // The chunks `typeText` posts: at most `typingChunkUnits` each, never
  // cutting a surrogate pair.
  static std::vector<std::u16string> typingChunks(const std::u16string& units);
  // "0x<address>[:<role>][:<subrole>]".
  static std::string elementIdentifier(const AccessibilityElement& element);

 private:
  void stampSyntheticKeySuppression(double seconds);
  std::shared_ptr<AccessibilityElement> focusedElement(int32_t pid);
  static std::shared_ptr<FocusedTextSnapshot> snapshotOf(const std::shared_ptr<Accessibility>& accessibility,
                                                         int32_t pid,
                                                         const std::shared_ptr<AccessibilityElement>& element);
  // Marks the pasteboard's current contents as our own change.
  void noteOwnWrite();
  // The application and window in front; none when nothing is.
  std::optional<InsertionTarget> frontmostTarget();
  // A paste is owed no more: logged, and the inserter told of one not fetched.
  void pasteEnded(uint64_t id, bool fetched, const std::string& why, const std::function<void()>& notFetched);
  // Ends the owed pastes once something else was copied over the clipboard.
  void watchForCopies();
  // Whether `requestor` is the application of `target` (none: anybody is).
  bool sameApplication(const PasteboardRequestor& requestor, const std::optional<InsertionTarget>& target) const;
  // Whether `a` and `b` may be one application: both known and told apart, they are not.
  bool mayBeOneApplication(const std::optional<InsertionTarget>& a, const std::optional<InsertionTarget>& b) const;

  SystemTextInserterServices services_;
  // The last snapshot: what the next paste keeps on the clipboard for everybody.
  std::optional<PasteboardSnapshot> lastSnapshot_;
  // The change count of our latest write for a paste: nobody has copied
  // since while the pasteboard still has it.
  std::optional<int64_t> ownedChangeCount_;
  // The text of a paste whose key has not gone yet, and the text alone.
  std::optional<std::string> writtenText_, writtenAlone_;
  std::unique_ptr<OwedPastes> owed_;
  Subscription answering_;
  // Our latest paste, and whether it ended unfetched.
  uint64_t latestPaste_ = 0;
  bool lastPasteNotFetched_ = false;
  // The pings that tell when a paste's window has handled its key press.
  std::map<uint64_t, Subscription> keysHandledWatch_;
  WorkItem copyWatch_;
  Subscription userKeys_, userClicks_;
};

}  // namespace vk
