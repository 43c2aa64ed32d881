#pragma once

namespace vk {

// How live drafts reach the target while the user speaks.
enum class DraftDeliveryMode { nativeMarkedText, accessibilityDraft, eventTypedDraft, finalInsertOnly };

inline const char* rawName(DraftDeliveryMode mode) {
  switch (mode) {
    case DraftDeliveryMode::nativeMarkedText: return "nativeMarkedText";
    case DraftDeliveryMode::accessibilityDraft: return "accessibilityDraft";
    case DraftDeliveryMode::eventTypedDraft: return "eventTypedDraft";
    case DraftDeliveryMode::finalInsertOnly: break;
  }
  return "finalInsertOnly";
}

}  // namespace vk
