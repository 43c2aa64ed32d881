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
    : services_(std::move(services)),
      owed_(std::make_unique<OwedPastes>(OwedPastes::Services{
          services_.mainQueue, services_.clock,
          [this](const PasteboardRequestor& requestor, const std::optional<InsertionTarget>& target) {
            return sameApplication(requestor, target);
          },
          [this](const std::optional<InsertionTarget>& a, const std::optional<InsertionTarget>& b) {
            return mayBeOneApplication(a, b);
          },
          [this](const std::optional<InsertionTarget>& target) { return mayBeOneApplication(frontmostTarget(), target); },
          [keyEvents = services_.keyEvents] { return keyEvents ? keyEvents->pasteKeysCount() : 0; }})) {
  // A backend for reading fields alone has no pasteboard.
  if (services_.pasteboard)
    answering_ = services_.pasteboard->answerRequests(
        [this](const PasteboardRequest& request) { return owed_->answer(request); });
}

SystemTextInserterBackend::~SystemTextInserterBackend() = default;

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
  return press && press->post(flags);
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
  if (!preparePaste(text)) return false;
  if (postPaste(std::nullopt, nullptr)) return true;
  // A draft is nothing for the user to paste by hand: their copy comes back.
  if (services_.pasteboard->setItems(snapshot.items)) noteOwnWrite();
  return false;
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
  lastSnapshot_ = snapshot;
  return snapshot;
}

bool SystemTextInserterBackend::preparePaste(const std::string& text, const std::optional<std::string>& alone) {
  Pasteboard& pasteboard = *services_.pasteboard;
  // What the user had copied stays the contents for everybody; taking it
  // over (afresh, so that every program asks again) is what lets us answer
  // the target's own request with the text.
  if (!lastSnapshot_ || lastSnapshot_->changeCount != pasteboard.changeCount()) snapshotPasteboard();
  const PasteboardSnapshot snapshot = *std::exchange(lastSnapshot_, std::nullopt);
  writtenText_.reset();
  writtenAlone_.reset();
  if (!pasteboard.setItems(snapshot.items)) {
    log("TextInserter: the clipboard refused the text");
    return false;
  }
  noteOwnWrite();
  ownedChangeCount_ = pasteboard.changeCount();
  writtenText_ = text;
  writtenAlone_ = alone;
  return true;
}

void SystemTextInserterBackend::noteOwnWrite() { services_.pasteboard->noteOwnChange(); }

std::optional<InsertionTarget> SystemTextInserterBackend::frontmostTarget() {
  InsertionTarget front{frontmostProcessIdentifier(), frontmostWindow()};
  if (!front.pid && !front.window) return std::nullopt;
  return front;
}

bool SystemTextInserterBackend::postPaste(const std::optional<InsertionTarget>& target, std::function<void()> notFetched) {
  if (!writtenText_) return false;
  const std::string text = std::move(*std::exchange(writtenText_, std::nullopt));
  const std::optional<std::string> alone = std::exchange(writtenAlone_, std::nullopt);
  // Without a target, the paste goes to whatever is in front.
  const std::optional<InsertionTarget> owner = target ? target : frontmostTarget();
  Pasteboard& pasteboard = *services_.pasteboard;
  // The desktop times around the key press: a toolkit stamps its request
  // for the paste with the time of the key.
  const std::optional<uint64_t> from = pasteboard.desktopTime();
  auto id = std::make_shared<uint64_t>(0);
  *id = owed_->add(OwedPastes::Paste{
      text, alone, owner, from, std::nullopt,
      [this, id, notFetched = std::move(notFetched)](bool fetched, const std::string& why) {
        pasteEnded(*id, fetched, why, notFetched);
      }});
  if (!postKeyStroke(keyCode::v, keyFlag::command)) {
    owed_->withdraw(*id);
    // The text goes on the clipboard for the user to paste by hand: from now on it is theirs.
    if (pasteboard.setString(text)) noteOwnWrite();
    return false;
  }
  owed_->pressed(*id, from ? pasteboard.desktopTime() : std::nullopt);
  latestPaste_ = *id;
  lastPasteNotFetched_ = false;
  // A window that answers a ping after the key press has handled it; one
  // that cannot tell is taken to have handled it at once.
  std::optional<Subscription> handled;
  if (owner && owner->window)
    handled = pasteboard.whenKeysHandled(*owner->window, [this, id = latestPaste_] { owed_->keysHandled(id); });
  if (!handled)
    owed_->keysHandled(latestPaste_);
  else if (owed_->holds(latestPaste_))
    keysHandledWatch_[latestPaste_] = std::move(*handled);
  if (!copyWatch_)
    copyWatch_ = services_.mainQueue->repeating(copyWatchSeconds, [this] { watchForCopies(); });
  return true;
}

void SystemTextInserterBackend::pasteEnded(uint64_t id, bool fetched, const std::string& why,
                                           const std::function<void()>& notFetched) {
  keysHandledWatch_.erase(id);
  if (owed_->empty()) copyWatch_.cancel();
  if (fetched) {
    log("TextInserter: pasted text fetched by the target");
    return;
  }
  log("TextInserter: pasted text not fetched (" + why + ")");
  if (id == latestPaste_) lastPasteNotFetched_ = true;
  // Told from the main loop: this may be the middle of answering a request.
  if (notFetched) services_.mainQueue->async(notFetched);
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

bool SystemTextInserterBackend::pasteboardHoldsWrittenText() const {
  return ownedChangeCount_ && services_.pasteboard->changeCount() == *ownedChangeCount_;
}

PastedTextFetch SystemTextInserterBackend::pastedTextFetch() const {
  if (owed_->awaiting(latestPaste_)) return PastedTextFetch::awaited;
  return lastPasteNotFetched_ ? PastedTextFetch::notFetched : PastedTextFetch::fetched;
}

bool SystemTextInserterBackend::pasteAwaitedIn(const std::optional<InsertionTarget>& target) const {
  return owed_->awaitedBy(target);
}

void SystemTextInserterBackend::endPasteBeforeQuit() {
  // The user's copy is what the clipboard holds: nothing to put back.
  writtenText_.reset();
  writtenAlone_.reset();
  owed_->endAll("quitting");
}

void SystemTextInserterBackend::watchForCopies() {
  // Another program's copy holds the clipboard: no request comes to us now.
  if (!pasteboardHoldsWrittenText()) owed_->endAll("something else was copied over it");
}

void SystemTextInserterBackend::dropPreparedPaste() {
  // The clipboard already holds what was saved: only the text goes.
  writtenText_.reset();
  writtenAlone_.reset();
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
