#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar/MenuText.h"
#include "menubar/StatusBarController.h"
#include "platform/StatusItem.h"
#include "platform/Workspace.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

// The key monitor as the menu changes it: the key's raw value ("fn" or
// "rightOption"), and a change that stops the monitor, assigns the key,
// releases the old key's gesture and starts the monitor again.
class TriggerKeySelector {
 public:
  virtual ~TriggerKeySelector() = default;
  virtual std::string currentRawValue() const = 0;
  virtual void select(const std::string& rawValue) = 0;
};

// A live component's on/off switch (cue sounds, lowering the volume).
class FeatureSwitch {
 public:
  virtual ~FeatureSwitch() = default;
  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
};

// The desktop and the program around the menu.
struct StatusBarMenuServices {
  std::shared_ptr<StatusItem> statusItem;
  std::shared_ptr<Alerts> alerts;
  std::shared_ptr<Workspace> workspace;
  // Ends the program the way SIGTERM does.
  std::function<void()> quit;
  // Whether a working Local AI backend is installed; may take seconds, runs
  // off the main thread. Empty: there is none.
  std::function<bool()> findLocalAIBackend;
  // Where "make run" users find the settings, for the no-tray log line.
  std::string settingsLocation;
};

// What the menu switches above its own layer.
struct StatusBarMenuParts {
  std::shared_ptr<SpeechRecognizer> speechRecognizer;
  std::shared_ptr<TriggerKeySelector> triggerKey;
  std::shared_ptr<FeatureSwitch> soundEffects;
  std::shared_ptr<FeatureSwitch> lowerVolume;
  SpeechRecognizerParts recognizerParts;  // the stores the menu shows and edits
};

// The status item, its title and the menu behind it, as a model of rows that
// the status item renders. It shows the dictation state (listening text,
// notices, the Local AI warm-up), the recent dictations, every setting switch
// and choice, and help, about, privacy and quit. Main thread only; made once
// by the coordinator and kept for the life of the process.
class StatusBarMenuController : public StatusBarController,
                                public std::enable_shared_from_this<StatusBarMenuController> {
 public:
  static constexpr double listeningTextThrottleSeconds = 0.1;
  static constexpr double typingStepSeconds = 0.024;
  static constexpr double erasingStepSeconds = 0.016;
  static constexpr double noticeSeconds = 2.0;
  static constexpr double copiedBadgeSeconds = 0.95;

  static std::shared_ptr<StatusBarMenuController> create(StatusBarMenuParts parts, StatusBarMenuServices services);
  ~StatusBarMenuController() override;

  // The coordinator's view.
  void setListening(bool listening) override;
  void updateStatusItemIcon(bool listening) override;
  void refreshIdleStatusTitle() override;
  int headerIndicatorState() const override;
  std::string headerStatusText() const override;
  bool menuIsOpen() const override { return menuIsOpen_; }
  StatusHeaderMenuItemView* statusHeaderView() override;
  // No outdated Local AI model exists on this desktop: the check only runs once.
  void checkLegacyParakeetModelMigration() override;

  void refreshStatusHeader();
  void showTransientStatus(const std::string& text, double duration);
  void clearTransientStatus();
  void setLocalAIInstallStatusText(const std::optional<std::string>& text);

  // Row refresh.
  void refreshTextProcessingItems();
  void refreshAIFinalOutputItems();
  void refreshEngineItems();
  void refreshTriggerKeyItems();
  void refreshLocalAIItems();
  void refreshLocalAIBackendStatus(bool force);
  void refreshAudioFeedbackItems();
  void updateRecentDictations(const std::optional<std::string>& hoverText);
  void copyRecentDictation(size_t index);
  // Types the newest dictation again into the window that has the focus.
  void reinsertLatestDictation();

  // Actions.
  void toggleSetting(const std::string& key, bool defaultValue);
  void toggleAutoLearn();
  void toggleAccuracyOverSpeed();
  void toggleSoundEffects();
  void toggleLowerVolume();
  void selectTriggerKey(const std::string& rawValue);
  void selectEngine(SpeechEngine engine);
  void selectAIFinalOutputMode(FinalOutputAIMode mode);
  void selectContextMode(const std::string& rawValue);
  void handleLiveOutputToggle(bool on);
  void openFullPrivacyPolicy();
  void openHelp();
  void openSiriPhrases();
  void openAbout();
  void quit();

  // Menu hooks.
  void menuWillOpen(const std::string& menu);
  void menuDidClose(const std::string& menu);
  void menuWillHighlight(const std::string& menu, const std::string& row);

  // For inspection.
  const std::optional<std::string>& activeTransientStatusText() const { return activeTransientStatusText_; }
  std::optional<bool> localAIBackendInstalled() const { return parakeetBackendInstalled_; }
  const std::vector<RecentDictationMenuEntry>& recentEntries() const { return recentEntries_; }
  const std::optional<std::string>& recentHoverText() const { return recentHoverText_; }
  bool isCopiedBadgeShown() const { return copiedBadgeReset_.isPending(); }
  // The text of the engines description submenu.
  static const std::string& enginesDescription();
  // The summary text of the privacy submenu.
  static const std::string& privacySummary();

 private:
  class HeaderView;
  struct IdleStatusTitle {
    enum class Kind { text, warmup, none } kind = Kind::none;
    std::string text;
  };

  StatusBarMenuController(StatusBarMenuParts parts, StatusBarMenuServices services);
  void construct();
  SpeechRecognizer& recognizer() const { return *parts_.speechRecognizer; }
  Defaults& defaults() const { return *recognizer().services().defaults; }
  MainQueue& mainQueue() const { return *recognizer().services().mainQueue; }
  bool isListening() const { return recognizer().isListening().value(); }

  // The menu model.
  void buildMenu();
  void indexRows(MenuRow& row);
  MenuRow& row(const std::string& id);
  // Applies a change to a row and hands it to the status item when it changed.
  void changeRow(const std::string& id, const std::function<void(MenuRow&)>& change);
  void setChecked(const std::string& id, bool checked);
  void choose(const std::string& row);

  // The status item's title.
  void setTitle(const std::string& title);
  void receiveListeningText(const std::string& text);
  void showListeningText(const std::string& text);
  IdleStatusTitle idleStatusTitle() const;
  void stopWarmupAnimation();
  void showWarmupStatusTitle(const std::string& text);
  void stepWarmupAnimation(std::vector<std::string> frames, uint64_t generation, size_t index);
  void localAIWarmupTextChanged(const std::optional<std::string>& text);
  void applyLocalAIBackendStatus(bool installed);
  void showLocalAINotInstalled();

  StatusBarMenuParts parts_;
  StatusBarMenuServices services_;
  std::vector<Subscription> cancellables_;
  Subscription statusItemEvents_;
  std::unique_ptr<HeaderView> statusHeaderView_;

  MenuRow menu_;
  std::map<std::string, MenuRow*> rows_;
  bool menuBuilt_ = false;

  std::vector<RecentDictationMenuEntry> recentEntries_;
  std::vector<std::string> recentSessionCopyTexts_;
  std::optional<std::string> recentHoverText_;
  WorkItem copiedBadgeReset_;

  // The listening text's throttle: the newest value waits for the window to end.
  WorkItem listeningTextThrottle_;
  std::optional<std::string> pendingListeningText_;

  WorkItem transientStatusReset_;
  std::optional<std::pair<std::string, double>> pendingTransientStatus_;
  std::optional<std::string> activeTransientStatusText_;
  std::optional<std::string> previousLocalAIWarmupStatusText_;
  uint64_t warmupAnimationGeneration_ = 0;
  std::optional<std::string> warmupAnimationTargetText_;
  std::optional<std::string> animatedWarmupStatusText_;
  WorkItem warmupAnimationStep_;
  bool menuIsOpen_ = false;
  int openMenuCount_ = 0;

  std::optional<bool> parakeetBackendInstalled_;
  bool parakeetStatusCheckInProgress_ = false;
  bool parakeetInstallActionInProgress_ = false;
  std::optional<std::string> parakeetInstallStatusText_;
  bool didCheckLegacyParakeetModelMigration_ = false;
  // Set while the status item has no image: the title stands in for it.
  std::string iconTitle_;
  std::string title_;
};

}  // namespace vk
