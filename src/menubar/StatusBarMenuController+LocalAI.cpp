// Local AI setup from the menu: the backend probe, the install offered when
// Local AI is chosen without it, its removal, and the replacement of a model
// left by an earlier version. The recipes run for minutes, so they run off
// the main thread; everything that touches the controller hops back to it.

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "menubar/StatusBarMenuController.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

constexpr double removingNoticeSeconds = 1.5;
constexpr size_t failureTailLines = 18;
// The download the legacy prompt announces: the English model and its runtime.
constexpr double legacyUpdateBytes = 2'513'033'526.0;

constexpr const char* installPreparingText = "Preparing…";
constexpr const char* noOutputText =
    "The command failed without output. Please verify the optional Local AI assets are available.";

// Breaks at a line feed, a carriage return or the pair, which counts once: "a\r\nb" gives two
// lines, "a\n\nb" gives three with an empty one between. Text without a break gives one line, and
// a break at the end adds an empty last line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is emptied before the next line is
      // gathered.
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

}  // namespace

std::string StatusBarMenuController::installFailureDetail(const std::string& log) {
  // Trimmed before splitting, so blank lines at the end do not use up the tail, and a log of
  // nothing but white space counts as no output.
  const std::string text = unicode::trimmed(log);
  if (text.empty()) return noOutputText;
  const std::vector<std::string> lines = splitLines(text);
  const size_t first = lines.size() > failureTailLines ? lines.size() - failureTailLines : 0;
  std::string tail;
  for (size_t i = first; i < lines.size(); ++i) tail += (i == first ? "" : "\n") + lines[i];
  return tail;
}

LocalAIJobs StatusBarMenuController::localAIJobs() const {
  // The jobs are asked for at each use. Without a provider the set is empty, so callers test the
  // member they want: a missing probe answers "not installed", a missing recipe gives a default
  // result.
  return services_.localAIJobs ? services_.localAIJobs() : LocalAIJobs{};
}

// Runs job on a detached task and hands its result to done on the main queue, with the controller
// locked for the call. A controller that is gone by then loses the result, but the job still runs
// to its end; the cancel token is not passed on to it.
template <typename Result>
void StatusBarMenuController::runLocalAIJob(std::function<Result()> job,
                                            std::function<void(StatusBarMenuController&, Result)> done) {
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  // The queue is captured by itself because the task may outlive the controller and could not
  // reach it through a dead one.
  recognizer().services().tasks->detach(
      [job = std::move(job), done = std::move(done), weak, queue = recognizer().services().mainQueue](
          const CancelToken&) {
        Result result = job();
        // Only the main queue may take the controller: the task holds it weakly.
        queue->async([weak, done, result = std::move(result)] {
          if (auto self = weak.lock()) done(*self, result);
        });
      });
}

// MARK: the backend probe

void StatusBarMenuController::refreshLocalAIBackendStatus(bool force) {
  // Tests whether an answer is known, not which: a known "not installed" also stops an unforced
  // refresh. Even a forced one does not start a second probe beside a running one.
  if (parakeetStatusCheckInProgress_ || (!force && parakeetBackendInstalled_)) return;
  startLocalAIProbe();
}

// Calls then with the answer of a probe that is recent enough. If probe 4 is running, a caller
// content with it waits for 4, while a fresh one waits for 5, which starts when 4 ends. With none
// running and 4 the last, both wait for 5, and it starts now.
void StatusBarMenuController::requestLocalAIProbe(bool fresh,
                                                  std::function<void(StatusBarMenuController&, bool)> then) {
  // A running probe may have started before what the caller just changed.
  const uint64_t wanted = parakeetStatusCheckInProgress_ && !fresh ? localAIProbeNumber_ : localAIProbeNumber_ + 1;
  localAIProbeWaiters_.push_back({wanted, std::move(then)});
  if (!parakeetStatusCheckInProgress_)
    startLocalAIProbe();
  else
    refreshLocalAIItems();
}

void StatusBarMenuController::startLocalAIProbe() {
  // The number ties the answer and the timeout to this probe; the checks on arrival compare it
  // with the latest.
  const uint64_t probe = ++localAIProbeNumber_;
  parakeetStatusCheckInProgress_ = true;
  refreshLocalAIItems();
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  std::function<bool()> find = localAIJobs().findBackend;
  if (!find) {
    // The answer is queued even though it is known already, so waiters are called on a later turn,
    // as with a real probe, and not from inside the call that asked.
    mainQueue().async([weak, probe] {
      if (auto self = weak.lock()) self->applyLocalAIBackendStatus(probe, false);
    });
    return;
  }
  // Armed before the job is detached, so the time limit covers the wait for a thread as well.
  localAIProbeTimeout_ = mainQueue().asyncAfter(localAIProbeSeconds, [weak, probe] {
    if (auto self = weak.lock()) self->localAIProbeTimedOut(probe);
  });
  runLocalAIJob<bool>(std::move(find), [probe](StatusBarMenuController& self, bool installed) {
    self.applyLocalAIBackendStatus(probe, installed);
  });
}

void StatusBarMenuController::applyLocalAIBackendStatus(uint64_t probe, bool installed) {
  // A probe overtaken by a newer one after its time ran out knows less.
  if (probe != localAIProbeNumber_) return;
  parakeetBackendInstalled_ = installed;
  parakeetStatusCheckInProgress_ = false;
  // The answer is in, so the limit no longer applies; when the timeout itself led here, it has
  // already fired.
  localAIProbeTimeout_.cancel();
  // Waiters are sorted into local lists before one is called, because a callback may request
  // another probe and so add to the member list. When probe 4 ends, those wanting 4 or less are
  // answered and those wanting 5 stay.
  std::vector<ProbeWaiter> answered;
  std::vector<ProbeWaiter> waiting;
  for (auto& waiter : localAIProbeWaiters_) (waiter.probe <= probe ? answered : waiting).push_back(std::move(waiter));
  localAIProbeWaiters_ = std::move(waiting);
  // Waiters left over asked for a fresher look, so the next probe starts right away.
  if (!localAIProbeWaiters_.empty())
    startLocalAIProbe();
  else
    refreshLocalAIItems();
  // Called last, when the answer, the flag and the waiting list are settled and a callback can
  // start anything that relies on them.
  for (auto& waiter : answered) waiter.then(*this, installed);
}

void StatusBarMenuController::localAIProbeTimedOut(uint64_t probe) {
  // Does nothing if the probe has answered or a newer one has taken its place.
  if (!parakeetStatusCheckInProgress_ || probe != localAIProbeNumber_) return;
  log("Local AI backend check: no answer within " + std::to_string(static_cast<int>(localAIProbeSeconds)) + " s");
  // Taken as missing; a late answer still replaces this.
  applyLocalAIBackendStatus(probe, false);
}

// MARK: install

void StatusBarMenuController::promptLocalAIDownload(bool selectAfterInstall) {
  VK_ASSERT_MAIN_QUEUE(mainQueue());
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  presentAlert({"Download Vantrel Kesto Local AI?",
                "The optional Vantrel Kesto local AI engine is not installed yet. Vantrel Kesto will "
                "download and install it for you.",
                {"Download", "Cancel"},
                1},
               [weak, selectAfterInstall](size_t button) {
                 if (button != 0) return;
                 if (auto self = weak.lock()) self->installLocalAIBackend(selectAfterInstall);
               });
}

void StatusBarMenuController::installLocalAIBackend(bool selectAfterInstall) {
  VK_ASSERT_MAIN_QUEUE(mainQueue());
  // The same flag covers install and removal, so neither starts while the other runs. It stays set
  // past the end of the recipe, until the probe that follows has answered.
  if (parakeetInstallActionInProgress_) return;
  parakeetInstallActionInProgress_ = true;
  // Progress texts carry this number, which lets the main queue tell a running recipe's texts from
  // those of an ended one.
  const uint64_t recipe = ++localAIRecipeNumber_;
  setLocalAIInstallStatusText(std::string(installPreparingText));
  refreshLocalAIItems();
  log("Local AI install: started");

  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  // Called on the recipe's threads; each text hops to the main queue on its own.
  LocalAIJobs::Progress progress = [weak, recipe, queue = recognizer().services().mainQueue](const std::string& text) {
    queue->async([weak, recipe, text] {
      auto self = weak.lock();
      // Compared on the main queue, where the number also changes. If recipe 7 has ended, the
      // number is 8 or more and a text still queued for 7 is dropped.
      if (!self || self->localAIRecipeNumber_ != recipe) return;
      self->setLocalAIInstallStatusText(text);
    });
  };
  // Taken out of the set here on the main queue, so the task needs nothing from the controller
  // while it runs.
  auto install = localAIJobs().install;
  runLocalAIJob<LocalAIRecipeResult>(
      [install, progress]() -> LocalAIRecipeResult { return install ? install(progress) : LocalAIRecipeResult{}; },
      [selectAfterInstall](StatusBarMenuController& self, LocalAIRecipeResult result) {
        self.finishLocalAIInstall(result, selectAfterInstall);
      });
}

void StatusBarMenuController::finishLocalAIInstall(const LocalAIRecipeResult& result, bool selectAfterInstall) {
  ++localAIRecipeNumber_;  // late progress texts of this recipe are dropped
  setLocalAIInstallStatusText(std::nullopt);
  log("Local AI install: recipe ended with status " + std::to_string(result.status));
  // The install counts as running until the probe has judged it.
  requestLocalAIProbe(true, [result, selectAfterInstall](StatusBarMenuController& self, bool installed) {
    self.parakeetInstallActionInProgress_ = false;
    self.refreshLocalAIItems();
    // A step that failed (the model prefetch, say) is a failed install even
    // when an interpreter imports the package by now.
    if (installed && result.status == 0) {
      // The engine is switched only on this path, so a failed install leaves the user's choice as
      // it was.
      self.showTransientStatus("Local AI model installed", noticeSeconds);
      if (selectAfterInstall) self.selectEngine(SpeechEngine::parakeetTDT);
      return;
    }
    self.presentAlert({"Local AI Install Failed", installFailureDetail(result.log), {"OK"}, 0});
  });
}

// MARK: removal

void StatusBarMenuController::removeParakeetModel() {
  VK_ASSERT_MAIN_QUEUE(mainQueue());
  if (parakeetInstallActionInProgress_) return;
  // Any known answer is enough, "not installed" included, since confirmLocalAIRemoval handles
  // both. Only an unknown state needs a probe first, and one already running will do because
  // nothing has been changed.
  if (parakeetBackendInstalled_) {
    confirmLocalAIRemoval();
    return;
  }
  requestLocalAIProbe(false, [](StatusBarMenuController& self, bool) { self.confirmLocalAIRemoval(); });
}

void StatusBarMenuController::confirmLocalAIRemoval() {
  // An install may have started while the probe ran.
  if (parakeetInstallActionInProgress_) return;
  // An unknown state counts as not installed, so no removal is offered for something that was not
  // found.
  if (!parakeetBackendInstalled_.value_or(false)) {
    showTransientStatus("Local AI model is not installed", noticeSeconds);
    refreshLocalAIItems();
    return;
  }
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  presentAlert({"Remove Local AI Model",
                "Vantrel Kesto will remove its managed local AI backend files from Application Support.",
                {"Remove", "Cancel"},
                1},
               [weak](size_t button) {
                 if (button != 0) return;
                 if (auto self = weak.lock()) self->removeLocalAIBackend();
               });
}

void StatusBarMenuController::removeLocalAIBackend() {
  VK_ASSERT_MAIN_QUEUE(mainQueue());
  // Tested again because an install may have begun while the question was on screen.
  if (parakeetInstallActionInProgress_) return;
  parakeetInstallActionInProgress_ = true;
  refreshLocalAIItems();
  showTransientStatus("Removing Local AI Model...", removingNoticeSeconds);
  log("Local AI removal: started");
  auto remove = localAIJobs().remove;
  runLocalAIJob<LocalAIRecipeResult>(
      [remove]() -> LocalAIRecipeResult { return remove ? remove() : LocalAIRecipeResult{}; },
      [](StatusBarMenuController& self, LocalAIRecipeResult result) { self.finishLocalAIRemoval(result); });
}

void StatusBarMenuController::finishLocalAIRemoval(const LocalAIRecipeResult& result) {
  log("Local AI removal: recipe ended with status " + std::to_string(result.status));
  requestLocalAIProbe(true, [result](StatusBarMenuController& self, bool installed) {
    // Cleared before the engine and the rows are updated, so they no longer see an action in
    // progress.
    self.parakeetInstallActionInProgress_ = false;
    // Dictation moves to the classic engine only when the backend is really gone. If the probe
    // still finds it, the chosen engine stays, whatever status the recipe returned.
    if (!installed && self.recognizer().engine() == SpeechEngine::parakeetTDT)
      self.selectEngine(SpeechEngine::classic);
    else
      self.refreshLocalAIItems();
    // Files the recipe could not delete make a failed removal too, even
    // when no interpreter imports the package any more.
    if (!installed && result.status == 0) {
      self.showTransientStatus("Local AI model removed", noticeSeconds);
      return;
    }
    self.presentAlert({"Local AI Removal Failed", installFailureDetail(result.log), {"OK"}, 0});
  });
}

// MARK: the model of an earlier version

void StatusBarMenuController::checkLegacyParakeetModelMigration() {
  VK_ASSERT_MAIN_QUEUE(mainQueue());
  if (didCheckLegacyParakeetModelMigration_) return;
  // Set before the folders are looked up, so a call that stops early, for example because an
  // install is running, uses up the check too.
  didCheckLegacyParakeetModelMigration_ = true;
  if (!services_.legacyLocalAIModelFolders) return;
  const std::vector<std::filesystem::path> folders = services_.legacyLocalAIModelFolders();
  if (folders.empty() || parakeetInstallActionInProgress_) return;
  std::string names;
  for (const auto& folder : folders) names += (names.empty() ? "" : ", ") + folder.filename().string();
  log("LegacyParakeetMigration: detected legacy model folder(s): " + names);

  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  // The size is given in decimal gigabytes: 2,513,033,526 bytes divided by 1e9 reads "2.51 GB".
  presentAlert(
      {"Update Vantrel Kesto Local AI Model",
       "An updated English-only Local AI model is available. Vantrel Kesto will remove the previous multilingual model "
       "and download the new model (" +
           formatFixed(legacyUpdateBytes / 1e9, 2) + " GB). You can keep using Vantrel Kesto — no restart required.",
       {"Update Now", "Later"},
       1},
      [weak](size_t button) {
        auto self = weak.lock();
        if (!self) return;
        if (button == 0)
          self->migrateLegacyLocalAIModel();
        else
          log("LegacyParakeetMigration: user deferred update");
      });
}

void StatusBarMenuController::migrateLegacyLocalAIModel() {
  VK_ASSERT_MAIN_QUEUE(mainQueue());
  // The flag is tested but not set: installLocalAIBackend ends this sequence and returns at once
  // when it finds it set.
  if (parakeetInstallActionInProgress_) return;
  auto removeFolders = localAIJobs().removeLegacyModelFolders;
  runLocalAIJob<LegacyModelRemoval>(
      [removeFolders]() -> LegacyModelRemoval { return removeFolders ? removeFolders() : LegacyModelRemoval{}; },
      [](StatusBarMenuController& self, LegacyModelRemoval removal) { self.finishLegacyModelRemoval(removal); });
}

void StatusBarMenuController::finishLegacyModelRemoval(const LegacyModelRemoval& removal) {
  for (const auto& folder : removal.removed) log("LegacyParakeetMigration: removed " + folder.string());
  for (const auto& failure : removal.failures) log("LegacyParakeetMigration: " + failure);
  // Judged by the failures alone, so a run that had nothing to remove also counts as complete.
  const bool everythingWent = removal.failures.empty();
  // A fresh probe, since one begun earlier could still have seen the deleted files. Its answer
  // only updates the known status; the install follows either way.
  requestLocalAIProbe(true, [everythingWent](StatusBarMenuController& self, bool) {
    self.showTransientStatus(everythingWent ? "Removed previous Local AI model"
                                            : "Some previous Local AI model files could not be removed",
                             noticeSeconds);
    // The new model goes in whatever stayed behind; the engine choice is left alone.
    self.installLocalAIBackend(false);
  });
}

}  // namespace vk
