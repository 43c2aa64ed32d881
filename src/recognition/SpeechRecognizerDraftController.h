#pragma once

#include <memory>
#include <optional>
#include <string>

#include "insertion/DraftDeliveryMode.h"
#include "insertion/IMKTextInsertionBridge.h"
#include "platform/Clock.h"
#include "platform/WorkItem.h"

namespace vk {

// The live-draft state of the recogniser: the bridge to the target, the
// session's delivery mode, and the throttle and start gate of live updates.
// Main thread only.
class SpeechRecognizerDraftController {
 public:
  explicit SpeechRecognizerDraftController(std::shared_ptr<IMKTextInsertionBridge> bridge) : bridge(std::move(bridge)) {}

  const std::shared_ptr<IMKTextInsertionBridge> bridge;
  DraftDeliveryMode activeDraftDeliveryMode = DraftDeliveryMode::finalInsertOnly;
  WorkItem liveUpdateWork;
  WorkItem liveUpdateStartGateWork;
  std::optional<WallTime> liveUpdateStartGateDeadline;
  std::optional<std::string> pendingLiveText;
  std::optional<WallTime> lastLiveUpdate;
  double liveUpdateInterval = 0.08;

  // Cancels the start gate.
  void clearLiveUpdateStartGate() {
    liveUpdateStartGateWork.cancel();
    liveUpdateStartGateDeadline.reset();
  }
  // No live draft is waiting any more: the gate, the throttled push and its text go.
  void dropPendingLiveUpdates() {
    clearLiveUpdateStartGate();
    liveUpdateWork.cancel();
    pendingLiveText.reset();
  }
};

}  // namespace vk
