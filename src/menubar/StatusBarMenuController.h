#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "localai/LocalAIRecipes.h"
#include "localai/ManagedPython.h"
#include "localai/ModelInstallStore.h"
#include "menubar/MenuText.h"
#include "menubar/StatusBarController.h"
#include "menubar/UpdateChecker.h"
#include "platform/Forms.h"
#include "platform/StatusItem.h"
#include "platform/UpdateFeed.h"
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

// Local AI's setup work as the menu runs it. Every job blocks for seconds to
// minutes, bounds its own waits on other processes and runs off the main
// thread; progress texts may come from any thread.
struct LocalAIJobs {
  using Progress = std::function<void(const std::string&)>;
  // Whether an interpreter that imports the recognition package exists.
  std::function<bool()> findBackend;
  std::function<LocalAIRecipeResult(const Progress&)> install;
  std::function<LocalAIRecipeResult()> remove;
  std::function<LegacyModelRemoval()> removeLegacyModelFolders;
};

// The desktop and the program around the menu.
struct StatusBarMenuServices {
  std::shared_ptr<StatusItem> statusItem;
  std::shared_ptr<Alerts> alerts;
  // The editors' and the history's windows.
  std::shared_ptr<Forms> forms;
  std::shared_ptr<Workspace> workspace;
  // Fresh identifiers for edited snippets and profiles.
  std::shared_ptr<Uuids> uuids;
  // The maker's release feed; none: no update checks.
  std::shared_ptr<UpdateFeed> updateFeed;
  // The running version; "0" when unknown.
  std::string runningVersion;
  // Ends the program the way SIGTERM does.
  std::function<void()> quit;
  // Main thread: Local AI's jobs set up with the settings as they are now
  // (the remembered interpreter, the model name). Empty: no Local AI here.
  std::function<LocalAIJobs()> localAIJobs;
  // Main thread, quick: the folders of an outdated Local AI model that exist.
  std::function<std::vector<std::filesystem::path>()> legacyLocalAIModelFolders;
  // Where "make run" users find the settings, for the no-tray log line.
  std::string settingsLocation;
  // The installed-model records and download states; the menu hears of their changes.
  std::shared_ptr<ModelDownloadManager> modelDownloads;
  // The settings file could not be read at start; the menu says so.
  std::optional<UnreadableSettingsFile> unreadableSettings;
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
  // How long a notice the user must see (a dictation that did not go in)
  // stays in the title when the menu is not opened meanwhile, from the last
  // time it was told.
  static constexpr double keptNoticeSeconds = 10.0;
  static constexpr double copiedBadgeSeconds = 0.95;
  // How long the Local AI backend probe may take before it counts as missing.
  static constexpr double localAIProbeSeconds = 15.0;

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
  // Once per launch: offers to replace an outdated Local AI model.
  void checkLegacyParakeetModelMigration() override;

  void showTransientStatus(const std::string& text, double duration) override;
  // A notice the user must see: it waits for a dictation or an open menu to
  // end, no other notice takes its place, and it stays until the menu has
  // shown it or for `keptNoticeSeconds` (again from the start when told
  // again), or until the next dictation starts.
  void showNoticeUntilSeen(const std::string& text);
  void refreshStatusHeader();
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
  // Local AI setup: each flow runs its work off the main thread and ends with
  // a fresh probe; a second install or removal while one runs is ignored.
  void promptLocalAIDownload(bool selectAfterInstall);
  void installLocalAIBackend(bool selectAfterInstall);
  // The "Manage Local AI Model..." row: confirmation, then the removal.
  void removeParakeetModel();
  void removeLocalAIBackend();
  void migrateLegacyLocalAIModel();
  // A recipe's log as a failure alert shows it: its last lines.
  static std::string installFailureDetail(const std::string& log);
  void selectAIFinalOutputMode(FinalOutputAIMode mode);
  void selectContextMode(const std::string& rawValue);
  void handleLiveOutputToggle(bool on);
  void openFullPrivacyPolicy();
  void openHelp();
  void openSiriPhrases();
  void openAbout();
  void quit();

  // Editors and windows. Each opens a modal form; while one is open the
  // others do nothing.
  void editVocabulary();
  void editSnippets();
  void editSendPhrase();
  void editProfiles();
  void editFinalOutputSettings();
  void showSessionHistory();
  void copySessionText(size_t entry);
  void refreshSendPhraseItem();
  void rebuildAppProfilesSubmenu();
  bool isFormOpen() const { return formWindow_ != nullptr; }

  // Updates.
  void handleUpdateCheckFinished(const UpdateCheckResult& result);
  void applyUpdateStatus(const UpdateCheckResult& result);
  void chooseUpdateRow();
  const std::shared_ptr<FeedUpdateChecker>& updateChecker() const { return updateChecker_; }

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
  const std::vector<std::string>& sessionCopyTexts() const { return sessionCopyTexts_; }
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
  void startNotice(const std::string& text, double duration, bool kept);
  // Once nothing holds notices back any more: the notice that must be seen
  // first, else the one parked; false when none waited.
  bool showWaitingNotice();
  // Local AI backend probes: one at a time, off the main thread, bounded.
  // `then` runs on the main queue with the answer of a probe started no
  // earlier than this request (`fresh`) or of the one already running.
  void requestLocalAIProbe(bool fresh, std::function<void(StatusBarMenuController&, bool installed)> then);
  void startLocalAIProbe();
  void applyLocalAIBackendStatus(uint64_t probe, bool installed);
  void localAIProbeTimedOut(uint64_t probe);
  LocalAIJobs localAIJobs() const;
  // Runs a blocking job off the main thread and hands its result to `done`
  // on the main queue, if the controller is still there.
  template <typename Result>
  void runLocalAIJob(std::function<Result()> job,
                     std::function<void(StatusBarMenuController&, Result)> done);
  void finishLocalAIInstall(const LocalAIRecipeResult& result, bool selectAfterInstall);
  void finishLocalAIRemoval(const LocalAIRecipeResult& result);
  void finishLegacyModelRemoval(const LegacyModelRemoval& removal);
  void confirmLocalAIRemoval();

  // A modal alert, with the program brought in front of other windows first.
  void presentAlert(const AlertRequest& request, std::function<void(size_t button)> answer = [](size_t) {});
  // Forms: one at a time. `answered` gets the answer after the window is gone.
  bool openForm(FormRequest request, std::function<void(const FormAnswer&)> answered,
                std::function<void(size_t)> entryPressed = {});
  // A list editor over a store: Save hands the fields to `save`, unless the
  // store is still reading its file, when the form comes back with the text
  // as typed so that nothing is lost.
  void openEditor(FormRequest form, std::function<bool()> storeLoading,
                  std::function<void(const std::vector<FormField>&)> save);
  void refreshCustomLanguageModelLater();
  enum class UpdateRowState { idle, checking, upToDate, updateAvailable, failed };
  void showUpdateRow(UpdateRowState state, const std::string& version = "");
  void offerUpdate(const AppUpdate& update);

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
  // The notice that must be seen: waiting, or the active one.
  std::optional<std::string> pendingKeptNotice_;
  bool activeNoticeIsKept_ = false;
  // The menu has opened on it: it goes when the menu closes.
  bool keptNoticeSeen_ = false;
  std::optional<std::string> previousLocalAIWarmupStatusText_;
  uint64_t warmupAnimationGeneration_ = 0;
  std::optional<std::string> warmupAnimationTargetText_;
  std::optional<std::string> animatedWarmupStatusText_;
  WorkItem warmupAnimationStep_;
  bool menuIsOpen_ = false;
  int openMenuCount_ = 0;

  std::unique_ptr<FormWindow> formWindow_;
  std::vector<std::string> sessionCopyTexts_;
  std::map<size_t, WorkItem> copyTitleResets_;

  std::shared_ptr<FeedUpdateChecker> updateChecker_;
  std::optional<UpdateCheckResult> pendingUpdateStatus_;
  UpdateRowState updateRowState_ = UpdateRowState::idle;

  std::optional<bool> parakeetBackendInstalled_;
  // Local AI was chosen before the probe answered: the gate waits for it.
  bool parakeetSelectionWaitsForProbe_ = false;
  WorkItem localAIProbeTimeout_;
  // The number of the newest probe started.
  uint64_t localAIProbeNumber_ = 0;
  struct ProbeWaiter {
    uint64_t probe;  // the answer of this probe or a later one will do
    std::function<void(StatusBarMenuController&, bool)> then;
  };
  std::vector<ProbeWaiter> localAIProbeWaiters_;
  // The running install recipe's number: its progress texts count only while it runs.
  uint64_t localAIRecipeNumber_ = 0;
  bool parakeetStatusCheckInProgress_ = false;
  bool parakeetInstallActionInProgress_ = false;
  std::optional<std::string> parakeetInstallStatusText_;
  bool didCheckLegacyParakeetModelMigration_ = false;
  // Set while the status item has no image: the title stands in for it.
  std::string iconTitle_;
  std::string title_;
};

}  // namespace vk
