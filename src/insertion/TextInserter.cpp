#include "insertion/TextInserter.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/Log.h"
#include "platform/Keyboard.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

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

std::string pidText(int32_t pid) { return std::to_string(pid); }

// Turns the main loop for one short pause of a synchronous wait.
void pause(MainQueue& queue, double seconds) { queue.runUntil(seconds, [] { return false; }); }

}  // namespace

std::shared_ptr<TextInserter> TextInserter::create(std::shared_ptr<TextInserterBackend> backend,
                                                   std::shared_ptr<MainQueue> mainQueue,
                                                   std::shared_ptr<const Clock> clock) {
  return std::shared_ptr<TextInserter>(new TextInserter(std::move(backend), std::move(mainQueue), std::move(clock)));
}

TextInserter::TextInserter(std::shared_ptr<TextInserterBackend> backend, std::shared_ptr<MainQueue> mainQueue,
                           std::shared_ptr<const Clock> clock)
    : backend(std::move(backend)), mainQueue_(std::move(mainQueue)), clock_(std::move(clock)) {}

// MARK: target

void TextInserter::captureTarget() {
  targetPID_ = backend->frontmostProcessIdentifier();
  std::string name = "?";
  if (targetPID_) name = backend->localizedName(*targetPID_).value_or("?");
  log("TextInserter: captured target pid=" + pidText(targetPID_.value_or(0)) + " (" + name + ")");
}

std::shared_ptr<FocusedTextSnapshot> TextInserter::focusedTextSnapshot() {
  if (!targetPID_) return nullptr;
  return backend->focusedTextSnapshot(*targetPID_);
}

std::optional<std::string> TextInserter::frontmostBundleIdentifier() { return backend->frontmostBundleIdentifier(); }

bool TextInserter::activateCapturedTarget(double timeoutSeconds) {
  if (!targetPID_) {
    log("TextInserter: activateCapturedTarget skipped (no target)");
    return false;
  }
  const int32_t pid = *targetPID_;
  auto isFrontmost = [this, pid] { return backend->frontmostProcessIdentifier() == pid; };
  if (isFrontmost()) {
    log("TextInserter: live-text target already frontmost pid=" + pidText(pid));
    return true;
  }
  backend->activateApplication(pid);
  // Whole nanoseconds, so that the last step before the deadline is never too
  // small for the loop to move.
  const uint64_t timeoutNs = timeoutSeconds > 0 ? static_cast<uint64_t>(std::min(timeoutSeconds, 3600.0) * 1e9) : 0;
  const uint64_t deadline = clock_->uptimeNanoseconds() + timeoutNs;
  constexpr uint64_t stepNs = 10'000'000;
  while (clock_->uptimeNanoseconds() < deadline) {
    if (isFrontmost()) {
      log("TextInserter: live-text target activated pid=" + pidText(pid));
      return true;
    }
    const uint64_t step = std::min(stepNs, deadline - clock_->uptimeNanoseconds());
    mainQueue_->runUntil(static_cast<double>(step) / 1e9, isFrontmost);
  }
  log("TextInserter: live-text target activation timed out pid=" + pidText(pid) +
      " frontmostBundleID=" + backend->frontmostBundleIdentifier().value_or("nil"));
  return isFrontmost();
}

void TextInserter::waitForTargetActivation(int32_t pid, std::function<void()> then) {
  pollTargetActivation(pid, clock_->uptimeNanoseconds() + activationTimeoutNanoseconds, std::move(then));
}

void TextInserter::pollTargetActivation(int32_t pid, uint64_t deadlineNanoseconds, std::function<void()> then) {
  if (clock_->uptimeNanoseconds() >= deadlineNanoseconds || backend->frontmostProcessIdentifier() == pid) {
    // Whether or not the target came forward in time, the caller goes ahead.
    then();
    return;
  }
  std::weak_ptr<TextInserter> weak = weak_from_this();
  mainQueue_->postAfter(static_cast<double>(activationPollIntervalNanoseconds) / 1e9,
                        [weak, pid, deadlineNanoseconds, then = std::move(then)]() mutable {
                          if (auto self = weak.lock()) self->pollTargetActivation(pid, deadlineNanoseconds, std::move(then));
                        });
}

void TextInserter::activateTargetThen(const std::string& logSuffix, std::function<void()> then) {
  if (!targetPID_) {
    then();
    return;
  }
  const int32_t pid = *targetPID_;
  backend->activateApplication(pid);
  log("TextInserter: activated target pid=" + pidText(pid) + logSuffix);
  waitForTargetActivation(pid, std::move(then));
}

void TextInserter::complete(const Completion& completion) {
  if (completion) mainQueue_->async(completion);
}

void TextInserter::recordInsertion(const std::string& text) {
  lastInsertionTime_ = clock_->now();
  lastInsertedText_ = text;
}

// MARK: spacing and strategy

std::string TextInserter::applySpacing(const std::string& text, bool casual) const {
  auto lowerIfCasual = [casual](std::string s) { return casual ? unicode::lowercased(s) : s; };
  bool recent = false;
  if (lastInsertionTime_ && lastInsertedText_ && !lastInsertedText_->empty()) {
    const double elapsed = std::chrono::duration<double>(clock_->now() - *lastInsertionTime_).count();
    // A clock set back is no sign that the last insertion was recent.
    recent = elapsed >= 0 && elapsed < spacingWindow;
  }
  if (!recent) {
    log("TextInserter: no recent insertion, using raw text");
    return lowerIfCasual(text);
  }
  const std::string last = *unicode::lastGrapheme(*lastInsertedText_);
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
  if (targetPID_) {
    if (auto identifier = backend->bundleIdentifier(*targetPID_)) {
      const std::string lower = unicode::lowercased(*identifier);
      if (terminalBundleIdentifiers().count(lower) || lower.starts_with("dev.warp"))
        return InsertionStrategy::typeForTerminalApp;
    }
    if (auto name = backend->localizedName(*targetPID_)) {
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
  const std::string text = applySpacing(rawText, casual);
  log("TextInserter: inserting '" + text + "' (raw='" + rawText + "')");
  std::shared_ptr<FocusedTextSnapshot> snapshot;
  std::optional<FocusedElementTraits> traits;
  if (targetPID_) {
    snapshot = backend->focusedTextSnapshot(*targetPID_);
    // Read on its own: a field without a readable value still has its traits.
    traits = backend->focusedElementTraits(*targetPID_);
  }
  // The result of either path is not passed on.
  auto done = [queue = mainQueue_, completion = std::move(completion)](bool) {
    if (completion) queue->async(completion);
  };
  switch (insertionStrategy(snapshot, traits)) {
    case InsertionStrategy::paste:
      insertByPasting(text, true, std::move(done));
      return;
    case InsertionStrategy::typeForTerminalApp:
      log("TextInserter: using direct typing for terminal app");
      break;
    case InsertionStrategy::typeForTerminalField:
      log("TextInserter: using direct typing for Codex/Cursor terminal field");
      break;
  }
  insertByTyping(text, true, std::move(done));
}

void TextInserter::insertByTyping(const std::string& text, bool record, std::function<void(bool)> done) {
  if (text.empty()) {
    if (record) recordInsertion(text);
    done(true);
    return;
  }
  std::weak_ptr<TextInserter> weak = weak_from_this();
  activateTargetThen("", [weak, text, record, done = std::move(done)] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->backend->typeText(text)) {
      log("TextInserter: direct typing failed");
      done(false);
      return;
    }
    log("TextInserter: typed text directly via CGEvent");
    if (record) self->recordInsertion(text);
    done(true);
  });
}

void TextInserter::insertByPasting(const std::string& text, bool record, std::function<void(bool)> done) {
  // The pasteboard is ready before the target comes forward.
  PasteboardSnapshot saved = backend->snapshotPasteboard();
  backend->writePasteboardString(text);
  std::weak_ptr<TextInserter> weak = weak_from_this();
  activateTargetThen("", [weak, text, record, saved = std::move(saved), done = std::move(done)] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->backend->postKeyStroke(keyCode::v, keyFlag::command)) {
      // The dictated text stays on the pasteboard for the user to paste by hand.
      log("TextInserter: CGEvent failed, manual paste fallback");
      if (record) self->recordInsertion(text);
      done(false);
      return;
    }
    log("TextInserter: Cmd+V posted via CGEvent");
    if (record) self->recordInsertion(text);
    // Never cancelled: the change-count test keeps it from undoing a newer copy.
    std::weak_ptr<TextInserterBackend> backend = self->backend;
    self->mainQueue_->postAfter(0.3, [backend, saved] {
      if (auto b = backend.lock()) b->restorePasteboardIfUnchanged(saved);
    });
    done(true);
  });
}

void TextInserter::keystrokesInTarget(const std::string& operation, const std::string& activationSuffix,
                                      Completion completion, std::function<void(TextInserter&)> keystrokes) {
  if (!targetPID_) {
    log("TextInserter: " + operation + " skipped (no target)");
    complete(completion);
    return;
  }
  std::weak_ptr<TextInserter> weak = weak_from_this();
  activateTargetThen(activationSuffix,
                     [weak, completion = std::move(completion), keystrokes = std::move(keystrokes)] {
                       auto self = weak.lock();
                       if (!self) return;
                       keystrokes(*self);
                       self->complete(completion);
                     });
}

void TextInserter::pressReturn(Completion completion) {
  keystrokesInTarget("pressReturn", " for Return", std::move(completion), [](TextInserter& self) {
    if (self.backend->postKeyStroke(keyCode::returnKey, keyFlag::none))
      log("TextInserter: Return posted via CGEvent");
    else
      log("TextInserter: Return failed via CGEvent");
  });
}

void TextInserter::clearTarget(Completion completion) {
  keystrokesInTarget("clearTarget", " for clearTarget", std::move(completion), [](TextInserter& self) {
    if (!self.backend->postKeyStroke(keyCode::a, keyFlag::command)) {
      log("TextInserter: Cmd+A failed via CGEvent");
    } else if (!self.backend->postKeyStroke(keyCode::deleteKey, keyFlag::none)) {
      log("TextInserter: clearTarget delete failed via CGEvent");
    } else {
      // The next insertion starts afresh, without the spacing rule.
      self.lastInsertionTime_.reset();
      self.lastInsertedText_.reset();
      log("TextInserter: cleared target contents");
    }
  });
}

bool TextInserter::replaceTypedDraft(const std::string& previousDraft, const std::string& newDraft, bool record) {
  constexpr double step = 0.012;
  if (!targetPID_) {
    log("TextInserter: replaceTypedDraft skipped (no target)");
    return false;
  }
  if (!activateCapturedTarget(0.25)) {
    log("TextInserter: replaceTypedDraft could not activate target");
    return false;
  }
  const size_t previousLength = unicode::graphemeCount(previousDraft);
  if (!previousDraft.empty()) {
    if (backend->postKeyStroke(keyCode::z, keyFlag::command)) {
      // The typed draft goes as one undo step.
      pause(*mainQueue_, step);
    } else {
      log("TextInserter: replaceTypedDraft undo failed, falling back to selection");
      // Shift-Left moves by whole characters, so count characters, not UTF-16
      // units: an emoji counted twice would select a character of the user's.
      if (!backend->selectBackward(static_cast<int>(previousLength))) {
        log("TextInserter: replaceTypedDraft failed to select previous draft");
        return false;
      }
      pause(*mainQueue_, step);
      if (!backend->postKeyStroke(keyCode::deleteKey, keyFlag::none)) {
        log("TextInserter: replaceTypedDraft failed to delete previous draft");
        return false;
      }
      pause(*mainQueue_, step);
    }
  }
  if (!newDraft.empty()) {
    if (!backend->pasteText(newDraft)) {
      log("TextInserter: replaceTypedDraft failed to paste new draft");
      return false;
    }
    pause(*mainQueue_, step);
  }
  if (record) recordInsertion(newDraft);
  log("TextInserter: replaceTypedDraft previousLength=" + std::to_string(previousLength) +
      " newLength=" + std::to_string(unicode::graphemeCount(newDraft)));
  return true;
}

}  // namespace vk
