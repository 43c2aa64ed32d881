// Live drafts while the user speaks: to the input method, through
// Accessibility or typed; the level feed for the input method's live bars.

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "core/InputMethodProtocol.h"
#include "insertion/IBusTextInsertionBridgeSystem.h"
#include "platform/Unicode.h"

namespace vk {

namespace im = im_protocol;

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

std::optional<char32_t> lastCodePoint(const std::u16string& text) {
  if (text.empty()) return std::nullopt;
  char16_t last = text.back();
  if (last >= 0xDC00 && last <= 0xDFFF && text.size() >= 2) {
    char16_t high = text[text.size() - 2];
    if (high >= 0xD800 && high <= 0xDBFF) return 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(last) - 0xDC00);
  }
  return last;
}

bool isTypedDraftBoundary(char32_t c) {
  return c == U'.' || c == U',' || c == U'!' || c == U'?' || c == U';' || c == U':' || c == U'\n';
}

}  // namespace

void SystemIBusTextInsertionBridge::postDraftNotification(const std::string& name, const std::string& id,
                                                         const std::optional<std::string>& text,
                                                         std::optional<bool> awaitingFinalPolish,
                                                         std::optional<bool> liveDictation) {
  NotificationPayload payload{{im::sessionIDKey, id}};
  if (text) payload[im::textKey] = *text;
  if (awaitingFinalPolish) payload[im::awaitingFinalPolishKey] = *awaitingFinalPolish;
  if (liveDictation) payload[im::liveDictationKey] = *liveDictation;
  if (name == im::startSession && activeTargetBundleID_) payload[im::targetBundleIDKey] = *activeTargetBundleID_;
  services_.center->post(name, payload);
}

void SystemIBusTextInsertionBridge::updateMarkedText(const std::string& draft, uint64_t sessionID,
                                                    bool awaitingFinalPolish) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  // A draft is recognised text on its way into the field, like the final.
  const std::string text = unicode::removingStrayControls(draft);
  const std::string id = im::sessionText(sessionID);
  if (activeSessionIdentifier_ != id) return;
  const bool polish = awaitingFinalPolish || awaitingFinalPolishForActiveSession_;
  const bool live = !polish && liveDictationForActiveSession_;
  bool applied = false;
  switch (activeMode_) {
    case DraftDeliveryMode::nativeMarkedText:
      verboseLog("IBusTextInsertionBridge: updateMarkedText session=" + id +
                 " length=" + std::to_string(unicode::graphemeCount(text)) + " polish=" + flag(polish) +
                 " live=" + flag(live));
      // Whether it showed comes back as markedTextApplied.
      postDraftNotification(im::updateMarkedText, id, text, polish, live);
      return;
    case DraftDeliveryMode::accessibilityDraft:
      applied = applyAccessibilityDraft(text, id);
      break;
    case DraftDeliveryMode::eventTypedDraft:
      applied = applyEventTypedDraft(text, id, false);
      break;
    case DraftDeliveryMode::finalInsertOnly:
      return;
  }
  if (applied) accessibilityDraftAppliedSessionIdentifier_ = id;
}

std::pair<std::string, SelectionRange> SystemIBusTextInsertionBridge::fieldWithAccessibilityDraft(
    const std::string& draft) const {
  // The draft takes the place of the selection the user had when the session
  // began, in the text as it was then: each draft replaces the previous one.
  std::u16string base = unicode::toUtf16(accessibilityDraftBaseText_);
  const int64_t n = static_cast<int64_t>(base.size());
  const int64_t start = std::clamp<int64_t>(accessibilityDraftBaseSelection_.location, 0, n);
  const int64_t end = std::max(start, std::min(accessibilityDraftBaseSelection_.location +
                                                   std::max<int64_t>(accessibilityDraftBaseSelection_.length, 0),
                                               n));
  const std::u16string inserted = unicode::toUtf16(draft);
  base.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), inserted);
  return {unicode::toUtf8(base), SelectionRange{start + static_cast<int64_t>(inserted.size()), 0}};
}

bool SystemIBusTextInsertionBridge::applyAccessibilityDraft(const std::string& text, const std::string& id) {
  if (activeMode_ != DraftDeliveryMode::accessibilityDraft || !accessibilityDraftSnapshot_ || accessibilityDraftRefused_)
    return false;
  const auto& snapshot = *accessibilityDraftSnapshot_;
  if (!snapshot.matchesFocusedElementHandler || !snapshot.matchesFocusedElementHandler()) {
    log("IBusTextInsertionBridge: accessibility draft lost focus session=" + id);
    return false;
  }
  const auto [value, caret] = fieldWithAccessibilityDraft(text);
  accessibilityDraftTexts_.insert(text);
  const bool applied = snapshot.applyHandler && snapshot.applyHandler(value, caret);
  log("IBusTextInsertionBridge: accessibility draft session=" + id +
      " length=" + std::to_string(unicode::graphemeCount(text)) + " applied=" + flag(applied));
  if (!applied) {
    // Each write would hold the main thread up again for nothing.
    accessibilityDraftRefused_ = true;
    log("IBusTextInsertionBridge: the field did not show the accessibility draft session=" + id +
        "; nothing more is written into it");
  }
  return applied;
}

bool SystemIBusTextInsertionBridge::applyEventTypedDraft(const std::string& text, const std::string& id, bool force) {
  const std::string prefix = "IBusTextInsertionBridge: event typed draft session=" + id +
                             " length=" + std::to_string(unicode::graphemeCount(text));
  // Called from inside a swap's wait: only that swap knows what it typed,
  // and the record is not yet what the field holds.
  auto waitForSwap = [&] {
    if (!force) eventTypedDraftWaiting_ = WaitingTypedDraft{id, text};
    log(prefix + " applied=false waiting=true");
    return false;
  };
  if (typedSwapUnderWay_) return waitForSwap();
  if (text == eventTypedDraftText_) {
    log(prefix + " applied=true unchanged=true");
    return true;
  }
  if (eventTypedDraftStranded_) {
    log(prefix + " applied=false stranded=true");
    return false;
  }
  if (!force && shouldDeferEventTypedDraft(eventTypedDraftText_, text)) {
    log(prefix + " applied=false deferred=true");
    return false;
  }
  // Held for the whole swap: the session may end meanwhile and drop its handler.
  const auto replace = eventTypedDraftReplaceHandler_;
  typedSwapUnderWay_ = true;
  const TypedDraftResult swap =
      replace ? replace(eventTypedDraftText_, text, force) : TypedDraftResult{TypedDraftSwap::previousKept};
  typedSwapUnderWay_ = false;
  if (swap.swap == TypedDraftSwap::busy) return waitForSwap();
  if (activeSessionIdentifier_ != id || activeMode_ != DraftDeliveryMode::eventTypedDraft) {
    // A final text typed whole is what its commit puts in: it stays.
    if (force && swap.swap == TypedDraftSwap::swapped) return true;
    removeDraftOfEndedSession(swap, text, id, replace);
    return false;
  }
  bool applied = recordEventTypedSwap(swap, text);
  log(prefix + " applied=" + flag(applied));
  // The newest draft that came while this one was typed goes in now; after
  // the final text or a removal the session is ending, and live drafts with it.
  auto waiting = std::exchange(eventTypedDraftWaiting_, std::nullopt);
  if (waiting && waiting->sessionID == id && !force && !text.empty() && applyEventTypedDraft(waiting->text, id, false))
    applied = true;
  return applied;
}

bool SystemIBusTextInsertionBridge::recordEventTypedSwap(const TypedDraftResult& swap, const std::string& text) {
  switch (swap.swap) {
    case TypedDraftSwap::swapped:
      eventTypedDraftText_ = text;
      return true;
    case TypedDraftSwap::previousRemoved:
      eventTypedDraftText_.clear();
      return false;
    case TypedDraftSwap::partlyTyped:
      // The start that went in is the draft the next swap deletes back.
      eventTypedDraftText_ = swap.typed;
      return false;
    case TypedDraftSwap::previousKept:
      // Once a draft could not be taken out, typing more would pile drafts up.
      if (!eventTypedDraftText_.empty()) eventTypedDraftStranded_ = true;
      return false;
    case TypedDraftSwap::busy: break;
  }
  return false;
}

void SystemIBusTextInsertionBridge::removeDraftOfEndedSession(
    const TypedDraftResult& swap, const std::string& text, const std::string& id,
    const std::function<TypedDraftResult(const std::string&, const std::string&, bool)>& replace) {
  // Its commit or cancel came while the keys were going out and could not
  // take the draft down; the draft is exactly `text` before the caret only
  // when the swap went through, or the start of it that went in.
  const bool known = swap.swap == TypedDraftSwap::swapped || swap.swap == TypedDraftSwap::partlyTyped;
  const std::string& left = swap.swap == TypedDraftSwap::partlyTyped ? swap.typed : text;
  if (!known || left.empty()) {
    log("IBusTextInsertionBridge: event typed draft of ended session=" + id +
        " removed=" + typedRemovalVerdict(removedTypedDraft(swap)));
    return;
  }
  const bool removed = replace && removedTypedDraft(replace(left, "", true));
  log("IBusTextInsertionBridge: event typed draft of ended session=" + id +
      " removed=" + typedRemovalVerdict(removed));
}

bool SystemIBusTextInsertionBridge::shouldDeferEventTypedDraft(const std::string& previous, const std::string& next) {
  if (previous.empty()) return false;
  const std::u16string next16 = unicode::toUtf16(next);
  const size_t previousLength = unicode::utf16Length(previous);
  if (next16.size() < previousLength || next16.size() - previousLength > 11) return false;
  auto last = lastCodePoint(next16);
  // Retyping costs an undo and a paste: wait until a word or clause is done.
  return last && !unicode::isWhitespace(*last) && !isTypedDraftBoundary(*last);
}

void SystemIBusTextInsertionBridge::beginLiveDictation(uint64_t sessionID) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  const std::string id = im::sessionText(sessionID);
  if (activeSessionIdentifier_ != id || liveDictationForActiveSession_) return;
  liveDictationForActiveSession_ = true;
  lastPostedAudioLevelUptime_ = 0;
  log("IBusTextInsertionBridge: begin live dictation session=" + id);
}

void SystemIBusTextInsertionBridge::postAudioLevel(uint64_t sessionID, float level) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  const std::string id = im::sessionText(sessionID);
  if (activeSessionIdentifier_ != id || !liveDictationForActiveSession_ ||
      activeMode_ != DraftDeliveryMode::nativeMarkedText)
    return;
  const double now = services_.clock->uptimeSeconds();
  double clamped = std::min(static_cast<double>(level), 1.0);
  // NaN from a broken buffer reads as silence.
  if (!(clamped >= 0)) clamped = 0;
  if (now - lastPostedAudioLevelUptime_ < audioLevelIntervalSeconds &&
      std::fabs(clamped - lastPostedAudioLevel_) < audioLevelStep)
    return;
  lastPostedAudioLevelUptime_ = now;
  lastPostedAudioLevel_ = clamped;
  services_.center->post(im::audioLevelUpdate, {{im::sessionIDKey, id}, {im::audioLevelKey, clamped}});
}

void SystemIBusTextInsertionBridge::beginAwaitingFinalPolish(uint64_t sessionID,
                                                            const std::optional<std::string>& currentText) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  const std::string id = im::sessionText(sessionID);
  if (activeSessionIdentifier_ != id || awaitingFinalPolishForActiveSession_) return;
  awaitingFinalPolishForActiveSession_ = true;
  liveDictationForActiveSession_ = false;
  log("IBusTextInsertionBridge: begin awaiting final polish session=" + id);
  if (activeMode_ == DraftDeliveryMode::nativeMarkedText && currentText && !unicode::isBlank(*currentText))
    updateMarkedText(*currentText, sessionID, true);
}

}  // namespace vk
