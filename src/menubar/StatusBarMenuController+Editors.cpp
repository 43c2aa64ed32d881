// The menu's windows: the list editors, the AI settings form, the session
// history and the update checker's row and answers.

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "menubar/ListEditors.h"
#include "menubar/SessionHistory.h"
#include "menubar/StatusBarMenuController.h"

namespace vk {

namespace {

// Also a marker: openEditor looks for this text at the start of the form's note, so pressing Save
// several times during loading shows it once.
constexpr const char* stillLoadingNote =
    "The saved list is still being read, so nothing was saved yet. Your text is kept: press Save again in a moment.";

}  // namespace

// MARK: forms

bool StatusBarMenuController::openForm(FormRequest request, std::function<void(const FormAnswer&)> answered,
                                       std::function<void(size_t)> entryPressed) {
  // formWindow_ doubles as the sign that a form is open, so there is one form at a time. False
  // means nothing was shown and both callbacks were dropped; a caller that keeps state for its
  // window must set it only after true.
  VK_ASSERT_MAIN_QUEUE(mainQueue());
  if (!services_.forms) return false;
  if (formWindow_) {
    log("Window: '" + request.message + "' not opened while another window is open");
    return false;
  }
  services_.workspace->activateSelf();
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  FormEvents events;
  // The controller owns the window that gets these events, so the handler holds it weakly; an
  // answer that comes after the controller is gone does nothing.
  events.answered = [weak, answered = std::move(answered)](FormAnswer answer) {
    auto self = weak.lock();
    if (!self) return;
    // The window is gone before the answer does anything, so an answer may open the next one.
    auto window = std::move(self->formWindow_);
    // The pending title resets belong to the window that just closed. One left behind could write
    // "Copy" on the entry with the same index in the next form.
    self->copyTitleResets_.clear();
    answered(answer);
  };
  if (entryPressed) events.entryPressed = std::move(entryPressed);
  formWindow_ = services_.forms->show(std::move(request), std::move(events));
  return true;
}

// Shows the form and passes its fields to save on button 0; another button discards the edit. When
// the store is still loading at that moment, the same form comes back with the user's fields in
// it, as often as needed, until a Save finds the list read.
void StatusBarMenuController::openEditor(FormRequest form, std::function<bool()> storeLoading,
                                         std::function<void(const std::vector<FormField>&)> save) {
  // The handler keeps its own copy of the form as the template for showing it again, because the
  // one passed to openForm is moved into the window.
  openForm(form, [weak = weak_from_this(), form, storeLoading, save](const FormAnswer& answer) {
    auto self = weak.lock();
    if (!self || answer.button != 0) return;
    if (storeLoading()) {
      log("Editor: '" + form.message + "' not saved, the list is still being read");
      FormRequest again = form;
      again.fields = answer.fields;
      // rfind with position 0 matches only at the very start, so this is a prefix test. The first
      // early Save puts the note above the original text; the second finds it there and adds
      // nothing.
      if (again.informativeText.rfind(stillLoadingNote, 0) != 0)
        again.informativeText = std::string(stillLoadingNote) + "\n\n" + again.informativeText;
      // Can open at once because openForm emptied formWindow_ before it called this handler.
      self->openEditor(std::move(again), storeLoading, save);
      return;
    }
    // self is still locked here and keeps the controller alive during the call. The editors below
    // capture a bare this in save and depend on that.
    save(answer.fields);
  });
}

void StatusBarMenuController::refreshCustomLanguageModelLater() {
  // Queued, so the refresh starts after the save handler that asked for it has returned, with its
  // menu updates and log line done.
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  mainQueue().async([weak] {
    if (auto self = weak.lock())
      self->recognizer().refreshCustomLanguageModel(std::nullopt, {}, self->recognizer().recognitionLocale());
  });
}

// MARK: list editors

void StatusBarMenuController::editVocabulary() {
  // The loading test holds its own copy of the store pointer, so it can be asked at each Save
  // without going through the controller.
  auto store = parts_.recognizerParts.vocabularyStore;
  openEditor(
      list_editors::vocabularyForm(*parts_.recognizerParts.vocabularyStore),
      [store] { return store->isLoading(); },
      [this](const std::vector<FormField>& fields) {
        const std::string line = list_editors::saveVocabulary(*parts_.recognizerParts.vocabularyStore, fields);
        refreshCustomLanguageModelLater();
        refreshTextProcessingItems();
        log(line);
      });
}

void StatusBarMenuController::editSnippets() {
  auto store = parts_.recognizerParts.snippetStore;
  openEditor(
      list_editors::snippetsForm(*parts_.recognizerParts.snippetStore), [store] { return store->isLoading(); },
      [this](const std::vector<FormField>& fields) {
        const std::string line = list_editors::saveSnippets(*parts_.recognizerParts.snippetStore, fields, *services_.uuids);
        refreshTextProcessingItems();
        log(line);
      });
}

void StatusBarMenuController::editSendPhrase() {
  // The phrase lives in the defaults, which have no loading phase here, so the test is a constant
  // false and the form is never shown again by openEditor.
  openEditor(
      list_editors::sendPhraseForm(defaults()), [] { return false; },
      [this](const std::vector<FormField>& fields) {
        const std::string line = list_editors::saveSendPhrase(defaults(), fields);
        refreshSendPhraseItem();
        log(line);
      });
}

void StatusBarMenuController::editProfiles() {
  auto store = parts_.recognizerParts.appProfileStore;
  openEditor(
      list_editors::profilesForm(*parts_.recognizerParts.appProfileStore),
      [store] { return store->isLoading(); },
      [this](const std::vector<FormField>& fields) {
        const std::string line = list_editors::saveProfiles(*parts_.recognizerParts.appProfileStore, fields, *services_.uuids);
        rebuildAppProfilesSubmenu();
        refreshCustomLanguageModelLater();
        log(line);
      });
}

void StatusBarMenuController::refreshSendPhraseItem() {
  // Read back from the defaults instead of taken from the form, so the row shows what was stored.
  const std::string phrase = list_editors::sendPhrase(defaults());
  changeRow("sendPhrase", [&](MenuRow& r) { r.title = "Send Phrase: " + phrase; });
}

// Builds the submenu anew from the store: a disabled row for each profile, a separator, then the
// edit row. The profiles whose bundle IDs include the frontmost application are checked, which can
// be several or none.
void StatusBarMenuController::rebuildAppProfilesSubmenu() {
  // Without the parent row there is nothing to fill, and the later row lookup relies on it being
  // there.
  if (!rows_.count("appProfiles")) return;
  std::optional<std::string> frontmost;
  // Stays empty when there is no frontmost process, no application for it or no bundle identifier;
  // then no profile is checked.
  if (auto pid = services_.workspace->frontmostApplicationPID())
    if (auto app = services_.workspace->runningApplication(*pid)) frontmost = app->bundleIdentifier;
  std::vector<MenuRow> children;
  const auto& profiles = parts_.recognizerParts.appProfileStore->profiles();
  for (size_t i = 0; i < profiles.size(); ++i) {
    const auto& profile = profiles[i];
    MenuRow r;
    // The number is the profile's position, not an identity: after a deletion the same id can
    // stand for another profile.
    r.id = "appProfiles.profile." + std::to_string(i);
    r.kind = MenuRowKind::check;
    r.title = profile.name;
    // A profile "Work" with the IDs a.b and c.d reads "Work (a.b, c.d)"; one without IDs shows the
    // name alone.
    if (!profile.bundleIDs.empty()) {
      r.title += " (";
      for (size_t j = 0; j < profile.bundleIDs.size(); ++j) r.title += (j ? ", " : "") + profile.bundleIDs[j];
      r.title += ")";
    }
    r.enabled = false;
    r.checked = frontmost && std::find(profile.bundleIDs.begin(), profile.bundleIDs.end(), *frontmost) !=
                                 profile.bundleIDs.end();
    children.push_back(std::move(r));
  }
  // The line only divides profiles from the edit row, so without profiles the edit row stands
  // alone.
  if (!children.empty()) {
    MenuRow line;
    line.id = "appProfiles.separator";
    line.kind = MenuRowKind::separator;
    children.push_back(line);
  }
  MenuRow edit;
  edit.id = "appProfiles.edit";
  edit.title = "Edit Profiles...";
  edit.hoverNote = "Add or edit per-app profiles with custom vocabulary and context modes";
  children.push_back(edit);

  MenuRow& submenu = row("appProfiles");
  // The old ids must leave the index while the old children still exist to name them. Going from
  // three profiles to one would otherwise leave the ids ending in 1 and 2 behind. The new children
  // are indexed last, once they sit in the submenu itself.
  for (const auto& old : submenu.children) rows_.erase(old.id);
  changeRow("appProfiles", [&](MenuRow& r) { r.children = std::move(children); });
  for (auto& child : submenu.children) indexRows(child);
}

// MARK: AI final-output settings

void StatusBarMenuController::editFinalOutputSettings() {
  auto proofreader = recognizer().finalOutputProofreader();
  if (!proofreader) return;
  // One snapshot both fills the form and serves as the base for the edited settings, so the fields
  // are applied to the values they were shown with.
  const ProofreadingSettings loaded = proofreader->loadSettings();
  openForm(final_output_editor::form(loaded), [weak = weak_from_this(), proofreader, loaded](const FormAnswer& answer) {
    auto self = weak.lock();
    if (!self || answer.button != 0) return;
    proofreader->saveSettings(final_output_editor::edited(loaded, answer.fields));
    self->refreshTextProcessingItems();
    // Loaded again so that the log tells what the proofreader now holds, not what the form asked
    // for.
    log(final_output_editor::logLine(proofreader->loadSettings()));
  });
}

// MARK: session history

void StatusBarMenuController::showSessionHistory() {
  auto window = session_history::window(parts_.recognizerParts.sessionStore->sessions());
  // The clear button exists only when there were sessions at opening, so button 1 counts as
  // clearing only then.
  const bool any = !window.copyTexts.empty();
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  auto copyTexts = window.copyTexts;
  if (!openForm(
          std::move(window.form),
          [weak, any](const FormAnswer& answer) {
            auto self = weak.lock();
            if (!self || !any || answer.button != 1) return;
            self->parts_.recognizerParts.sessionStore->clearAll();
            // The kept texts go together with the sessions; otherwise a row's index could still
            // copy a dictation that was just cleared.
            self->sessionCopyTexts_.clear();
            self->recentSessionCopyTexts_.clear();
            self->updateRecentDictations(std::nullopt);
            log("Session history cleared");
          },
          [weak](size_t entry) {
            if (auto self = weak.lock()) self->copySessionText(entry);
          }))
    return;
  // Set only after the window has opened. If openForm refuses because the history is already on
  // screen, that window's entries must keep their own texts.
  sessionCopyTexts_ = std::move(copyTexts);
}

void StatusBarMenuController::copySessionText(size_t entry) {
  // Ignores an index with no text, as after clearing.
  if (entry >= sessionCopyTexts_.size()) return;
  recognizer().services().pasteboard->setString(sessionCopyTexts_[entry]);
  // The text is on the pasteboard by now; only the button title needs a window.
  if (!formWindow_) return;
  formWindow_->setEntryButtonTitle(entry, "Copied!");
  // A second press within the second starts the wait again; the title goes
  // back to "Copy", never to "Copied!".
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  // One reset is kept for each entry, so pressing entry 2 leaves the wait of entry 0 alone.
  copyTitleResets_[entry] = mainQueue().asyncAfter(session_history::copiedSeconds, [weak, entry] {
    auto self = weak.lock();
    if (self && self->formWindow_) self->formWindow_->setEntryButtonTitle(entry, "Copy");
  });
}

// MARK: updates

void StatusBarMenuController::showUpdateRow(UpdateRowState state, const std::string& version) {
  // chooseUpdateRow later decides by this state what a click does, so it changes together with the
  // row's title.
  updateRowState_ = state;
  const std::string running = updateChecker_ ? updateChecker_->runningVersion() : services_.runningVersion;
  // An empty version or "0" counts as unknown and leaves the detail blank instead of showing "v0".
  const std::string runningText = running.empty() || running == "0" ? "" : "v" + running;
  changeRow("update", [&](MenuRow& r) {
    r.title = state == UpdateRowState::checking         ? "Checking for Updates…"
              : state == UpdateRowState::updateAvailable ? "Update Available: v" + version + "…"
              : state == UpdateRowState::failed          ? "Update Check Failed — Try Again…"
                                                         : "Check for Updates…";
    // version is used only for an available update and for the up-to-date state, so other callers
    // can omit it. The row is disabled during a check, which keeps a click from starting a second
    // one.
    r.detail = state == UpdateRowState::upToDate ? "v" + version : runningText;
    r.enabled = state != UpdateRowState::checking;
  });
}

void StatusBarMenuController::chooseUpdateRow() {
  if (!updateChecker_) return;
  // With an update already known the click asks for an interactive check, whose result can bring
  // up the offer; otherwise the check is quiet and reports in the row.
  if (updateRowState_ == UpdateRowState::updateAvailable) {
    updateChecker_->checkInteractively();
  } else {
    // Set before the check starts, so that a result arriving quickly is not overwritten by the
    // checking state.
    showUpdateRow(UpdateRowState::checking);
    updateChecker_->checkInBackground();
  }
}

void StatusBarMenuController::handleUpdateCheckFinished(const UpdateCheckResult& result) {
  // The rows do not change under an open menu. One result is held, so a newer one replaces it.
  if (menuIsOpen_) {
    pendingUpdateStatus_ = result;
    return;
  }
  applyUpdateStatus(result);
}

void StatusBarMenuController::applyUpdateStatus(const UpdateCheckResult& result) {
  using Status = UpdateCheckResult::Status;
  switch (result.status) {
    case Status::found:
      // A found result has to carry its update: the row, the log and the offer all read it. The
      // row and badge change for quiet checks too; only an interactive one goes on to an alert.
      showUpdateRow(UpdateRowState::updateAvailable, result.update->version);
      services_.statusItem->setBadge(true);
      log("Update available: v" + result.update->version);
      if (result.interactive) offerUpdate(*result.update);
      return;
    case Status::upToDate:
      showUpdateRow(UpdateRowState::upToDate, updateChecker_->runningVersion());
      services_.statusItem->setBadge(false);
      if (result.interactive)
        services_.alerts->show({"You're up to date!",
                                "Vantrel Kesto " + updateChecker_->runningVersion() +
                                    " is the newest version available.",
                                {"OK"},
                                0},
                               [](size_t) {});
      return;
    case Status::failed:
      // What an earlier check found stays, badge included.
      if (auto known = updateChecker_->availableUpdate())
        showUpdateRow(UpdateRowState::updateAvailable, known->version);
      else
        showUpdateRow(UpdateRowState::failed);
      if (result.interactive)
        services_.alerts->show({"Update check failed", "Vantrel Kesto could not check for updates: " + result.error,
                                {"OK"},
                                0},
                               [](size_t) {});
      return;
  }
}

void StatusBarMenuController::offerUpdate(const AppUpdate& update) {
  const bool hasPage = !update.releasePage.empty();
  std::vector<std::string> buttons = hasPage ? std::vector<std::string>{"Open Release Page", "Later"}
                                             : std::vector<std::string>{"OK"};
  // The last button is the one that declines: index 1 with a release page, index 0 when OK stands
  // alone.
  const size_t later = buttons.size() - 1;
  presentAlert(
      {"A new version of Vantrel Kesto is available!",
       "Vantrel Kesto " + update.version + " is available; you have " + update.currentVersion +
           ". Install it with your package manager.",
       buttons,
       later},
      [weak = weak_from_this(), page = update.releasePage, hasPage](size_t button) {
        // Button 0 is "Open Release Page" or "OK" depending on hasPage, so the index alone does
        // not say whether to open anything.
        auto self = weak.lock();
        if (self && hasPage && button == 0) self->services_.workspace->openURL(page);
      });
}

}  // namespace vk
