#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/AccessibilityPermission.h"
#include "app/AudioDucker.h"
#include "app/KeyMonitor.h"
#include "app/SoundPlayer.h"
#include "app/StartDictationIntent.h"
#include "menubar/StatusBarController.h"
#include "platform/Accessibility.h"
#include "platform/KeyEvents.h"
#include "platform/OutputVolume.h"
#include "platform/Shortcuts.h"
#include "platform/SoundOutput.h"
#include "platform/Workspace.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

// What started or stopped a session; the raw value appears in log lines and is
// the source the ducker logs.
enum class DictationSource { hotkey, hotkeyDoubleClick, siri, voiceCommand };

const char* rawValue(DictationSource source);

// The engine stored under "speechEngine": Dual unless Local AI (or one of its
// older names) was chosen. The stored text is left as it is.
SpeechEngine loadPersistedEngine(const Defaults& defaults);

// Everything the coordinator's tree is built from, handed down by the program
// entry. All are required but the two factories.
struct DictationCoordinatorServices {
  SpeechRecognizerServices recognizer;
  // The program reads the stores' files off the main thread, so the trigger
  // key works while a large file loads; dictations meanwhile use what is loaded.
  StoreLoad storeLoad = StoreLoad::now;
  std::shared_ptr<KeyEvents> keyEvents;
  // For the key monitor's unbound key around an Alt trigger; may be none.
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<SoundOutput> soundOutput;
  std::shared_ptr<OutputVolume> outputVolume;
  std::shared_ptr<AccessibilityTrust> accessibility;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Shortcuts> shortcuts;
  // The menu; empty (or answering none) while there is no menu.
  StatusBarControllerFactory makeStatusBarController;
  // Finalisation of the recogniser's sessions; empty while there is none.
  std::function<std::shared_ptr<SessionFinalization>(const std::shared_ptr<SpeechRecognizer>&)> makeFinalization;
};

// Turns trigger-key gestures, the system shortcut and the recogniser's own
// stops into the start and stop of a dictation session, with the cues, the
// lowered output volume and the status item around them. The root of the
// ownership tree: it owns the recogniser, the cue player, the ducker, the key
// monitor and the status-bar controller. Main thread only; one per process.
class DictationCoordinator : public std::enable_shared_from_this<DictationCoordinator> {
 public:
  static constexpr double hotkeyStopTailSeconds = 0.3;
  static constexpr double speechTranscriberHotkeyStopTailSeconds = 1.0;
  static constexpr double localPythonHotkeyStopTailSeconds = 0.3;
  static constexpr double stopToneDelaySeconds = 0.07;
  static constexpr double recoveryStopDeferralSeconds = 0.5;
  static constexpr double legacyModelCheckDelaySeconds = 1.5;
  // How long a start that could not happen is told in the menu.
  static constexpr double cannotStartNoticeSeconds = 3.0;

  // Builds the whole tree and hands the stored engine to the recogniser.
  static std::shared_ptr<DictationCoordinator> create(DictationCoordinatorServices services);
  DictationCoordinator(const DictationCoordinator&) = delete;
  DictationCoordinator& operator=(const DictationCoordinator&) = delete;

  // Once, after launch: key monitor on, permissions, shortcut parameters, and
  // the menu's outdated-model check 1.5 s later.
  void start();
  // Once, at termination: everything pending ends and the stores are on disk when it returns.
  void shutdown();

  void startDictation(DictationSource source);
  void stopDictation(DictationSource source);
  void performStop(DictationSource source);

  const std::shared_ptr<SpeechRecognizer>& speechRecognizer() const { return speechRecognizer_; }
  // The stores and helpers the recogniser was made with, whole.
  const SpeechRecognizerParts& parts() const { return parts_; }
  const std::shared_ptr<SoundPlayer>& soundPlayer() const { return soundPlayer_; }
  const std::shared_ptr<AudioDucker>& audioDucker() const { return audioDucker_; }
  const std::shared_ptr<KeyMonitor>& keyMonitor() const { return keyMonitor_; }
  const std::shared_ptr<StatusBarController>& statusBarController() const { return statusBarController_; }

  // For inspection.
  bool hasPendingStop() const { return pendingStopWork_.isPending(); }
  bool hasPendingStopTone() const { return pendingStopToneWork_.isPending(); }
  bool outputEffectsStarted() const { return outputEffectsStarted_; }
  bool didDeferHotkeyStopForRecovery() const { return didDeferHotkeyStopForRecovery_; }

 private:
  explicit DictationCoordinator(DictationCoordinatorServices services);
  void construct();
  void resolveEngine();

  // Key-monitor callbacks.
  void handlePrepareHold();
  void handleCancelPreparedHold();
  // Recogniser callbacks.
  void handleCaptureBecameActive();
  void handleInternalStop();
  void handleRecoveryWillRestart();

  // A press while a released hold waits for its stop: the same session goes on.
  void resumePendingStop(DictationSource source);
  void scheduleStop(double delay, DictationSource source);
  void showIdleStatus();
  void tellWhyNoStart();
  void playStopTone(bool inputWasBluetooth);
  bool isBluetoothRoute() const;
  bool isDefaultInputBluetooth() const;
  bool isTrusted() const;
  uint64_t currentSession() const { return speechRecognizer_->sessionID(); }
  bool isListening() const { return speechRecognizer_->isListening().value(); }

  const DictationCoordinatorServices services_;
  SpeechRecognizerParts parts_;
  std::shared_ptr<SpeechRecognizer> speechRecognizer_;
  // The recogniser's finalisation, told when the application quits.
  std::shared_ptr<SessionFinalization> finalization_;
  std::shared_ptr<SoundPlayer> soundPlayer_;
  std::shared_ptr<AudioDucker> audioDucker_;
  std::shared_ptr<KeyMonitor> keyMonitor_;
  std::shared_ptr<StatusBarController> statusBarController_;
  std::unique_ptr<VantrelKestoShortcuts> appShortcuts_;

  WorkItem pendingStopWork_;
  WorkItem pendingStopToneWork_;
  WorkItem legacyModelCheckWork_;
  bool outputEffectsArmed_ = false;
  bool outputEffectsStarted_ = false;
  bool didDeferHotkeyStopForRecovery_ = false;
};

}  // namespace vk
