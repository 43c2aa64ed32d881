#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // A paste's restore comes no sooner than this after the key press...
  static constexpr double restoreFloorSeconds = 0.3;
  // ...and this long after it when nobody has fetched our text nor copied
  // anything over it: a slow or remote window may fetch it many seconds after
  // the key press, and must find the dictation, not the user's clipboard.
  static constexpr double restoreBoundSeconds = 30;
  // How often a paste waiting for its fetch looks whether something else was
  // copied over its text.
  static constexpr double copyWatchSeconds = 0.1;

  explicit SystemTextInserterBackend(SystemTextInserterServices services);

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
  bool writePasteboardString(const std::string& text) override;
  bool postPasteRestoringAfterFetch(const PasteboardSnapshot& saved, const std::optional<InsertionTarget>& target,
                                    std::function<void()> notFetched) override;
  bool pasteboardHoldsWrittenText() const override;
  PastedTextFetch pastedTextFetch() const override;
  bool pasteAwaitedIn(const std::optional<InsertionTarget>& target) const override;
  void endPasteBeforeQuit() override;
  std::shared_ptr<FocusedTextSnapshot> focusedTextSnapshot(int32_t pid) override;
  void readFocusedElement(int32_t pid, double timeoutSeconds,
                          std::function<void(FocusedElementReading)> answer) override;
  std::optional<FocusedElementTraits> focusedElementTraits(int32_t pid) override;
  void restorePasteboardIfUnchanged(const PasteboardSnapshot& snapshot) override;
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
  // False when the desktop refused it: a newer copy holds the pasteboard.
  bool restorePasteboard(const std::vector<PasteboardItem>& items);
  std::shared_ptr<AccessibilityElement> focusedElement(int32_t pid);
  static std::shared_ptr<FocusedTextSnapshot> snapshotOf(const std::shared_ptr<Accessibility>& accessibility,
                                                         int32_t pid,
                                                         const std::shared_ptr<AccessibilityElement>& element);
  // Marks the pasteboard's current contents as our own change.
  void noteOwnWrite();
  void restoreWhenFetchedOrLate();
  // Ends the pending paste when something else was copied over our text
  // (change `ours`) before it was fetched.
  void watchForCopies(int64_t ours);
  // Whether `requestor` is the application of `target` (none: anybody is).
  bool sameApplication(const PasteboardRequestor& requestor, const std::optional<InsertionTarget>& target) const;
  // Whether `a` and `b` may be one application: both known and told apart, they are not.
  bool mayBeOneApplication(const std::optional<InsertionTarget>& a, const std::optional<InsertionTarget>& b) const;
  // The pending paste, not fetched, gives way to a newer one: its application
  // gets nothing from the clipboard until its own bound has passed.
  void giveWayTo(const std::optional<InsertionTarget>& newer);
  void finishPendingRestore();
  // Ends the pending paste, whose text was not fetched, with one log line:
  // the clipboard put back unless something newer is there, and the inserter told.
  void endUnfetched(const std::string& logLine);

  SystemTextInserterServices services_;
  // The last snapshot, and the pasteboard write of ours that followed it with
  // what that write covered up. A paste that starts while our text is still
  // on the pasteboard saves the user's clipboard from under it, not our text,
  // so that overlapping pastes still give the user's clipboard back.
  struct OwnWrite {
    int64_t snapshotChangeCount;
    int64_t changeCount;
    std::vector<PasteboardItem> coveredItems;
  };
  std::optional<PasteboardSnapshot> lastSnapshot_;
  std::optional<OwnWrite> ownWrite_;
  // The change count of our latest text written for a paste: what the
  // target's fetch must carry.
  std::optional<int64_t> writtenChangeCount_;
  // The restore of our latest paste, waiting for its text to be fetched. A
  // newer paste takes its place: by then the older one has nothing to restore.
  struct PendingRestore {
    // Spelt out: clang cannot default-construct a nested struct with member
    // initialisers while the enclosing class is still being defined.
    PendingRestore(PasteboardSnapshot saved, std::optional<InsertionTarget> target, std::function<void()> notFetched,
                   double boundUptime)
        : snapshot(std::move(saved)),
          target(std::move(target)),
          notFetched(std::move(notFetched)),
          boundUptime(boundUptime) {}
    PasteboardSnapshot snapshot;
    // Whose read is the fetch; none: anybody's.
    std::optional<InsertionTarget> target;
    std::function<void()> notFetched;
    // When it is given up unfetched, in uptime seconds.
    double boundUptime;
    // A read by another program (a clipboard history) has been logged.
    bool otherReadLogged = false;
    bool fetched = false;
    bool floorPassed = false;
    // Something else is on the pasteboard: seen once, it counts at the next
    // look, so that a fetch answered just before it is announced first.
    bool copiedOver = false;
    Subscription fetch;
    WorkItem timer;
    WorkItem watch;
  };
  std::optional<PendingRestore> pendingRestore_;
  // The latest paste's text was not fetched: its bound passed, or something
  // else was copied over it.
  bool lastPasteNotFetched_ = false;
  // Applications whose paste gave way, unfetched, to a newer one into
  // another application. Until that paste's own bound has passed they get
  // nothing from the clipboard: a late fetch there would find the newer
  // dictation, or the user's own copy once it is back.
  struct Refusal {
    std::optional<InsertionTarget> target;
    Subscription refused;
    WorkItem expiry;
  };
  std::map<uint64_t, Refusal> refusals_;
  uint64_t nextRefusal_ = 0;
  Subscription userKeys_, userClicks_;
};

}  // namespace vk
