#include "insertion/TextInserter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "platform/Keyboard.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

// A wait's bound in the clock's nanoseconds, never negative or past `cap`.
uint64_t boundNanoseconds(double seconds, double cap) {
  return static_cast<uint64_t>(std::clamp(seconds, 0.0, cap) * 1e9);
}

// Identifiers of terminal applications, lower-cased: the two macOS ones and the
// common Linux desktop-entry ids and window classes.
const std::set<std::string>& terminalBundleIdentifiers() {
  static const std::set<std::string> identifiers = {
      "com.apple.terminal",     "com.googlecode.iterm2",   "org.gnome.terminal",      "gnome-terminal",
      "gnome-terminal-server",  "org.gnome.console",       "kgx",                     "org.kde.konsole",
      "konsole",                "xterm",                   "uxterm",                  "kitty",
      "alacritty",              "org.alacritty.alacritty", "com.gexperts.tilix",      "tilix",
      "xfce4-terminal",         "org.xfce.terminal",       "foot",                    "footclient",
      "org.codeberg.dnkl.foot", "org.wezfurlong.wezterm",  "wezterm",                 "terminator",
      "urxvt",                  "rxvt",                    "st",                      "st-256color",
      "lxterminal",             "mate-terminal",           "qterminal",               "terminology",
      "sakura",                 "guake",                   "yakuake",                 "com.mitchellh.ghostty",
      "ghostty",                "io.elementary.terminal",  "deepin-terminal",         "com.raggesilver.blackbox",
  };
  return identifiers;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* needle : needles)
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

// 0 stands for a process we do not know.
std::string pidText(std::optional<int32_t> pid) { return std::to_string(pid.value_or(0)); }

std::string windowText(uint64_t window) {
  char text[2 + 2 * sizeof window + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(window));
  return text;
}

// Turns the main loop for one short pause of a synchronous wait.
void pause(MainQueue& queue, double seconds) { queue.runUntil(seconds, [] { return false; }); }

}  // namespace

std::shared_ptr<TextInserter> TextInserter::create(std::shared_ptr<TextInserterBackend> backend,
                                                   std::shared_ptr<MainQueue> mainQueue,
                                                   std::shared_ptr<const Clock> clock) {
  std::shared_ptr<TextInserter> inserter(new TextInserter(std::move(backend), std::move(mainQueue), std::move(clock)));
  inserter->backend->setOnUserInput([weak = std::weak_ptr<TextInserter>(inserter)](const UserInput& input) {
    if (auto self = weak.lock()) self->userInputSeen(input);
  });
  return inserter;
}

TextInserter::TextInserter(std::shared_ptr<TextInserterBackend> backend, std::shared_ptr<MainQueue> mainQueue,
                           std::shared_ptr<const Clock> clock)
    : backend(std::move(backend)), mainQueue_(std::move(mainQueue)), clock_(std::move(clock)) {}

// MARK: target

void TextInserter::captureTarget() {
  VK_ASSERT_MAIN_QUEUE(*mainQueue_);
  // A new session: what the previous one still has waiting must not follow.
  ++session_;
  capturedSession_ = session_;
  target_.reset();
  // A window without a process id (Tk's) is still a target of its own.
  Target target{backend->frontmostProcessIdentifier(), backend->frontmostWindow()};
  if (target.pid || target.window) target_ = target;
  // Another window's caret is no place to delete back from.
  if (strandedDraft_ && strandedDraft_->target != target_) strandedDraft_.reset();
  std::string name = "?";
  if (target.pid) name = backend->localizedName(*target.pid).value_or("?");
  std::string line = "TextInserter: captured target pid=" + pidText(target.pid) + " (" + name + ")";
  if (!target.pid && target.window) line += " window=" + windowText(*target.window);
  log(line);
}

void TextInserter::cancelPending() {
  VK_ASSERT_MAIN_QUEUE(*mainQueue_);
  ++session_;
  strandedDraft_.reset();
}

bool TextInserter::stillCurrent(const Turn& turn, const std::string& operation) const {
  if (turn.session == session_) return true;
  // A new capture may find the same window again: it is still another session.
  const bool sameTarget = turn.target == target_;
  log("TextInserter: " + operation + " stopped (" + (sameTarget ? "session cancelled" : "target changed") + ")");
  return false;
}

bool TextInserter::pauseStillCurrent(double seconds, const Turn& turn, const std::string& operation) {
  pause(*mainQueue_, seconds);
  return stillCurrent(turn, operation);
}

std::shared_ptr<FocusedTextSnapshot> TextInserter::focusedTextSnapshot() {
  VK_ASSERT_MAIN_QUEUE(*mainQueue_);
  if (!target_ || !target_->pid) return nullptr;
  return backend->focusedTextSnapshot(*target_->pid);
}

std::optional<std::string> TextInserter::frontmostBundleIdentifier() {
  VK_ASSERT_MAIN_QUEUE(*mainQueue_);
  return backend->frontmostBundleIdentifier();
}

bool TextInserter::targetIsFrontmost(const Target& target) {
  if (target.window) return backend->frontmostWindow() == target.window;
  return backend->frontmostProcessIdentifier() == target.pid;
}

void TextInserter::requestActivation(const Target& target) {
  if (target.window)
    backend->activateWindow(*target.window);
  else if (target.pid)
    backend->activateApplication(*target.pid);
}

bool TextInserter::activateCapturedTarget(double timeoutSeconds) {
  VK_ASSERT_MAIN_QUEUE(*mainQueue_);
  if (!target_) {
    log("TextInserter: activateCapturedTarget skipped (no target)");
    return false;
  }
  const Turn started = turn();
  const Target target = *target_;
  const std::optional<int32_t> pid = target.pid;
  // Ends the wait early too when the session goes meanwhile.
  auto isFrontmost = [this, target] { return targetIsFrontmost(target); };
  auto done = [this, &started, isFrontmost] { return started.session != session_ || isFrontmost(); };
  if (isFrontmost()) {
    log("TextInserter: live-text target already frontmost pid=" + pidText(pid));
    return true;
  }
  requestActivation(target);
  // Whole nanoseconds, so that the last step before the deadline is never too
  // small for the loop to move.
  const uint64_t timeoutNs = timeoutSeconds > 0 ? static_cast<uint64_t>(std::min(timeoutSeconds, 3600.0) * 1e9) : 0;
  const uint64_t deadline = clock_->uptimeNanoseconds() + timeoutNs;
  constexpr uint64_t stepNs = 10'000'000;
  while (clock_->uptimeNanoseconds() < deadline) {
    if (!stillCurrent(started, "activateCapturedTarget")) return false;
    if (isFrontmost()) {
      log("TextInserter: live-text target activated pid=" + pidText(pid));
      return true;
    }
    const uint64_t step = std::min(stepNs, deadline - clock_->uptimeNanoseconds());
    mainQueue_->runUntil(static_cast<double>(step) / 1e9, done);
  }
  if (!stillCurrent(started, "activateCapturedTarget")) return false;
  log("TextInserter: live-text target activation timed out pid=" + pidText(pid) +
      " frontmostBundleID=" + backend->frontmostBundleIdentifier().value_or("nil"));
  return isFrontmost();
}

void TextInserter::waitForTargetActivation(Target target, std::function<void()> then) {
  pollTargetActivation(target, clock_->uptimeNanoseconds() + activationTimeoutNanoseconds, std::move(then));
}

void TextInserter::pollTargetActivation(Target target, uint64_t deadlineNanoseconds, std::function<void()> then) {
  if (clock_->uptimeNanoseconds() >= deadlineNanoseconds || targetIsFrontmost(target)) {
    // Whether or not the target came forward in time, the caller goes ahead.
    then();
    return;
  }
  std::weak_ptr<TextInserter> weak = weak_from_this();
  mainQueue_->postAfter(static_cast<double>(activationPollIntervalNanoseconds) / 1e9,
                        [weak, target, deadlineNanoseconds, then = std::move(then)]() mutable {
                          if (auto self = weak.lock())
                            self->pollTargetActivation(target, deadlineNanoseconds, std::move(then));
                        });
}

void TextInserter::activateTargetThen(const std::string& logSuffix, const std::string& operation,
                                      std::function<void(bool current)> then) {
  const Turn started = turn();
  const uint64_t deadline = clock_->uptimeNanoseconds() + boundNanoseconds(heldModifierWaitSeconds, 3600.0);
  if (!target_) {
    whenKeysCanGo(started, operation, deadline, false, std::move(then));
    return;
  }
  const Target target = *target_;
  requestActivation(target);
  log("TextInserter: activated target pid=" + pidText(target.pid) + logSuffix);
  std::weak_ptr<TextInserter> weak = weak_from_this();
  waitForTargetActivation(target, [weak, started, operation, deadline, then = std::move(then)] {
    auto self = weak.lock();
    if (!self) return;
    self->whenNoSwapUnderWay([weak, started, operation, deadline, then] {
      if (auto self = weak.lock()) self->whenKeysCanGo(started, operation, deadline, false, then);
    });
  });
}

std::optional<TextInserter::Turn> TextInserter::carriedOver(const Turn& turn) const {
  if (session_ != capturedSession_ || !turn.target || turn.target != target_) return std::nullopt;
  return this->turn();
}

void TextInserter::whenKeysCanGo(Turn started, const std::string& operation, uint64_t deadlineNanoseconds,
                                 bool waited, std::function<void(bool current)> then) {
  if (started.session != session_) {
    // The key held is most likely the trigger of the dictation that began
    // meanwhile in the same window: this text was decided before it, so it
    // waits for that key, then goes in ahead of the new text.
    const std::optional<Turn> carried = backend->keystrokesRefused() ? carriedOver(started) : std::nullopt;
    if (!carried) {
      stillCurrent(started, operation);
      then(false);
      return;
    }
    log("TextInserter: " + operation + " of the previous dictation waits for the held key, ahead of the next one");
    started = *carried;
  }
  // A key the user holds on another keyboard (the trigger pressed again for
  // the next dictation, Shift, Control) would make a shortcut of ours, and
  // no key of ours can lift it: the keys wait for it to go up.
  const bool refused = backend->keystrokesRefused();
  if (refused && keysStillWait(deadlineNanoseconds)) {
    if (!waited) log("TextInserter: keys wait for a held modifier to be let go");
    std::weak_ptr<TextInserter> weak = weak_from_this();
    mainQueue_->postAfter(heldModifierPollSeconds, [weak, started, operation, deadlineNanoseconds, then] {
      if (auto self = weak.lock()) self->whenKeysCanGo(started, operation, deadlineNanoseconds, true, then);
    });
    return;
  }
  if (!waited) {
    if (!target_ || targetIsFrontmost(*target_)) {
      then(true);
      return;
    }
    // A busy window manager may bring the target back late: the keys wait
    // for it rather than go into the window in front.
    whenTargetInFront(started, operation, clock_->uptimeNanoseconds() + boundNanoseconds(targetFrontWaitSeconds, 3600.0),
                      then);
    return;
  }
  // Past the bound the keys go all the same: refused, they leave the rest to
  // the operation's own fallback (a paste's text stays on the clipboard).
  log(refused ? "TextInserter: the held modifier was not let go in time" : "TextInserter: the held modifier was let go");
  // The user went to another window while the keys waited: the dictation's
  // own is brought back, briefly.
  if (target_ && !targetIsFrontmost(*target_)) requestActivation(*target_);
  whenTargetInFront(started, operation, clock_->uptimeNanoseconds() + activationTimeoutNanoseconds, then);
}

void TextInserter::whenTargetInFront(Turn started, const std::string& operation, uint64_t deadlineNanoseconds,
                                     std::function<void(bool current)> then) {
  if (!stillCurrent(started, operation)) {
    then(false);
    return;
  }
  if (target_ && !targetIsFrontmost(*target_)) {
    // Keys now would go into the window in front, which the dictation is not for.
    if (clock_->uptimeNanoseconds() >= deadlineNanoseconds) {
      keysStayBack(operation);
      then(false);
      return;
    }
    std::weak_ptr<TextInserter> weak = weak_from_this();
    mainQueue_->postAfter(static_cast<double>(activationPollIntervalNanoseconds) / 1e9,
                          [weak, started, operation, deadlineNanoseconds, then] {
                            if (auto self = weak.lock())
                              self->whenTargetInFront(started, operation, deadlineNanoseconds, then);
                          });
    return;
  }
  whenNoSwapUnderWay([weak = weak_from_this(), started, operation, then] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->stillCurrent(started, operation)) {
      then(false);
      return;
    }
    if (self->target_ && !self->targetIsFrontmost(*self->target_)) {
      self->keysStayBack(operation);
      then(false);
      return;
    }
    then(true);
  });
}

void TextInserter::keysStayBack(const std::string& operation) {
  log("TextInserter: " + operation + " stopped (the target did not come to the front)");
  if (operation == "insert") notify(notInsertedNotice);
}

bool TextInserter::keysStillWait(uint64_t deadlineNanoseconds) const {
  const uint64_t now = clock_->uptimeNanoseconds();
  if (now < deadlineNanoseconds) return true;
  const uint64_t longer = boundNanoseconds(heldTriggerWaitSeconds, 3600.0);
  return dictationUnderWay_ && dictationUnderWay_() && now < deadlineNanoseconds + longer;
}

void TextInserter::notify(const std::string& notice) {
  if (!onNotice_) return;
  onNotice_(notice);
  // The user still holds the key that held ours back, busy elsewhere: the
  // notice is told again once they let go.
  if (backend->keystrokesRefused())
    notifyAgainOnceLetGo(notice, capturedSession_,
                         clock_->uptimeNanoseconds() + boundNanoseconds(noticeRepeatWaitSeconds, 86400.0));
}

void TextInserter::notifyAgainOnceLetGo(const std::string& notice, uint64_t captured, uint64_t deadlineNanoseconds) {
  std::weak_ptr<TextInserter> weak = weak_from_this();
  mainQueue_->postAfter(heldModifierPollSeconds, [weak, notice, captured, deadlineNanoseconds] {
    auto self = weak.lock();
    // A notice concerns its own dictation: told again after a later one has
    // begun, it would read as that one's.
    if (!self || self->capturedSession_ != captured) return;
    if (!self->backend->keystrokesRefused()) {
      if (self->onNotice_) self->onNotice_(notice);
    } else if (self->clock_->uptimeNanoseconds() < deadlineNanoseconds) {
      self->notifyAgainOnceLetGo(notice, captured, deadlineNanoseconds);
    }
  });
}

void TextInserter::whenNoSwapUnderWay(std::function<void()> keys) {
  if (!swapUnderWay_) {
    keys();
    return;
  }
  log("TextInserter: keys wait for the typed draft swap under way");
  afterSwap_.push_back(std::move(keys));
}

void TextInserter::swapDone() {
  swapUnderWay_ = false;
  // Posted, not run here: the swap's caller still has to take in what the
  // swap left in the field before other keys go there.
  std::weak_ptr<TextInserter> weak = weak_from_this();
  for (auto& keys : std::exchange(afterSwap_, {})) {
    mainQueue_->async([weak, keys = std::move(keys)]() mutable {
      if (auto self = weak.lock()) self->whenNoSwapUnderWay(std::move(keys));
    });
  }
}

void TextInserter::complete(const Completion& completion) {
  if (completion) mainQueue_->async(completion);
}

void TextInserter::recordInsertion(const std::string& text, std::optional<std::string> elementID) {
  lastInsertion_ = LastInsertion{clock_->now(), text, target_, std::move(elementID), ++insertionsRecorded_};
}

// MARK: spacing and strategy

bool TextInserter::continuesLastInsertion(const FocusedElementReading& focused) const {
  // Another application or window, or another element of it, is a fresh start.
  if (lastInsertion_->target != target_) return false;
  if (lastInsertion_->elementID && focused.elementID && lastInsertion_->elementID != focused.elementID) return false;
  // So is a field the user has emptied, or whose caret went back to its start.
  return !focused.snapshot || focused.snapshot->selectedRange.location > 0;
}

std::string TextInserter::applySpacing(const std::string& text, bool casual, const FocusedElementReading& focused) const {
  auto lowerIfCasual = [casual](std::string s) { return casual ? unicode::lowercased(s) : s; };
  bool recent = false;
  if (lastInsertion_ && !lastInsertion_->text.empty()) {
    const double elapsed = std::chrono::duration<double>(clock_->now() - lastInsertion_->time).count();
    // A clock set back is no sign that the last insertion was recent.
    recent = elapsed >= 0 && elapsed < spacingWindow;
  }
  if (recent && !continuesLastInsertion(focused)) {
    log("TextInserter: last insertion went elsewhere, using raw text");
    return lowerIfCasual(text);
  }
  if (!recent) {
    log("TextInserter: no recent insertion, using raw text");
    return lowerIfCasual(text);
  }
  const std::string last = *unicode::lastGrapheme(lastInsertion_->text);
  std::string result = text;
  if (!casual && (last == "." || last == "!" || last == "?")) result = unicode::capitalizedFirst(text);
  const char32_t lastScalar = *unicode::firstScalar(last);
  if (!unicode::isWhitespace(lastScalar) && !unicode::isNewline(lastScalar)) result = " " + result;
  result = lowerIfCasual(result);
  log("TextInserter: spacing adjusted (lastChar='" + last + "') \u2192 '" + result + "'");
  return result;
}

InsertionStrategy TextInserter::insertionStrategy(const std::shared_ptr<FocusedTextSnapshot>& snapshot,
                                                  const std::optional<FocusedElementTraits>& traits) const {
  if (target_ && target_->pid) {
    if (auto identifier = backend->bundleIdentifier(*target_->pid)) {
      const std::string lower = unicode::lowercased(*identifier);
      if (terminalBundleIdentifiers().count(lower) || lower.starts_with("dev.warp"))
        return InsertionStrategy::typeForTerminalApp;
    }
    if (auto name = backend->localizedName(*target_->pid)) {
      if (containsAny(unicode::lowercased(unicode::trimmed(*name)), {"terminal", "iterm", "warp"}))
        return InsertionStrategy::typeForTerminalApp;
    }
  }
  const FocusedElementTraits* examined = snapshot ? &snapshot->traits : traits ? &*traits : nullptr;
  if (!examined) return InsertionStrategy::paste;
  return isTerminalLikeField(*examined) ? InsertionStrategy::typeForTerminalField : InsertionStrategy::paste;
}

bool TextInserter::isTerminalLikeField(const FocusedElementTraits& traits) {
  for (const auto* hint : {&traits.title, &traits.elementDescription, &traits.identifier, &traits.placeholder}) {
    if (!*hint) continue;
    const std::string text = unicode::lowercased(unicode::trimmed(**hint));
    if (!text.empty() && containsAny(text, {"terminal", "shell", "prompt", "command", "console"})) return true;
  }
  return false;
}

// MARK: insertion

void TextInserter::insert(const std::string& rawText, bool casual, Completion completion) {
  VK_ASSERT_MAIN_QUEUE(*mainQueue_);
  lastInsertStopped_ = false;
  // Typed drafts of a newer dictation wait until this text is in.
  ++insertsOnTheirWay_;
  completion = [weak = weak_from_this(), completion = std::move(completion)] {
    if (auto self = weak.lock()) --self->insertsOnTheirWay_;
    if (completion) completion();
  };
  // A text pasted after another one into the same application is fetched
  // after it, whenever that one is: no wait here (typing waits, below).
  readTargetThenInsert(rawText, casual, std::move(completion), false);
}

void TextInserter::readTargetThenInsert(const std::string& rawText, bool casual, Completion completion,
                                        bool waitedForPaste) {
  // Only a process can be asked about its focused element.
  if (!target_ || !target_->pid) {
    insertRead(rawText, casual, {}, turn(), std::move(completion), waitedForPaste);
    return;
  }
  // One question, answered off the main thread, bounded: a slow or absent
  // accessibility bus costs at most the bound, and the paste follows the answer.
  std::weak_ptr<TextInserter> weak = weak_from_this();
  backend->readFocusedElement(
      *target_->pid, accessibilityTimeoutSeconds,
      [weak, rawText, casual, started = turn(), completion = std::move(completion),
       waitedForPaste](FocusedElementReading focused) {
        if (auto self = weak.lock()) self->insertRead(rawText, casual, focused, started, completion, waitedForPaste);
      });
}

void TextInserter::insertRead(const std::string& rawText, bool casual, const FocusedElementReading& focused,
                              Turn started, Completion completion, bool waitedForPaste) {
  if (started.session != session_ && backend->keystrokesRefused()) {
    // The next dictation began in the same window while the field was read,
    // its trigger held where no key of ours can lift it: this text was
    // decided before it, and goes in ahead of it once that key is let go, as
    // when the keys themselves wait for it.
    if (const std::optional<Turn> carried = carriedOver(started)) {
      log("TextInserter: insert of the previous dictation goes on, ahead of the next one in its window");
      started = *carried;
    }
  }
  // The completion still runs: whoever waits on it goes on.
  if (!stillCurrent(started, "insert")) {
    lastInsertStopped_ = true;
    complete(completion);
    return;
  }
  const Record record{focused.elementID};
  const InsertionStrategy strategy = insertionStrategy(focused.snapshot, focused.traits);
  if (strategy != InsertionStrategy::paste && !waitedForPaste && backend->pasteAwaitedIn(target_)) {
    // Typed keys go in at once: a paste of ours that the target's application
    // has not fetched yet would land after them. Once it is in, the field is
    // read again for the spacing.
    const uint64_t deadline = clock_->uptimeNanoseconds() + boundNanoseconds(previousPasteWaitSeconds, 3600.0);
    std::weak_ptr<TextInserter> weak = weak_from_this();
    whenPreviousPasteFetched(started, deadline, false, [weak, rawText, casual, completion](bool current) {
      auto self = weak.lock();
      if (!self) return;
      if (!current) {
        self->lastInsertStopped_ = true;
        self->complete(completion);
        return;
      }
      self->readTargetThenInsert(rawText, casual, completion, true);
    });
    return;
  }
  // A paste of ours into the same application that is still owed is not in
  // the field yet, which reads as before it: the text is joined to that
  // paste as recorded, and goes in alone if that one turns out never to.
  std::optional<std::string> alone;
  FocusedElementReading reading = focused;
  if (strategy == InsertionStrategy::paste && backend->pasteAwaitedIn(target_)) {
    reading.snapshot.reset();
    alone = casual ? unicode::lowercased(rawText) : rawText;
  }
  const std::string text = applySpacing(rawText, casual, reading);
  if (alone == text) alone.reset();
  log("TextInserter: inserting '" + text + "' (raw='" + rawText + "')");
  // Whether the text went in is told through `lastInsertStopped`.
  auto done = [weak = weak_from_this(), queue = mainQueue_, completion = std::move(completion)](bool inserted) {
    if (auto self = weak.lock(); self && !inserted) self->lastInsertStopped_ = true;
    if (completion) queue->async(completion);
  };
  switch (strategy) {
    case InsertionStrategy::paste:
      insertByPasting(text, alone, record, std::move(done));
      return;
    case InsertionStrategy::typeForTerminalApp:
      log("TextInserter: using direct typing for terminal app");
      break;
    case InsertionStrategy::typeForTerminalField:
      log("TextInserter: using direct typing for Codex/Cursor terminal field");
      break;
  }
  insertByTyping(text, record, std::move(done));
}

void TextInserter::insertByTyping(const std::string& text, Record record, std::function<void(bool)> done) {
  if (text.empty()) {
    if (record) recordInsertion(text, *record);
    done(true);
    return;
  }
  std::weak_ptr<TextInserter> weak = weak_from_this();
  activateTargetThen("", "insert", [weak, text, record, done = std::move(done)](bool current) {
    auto self = weak.lock();
    if (!self) return;
    if (!current) {
      self->lastInsertStopped_ = true;
      done(false);
      return;
    }
    self->typeIntoTarget(text, record, done);
  });
}

void TextInserter::typeIntoTarget(const std::string& text, const Record& record, const std::function<void(bool)>& done) {
  if (!takeOutStrandedDraft()) {
    stopBesideStrandedDraft(done);
    return;
  }
  const std::string typed = backend->typeText(text);
  if (typed.empty()) {
    log("TextInserter: direct typing failed");
    notify(notTypedNotice);
    done(false);
    return;
  }
  if (typed != text) {
    // What went in stays: the next insertion is spaced after it.
    log("TextInserter: direct typing stopped after " + std::to_string(unicode::graphemeCount(typed)) + " of " +
        std::to_string(unicode::graphemeCount(text)) + " characters");
    notify(partlyTypedNotice);
    if (record) recordInsertion(typed, *record);
    done(false);
    return;
  }
  log("TextInserter: typed the text with XTest keys");
  if (record) recordInsertion(text, *record);
  done(true);
}

void TextInserter::whenPreviousPasteFetched(Turn started, uint64_t deadlineNanoseconds, bool waited,
                                            std::function<void(bool current)> then) {
  if (backend->pasteAwaitedIn(started.target) && clock_->uptimeNanoseconds() < deadlineNanoseconds) {
    if (!waited) log("TextInserter: paste waits for the target to fetch the previous paste");
    std::weak_ptr<TextInserter> weak = weak_from_this();
    mainQueue_->postAfter(heldModifierPollSeconds, [weak, started, deadlineNanoseconds, then] {
      if (auto self = weak.lock()) self->whenPreviousPasteFetched(started, deadlineNanoseconds, true, then);
    });
    return;
  }
  if (!waited) {
    then(true);
    return;
  }
  // A paste not fetched has told the user itself.
  const PastedTextFetch fetch = backend->pastedTextFetch();
  log(fetch == PastedTextFetch::fetched ? "TextInserter: the previous paste was fetched"
                                        : "TextInserter: the previous paste was not fetched");
  then(stillCurrent(started, "insert"));
}

void TextInserter::insertByPasting(const std::string& text, const std::optional<std::string>& alone, Record record,
                                   std::function<void(bool)> done) {
  // The pasteboard is ready before the target comes forward.
  PasteboardSnapshot saved = backend->snapshotPasteboard();
  if (!backend->preparePaste(text, alone)) {
    // The clipboard holds another program's copy: Ctrl+V would paste that.
    log("TextInserter: not pasted (the clipboard refused the text)");
    notify(notFetchedNotice);
    done(false);
    return;
  }
  std::weak_ptr<TextInserter> weak = weak_from_this();
  activateTargetThen("", "insert", [weak, text, record, saved = std::move(saved), done = std::move(done)](bool current) {
    auto self = weak.lock();
    if (!self) return;
    if (!current) {
      // Nothing was pasted: the text made ready goes, the user's copy stays.
      self->backend->dropPreparedPaste();
      self->lastInsertStopped_ = true;
      done(false);
      return;
    }
    if (!self->takeOutStrandedDraft()) {
      self->backend->dropPreparedPaste();
      self->stopBesideStrandedDraft(done);
      return;
    }
    // Looked at last: the draft's removal turns the main loop while it reads the field.
    if (!self->backend->pasteboardHoldsWrittenText()) {
      // Copied over while the keys waited: Ctrl+V would paste someone else's copy.
      log("TextInserter: not pasted (something else was copied over the text)");
      self->notify(notFetchedNotice);
      done(false);
      return;
    }
    // A text that never went in is nothing the next one joins on to.
    const uint64_t serial = self->insertionsRecorded_ + 1;
    auto notFetched = [weak, serial] {
      auto self = weak.lock();
      if (!self) return;
      if (self->lastInsertion_ && self->lastInsertion_->serial == serial) self->lastInsertion_.reset();
      self->notify(notFetchedNotice);
    };
    if (!self->backend->postPaste(self->target_, notFetched)) {
      // The dictated text stays on the pasteboard for the user to paste by hand.
      log("TextInserter: Ctrl+V could not be sent through XTest, the text stays on the clipboard to paste by hand");
      self->notify(saved.items.empty() ? notPastedNotice : notPastedOverCopiedNotice);
      if (record) self->recordInsertion(text, *record);
      done(false);
      return;
    }
    log("TextInserter: Ctrl+V sent through XTest");
    if (record) self->recordInsertion(text, *record);
    done(true);
  });
}

void TextInserter::keystrokesInTarget(const std::string& operation, const std::string& activationSuffix,
                                      Completion completion, std::function<void(TextInserter&)> keystrokes) {
  if (!target_) {
    log("TextInserter: " + operation + " skipped (no target)");
    complete(completion);
    return;
  }
  std::weak_ptr<TextInserter> weak = weak_from_this();
  activateTargetThen(activationSuffix, operation,
                     [weak, completion = std::move(completion), keystrokes = std::move(keystrokes)](bool current) {
                       auto self = weak.lock();
                       if (!self) return;
                       if (current) {
                         // Our keys move the caret away from a draft left behind.
                         self->strandedDraft_.reset();
                         keystrokes(*self);
                       }
                       self->complete(completion);
                     });
}

void TextInserter::pressReturn(Completion completion) {
  VK_ASSERT_MAIN_QUEUE(*mainQueue_);
  if (returnWithheldInSession_ == session_) {
    log("TextInserter: pressReturn skipped (the dictation did not go in beside the draft left in its field)");
    complete(completion);
    return;
  }
  keystrokesInTarget("pressReturn", " for Return", std::move(completion), [](TextInserter& self) {
    if (self.backend->postKeyStroke(keyCode::returnKey, keyFlag::none))
      log("TextInserter: Return sent through XTest");
    else
      log("TextInserter: Return could not be sent through XTest");
  });
}

void TextInserter::endPasteBeforeQuit() {
  VK_ASSERT_MAIN_QUEUE(*mainQueue_);
  backend->endPasteBeforeQuit();
}

void TextInserter::clearTarget(Completion completion) {
  VK_ASSERT_MAIN_QUEUE(*mainQueue_);
  keystrokesInTarget("clearTarget", " for clearTarget", std::move(completion), [](TextInserter& self) {
    if (!self.backend->postKeyStroke(keyCode::a, keyFlag::command)) {
      log("TextInserter: Ctrl+A could not be sent through XTest");
    } else if (!self.backend->postKeyStroke(keyCode::deleteKey, keyFlag::none)) {
      log("TextInserter: clearTarget Delete could not be sent through XTest");
    } else {
      // The next insertion starts afresh, without the spacing rule.
      self.lastInsertion_.reset();
      log("TextInserter: cleared target contents");
    }
  });
}

TypedDraftResult TextInserter::replaceTypedDraft(const std::string& previousDraftAsked,
                                               const std::string& newDraftAsked, bool record) {
  VK_ASSERT_MAIN_QUEUE(*mainQueue_);
  // The main loop turns while the keys go out, and the caller's strings may
  // change meanwhile (a session begun clears its draft): work on copies.
  const std::string previousDraft = previousDraftAsked, newDraft = newDraftAsked;
  constexpr double step = 0.012;
  if (!target_) {
    log("TextInserter: replaceTypedDraft skipped (no target)");
    return TypedDraftSwap::previousKept;
  }
  // The swap under way has deleted or typed keys its caller has not taken
  // in yet: a second swap now would delete back from the wrong place.
  if (swapUnderWay_) {
    log("TextInserter: replaceTypedDraft waits (another swap is under way)");
    return TypedDraftSwap::busy;
  }
  // A text still on its way in (waiting for a held key, or pasted but not yet
  // fetched by the target) lands at the caret when it comes: a draft typed
  // before it would be deleted back through it. Taking a draft out is no harm.
  if (!newDraft.empty() && (insertsOnTheirWay_ > 0 || backend->pasteAwaitedIn(target_))) {
    log("TextInserter: replaceTypedDraft waits (an earlier text is still on its way in)");
    return TypedDraftSwap::busy;
  }
  swapUnderWay_ = true;
  struct SwapScope {
    TextInserter& inserter;
    ~SwapScope() { inserter.swapDone(); }
  } scope{*this};
  const Turn started = turn();
  const std::string operation = "replaceTypedDraft";
  const size_t previousLength = unicode::graphemeCount(previousDraft);
  if (!previousDraft.empty()) {
    // Deleting back a draft that no longer stands right before the caret
    // would take the user's own text: it stays, with whatever they typed.
    const DraftVerdict verdict = judgeDraft(previousDraft, started);
    if (verdict.doubt) {
      log("TextInserter: replaceTypedDraft left the draft (" + *verdict.doubt + ")");
      strandDraft(previousDraft);
      return TypedDraftSwap::previousKept;
    }
    // Undo is no way to take it out here: many fields have none, and in a
    // terminal Control-Z stops the running program. Nor is selecting it back
    // with Shift-Left: that moves the caret as it is drawn, and Firefox spends
    // a press at every soft line wrap, leaving part of the draft behind.
    // Backspace deletes whole characters wherever the caret is drawn, so
    // count characters, not UTF-16 units.
    if (const size_t deleted = deleteBack(previousLength, verdict.userInput); deleted < previousLength) {
      // What is left of the draft is unknown to the caller from here on.
      log("TextInserter: replaceTypedDraft failed to delete previous draft");
      // A removal refused by a held key: the final text waits for that key,
      // and takes out what is left of the draft before it goes in.
      strandDraft(previousDraft.substr(0, unicode::graphemeBoundaries(previousDraft)[previousLength - deleted]));
      return TypedDraftSwap::previousKept;
    }
    if (!pauseStillCurrent(step, started, operation)) return TypedDraftSwap::previousRemoved;
  } else if (!activateCapturedTarget(0.25)) {
    if (started.session != session_) return TypedDraftSwap::previousKept;
    log("TextInserter: replaceTypedDraft could not activate target");
    return TypedDraftSwap::previousKept;
  }
  if (newDraft.empty()) {
    draftWatch_.reset();
  } else {
    // The final text, typed with the record flag, is no draft to watch.
    if (record)
      draftWatch_.reset();
    else
      draftWatch_ = DraftWatch{target_};
    // Typed, not pasted: key events reach the field in order, so the next
    // swap finds exactly these characters before the caret (a paste arrives
    // whenever the field has fetched it), and the clipboard stays the user's.
    const std::string typed = backend->typeText(newDraft);
    // A draft left behind is no longer right before the caret once more is typed.
    if (!typed.empty()) strandedDraft_.reset();
    if (typed.empty()) {
      log("TextInserter: replaceTypedDraft failed to type new draft");
      return TypedDraftSwap::previousRemoved;
    }
    if (typed != newDraft) {
      // The caller takes this start for its draft: it is what the next swap deletes back.
      log("TextInserter: replaceTypedDraft typed the new draft only in part (" +
          std::to_string(unicode::graphemeCount(typed)) + " of " + std::to_string(unicode::graphemeCount(newDraft)) +
          " characters)");
      return {TypedDraftSwap::partlyTyped, typed};
    }
    // The new draft is in; a session ended meanwhile is the caller's to clear.
    pause(*mainQueue_, step);
  }
  if (record) recordInsertion(newDraft, std::nullopt);
  log("TextInserter: replaceTypedDraft previousLength=" + std::to_string(previousLength) +
      " newLength=" + std::to_string(unicode::graphemeCount(newDraft)));
  return TypedDraftSwap::swapped;
}

size_t TextInserter::deleteBack(size_t characters, uint64_t userInput) {
  // A key or click of the user's since the draft was judged may put text or
  // the caret where the next Backspace would delete: the rest of the draft
  // stays (what it did to the field is told by the key monitor's handlers).
  const size_t deleted = backend->deleteBackward(characters, userInput);
  if (deleted < characters && backend->userInputCount() != userInput)
    log("TextInserter: Backspaces stopped after " + std::to_string(deleted) + " of " + std::to_string(characters) +
        " (the user pressed a key or clicked meanwhile)");
  return deleted;
}

namespace {

// Why a field as read does not have `draft` right before its caret, as typed.
std::optional<std::string> fieldDoubt(const FocusedTextSnapshot& field, const std::string& draft) {
  const std::u16string text = unicode::toUtf16(field.text), typed = unicode::toUtf16(draft);
  const auto caret = static_cast<size_t>(field.selectedRange.location);
  if (field.selectedRange.length != 0 || caret < typed.size() ||
      text.compare(caret - typed.size(), typed.size(), typed) != 0)
    return "the field no longer has it right before the caret";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TextInserter::draftMayNotStand() {
  // A session begun in another window since has that window for its target.
  if (!target_ || (draftWatch_ && draftWatch_->target != target_)) return "it was typed into another window";
  // Nobody else has had the field only while it kept the front; that it
  // came back (to the user's click, say) says nothing of its caret.
  if (!targetIsFrontmost(*target_)) return "the target lost the front since it was typed";
  return std::nullopt;
}

std::optional<uint64_t> TextInserter::catchUpWithUserInput() {
  // The count runs ahead of the handlers, which wait for the main loop: a
  // key counted but not yet judged could be the user's typing in the field.
  // The loop turns until they have judged it rather than the reader's thread
  // judging it, which would need the target and the front window there;
  // with nothing on its way this costs nothing.
  const uint64_t counted = backend->userInputCount();
  auto caughtUp = [this, counted] { return backend->userInputHandledCount() >= counted; };
  if (!caughtUp()) mainQueue_->runUntil(userInputCatchUpSeconds, caughtUp);
  if (!caughtUp()) return std::nullopt;
  return counted;
}

TextInserter::DraftVerdict TextInserter::judgeDraft(const std::string& draft, const Turn& started) {
  const auto touches = [this] { return draftWatch_ ? draftWatch_->touches : 0; };
  // A field's read has the last word on its caret, where it can be trusted:
  // asked for once every key and click of the user's counted so far had been
  // judged, and, after one that may have touched the field, once an earlier
  // read had been answered. An application can answer a read before it
  // handles a key that came just ahead of it; by its next answer it has.
  // One that does not answer in time (busy for a moment) is asked again.
  bool settled = touches() == 0, answered = false;
  for (int read = 0; read < maxDraftReads; ++read) {
    const uint64_t touchesBefore = touches();
    std::optional<uint64_t> judged = catchUpWithUserInput();
    if (!judged) return {"the user's latest keys did not reach the key monitor in time"};
    if (auto doubt = draftMayNotStand()) return {doubt};
    auto field = readTargetField();
    if (started.session != session_) return {"its session ended while the field was read"};
    judged = catchUpWithUserInput();
    if (!judged) return {"the user's latest keys did not reach the key monitor in time"};
    if (auto doubt = draftMayNotStand()) return {doubt};
    answered = field != nullptr;
    if (touches() != touchesBefore) settled = false;
    // Without a read, only the user's keys and clicks tell.
    if (!field) {
      if (touches() == 0) return {std::nullopt, *judged};
      // A field that the user's click has just focused may not tell of
      // itself yet: a moment before it is asked again.
      if (read + 1 < maxDraftReads) pause(*mainQueue_, unreadFieldRetrySeconds);
      continue;
    }
    if (auto doubt = fieldDoubt(*field, draft)) return {doubt};
    // Backspaces judged by this read stop at anything the user does from here on.
    if (settled) {
      if (touches() > 0) log("TextInserter: the field still has the typed draft right before the caret");
      return {std::nullopt, *judged};
    }
    settled = touches() == touchesBefore;
  }
  if (!answered) return {"the user typed or clicked in the target since it was typed, and the field cannot be read"};
  return {"the user kept typing or clicking in the target while the field was read"};
}

std::shared_ptr<FocusedTextSnapshot> TextInserter::readTargetField() {
  if (!target_ || !target_->pid) return nullptr;
  auto reading = std::make_shared<std::optional<FocusedElementReading>>();
  backend->readFocusedElement(*target_->pid, accessibilityTimeoutSeconds,
                              [reading](FocusedElementReading read) { *reading = std::move(read); });
  // The backend answers by its bound at the latest; a little more for its post.
  mainQueue_->runUntil(accessibilityTimeoutSeconds + 0.05, [reading] { return reading->has_value(); });
  return *reading ? (*reading)->snapshot : nullptr;
}

void TextInserter::strandDraft(const std::string& draft) {
  strandedDraft_.reset();
  if (!draft.empty()) strandedDraft_ = StrandedDraft{draft, draftWatch_ ? draftWatch_->target : target_};
}

bool TextInserter::takeOutStrandedDraft() {
  const auto stranded = std::exchange(strandedDraft_, std::nullopt);
  // Another window's draft is not in this text's way.
  if (!stranded || !target_ || stranded->target != target_) return true;
  const size_t length = unicode::graphemeCount(stranded->text);
  const DraftVerdict verdict = judgeDraft(stranded->text, turn());
  std::optional<std::string> doubt = verdict.doubt;
  if (!doubt && deleteBack(length, verdict.userInput) < length) doubt = "its removal was refused";
  if (doubt) {
    log("TextInserter: the typed draft left behind stays (" + *doubt + "); the text does not go in beside it");
    return false;
  }
  draftWatch_.reset();
  log("TextInserter: took out the typed draft left behind (" + std::to_string(length) + " characters)");
  return true;
}

void TextInserter::stopBesideStrandedDraft(const std::function<void(bool)>& done) {
  notify(draftLeftNotice);
  lastInsertStopped_ = true;
  returnWithheldInSession_ = session_;
  done(false);
}

void TextInserter::userInputSeen(const UserInput& input) {
  if (!draftWatch_ || !draftWatch_->target) return;
  const Target& target = *draftWatch_->target;
  // A click that tells its window touches the draft's field only there,
  // whether or not that window was in front (the click may bring it); a key,
  // or a click landed who knows where, only while the window is in front.
  const bool touches = input.click && input.window && target.window ? *input.window == *target.window
                                                                    : targetIsFrontmost(target);
  if (!touches) return;
  if (draftWatch_->touches++ > 0) return;
  const char* what = !input.click ? "pressed a key" : input.window ? "clicked" : "clicked (where, unknown)";
  log(std::string("TextInserter: the user ") + what + " in the target while a typed draft stood in it");
}

bool TextInserter::targetIsTerminal(const std::shared_ptr<FocusedTextSnapshot>& snapshot) {
  VK_ASSERT_MAIN_QUEUE(*mainQueue_);
  return target_ && insertionStrategy(snapshot, std::nullopt) != InsertionStrategy::paste;
}

}  // namespace vk
