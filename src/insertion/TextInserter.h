#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "insertion/TextInserterBackend.h"
#include "insertion/TextInsertion.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace vk {

enum class InsertionStrategy { typeForTerminalApp, typeForTerminalField, paste };

// Puts text into the window that had the focus when the session began:
// typed into terminals, pasted (with the clipboard put back) elsewhere. One per
// process, owned by the recogniser. Main thread.
class TextInserter : public TextInsertion, public std::enable_shared_from_this<TextInserter> {
 public:
  static std::shared_ptr<TextInserter> create(std::shared_ptr<TextInserterBackend> backend,
                                              std::shared_ptr<MainQueue> mainQueue,
                                              std::shared_ptr<const Clock> clock);

  // Remembers the frontmost application and its focused window as the target
  // and logs "TextInserter: captured target pid=<pid> (<name>)". A window
  // whose process is unknown is a target too, told apart by the window.
  void captureTarget() override;
  // Ends the current session's effects: whatever of it still waits (for the
  // target, Accessibility or a key pause) stops instead of reaching the
  // target. The target stays for later operations.
  void cancelPending() override;
  std::optional<int32_t> targetPID() const override { return target_ ? target_->pid : std::nullopt; }
  // Brings the target to the front, turning the main loop in short steps for
  // at most `timeoutSeconds`; true when it is frontmost.
  bool activateCapturedTarget(double timeoutSeconds) override;
  TypedDraftResult replaceTypedDraft(const std::string& previousDraft, const std::string& newDraft,
                                   bool record) override;
  std::shared_ptr<FocusedTextSnapshot> focusedTextSnapshot() override;
  std::optional<std::string> frontmostBundleIdentifier() override;
  bool targetIsTerminal(const std::shared_ptr<FocusedTextSnapshot>& snapshot) override;
  std::string spacedForInsertion(const std::string& text, bool casual) override { return applySpacing(text, casual); }
  void recordInsertion(const std::string& text) override { recordInsertion(text, std::nullopt); }
  void setOnNotice(std::function<void(const std::string&)> f) override { onNotice_ = std::move(f); }
  void setDictationUnderWay(std::function<bool()> f) override { dictationUnderWay_ = std::move(f); }

  // Told when a paste could not be made: the dictation stays on the clipboard,
  // where it took the place of what the user had copied, if anything.
  static constexpr const char* notPastedNotice = "Not pasted: the dictation is on the clipboard";
  static constexpr const char* notPastedOverCopiedNotice =
      "Not pasted: the dictation is on the clipboard, in place of what you had copied";
  // Told when typing could not be done: the dictation is only in the history.
  static constexpr const char* notTypedNotice = "Not typed: the dictation is in the recent dictations";
  // Told when a paste did not reach the target: the clipboard refused the
  // text, something else was copied over it before the target fetched it, or
  // nothing came for it in time. That dictation is only in the history.
  static constexpr const char* notFetchedNotice = "Not pasted: the dictation is in the recent dictations";
  // Told when the typing stopped half way: the whole dictation is in the history.
  static constexpr const char* partlyTypedNotice =
      "Typed only in part: the whole dictation is in the recent dictations";
  // Told when the target did not come back to the front in time for the keys.
  static constexpr const char* notInsertedNotice =
      "Not inserted: its window did not come back to the front; the dictation is in the recent dictations";
  // Told when a typed live draft could not be taken out for sure (the user
  // typed or clicked in its window meanwhile, and its field cannot be read or
  // reads otherwise): the draft and the user's text stay, and the final text
  // is only in the history.
  static constexpr const char* draftLeftNotice =
      "Not inserted: the field changed while its live text was in it; the dictation is in the recent dictations";

  // Asynchronous: `completion` runs on the main queue once the effect is done.
  void insert(const std::string& text, bool casual, Completion completion) override;
  bool lastInsertStopped() const override { return lastInsertStopped_; }
  void pressReturn(Completion completion) override;
  void clearTarget(Completion completion) override;
  void endPasteBeforeQuit() override;

  double spacingWindow = 15;
  // How long an insertion waits for Accessibility to describe the focused
  // element before it goes on without.
  double accessibilityTimeoutSeconds = 0.25;
  // How long a look at a typed draft waits for the key monitor's handlers to
  // take in the keys and clicks the desktop has already counted.
  double userInputCatchUpSeconds = 1;
  uint64_t activationPollIntervalNanoseconds = 10'000'000;
  uint64_t activationTimeoutNanoseconds = 120'000'000;
  // How long the keys of an insertion, Return or clear wait for a modifier
  // the user holds where it cannot be hidden (a physical keyboard's key, a
  // lock) to be let go, and how often they look.
  double heldModifierWaitSeconds = 5;
  double heldModifierPollSeconds = 0.05;
  // How long keys whose target is not back in front yet (a busy window
  // manager) wait for it before they stay back: they never go into the
  // window that is in front instead.
  double targetFrontWaitSeconds = 2;
  // While a dictation is under way, the held key is most likely its trigger
  // (pressed again on a physical keyboard): the keys go on waiting past the
  // bound for as long as that dictation lasts, up to this much longer.
  double heldTriggerWaitSeconds = 600;
  // How long a text typed into the application of a paste still owed waits
  // for it to fetch that paste's text before it goes in; that paste's own
  // end (its bound, or its application showing it will not fetch it) ends
  // the wait sooner. Typed sooner, it would land ahead of the older text.
  // Pasted texts do not wait: each is fetched in its turn.
  double previousPasteWaitSeconds = 35;
  // How long a notice told while such a modifier is still held waits for it
  // to go up, to be told again when the user can look.
  double noticeRepeatWaitSeconds = 600;
  const std::shared_ptr<TextInserterBackend> backend;

  // Exposed for tests. `focused` is what the target's focused element said
  // of itself just now (nothing: unknown).
  std::string applySpacing(const std::string& text, bool casual, const FocusedElementReading& focused = {}) const;
  InsertionStrategy insertionStrategy(const std::shared_ptr<FocusedTextSnapshot>& snapshot,
                                      const std::optional<FocusedElementTraits>& traits) const;
  static bool isTerminalLikeField(const FocusedElementTraits& traits);

 private:
  TextInserter(std::shared_ptr<TextInserterBackend> backend, std::shared_ptr<MainQueue> mainQueue,
               std::shared_ptr<const Clock> clock);

  // The application and the window that had the focus at capture.
  using Target = InsertionTarget;
  // Where an insertion went, for the spacing of the next one.
  struct LastInsertion {
    WallTime time;
    std::string text;
    std::optional<Target> target;
    std::optional<std::string> elementID;
    // Counts the insertions recorded.
    uint64_t serial = 0;
  };

  // The session and target an operation began with; each wait ends by
  // checking them again, since the main loop ran in between.
  struct Turn {
    uint64_t session;
    std::optional<Target> target;
  };
  Turn turn() const { return {session_, target_}; }
  // False, with one log line naming `operation`, once the session the turn
  // began in was cancelled or replaced by a new capture.
  bool stillCurrent(const Turn& turn, const std::string& operation) const;

  // True when the target (its window, when known) is in front.
  bool targetIsFrontmost(const Target& target);
  // Asks for the target's window (its application, without one) to come forward.
  void requestActivation(const Target& target);
  // Polls every `activationPollIntervalNanoseconds` until the target is in
  // front or `activationTimeoutNanoseconds` have passed, then goes on either way.
  void waitForTargetActivation(Target target, std::function<void()> then);
  void pollTargetActivation(Target target, uint64_t deadlineNanoseconds, std::function<void()> then);
  // The rest of `insert` once no earlier paste holds the clipboard: reads the
  // target's focused element, bounded, then inserts.
  // `waitedForPaste`: it has waited for a paste into the target's
  // application to be fetched, and waits no more.
  void readTargetThenInsert(const std::string& rawText, bool casual, Completion completion, bool waitedForPaste);
  // The rest of `insert`, once the focused element has been read (or not in time).
  void insertRead(const std::string& rawText, bool casual, const FocusedElementReading& focused, Turn turn,
                  Completion completion, bool waitedForPaste);
  // True when the previous insertion went to the element we are about to insert into.
  bool continuesLastInsertion(const FocusedElementReading& focused) const;
  // Brings the target forward (logging "activated target pid=<pid><suffix>")
  // and waits for it, then for a held modifier that would refuse the keys;
  // without a target only for the modifier.
  // `then` is told whether the turn is still current after the waits.
  void activateTargetThen(const std::string& logSuffix, const std::string& operation,
                          std::function<void(bool current)> then);
  // Waits on the main queue, up to `deadlineNanoseconds`, while the keys
  // would be refused; the user may have gone to another window meanwhile,
  // so the target is brought back after a wait.
  void whenKeysCanGo(Turn started, const std::string& operation, uint64_t deadlineNanoseconds, bool waited,
                     std::function<void(bool current)> then);
  // Whether keys refused now still wait, with `deadlineNanoseconds` the bound
  // of an ordinary held key.
  bool keysStillWait(uint64_t deadlineNanoseconds) const;
  // Waits on the main queue, up to `deadlineNanoseconds`, for the target to
  // be in front, then for no swap to be under way; `then(false)`, with the
  // user told of an insertion, when it is not in front by then or the turn
  // ended.
  void whenTargetInFront(Turn started, const std::string& operation, uint64_t deadlineNanoseconds,
                         std::function<void(bool current)> then);
  // The keys of `operation` go into no window but the target's: logged, and
  // the user told of an insertion that stays out.
  void keysStayBack(const std::string& operation);
  // Told at once, and again once a modifier held now has gone up, unless a
  // later dictation has begun by then (`captured` is the capture told of).
  void notify(const std::string& notice);
  void notifyAgainOnceLetGo(const std::string& notice, uint64_t captured, uint64_t deadlineNanoseconds);
  // Brings the target forward, then runs `keystrokes` and the completion;
  // without a target logs "<operation> skipped (no target)" and completes.
  void keystrokesInTarget(const std::string& operation, const std::string& activationSuffix, Completion completion,
                          std::function<void(TextInserter&)> keystrokes);
  // `record` names the element the text goes to (none: unknown) when the
  // insertion counts for the spacing of the next one.
  using Record = std::optional<std::optional<std::string>>;
  void insertByTyping(const std::string& text, Record record, std::function<void(bool)> done);
  // The typing itself, once the target is in front.
  void typeIntoTarget(const std::string& text, const Record& record, const std::function<void(bool)>& done);
  // `alone`: the text as it goes in should the paste it is joined to, still
  // owed, never go in.
  void insertByPasting(const std::string& text, const std::optional<std::string>& alone, Record record,
                       std::function<void(bool)> done);
  // Waits on the main queue, up to `deadlineNanoseconds`, while the target's
  // application has not fetched our previous paste into it.
  void whenPreviousPasteFetched(Turn started, uint64_t deadlineNanoseconds, bool waited,
                                std::function<void(bool current)> then);
  // The turn a wait for a held key began with, taken over by the capture of
  // the next dictation in the same window; none where the turn ended otherwise.
  std::optional<Turn> carriedOver(const Turn& turn) const;
  // Turns the main loop for `seconds`; false when the turn ended meanwhile.
  bool pauseStillCurrent(double seconds, const Turn& turn, const std::string& operation);
  void recordInsertion(const std::string& text, std::optional<std::string> elementID);
  void complete(const Completion& completion);
  // Keys of an insertion wait while a typed draft is half swapped: they
  // would land inside its selection or between its keys.
  void whenNoSwapUnderWay(std::function<void()> keys);
  // Presses Backspace `characters` times, each kept back once the user
  // did anything since `userInputCount` was `userInput`; gives back how
  // many went out.
  size_t deleteBack(size_t characters, uint64_t userInput);
  // Why a typed draft of ours may no longer stand right before the target's
  // caret, whatever the field says: it went into another window, or the
  // target lost the front.
  std::optional<std::string> draftMayNotStand();
  // Turns the main loop, bounded, until the key monitor's handlers have
  // judged every key and click the desktop has counted so far: that count;
  // none when they did not catch up in time.
  std::optional<uint64_t> catchUpWithUserInput();
  // Whether a typed draft of ours still stands right before the target's
  // caret as it was typed: a doubt when it may not, or the user input count
  // that its Backspaces hold to (anything the user does after it stops
  // them). Reads the field, turning the main loop.
  struct DraftVerdict {
    std::optional<std::string> doubt;
    uint64_t userInput = 0;
  };
  static constexpr int maxDraftReads = 4;
  static constexpr double unreadFieldRetrySeconds = 0.1;
  DraftVerdict judgeDraft(const std::string& draft, const Turn& started);
  // The target's focused field, read now while the main loop turns, bounded.
  std::shared_ptr<FocusedTextSnapshot> readTargetField();
  // Remembers `draft`, left in the field it was typed into, for the next
  // insertion there.
  void strandDraft(const std::string& draft);
  // Deletes back a typed draft left in the target (once either way), when
  // it still stands before the caret as typed; false when one is left
  // there: the text must not go in beside it.
  bool takeOutStrandedDraft();
  // An insertion that does not go in beside the draft left in its field.
  void stopBesideStrandedDraft(const std::function<void(bool)>& done);
  // A key or click of the user's own.
  void userInputSeen(const UserInput& input);
  void swapDone();

  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<const Clock> clock_;
  std::optional<Target> target_;
  // Counts captures and cancellations: an operation's turn is current while it is unchanged.
  uint64_t session_ = 0;
  // The `session_` of the latest capture (a cancel moves `session_` past it).
  uint64_t capturedSession_ = 0;
  bool lastInsertStopped_ = false;
  std::optional<LastInsertion> lastInsertion_;
  uint64_t insertionsRecorded_ = 0;
  // A typed draft swap has sent some of its keys and turns the main loop
  // before the rest; what came due meanwhile waits in `afterSwap_`.
  bool swapUnderWay_ = false;
  // Insertions called and not yet completed.
  int insertsOnTheirWay_ = 0;
  // A typed draft that a removal left in its field (its keys were refused by
  // a key the user held, most likely the next dictation's trigger, or it
  // could not be told to stand before the caret): the next insertion into
  // its window takes it out first, where it still stands there, and does
  // not go in beside it otherwise. Any other key of ours in that window puts
  // it elsewhere than before the caret: then it is forgotten.
  struct StrandedDraft {
    // What of the draft is left, as typed.
    std::string text;
    std::optional<Target> target;
  };
  std::optional<StrandedDraft> strandedDraft_;
  // While a typed draft of ours stands in a field: the window it went into,
  // and how many keys the user pressed while that window was in front, or
  // clicks they made in it, since the draft began to go in. Any may have put
  // text or the caret where a removal deletes back; a modifier alone, a key
  // for another window or a click elsewhere cannot.
  struct DraftWatch {
    std::optional<Target> target;
    uint64_t touches = 0;
  };
  std::optional<DraftWatch> draftWatch_;
  // The session whose insertion stopped beside a draft left in its field:
  // its Return would send the field without the dictation.
  std::optional<uint64_t> returnWithheldInSession_;
  std::vector<std::function<void()>> afterSwap_;
  std::function<void(const std::string&)> onNotice_;
  std::function<bool()> dictationUnderWay_;
};

}  // namespace vk
