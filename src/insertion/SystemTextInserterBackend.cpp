#include "insertion/SystemTextInserterBackend.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/Log.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A range another application reports, made safe against `size` units of text:
// negatives become 0, and nothing reaches past the end (without overflowing).
SelectionRange clampedRange(int64_t location, int64_t length, int64_t size) {
  location = std::clamp<int64_t>(location, 0, size);
  length = std::clamp<int64_t>(length, 0, size - location);
  return {location, length};
}

FocusedElementTraits traitsOf(const AccessibilityElement& element) {
  using A = AccessibilityAttribute;
  return {element.stringAttribute(A::role),       element.stringAttribute(A::subrole),
          element.stringAttribute(A::title),      element.stringAttribute(A::description),
          element.stringAttribute(A::identifier), element.stringAttribute(A::placeholder)};
}

}  // namespace

SystemTextInserterBackend::SystemTextInserterBackend(SystemTextInserterServices services)
    : services_(std::move(services)) {}

std::optional<int32_t> SystemTextInserterBackend::frontmostProcessIdentifier() {
  return services_.workspace->frontmostApplicationPID();
}

std::optional<uint64_t> SystemTextInserterBackend::frontmostWindow() { return services_.workspace->focusedWindow(); }

std::optional<std::string> SystemTextInserterBackend::frontmostBundleIdentifier() {
  auto pid = frontmostProcessIdentifier();
  return pid ? bundleIdentifier(*pid) : std::nullopt;
}

std::optional<std::string> SystemTextInserterBackend::bundleIdentifier(int32_t pid) {
  auto app = services_.workspace->runningApplication(pid);
  return app ? app->bundleIdentifier : std::nullopt;
}

std::optional<std::string> SystemTextInserterBackend::localizedName(int32_t pid) {
  auto app = services_.workspace->runningApplication(pid);
  return app ? app->localizedName : std::nullopt;
}

void SystemTextInserterBackend::activateApplication(int32_t pid) { services_.workspace->activateApplication(pid); }

void SystemTextInserterBackend::activateWindow(uint64_t window) { services_.workspace->activateWindow(window); }

void SystemTextInserterBackend::stampSyntheticKeySuppression(double seconds) {
  const double until = secondsSinceReferenceDate(services_.clock->now()) + seconds;
  // Only ever forward: an earlier keystroke may have stamped a later time.
  if (until > services_.defaults->doubleValue(syntheticKeySuppressionUntilKey))
    services_.defaults->set(syntheticKeySuppressionUntilKey, until);
}

bool SystemTextInserterBackend::postKeyStroke(uint16_t code, uint64_t flags) {
  auto press = services_.keyboard->makeKeyPress(code);
  if (press) stampSyntheticKeySuppression(suppressionSeconds);
  if (press && press->post(flags)) return true;
  // A paste that cannot be made leaves our text on the pasteboard for the
  // user to paste by hand: from now on it is theirs.
  if (code == keyCode::v) ownWrite_.reset();
  return false;
}

size_t SystemTextInserterBackend::deleteBackward(size_t characters, uint64_t userInput) {
  // A key of the user's between ours would be what the next one deletes.
  for (size_t i = 0; i < characters; ++i) {
    auto press = services_.keyboard->makeKeyPress(keyCode::deleteKey);
    if (!press) return i;
    stampSyntheticKeySuppression(suppressionSeconds);
    press->setLastLook([this, userInput] { return userInputCount() == userInput; });
    if (!press->post(keyFlag::none)) return i;
  }
  return characters;
}

std::vector<std::u16string> SystemTextInserterBackend::typingChunks(const std::u16string& units) {
  std::vector<std::u16string> chunks;
  size_t start = 0;
  while (start < units.size()) {
    size_t end = std::min(start + typingChunkUnits, units.size());
    // Keep a surrogate pair together: it opens the next chunk instead.
    if (end < units.size() && end - start > 1 && isHighSurrogate(units[end - 1]) && isLowSurrogate(units[end])) --end;
    chunks.push_back(units.substr(start, end - start));
    start = end;
  }
  return chunks;
}

std::string SystemTextInserterBackend::typeText(const std::string& text) {
  std::u16string typed;
  for (const auto& chunk : typingChunks(unicode::toUtf16(text))) {
    auto press = services_.keyboard->makeKeyPress(keyCode::a);
    if (!press) return unicode::toUtf8(typed);
    stampSyntheticKeySuppression(suppressionSeconds);
    if (!press->post(keyFlag::none, chunk)) return unicode::toUtf8(typed);
    typed += chunk;
  }
  return text;
}

bool SystemTextInserterBackend::pasteText(const std::string& text) {
  PasteboardSnapshot snapshot = snapshotPasteboard();
  if (!writePasteboardString(text)) return false;
  if (!postPasteRestoringAfterFetch(snapshot, std::nullopt, nullptr)) {
    restorePasteboard(snapshot.items);
    return false;
  }
  return true;
}

PasteboardSnapshot SystemTextInserterBackend::snapshotPasteboard() {
  const Pasteboard& pasteboard = *services_.pasteboard;
  PasteboardSnapshot snapshot;
  for (size_t i = 0; i < pasteboard.itemCount(); ++i) {
    PasteboardItem item;
    for (const auto& type : pasteboard.itemTypes(i))
      if (auto data = pasteboard.itemData(i, type)) item[type] = std::move(*data);
    if (!item.empty()) snapshot.items.push_back(std::move(item));
  }
  // Counted after the reads: reading may first take in a copy that another
  // program has just made, and the count must be that of what was read.
  snapshot.changeCount = pasteboard.changeCount();
  if (ownWrite_ && ownWrite_->changeCount == snapshot.changeCount) snapshot.items = ownWrite_->coveredItems;
  lastSnapshot_ = snapshot;
  return snapshot;
}

bool SystemTextInserterBackend::writePasteboardString(const std::string& text) {
  Pasteboard& pasteboard = *services_.pasteboard;
  const bool followsSnapshot = lastSnapshot_ && lastSnapshot_->changeCount == pasteboard.changeCount();
  std::optional<PasteboardSnapshot> snapshot = std::exchange(lastSnapshot_, std::nullopt);
  if (!pasteboard.setString(text)) {
    log("TextInserter: the clipboard refused the text");
    return false;
  }
  noteOwnWrite();
  writtenChangeCount_ = pasteboard.changeCount();
  if (followsSnapshot)
    ownWrite_ = OwnWrite{snapshot->changeCount, pasteboard.changeCount(), std::move(snapshot->items)};
  else
    ownWrite_.reset();
  return true;
}

void SystemTextInserterBackend::noteOwnWrite() { services_.pasteboard->noteOwnChange(); }

bool SystemTextInserterBackend::restorePasteboard(const std::vector<PasteboardItem>& items) {
  ownWrite_.reset();
  if (!services_.pasteboard->setItems(items)) {
    log("TextInserter: the clipboard refused the restore (a newer copy holds it)");
    return false;
  }
  noteOwnWrite();
  return true;
}

// A target that is busy when the key press arrives fetches our text late:
// restoring on a timer alone would hand it the user's clipboard instead.
bool SystemTextInserterBackend::postPasteRestoringAfterFetch(const PasteboardSnapshot& saved,
                                                             const std::optional<InsertionTarget>& target,
                                                             std::function<void()> notFetched) {
  // A paste still waiting for its fetch has lost the clipboard to this one.
  if (pendingRestore_ && !pendingRestore_->fetched) giveWayTo(target);
  pendingRestore_.reset();
  lastPasteNotFetched_ = false;
  // This application's own earlier paste no longer keeps it from the clipboard.
  std::erase_if(refusals_, [&](const auto& entry) { return mayBeOneApplication(entry.second.target, target); });
  auto& pending = pendingRestore_.emplace(saved, target, std::move(notFetched),
                                          services_.clock->uptimeSeconds() + restoreBoundSeconds);
  const int64_t ours = writtenChangeCount_.value_or(saved.changeCount + 1);
  // Listening before the press: a quick target fetches while it is posted.
  // Both handles are held by the pending restore, which goes with us.
  pending.fetch = services_.pasteboard->onFetch([this, ours](const PasteboardFetch& fetch) {
    if (fetch.changeCount != ours || !pendingRestore_) return;
    // A clipboard history reads every new clipboard at once: only the
    // target's read means the text went in.
    if (!sameApplication(fetch.requestor, pendingRestore_->target)) {
      if (!std::exchange(pendingRestore_->otherReadLogged, true))
        log("TextInserter: pasted text read by another program, still waiting for the target's fetch");
      return;
    }
    pendingRestore_->fetched = true;
    if (pendingRestore_->floorPassed) finishPendingRestore();
  });
  if (!postKeyStroke(keyCode::v, keyFlag::command)) {
    pendingRestore_.reset();
    return false;
  }
  pendingRestore_->timer =
      services_.mainQueue->asyncAfter(restoreFloorSeconds, [this] { restoreWhenFetchedOrLate(); });
  pendingRestore_->watch =
      services_.mainQueue->repeating(copyWatchSeconds, [this, ours] { watchForCopies(ours); });
  return true;
}

bool SystemTextInserterBackend::sameApplication(const PasteboardRequestor& requestor,
                                                const std::optional<InsertionTarget>& target) const {
  if (!target) return true;
  return services_.pasteboard->belongsTo(requestor, target->window, target->pid);
}

bool SystemTextInserterBackend::mayBeOneApplication(const std::optional<InsertionTarget>& a,
                                                    const std::optional<InsertionTarget>& b) const {
  return !a || !b || sameApplication({a->window, a->pid}, b);
}

void SystemTextInserterBackend::giveWayTo(const std::optional<InsertionTarget>& newer) {
  const std::optional<InsertionTarget> older = pendingRestore_->target;
  const double remaining = pendingRestore_->boundUptime - services_.clock->uptimeSeconds();
  endUnfetched("TextInserter: pasted text not fetched before the next paste took the clipboard");
  // The same application's fetches cannot be told apart: the inserter waits
  // for the older one there, and nothing is refused.
  if (mayBeOneApplication(older, newer) || remaining <= 0) return;
  const uint64_t id = nextRefusal_++;
  Refusal& refusal = refusals_[id];
  refusal.target = older;
  refusal.refused = services_.pasteboard->refuseFetches(older->window, older->pid);
  refusal.expiry = services_.mainQueue->asyncAfter(remaining, [this, id] { refusals_.erase(id); });
  log("TextInserter: the window of the paste given up gets nothing from the clipboard for " +
      std::to_string(static_cast<int>(remaining + 0.5)) + " s");
}

bool SystemTextInserterBackend::pasteboardHoldsWrittenText() const {
  return writtenChangeCount_ && services_.pasteboard->changeCount() == *writtenChangeCount_;
}

PastedTextFetch SystemTextInserterBackend::pastedTextFetch() const {
  if (pendingRestore_ && !pendingRestore_->fetched) return PastedTextFetch::awaited;
  return lastPasteNotFetched_ ? PastedTextFetch::notFetched : PastedTextFetch::fetched;
}

bool SystemTextInserterBackend::pasteAwaitedIn(const std::optional<InsertionTarget>& target) const {
  if (pastedTextFetch() != PastedTextFetch::awaited) return false;
  return mayBeOneApplication(pendingRestore_->target, target);
}

void SystemTextInserterBackend::endPasteBeforeQuit() {
  refusals_.clear();
  if (pendingRestore_) {
    if (pendingRestore_->fetched)
      finishPendingRestore();
    else
      endUnfetched("TextInserter: pasted text not fetched before quitting, restoring the clipboard");
  }
  // Written for a paste whose key has not gone yet (it waits for the target
  // or a held key): nothing will ever paste it.
  if (ownWrite_ && pasteboardHoldsWrittenText()) {
    log("TextInserter: quitting before the paste, restoring the clipboard");
    restorePasteboardIfUnchanged({ownWrite_->snapshotChangeCount, ownWrite_->coveredItems});
  }
}

void SystemTextInserterBackend::restoreWhenFetchedOrLate() {
  pendingRestore_->floorPassed = true;
  if (pendingRestore_->fetched) {
    finishPendingRestore();
    return;
  }
  // Our text stays on the clipboard for as long as the target may still come
  // for it: a window fetching it late must not get the user's clipboard.
  pendingRestore_->timer = services_.mainQueue->asyncAfter(restoreBoundSeconds - restoreFloorSeconds, [this] {
    endUnfetched("TextInserter: pasted text not fetched, restoring the clipboard anyway");
  });
}

void SystemTextInserterBackend::watchForCopies(int64_t ours) {
  // Fetched first, the text went in: a copy after it only keeps the restore off.
  if (pendingRestore_->fetched || services_.pasteboard->changeCount() == ours) return;
  if (!std::exchange(pendingRestore_->copiedOver, true)) return;
  // Whatever the target fetches now is someone else's.
  endUnfetched("TextInserter: pasted text not fetched: something else was copied over it");
}

void SystemTextInserterBackend::endUnfetched(const std::string& logLine) {
  log(logLine);
  lastPasteNotFetched_ = true;
  std::function<void()> notFetched = std::move(pendingRestore_->notFetched);
  finishPendingRestore();
  if (notFetched) notFetched();
}

void SystemTextInserterBackend::finishPendingRestore() {
  PasteboardSnapshot snapshot = std::move(pendingRestore_->snapshot);
  pendingRestore_.reset();
  restorePasteboardIfUnchanged(snapshot);
}

void SystemTextInserterBackend::restorePasteboardIfUnchanged(const PasteboardSnapshot& snapshot) {
  // Our one write since the snapshot. Its change count, where known, may be
  // more than one past the snapshot's: the desktop can tell of an earlier
  // copy while the write is made.
  int64_t ours = snapshot.changeCount + 1;
  if (ownWrite_ && ownWrite_->snapshotChangeCount == snapshot.changeCount) {
    ours = ownWrite_->changeCount;
    // This write's restore is due now, whatever it finds.
    ownWrite_.reset();
  }
  // Anything since our write is newer than what we saved.
  if (services_.pasteboard->changeCount() != ours) return;
  if (restorePasteboard(snapshot.items)) log("TextInserter: clipboard restored");
}

std::shared_ptr<AccessibilityElement> SystemTextInserterBackend::focusedElement(int32_t pid) {
  return services_.accessibility->focusedElement(pid);
}

std::optional<FocusedElementTraits> SystemTextInserterBackend::focusedElementTraits(int32_t pid) {
  auto element = focusedElement(pid);
  if (!element) return std::nullopt;
  return traitsOf(*element);
}

std::string SystemTextInserterBackend::elementIdentifier(const AccessibilityElement& element) {
  char address[2 + 2 * sizeof(uintptr_t) + 1];
  std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(element.address()));
  std::string id = address;
  for (auto attribute : {AccessibilityAttribute::role, AccessibilityAttribute::subrole}) {
    auto value = element.stringAttribute(attribute);
    if (value && !value->empty()) id += ":" + *value;
  }
  return id;
}

std::shared_ptr<FocusedTextSnapshot> SystemTextInserterBackend::focusedTextSnapshot(int32_t pid) {
  return snapshotOf(services_.accessibility, pid, focusedElement(pid));
}

void SystemTextInserterBackend::readFocusedElement(int32_t pid, double timeoutSeconds,
                                                   std::function<void(FocusedElementReading)> answer) {
  // Whichever comes first, the answer or the bound, is passed on; the other
  // finds it taken. The bound is posted without a handle: an Accessibility
  // that drops the question must not take the bound with it.
  auto once = std::make_shared<std::function<void(FocusedElementReading)>>(std::move(answer));
  services_.mainQueue->postAfter(timeoutSeconds, [once] {
    if (auto pass = std::exchange(*once, nullptr)) {
      log("TextInserter: no Accessibility answer in time, going on without it");
      pass({});
    }
  });
  // Weak: the question may wait inside the Accessibility for a long time.
  std::weak_ptr<Accessibility> weakAccessibility = services_.accessibility;
  services_.accessibility->findFocusedElement(
      pid, [pid, once, weakAccessibility](std::shared_ptr<AccessibilityElement> element) {
        auto pass = std::exchange(*once, nullptr);
        if (!pass) return;
        FocusedElementReading reading;
        if (auto accessibility = weakAccessibility.lock(); element && accessibility) {
          reading.traits = traitsOf(*element);
          reading.elementID = elementIdentifier(*element);
          reading.snapshot = snapshotOf(accessibility, pid, element);
        }
        pass(std::move(reading));
      });
}

std::shared_ptr<FocusedTextSnapshot> SystemTextInserterBackend::snapshotOf(
    const std::shared_ptr<Accessibility>& accessibility, int32_t pid,
    const std::shared_ptr<AccessibilityElement>& element) {
  if (!element) return nullptr;
  auto text = element->stringAttribute(AccessibilityAttribute::value);
  if (!text) return nullptr;
  auto range = element->selectedTextRange();
  if (!range || range->location == AccessibilityRange::notFound) return nullptr;

  auto snapshot = std::make_shared<FocusedTextSnapshot>();
  snapshot->elementID = elementIdentifier(*element);
  snapshot->text = std::move(*text);
  snapshot->selectedRange =
      clampedRange(range->location, range->length, static_cast<int64_t>(unicode::utf16Length(snapshot->text)));
  snapshot->traits = traitsOf(*element);
  snapshot->matchesFocusedElementHandler = [accessibility, pid, element] {
    auto current = accessibility->focusedElement(pid);
    return current && current->isSameElement(*element);
  };
  snapshot->applyHandler = [element](const std::string& newText, SelectionRange range) {
    // Only a field that reads back as written has the text; one that
    // dropped it keeps its caret where the user left it.
    if (!element->setValue(newText)) return false;
    if (element->stringAttribute(AccessibilityAttribute::value) != newText) return false;
    SelectionRange clamped = clampedRange(range.location, range.length, static_cast<int64_t>(unicode::utf16Length(newText)));
    return element->setSelectedTextRange({clamped.location, clamped.length});
  };
  return snapshot;
}

void SystemTextInserterBackend::setOnUserInput(std::function<void(const UserInput&)> seen) {
  userKeys_.cancel();
  userClicks_.cancel();
  if (!services_.keyEvents || !seen) return;
  userKeys_ = services_.keyEvents->addGlobalMonitor(KeyEventType::keyDown,
                                                    [seen](const KeyEvent&) { seen(UserInput{false, std::nullopt}); });
  userClicks_ = services_.keyEvents->addGlobalMonitor(
      KeyEventType::pointerButtonDown, [seen](const KeyEvent& event) { seen(UserInput{true, event.window}); });
}

}  // namespace vk
