#pragma once

#include <cstdint>
#include <string>

// The notifications between the application and its input method: who owns
// which bus name, the notification names and their payload keys.
namespace vk::im_protocol {

// Each side accepts notifications only from the current owner of the other's name.
inline constexpr const char* applicationBusName = "com.vantrelkesto.VantrelKesto";
inline constexpr const char* inputMethodBusName = "com.vantrelkesto.inputmethod.VantrelKestoIM";

// Application to input method.
inline constexpr const char* startSession = "com.vantrelkesto.im.startSession";
inline constexpr const char* updateMarkedText = "com.vantrelkesto.im.updateMarkedText";
inline constexpr const char* sealSession = "com.vantrelkesto.im.sealSession";
inline constexpr const char* commitText = "com.vantrelkesto.im.commitText";
inline constexpr const char* cancelSession = "com.vantrelkesto.im.cancelSession";
inline constexpr const char* audioLevelUpdate = "com.vantrelkesto.im.audioLevelUpdate";
// Input method to application.
inline constexpr const char* ready = "com.vantrelkesto.im.ready";
inline constexpr const char* activated = "com.vantrelkesto.im.activated";
inline constexpr const char* markedTextApplied = "com.vantrelkesto.im.markedTextApplied";
inline constexpr const char* deactivated = "com.vantrelkesto.im.deactivated";
inline constexpr const char* cancelSessionAcknowledged = "com.vantrelkesto.im.cancelSessionAcknowledged";
inline constexpr const char* debugEvent = "com.vantrelkesto.im.debugEvent";

// Payload keys.
inline constexpr const char* sessionIDKey = "sessionID";
inline constexpr const char* targetBundleIDKey = "targetBundleID";
inline constexpr const char* textKey = "text";
inline constexpr const char* awaitingFinalPolishKey = "awaitingFinalPolish";
inline constexpr const char* liveDictationKey = "liveDictation";
inline constexpr const char* audioLevelKey = "audioLevel";
inline constexpr const char* messageKey = "message";
// On "deactivated", false: IBus has given the focus to no text field (a
// window without an input context), so no draft can show anywhere.
inline constexpr const char* inputContextKey = "inputContext";
// On "deactivated" in answer to a commit: whether the final text went into the field.
inline constexpr const char* committedKey = "committed";
// On "commitText" for a session that ended before its text was decided: the
// newer session whose draft the field shows now. The text goes in at the
// caret, ahead of that draft, which stays.
inline constexpr const char* aheadOfSessionIDKey = "aheadOfSessionID";

// A session number as both sides compare it: plain decimal digits.
inline std::string sessionText(uint64_t sessionID) { return std::to_string(sessionID); }

}  // namespace vk::im_protocol
