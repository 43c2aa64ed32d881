/*
 * Adapts the key monitor, the cue player and the ducker to the interfaces the status bar menu
 * works with. The adapters keep no setting of their own: reads and changes go straight to the
 * component, whose ownership they share.
 */
#include "app/MenuBar.h"

#include "app/AudioDucker.h"
#include "app/KeyMonitor.h"
#include "app/SoundPlayer.h"
#include "app/TriggerKey.h"

namespace vk {

namespace {

class KeyMonitorSelector : public TriggerKeySelector {
 public:
  explicit KeyMonitorSelector(std::shared_ptr<KeyMonitor> monitor) : monitor_(std::move(monitor)) {}
  std::string currentRawValue() const override { return triggerKey::rawValue(monitor_->triggerKey()); }
  // A value that names no key leaves the monitor running untouched. Otherwise the order matters:
  // stop() silences events and timers but keeps the gesture, so triggerKeyDidChange() can still
  // end a running hold before it resets the gesture, and its log line names the new key.
  void select(const std::string& rawValue) override {
    auto key = triggerKey::fromRawValue(rawValue);
    if (!key) return;
    monitor_->stop();
    monitor_->setTriggerKey(*key);
    monitor_->triggerKeyDidChange();
    monitor_->start();
  }

 private:
  std::shared_ptr<KeyMonitor> monitor_;
};

// The cue player's and the ducker's own switch.
template <typename Component>
class ComponentSwitch : public FeatureSwitch {
 public:
  explicit ComponentSwitch(std::shared_ptr<Component> component) : component_(std::move(component)) {}
  bool isEnabled() const override { return component_->isEnabled(); }
  void setEnabled(bool enabled) override { component_->setEnabled(enabled); }

 private:
  std::shared_ptr<Component> component_;
};

}  // namespace

StatusBarControllerFactory makeMenuBarFactory(StatusBarMenuServices services) {
  // The services are captured by value, so the factory can run after this function has returned.
  return [services](const StatusBarControllerParts& parts) -> std::shared_ptr<StatusBarController> {
    return StatusBarMenuController::create({parts.speechRecognizer, std::make_shared<KeyMonitorSelector>(parts.keyMonitor),
                                            std::make_shared<ComponentSwitch<SoundPlayer>>(parts.soundPlayer),
                                            std::make_shared<ComponentSwitch<AudioDucker>>(parts.audioDucker),
                                            parts.recognizerParts},
                                           services);
  };
}

}  // namespace vk
