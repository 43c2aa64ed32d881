// The menu's rows: how they are built, kept current, and what choosing one does.

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "menubar/StatusBarMenuController.h"
#include "platform/Unicode.h"
#include "recognition/AudioDeviceInfo.h"

namespace vk {

namespace {

// Builds the tray menu as a tree of rows, keeps those rows in step with the settings and services,
// and turns a chosen row id into an action. buildMenu makes the tree, stores it in menu_ and
// indexes it; after that the refresh methods change rows in place through setChecked and
// changeRow. choose maps an id to a handler, which typically stores a new value and then updates
// the row from it. The menu hooks refresh the rows when the first menu opens and settle the header
// when the last one closes. Row ids tie these parts together, so renaming one means changing
// buildMenu, the tables, the refresh methods and choose alike.
constexpr size_t recentRowCount = 5;
constexpr const char* privacyDocumentFile = "privacy-policy.html";
// The maker's pages.
constexpr const char* makerPrivacyPage = "https://vantrelkesto.com/privacy";
constexpr const char* makerGuidePage = "https://vantrelkesto.com/guide/";

constexpr const char* localAITitle = "Vantrel Kesto Local AI (Most Accurate, Optional)";
constexpr const char* localAIDownloadNote =
    "Use the optional Vantrel Kesto local AI model. If it is not installed yet, Vantrel Kesto will offer to download "
    "it for you.";
constexpr const char* liveOutputNote =
    "Live Output shows your words as underlined text in the field while you speak, through Vantrel Kesto's IBus "
    "input method, then replaces them with the final result.\n\nIt needs IBus as your input method; without it the "
    "words are edited into the field through the accessibility bus or typed, and a terminal gets only the final "
    "text.\n\nEverything stays offline on this computer. We do not upload or store your dictation anywhere else. Any "
    "saved dictation history stays only on this computer and can be deleted anytime.";

// raw does three jobs: it is the suffix of the row id ("mode.email"), the value stored under
// TextProcessor::contextModeKey, and the text compared with the current mode to place the check
// mark. A spelling that differs from rawValue of the mode would leave the row unmarked after it is
// chosen.
struct ContextModeRow {
  const char* raw;
  const char* title;
  const char* note;
};
constexpr ContextModeRow contextModeRows[] = {
    {"general", "General", "Normal cleanup using your current smart-text settings."},
    {"casual", "casual",
     "Natural quick-message mode. Uses your current smart-text settings and lowercases the final output."},
    {"email", "Email",
     "More polished writing. Forces filler cleanup, auto-correction, and numbered-list formatting on."},
    {"code", "Code",
     "Protects technical text. Removes fillers, turns off auto-correction and list formatting, and skips the AI "
     "final-output pass."},
    {"notes", "Notes",
     "Structured note-taking. Forces filler cleanup and numbered-list formatting on, while leaving auto-correction at "
     "your normal setting."},
};

// absentValue is what a toggle takes as the current state while the key is not stored. It has to
// agree with what TextProcessor::isEnabled reports for a missing key, or the first click would
// store the state already shown. With fillerRemoval absent, the value counts as true and the first
// click stores false.
struct SmartTextRow {
  const char* id;
  TextProcessor::Setting setting;
  bool absentValue;
};
constexpr SmartTextRow smartTextRows[] = {
    {"fillerRemoval", TextProcessor::Setting::fillerRemoval, true},
    {"numberedLists", TextProcessor::Setting::numberedLists, true},
    {"autoCorrection", TextProcessor::Setting::autoCorrection, false},
    {"voiceSnippets", TextProcessor::Setting::voiceSnippets, true},
};

// id is the complete row id here, without a prefix added later. title is appended to the submenu's
// own title, so choosing rewrite gives "AI Final Output: Rewrite".
struct AIModeRow {
  const char* id;
  FinalOutputAIMode mode;
  const char* title;
};
constexpr AIModeRow aiModeRows[] = {
    {"ai.off", FinalOutputAIMode::off, "Off"},
    {"ai.proofread", FinalOutputAIMode::proofread, "Proofread"},
    {"ai.rewrite", FinalOutputAIMode::rewrite, "Rewrite"},
};

// The other row helpers go through this one, so a default that should hold for each of them
// belongs here. Ids have to be unique within the menu because rows are looked up by id afterwards;
// the root alone uses the empty id, which menuWillHighlight treats as no row.
MenuRow item(std::string id, std::string title, std::string note = "", MenuRowKind kind = MenuRowKind::action) {
  MenuRow r;
  r.id = std::move(id);
  r.kind = kind;
  r.title = std::move(title);
  r.hoverNote = std::move(note);
  return r;
}

MenuRow check(std::string id, std::string title, std::string note) {
  return item(std::move(id), std::move(title), std::move(note), MenuRowKind::check);
}

MenuRow separator(std::string id) { return item(std::move(id), "", "", MenuRowKind::separator); }

// A text line that cannot be chosen: it is disabled here, and choose has no action for such ids.
MenuRow note(std::string id, std::string text) {
  MenuRow r = item(std::move(id), std::move(text), "", MenuRowKind::note);
  r.enabled = false;
  return r;
}

// The children are taken by value, so a caller has to finish a child row before passing it; later
// changes reach it through the index built at the end of buildMenu.
MenuRow submenu(std::string id, std::string title, std::string note, std::vector<MenuRow> children) {
  MenuRow r = item(std::move(id), std::move(title), std::move(note), MenuRowKind::submenu);
  r.children = std::move(children);
  return r;
}


std::string fileURL(const std::filesystem::path& file) { return "file://" + file.string(); }

}  // namespace

// MARK: building

void StatusBarMenuController::buildMenu() {
  // Rows are assembled as local values, moved into menu_, indexed, and then given their marks.
  // Some texts and marks are left for the first opening: the writing mode marks, the snippet and
  // vocabulary titles and the recent dictations are filled in by the refreshes in menuWillOpen.
  MenuRow root = item("", "");
  root.kind = MenuRowKind::submenu;

  MenuRow header = item("header", "", "", MenuRowKind::header);
  header.enabled = false;
  root.children.push_back(header);
  // Dictation in another language than the desktop's says so under the header.
  const auto localeNotice = recognizer().recognitionLocaleNotice();
  // The row is created even without a notice and merely hidden, so the tree keeps the same shape
  // whether or not there is something to say. The same pattern is used for the unreadable settings
  // note and the update row.
  MenuRow speechLocale = note("speech.locale", localeNotice.value_or(""));
  speechLocale.hidden = !localeNotice;
  root.children.push_back(speechLocale);
  // The settings in use are not the user's: they hear of it where they look.
  const auto& unreadable = services_.unreadableSettings;
  MenuRow settingsNote = note("settings.unreadable", unreadable ? menu_text::unreadableSettingsNote(*unreadable) : "");
  settingsNote.hidden = !unreadable;
  root.children.push_back(settingsNote);
  // The recent dictations panel: its section line, five rows, the empty line,
  // the description that replaces the rows, and inserting the newest again.
  root.children.push_back(note("recent.section", "RECENT DICTATIONS — click to copy"));
  // The rows exist from the start, empty and hidden, with ids recent.0 to recent.4.
  // updateRecentDictations fills and reveals as many as it has entries, and choose accepts the
  // same range, so all three loops must keep using recentRowCount.
  for (size_t i = 0; i < recentRowCount; ++i) {
    MenuRow r = item("recent." + std::to_string(i), "");
    r.hidden = true;
    r.cutShort = true;
    root.children.push_back(r);
  }
  root.children.push_back(note("recent.empty", "No recent dictations yet."));
  MenuRow hover = note("recent.hover", "");
  hover.hidden = true;
  root.children.push_back(hover);
  MenuRow reinsert = item("recent.reinsert", "Insert Latest Dictation Again");
  // Stays disabled until updateRecentDictations finds at least one entry and a text inserter.
  reinsert.enabled = false;
  root.children.push_back(reinsert);
  root.children.push_back(item("recent.viewAll", "View all recent dictations"));
  MenuRow liveOutput = item("liveOutput", "Live Output", liveOutputNote, MenuRowKind::toggle);
  liveOutput.checked = recognizer().isLiveOutputEnabled();
  root.children.push_back(liveOutput);
  root.children.push_back(separator("separator.1"));

  // These rows carry no marks yet. They are set through the index further down, where the stored
  // settings are read with smartTextRows.
  std::vector<MenuRow> smartText = {
      check("fillerRemoval", "Remove Filler Words", "Strip 'um', 'uh', 'like', and other filler words from output"),
      check("numberedLists", "Format Numbered Lists", "Detect spoken numbered sequences and format them as a list"),
      check("autoCorrection", "Auto-Correction (\"actually…\")",
            "Say 'actually' (or 'no wait', 'I mean', 'sorry') to replace the previous clause. Without punctuation, it "
            "replaces the most recent time/number."),
      check("voiceSnippets", "Voice Snippets", "Expand short trigger phrases into longer text automatically"),
  };
  std::vector<MenuRow> aiModes = {
      check("ai.off", "Off", "Insert transcribed text without an AI final pass."),
      check("ai.proofread", "Proofread",
            "Fix grammar and spelling while keeping your voice.\nMakes dictation significantly longer; output isn't "
            "always better with it."),
      check("ai.rewrite", "Rewrite",
            "Rewrite transcribed text in your chosen style (see Settings).\nMakes dictation significantly longer; "
            "output isn't always better with it."),
      separator("ai.separator"),
      item("ai.settings", "Settings...", "Adjust rewrite style, temperature, max tokens, and sampling mode"),
  };
  MenuRow autoLearn = check("autoLearn", "Auto-Learn Per App", "Automatically remember vocabulary corrections for each app");
  // Must be set before the row is listed in the submenu below, since the list copies it and a
  // later change to this local would not reach the menu.
  autoLearn.checked = recognizer().appProfileStore().isAutoLearnEnabled();
  // Starts without children; the call to rebuildAppProfilesSubmenu at the end of this method comes
  // after the row can be found by id.
  MenuRow appProfiles = submenu("appProfiles", "App Profiles...", "Per-app vocabulary and context mode settings", {});
  root.children.push_back(submenu(
      "textProcessing", "Text Processing & Vocabulary", "",
      {submenu("smartText", "Smart Text Features", "Text processing features applied to dictation output", smartText),
       submenu("aiFinalOutput", "AI Final Output", "Choose one AI final-output mode: Off, Proofread, or Rewrite.",
               aiModes),
       item("vocabulary", "Edit Vocabulary...",
                 "Add custom words and phrases for improved recognition in Dual and Local AI companion modes.\nUp to "
                 "500 terms. Stored locally."),
       item("snippets", "Edit Snippets...", "Add or edit trigger phrases and their text replacements"),
       item("sendPhrase", "Send Phrase...", "Phrase to end dictation and press Return/Enter"), autoLearn,
       separator("textProcessing.separator"), appProfiles}));

  MenuRow accuracy = check("accuracyOverSpeed", "Accuracy Over Speed (Dual/Local AI)",
                           "When primary is empty in Dual or Local AI companion sessions, wait a bit longer for Classic "
                           "to stabilize before finalizing.");
  // This title lasts only until refreshEngineItems runs below: refreshLocalAIItems then renames
  // the row and hides it unless the backend is known to be installed.
  MenuRow remove = item("localAI.remove", "Manage Local AI Model...", "Remove the Vantrel Kesto local AI model.");
  MenuRow enginesText = note("enginesInfo.text", enginesDescription());
  root.children.push_back(submenu(
      "engine", "Speech Engine", "",
      {check("engine.localAI", localAITitle, localAIDownloadNote),
       check("engine.dual", "Dual — Dictation + Classic (Accurate, Fast + Lowest System Resources)",
             "Runs Dictation (primary) and Classic (secondary) side by side.\nSecondary is log-only for comparison."),
       separator("engine.separator"), accuracy, remove, submenu("enginesInfo", "About Engines…", "", {enginesText})}));

  root.children.push_back(submenu(
      "triggerKey", "Trigger Key", "",
      {check("key.fn", menu_text::triggerKeyName("fn"),
             "Use the Fn key as push-to-talk trigger (most keyboards handle Fn themselves and never report it)"),
       check("key.rightOption", menu_text::triggerKeyName("rightOption"),
             "Use the right Alt key as push-to-talk trigger"),
       separator("triggerKey.separator"),
       item("siriPhrases", "Keyboard Shortcut for Dictation…",
            "Bind a key of your desktop to the session-bus method that starts a dictation")}));

  MenuRow bluetooth = note("bluetoothNote", "");
  // Whether there is anything to say depends on the audio devices, which refreshAudioFeedbackItems
  // checks on opening; until then the line stays hidden.
  bluetooth.hidden = true;
  root.children.push_back(submenu(
      "audioFeedback", "Audio Feedback", "",
      {check("soundEffects", "Sound Effects",
             "Play audio feedback when dictation starts and stops. Automatically muted while Bluetooth audio is "
             "active."),
       check("lowerVolume", "Lower Volume While Listening", "Reduce system volume while recording to improve accuracy"),
       bluetooth}));

  std::vector<MenuRow> modes;
  // The loop takes the ids from the same table that choose and refreshTextProcessingItems walk, so
  // a mode added to contextModeRows gets its row, its action and its mark together.
  for (const auto& mode : contextModeRows) modes.push_back(check(std::string("mode.") + mode.raw, mode.title, mode.note));
  root.children.push_back(submenu(
      "writingMode", "Writing Mode",
      "Casual lowercases output. Email/Code/Notes adjust filler removal, auto-correction, and lists.", modes));
  root.children.push_back(separator("separator.2"));
  MenuRow update = item("update", "Check for Updates…");
  // Without an update feed both the row and its separator are hidden. Hiding just the row would
  // leave two separators next to each other.
  update.hidden = !services_.updateFeed;
  root.children.push_back(update);
  MenuRow updateSeparator = separator("separator.update");
  updateSeparator.hidden = !services_.updateFeed;
  root.children.push_back(updateSeparator);
  root.children.push_back(item("help", "Help..."));
  root.children.push_back(item("about", "About..."));
  root.children.push_back(separator("separator.3"));
  root.children.push_back(submenu(
      "privacy", "Privacy & Legal", "",
      {item("privacy.full", "Open Full Privacy, Terms, GDPR & EULA…", "Open the complete bundled legal policy document"),
       separator("privacy.separator"), note("privacy.summary", privacySummary())}));
  root.children.push_back(separator("separator.4"));
  MenuRow quitRow = item("quit", "Quit Vantrel Kesto");
  quitRow.keyEquivalent = "q";
  root.children.push_back(quitRow);

  // The tree is moved to its lasting place before it is indexed, and the old index is emptied
  // first so that no id from a former tree survives. The row lookups below depend on this order.
  menu_ = std::move(root);
  rows_.clear();
  indexRows(menu_);
  for (const auto& smart : smartTextRows) row(smart.id).checked = TextProcessor::isEnabled(smart.setting, defaults());
  refreshAIFinalOutputItems();
  // Besides setting the engine marks, this can start the first background check of the Local AI
  // backend, as its state may still be unknown here.
  refreshEngineItems();
  refreshTriggerKeyItems();
  row("soundEffects").checked = parts_.soundEffects->isEnabled();
  row("lowerVolume").checked = parts_.lowerVolume->isEnabled();
  // The marks set above are already part of the tree handed over here. menuBuilt_ turns true only
  // afterwards, so the refreshes above run while it is still false, and the two calls below run
  // with it true.
  services_.statusItem->setMenu(menu_);
  menuBuilt_ = true;
  showUpdateRow(UpdateRowState::idle);
  rebuildAppProfilesSubmenu();
}

// MARK: refresh

void StatusBarMenuController::refreshTextProcessingItems() {
  // Rereads the stored values instead of trusting what was just chosen, so the toggles, the mode
  // choices and the opening of the menu can share this method.
  for (const auto& smart : smartTextRows) setChecked(smart.id, TextProcessor::isEnabled(smart.setting, defaults()));
  refreshAIFinalOutputItems();
  // One stored mode is compared with each row, so the former choice loses its mark in the same
  // pass that marks the new one.
  const std::string mode = rawValue(TextProcessor::contextMode(defaults()));
  for (const auto& context : contextModeRows) setChecked(std::string("mode.") + context.raw, mode == context.raw);
  const size_t snippets = recognizer().snippetStore().snippets().size();
  changeRow("snippets", [&](MenuRow& r) { r.title = menu_text::snippetsTitle(snippets); });
  const std::string vocabulary = menu_text::vocabularyTitle(recognizer().vocabularyStore().vocabularyTerms());
  changeRow("vocabulary", [&](MenuRow& r) { r.title = vocabulary; });
}

// Marks the current mode and rewrites the submenu row as a whole. Title, note and enabled state
// are set together so that a model that appears later brings the normal row back.
void StatusBarMenuController::refreshAIFinalOutputItems() {
  const auto& proofreader = recognizer().finalOutputProofreader();
  // Without a proofreader there are no settings to read, and the mode counts as off.
  const FinalOutputAIMode mode = proofreader ? proofreader->loadSettings().mode : FinalOutputAIMode::off;
  std::string title;
  for (const auto& ai : aiModeRows) {
    setChecked(ai.id, ai.mode == mode);
    if (ai.mode == mode) title = ai.title;
  }
  // Where the desktop has no on-device model the modes would only ever report
  // it unavailable: the row says so instead of offering them.
  const auto& model = recognizer().services().languageModel;
  // A model that exists but reports modelNotReady does not count as missing, so the modes can
  // still be chosen while it gets ready. A null model, or one unavailable for another reason,
  // disables the row.
  const bool noModelHere = !model || (!model->availability().available &&
                                      model->availability().reason != LanguageModelUnavailableReason::modelNotReady);
  changeRow("aiFinalOutput", [&](MenuRow& r) {
    r.enabled = !noModelHere;
    r.title = noModelHere ? "AI Final Output: no on-device language model here" : "AI Final Output: " + title;
    r.hoverNote = noModelHere ? "No on-device language model is available on this computer: dictated text is "
                                "inserted without an AI proofread or rewrite."
                              : "Choose one AI final-output mode: Off, Proofread, or Rewrite.";
  });
}

// Marks follow the recognizer's engine, not the row that was clicked. That is why selectEngine can
// call this to put the marks right when a choice of Local AI could not be carried out.
void StatusBarMenuController::refreshEngineItems() {
  setChecked("engine.dual", recognizer().engine() == SpeechEngine::dual);
  setChecked("engine.localAI", recognizer().engine() == SpeechEngine::parakeetTDT);
  setChecked("accuracyOverSpeed", defaults().optionalBool(recognizer_keys::accuracyOverSpeed).value_or(false));
  refreshLocalAIItems();
}

// Reads the key back from the trigger key part, then refreshes the status header as well, so a
// change of key needs no separate header update.
void StatusBarMenuController::refreshTriggerKeyItems() {
  const std::string key = parts_.triggerKey->currentRawValue();
  setChecked("key.fn", key == "fn");
  setChecked("key.rightOption", key == "rightOption");
  refreshStatusHeader();
}

// Shows one of three states on the Local AI row: checking, installing, or at rest. The backend
// state is an optional, where empty means not yet known; for the Remove row unknown is treated as
// not installed.
void StatusBarMenuController::refreshLocalAIItems() {
  // Nothing to refresh before the rows are indexed, and this also avoids starting a check for a
  // menu that does not exist yet.
  if (!rows_.count("engine.localAI")) return;
  // Starts a check only when the answer is unknown and none is running, so repeated openings of
  // the menu do not pile up checks.
  if (!parakeetBackendInstalled_ && !parakeetStatusCheckInProgress_) refreshLocalAIBackendStatus(false);
  const bool busy = parakeetInstallActionInProgress_;
  const bool installed = parakeetBackendInstalled_.value_or(false);
  // Only a probe that a choice or a flow waits for says so; the background one is silent.
  const bool checking = parakeetStatusCheckInProgress_ && !localAIProbeWaiters_.empty();
  // Checking takes precedence over installing in the text, but enabled depends on the install
  // alone. With the status text "40%" an install shows "Vantrel Kesto Local AI (Optional, 40%)";
  // with an empty status the plain title stays.
  changeRow("engine.localAI", [&](MenuRow& r) {
    r.enabled = !busy;
    if (checking) {
      r.title = "Vantrel Kesto Local AI (Optional, checking…)";
      r.hoverNote = "Checking whether the Local AI backend is installed…";
    } else if (busy) {
      const std::string status = parakeetInstallStatusText_.value_or("");
      r.title = status.empty() ? localAITitle : "Vantrel Kesto Local AI (Optional, " + status + ")";
      r.hoverNote = "Optional Local AI model install is in progress. " +
                    (parakeetInstallStatusText_ ? *parakeetInstallStatusText_ : std::string("Install in progress"));
    } else {
      r.title = localAITitle;
      r.hoverNote = installed ? "Use the optional Vantrel Kesto local AI model." : localAIDownloadNote;
    }
  });
  // During an install or removal the row is greyed out but keeps its place if the model is
  // installed; it disappears when the model is not.
  changeRow("localAI.remove", [&](MenuRow& r) {
    r.title = "Remove Local AI Model";
    r.enabled = !busy && installed;
    r.hidden = !installed;
    r.hoverNote = "Remove the Vantrel Kesto local AI model.";
  });
}

void StatusBarMenuController::refreshAudioFeedbackItems() {
  // Read once because it feeds both the check mark and the Bluetooth note; the note depends on the
  // sound setting as well as on the two default devices.
  const bool sounds = parts_.soundEffects->isEnabled();
  setChecked("soundEffects", sounds);
  setChecked("lowerVolume", parts_.lowerVolume->isEnabled());
  const AudioDevices& devices = *recognizer().services().audioDevices;
  const auto text = menu_text::bluetoothNote(sounds, isDefaultInputDeviceBluetooth(devices),
                                             isDefaultOutputDeviceBluetooth(devices));
  changeRow("bluetoothNote", [&](MenuRow& r) {
    r.title = text.value_or("");
    r.hidden = !text;
  });
}

// Has two modes. Without hover text it reloads the entries from the session store and shows them;
// with hover text it keeps the loaded entries and shows the description in their place.
// recentSessionCopyTexts_ is rebuilt along with recentEntries_ so that row i and copy text i stay
// the same dictation.
void StatusBarMenuController::updateRecentDictations(const std::optional<std::string>& hoverText) {
  if (!hoverText) {
    recentEntries_ = menu_text::recentDictationEntries(parts_.recognizerParts.sessionStore->sessions(),
                                                       recognizer().services().clock->now());
    recentSessionCopyTexts_.clear();
    for (const auto& entry : recentEntries_) recentSessionCopyTexts_.push_back(entry.copyText);
  }
  // A text of nothing but white space counts as no description: the recent rows are shown, though
  // from the entries already loaded, because hoverText itself was given.
  std::string description = unicode::trimmed(hoverText.value_or(""));
  recentHoverText_ = description.empty() ? std::nullopt : std::optional<std::string>(description);
  const bool describing = recentHoverText_.has_value();
  changeRow("recent.hover", [&](MenuRow& r) {
    r.title = description;
    r.hidden = !describing;
  });
  // With three entries and no description, rows 0 to 2 are shown and rows 3 and 4 hidden. Rows
  // beyond the entries keep their old title, which does not matter while they are hidden.
  for (size_t i = 0; i < recentRowCount; ++i) {
    changeRow("recent." + std::to_string(i), [&](MenuRow& r) {
      if (i < recentEntries_.size()) {
        r.title = recentEntries_[i].text;
        r.detail = recentEntries_[i].relativeTimestamp;
      }
      r.hidden = describing || i >= recentEntries_.size();
    });
  }
  // Shown only when there is neither an entry nor a description, so it does not appear next to
  // either.
  changeRow("recent.empty", [&](MenuRow& r) { r.hidden = describing || !recentEntries_.empty(); });
  changeRow("recent.viewAll", [&](MenuRow& r) { r.hidden = describing; });
  changeRow("recent.reinsert", [&](MenuRow& r) {
    r.hidden = describing;
    r.enabled = !recentEntries_.empty() && recognizer().textInserter() != nullptr;
  });
}

// The copied text comes from recentSessionCopyTexts_ and not from the row's title. An index beyond
// the loaded entries is ignored.
void StatusBarMenuController::copyRecentDictation(size_t index) {
  if (index >= recentSessionCopyTexts_.size()) return;
  recognizer().services().pasteboard->setString(recentSessionCopyTexts_[index]);
  changeRow("recent.section", [](MenuRow& r) { r.title = "RECENT DICTATIONS — Copied!"; });
  // The timer may fire after the controller is gone, so it holds a weak pointer and does nothing
  // in that case.
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  copiedBadgeReset_ = mainQueue().asyncAfter(copiedBadgeSeconds, [weak] {
    if (auto self = weak.lock())
      self->changeRow("recent.section", [](MenuRow& r) { r.title = "RECENT DICTATIONS — click to copy"; });
  });
}

// Inserts the first of the loaded copy texts, the one row recent.0 copies. The conditions are
// checked again here, since the row's enabled state dates from its last refresh.
void StatusBarMenuController::reinsertLatestDictation() {
  const auto& inserter = recognizer().textInserter();
  if (recentSessionCopyTexts_.empty() || !inserter) return;
  // A running dictation has its own use for the inserter's target; capturing a new one here is
  // avoided by leaving early.
  if (isListening()) {
    log("Recent dictation: not inserted again while listening");
    return;
  }
  // The target is captured immediately before inserting, so the text goes to what is current now
  // and not to the target of an earlier dictation.
  inserter->captureTarget();
  inserter->insert(recentSessionCopyTexts_.front(), false, [] {});
  log("Recent dictation: inserted again");
}

// MARK: actions

void StatusBarMenuController::choose(const std::string& id) {
  // The rows, the recent entries and the probe flags are used here without a lock, so choices have
  // to arrive on the main queue.
  VK_ASSERT_MAIN_QUEUE(mainQueue());
  // Ids that belong to a table are handled first, and their return ends the call; the map below
  // covers the single actions. A row added to one of these tables needs no entry in the map.
  for (const auto& smart : smartTextRows)
    if (id == smart.id) return toggleSetting(TextProcessor::settingKey(smart.setting), smart.absentValue);
  for (const auto& ai : aiModeRows)
    if (id == ai.id) return selectAIFinalOutputMode(ai.mode);
  for (const auto& mode : contextModeRows)
    if (id == std::string("mode.") + mode.raw) return selectContextMode(mode.raw);
  for (size_t i = 0; i < recentRowCount; ++i)
    if (id == "recent." + std::to_string(i)) return copyRecentDictation(i);
  // The handlers capture this directly, which is fine because the map is local and a handler runs
  // before choose returns.
  const std::map<std::string, std::function<void()>> actions = {
      {"recent.reinsert", [this] { reinsertLatestDictation(); }},
      {"liveOutput", [this] { handleLiveOutputToggle(!recognizer().isLiveOutputEnabled()); }},
      {"autoLearn", [this] { toggleAutoLearn(); }},
      {"accuracyOverSpeed", [this] { toggleAccuracyOverSpeed(); }},
      {"soundEffects", [this] { toggleSoundEffects(); }},
      {"lowerVolume", [this] { toggleLowerVolume(); }},
      {"key.fn", [this] { selectTriggerKey("fn"); }},
      {"key.rightOption", [this] { selectTriggerKey("rightOption"); }},
      {"engine.dual", [this] { selectEngine(SpeechEngine::dual); }},
      {"engine.localAI", [this] { selectEngine(SpeechEngine::parakeetTDT); }},
      {"localAI.remove", [this] { removeParakeetModel(); }},
      {"siriPhrases", [this] { openSiriPhrases(); }},
      {"help", [this] { openHelp(); }},
      {"about", [this] { openAbout(); }},
      {"privacy.full", [this] { openFullPrivacyPolicy(); }},
      {"recent.viewAll", [this] { showSessionHistory(); }},
      {"vocabulary", [this] { editVocabulary(); }},
      {"snippets", [this] { editSnippets(); }},
      {"sendPhrase", [this] { editSendPhrase(); }},
      {"appProfiles.edit", [this] { editProfiles(); }},
      {"ai.settings", [this] { editFinalOutputSettings(); }},
      {"update", [this] { chooseUpdateRow(); }},
      {"quit", [this] { quit(); }},
  };
  // Ids without an action, such as those of notes, separators and submenus, are ignored.
  if (auto found = actions.find(id); found != actions.end()) found->second();
}

// Flips the stored value, or defaultValue while nothing is stored, and always writes an explicit
// value. After the first click the default therefore no longer matters for that key.
void StatusBarMenuController::toggleSetting(const std::string& key, bool defaultValue) {
  const bool current = defaults().optionalBool(key).value_or(defaultValue);
  defaults().set(key, !current);
  refreshTextProcessingItems();
}

void StatusBarMenuController::toggleAutoLearn() {
  defaults().set("appProfile.autoLearn", !recognizer().appProfileStore().isAutoLearnEnabled());
  // Read back through the profile store, so the mark and the log line show what the store now
  // reports rather than what was meant to be written.
  const bool now = recognizer().appProfileStore().isAutoLearnEnabled();
  setChecked("autoLearn", now);
  log(std::string("Auto-Learn Per App: ") + (now ? "true" : "false"));
}

void StatusBarMenuController::toggleAccuracyOverSpeed() {
  // A missing key counts as false, the same fallback refreshEngineItems uses, so the first click
  // stores true.
  const bool current = defaults().optionalBool(recognizer_keys::accuracyOverSpeed).value_or(false);
  defaults().set(recognizer_keys::accuracyOverSpeed, !current);
  const bool now = defaults().optionalBool(recognizer_keys::accuracyOverSpeed).value_or(false);
  setChecked("accuracyOverSpeed", now);
  log(std::string("Companion fallback mode: accuracyOverSpeed=") + (now ? "true" : "false"));
}

void StatusBarMenuController::toggleSoundEffects() {
  // The part is switched first so the change takes effect at once, then the value is stored under
  // its key. The whole audio group is refreshed afterwards because the Bluetooth note depends on
  // this setting; the volume toggle below has no such dependency and updates just its own mark.
  const bool enabled = !parts_.soundEffects->isEnabled();
  parts_.soundEffects->setEnabled(enabled);
  defaults().set("soundEnabled", enabled);
  refreshAudioFeedbackItems();
}

void StatusBarMenuController::toggleLowerVolume() {
  const bool enabled = !parts_.lowerVolume->isEnabled();
  parts_.lowerVolume->setEnabled(enabled);
  defaults().set("lowerVolumeEnabled", enabled);
  setChecked("lowerVolume", enabled);
}

void StatusBarMenuController::selectTriggerKey(const std::string& rawValue) {
  // The part must switch before the refresh at the end, which reads the current key from it.
  // triggerKey.explicitSelection records that this value was chosen in the menu, and it is set
  // even when the key chosen is the one already in use.
  parts_.triggerKey->select(rawValue);
  defaults().set("triggerKey", rawValue);
  defaults().set("triggerKey.explicitSelection", true);
  refreshTriggerKeyItems();
}

// Dual is applied directly. Local AI goes through the backend state first: unknown starts a probe
// and returns, known but not installed offers the download and returns, and installed falls
// through to the change. The recognizer and the stored setting stay untouched on both early
// returns.
void StatusBarMenuController::selectEngine(SpeechEngine engine) {
  if (engine == SpeechEngine::parakeetTDT) {
    if (!parakeetBackendInstalled_) {
      // The probe may take seconds: the choice waits for its answer off the
      // main thread while the row says it is checking.
      if (std::exchange(parakeetSelectionWaitsForProbe_, true)) return;
      requestLocalAIProbe(false, [](StatusBarMenuController& self, bool installed) {
        // Cleared before anything else, or later choices made while the state is unknown would
        // return early for good. The repeated selectEngine call relies on the probe having
        // recorded its answer in parakeetBackendInstalled_; if that were still empty, it would ask
        // for another probe.
        self.parakeetSelectionWaitsForProbe_ = false;
        if (installed)
          self.selectEngine(SpeechEngine::parakeetTDT);
        else
          self.promptLocalAIDownload(true);
      });
      return;
    }
    if (!*parakeetBackendInstalled_) {
      // Puts the marks back on the engine in use before the prompt appears, since the choice has
      // not taken effect.
      refreshEngineItems();
      promptLocalAIDownload(true);
      return;
    }
  }
  // The recognizer takes the engine before the refresh, because the marks are read from it; the
  // stored value is written in the same step so both agree.
  recognizer().setEngine(engine);
  defaults().set("speechEngine", rawValue(engine));
  refreshEngineItems();
}

void StatusBarMenuController::selectAIFinalOutputMode(FinalOutputAIMode mode) {
  if (const auto& proofreader = recognizer().finalOutputProofreader()) {
    // The settings are loaded, changed in one field and saved whole, so style, temperature and the
    // other values survive a change of mode. Without a proofreader nothing is saved and the
    // refresh shows Off.
    ProofreadingSettings settings = proofreader->loadSettings();
    settings.mode = mode;
    proofreader->saveSettings(settings);
  }
  refreshTextProcessingItems();
}

void StatusBarMenuController::selectContextMode(const std::string& rawValue) {
  // Stores the raw value as it stands in contextModeRows; the refresh reads it back through
  // TextProcessor to move the mark.
  defaults().set(TextProcessor::contextModeKey, rawValue);
  refreshTextProcessingItems();
}

// Turning the feature off happens at once, while turning it on waits for the answer to an alert.
// In both cases the row is then set from the recognizer's own state, so Cancel leaves it showing
// off.
void StatusBarMenuController::handleLiveOutputToggle(bool on) {
  auto showStored = [this] { setChecked("liveOutput", recognizer().isLiveOutputEnabled()); };
  if (!on) {
    recognizer().setLiveOutputEnabled(false);
    showStored();
    return;
  }
  // The answer may come long after this call returns, so the callback holds a weak pointer and
  // does nothing once the controller is gone.
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  presentAlert(
      {"Enable Live Output?",
       "Live Output shows your words in the text field as you speak, as underlined text from Vantrel Kesto's own "
       "IBus input method.\n\n"
       "There is nothing to allow or to add in the IBus preferences: Vantrel Kesto starts its input method, which "
       "registers itself with your IBus and is selected only while you dictate; your keyboard layout comes back "
       "after each dictation. Without IBus, the words are edited into the field through the accessibility bus or "
       "typed.\n\nVantrel Kesto is completely offline. Your speech and text are never sent to us or any server. The "
       "only network activity is checking for app updates.",
       {"Enable Live Output", "Cancel"},
       1},
      [weak](size_t button) {
        auto self = weak.lock();
        if (!self) return;
        // Button numbers follow the order of the labels: 0 is Enable Live Output, and any other
        // answer leaves the setting as it was.
        if (button == 0) self->recognizer().setLiveOutputEnabled(true);
        self->setChecked("liveOutput", self->recognizer().isLiveOutputEnabled());
      });
}

void StatusBarMenuController::presentAlert(const AlertRequest& request, std::function<void(size_t button)> answer) {
  // The application is activated before the alert is shown. Alerts from this controller should go
  // through this method so that they get the same treatment.
  services_.workspace->activateSelf();
  services_.alerts->show(request, std::move(answer));
}

void StatusBarMenuController::openFullPrivacyPolicy() {
  const auto document = recognizer().services().folders->resources() / privacyDocumentFile;
  std::error_code error;
  // The overload with an error code does not throw; a missing or unreadable path simply gives
  // false, and the maker's web page is opened in place of the bundled document.
  if (std::filesystem::is_regular_file(document, error)) {
    services_.workspace->openURL(fileURL(document));
    return;
  }
  services_.workspace->openURL(makerPrivacyPage);
}

void StatusBarMenuController::openHelp() { services_.workspace->openURL(makerGuidePage); }

// This desktop's shortcut is a key bound to the session-bus method.
void StatusBarMenuController::openSiriPhrases() {
  presentAlert(
      {"Start Dictation with a Keyboard Shortcut",
       "Bind a key in your desktop's keyboard settings (a custom shortcut) to this command:\n\n"
       "gdbus call --session --dest com.vantrelkesto.VantrelKesto --object-path /com/vantrelkesto/VantrelKesto "
       "--method com.vantrelkesto.VantrelKesto.StartDictation\n\n"
       "Pressing the key starts a dictation that stops by itself after two seconds of silence.",
       {"OK"},
       0});
}

void StatusBarMenuController::openAbout() {
  presentAlert({"Vantrel Kesto",
                "On-device dictation: hold the trigger key, speak, and let go. Your speech is recognised "
                "on this computer and never leaves it.",
                {"OK"},
                0});
}

void StatusBarMenuController::quit() {
  log("Quit chosen in the menu");
  // The callback may be empty, and calling an empty std::function would throw.
  if (services_.quit) services_.quit();
}

// MARK: menu hooks

void StatusBarMenuController::menuWillOpen(const std::string&) {
  menuIsOpen_ = true;
  // Submenus are counted too, and the refresh runs only for the first menu. Opening the root takes
  // the count from 0 to 1 and refreshes; a submenu takes it from 1 to 2 and returns here, so rows
  // do not change under the pointer as submenus open.
  if (openMenuCount_++ > 0) return;
  // The header shows it: seen.
  if (activeNoticeIsKept_ && !isListening()) keptNoticeSeen_ = true;
  // Settings can change while the menu is closed, for example in a window or through another part
  // of the program, so the rows are read anew on each first opening.
  refreshEngineItems();
  setChecked("liveOutput", recognizer().isLiveOutputEnabled());
  refreshAudioFeedbackItems();
  refreshTextProcessingItems();
  setChecked("autoLearn", recognizer().appProfileStore().isAutoLearnEnabled());
  // A sound server started since shows now; a microphone coming or going
  // shows by itself.
  recognizer().updateMenuEngineReadiness();
  refreshStatusHeader();
  updateStatusItemIcon(isListening());
  updateRecentDictations(std::nullopt);
  // A running check takes precedence over an update already found. The version is read only when
  // known is true, as there is nothing to read it from otherwise.
  const bool known = updateChecker_ && updateChecker_->availableUpdate();
  if (updateChecker_ && updateChecker_->isChecking())
    showUpdateRow(UpdateRowState::checking);
  else
    showUpdateRow(known ? UpdateRowState::updateAvailable : UpdateRowState::idle,
                  known ? updateChecker_->availableUpdate()->version : "");
  rebuildAppProfilesSubmenu();
}

void StatusBarMenuController::menuDidClose(const std::string&) {
  // Mirrors the count in menuWillOpen. With a submenu open the count is 2, so closing it returns
  // early and closing the root does the work below. The lower bound keeps a surplus close from
  // making the count negative, which would spoil the test for the first opening.
  const int before = openMenuCount_;
  openMenuCount_ = std::max(0, openMenuCount_ - 1);
  if (before > 1) return;
  // Drops a description left by the last highlighted row, so the next opening starts with the
  // recent dictations.
  updateRecentDictations(std::nullopt);
  menuIsOpen_ = false;
  // An update status kept back until now is applied after menuIsOpen_ is false. The exchange
  // empties the slot first, so applying it cannot see or repeat the same pending value.
  if (auto update = std::exchange(pendingUpdateStatus_, std::nullopt)) applyUpdateStatus(*update);
  // The seen flag is reset whether or not a kept notice is still active, because the exchange is
  // evaluated first. A seen notice is then cleared, and its timer is cancelled so that it cannot
  // fire later and clear a newer status.
  if (std::exchange(keptNoticeSeen_, false) && activeNoticeIsKept_) {
    transientStatusReset_.cancel();
    clearTransientStatus();
    return;
  }
  // A waiting notice gets the header before the idle title does. While listening neither is shown,
  // so the header of the running dictation is left alone.
  if (!isListening() && showWaitingNotice()) return;
  if (!isListening()) refreshIdleStatusTitle();
}

// Replaces the recent dictations with the highlighted row's note, or restores them when nothing is
// highlighted, the id is unknown or the row has no note. The id is checked against the index
// before row is called on it.
void StatusBarMenuController::menuWillHighlight(const std::string& menu, const std::string& id) {
  if (menu.empty() || id.empty() || !rows_.count(id)) {
    updateRecentDictations(std::nullopt);
    return;
  }
  const std::string& description = row(id).hoverNote;
  updateRecentDictations(description.empty() ? std::nullopt : std::optional<std::string>(description));
}

// MARK: texts

const std::string& StatusBarMenuController::enginesDescription() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The same holds for privacySummary; buildMenu copies each text into a disabled note row.
  static const std::string text =
      "Dual (Best Output)\n"
      "- Dictation (primary) and Classic (secondary) run side by side for accuracy and vocabulary.\n"
      "- Best for tricky proper nouns, mixed content and command-heavy dictation.\n"
      "- Uses your custom vocabulary and the terms it learned from your corrections.\n"
      "- Dictation streams live feedback while Classic cross-checks the vocabulary.\n"
      "- The best choice for formatting commands like \"new line\" or \"comma\".\n"
      "\n"
      "Vantrel Kesto Local AI (Most Accurate, Optional)\n"
      "- Added in Vantrel Kesto 0.1, at no extra cost.\n"
      "- Vantrel Kesto's own language rules refine the raw model output (word error rate of about 3 to 5%).\n"
      "- Vantrel Kesto installs and manages the backend for you.\n"
      "- Uses hardware acceleration where the computer offers it.\n"
      "- English-only model.\n"
      "- Classic companion assist rescues vocabulary and punctuation.\n"
      "- The command pipeline (send/stop, new line/paragraph, all-caps, emoji names) is kept.\n"
      "- Runs fully on this computer, with no time limit.\n"
      "- Needs Python 3.10 or newer.\n"
      "- Vantrel Kesto downloads it the first time you select the engine.\n"
      "- Removing it from the Speech Engine menu frees the disk space again.";
  return text;
}

const std::string& StatusBarMenuController::privacySummary() {
  static const std::string text =
      "QUICK SUMMARY\n"
      "PRIVACY POLICY\n"
      "Your voice and your transcriptions stay on this computer. Speech is recognised by the on-device recogniser; "
      "nothing is sent to us or to anyone else.\n\n"
      "What stays local:\n"
      "• Voice recordings and transcriptions\n"
      "• Session history\n"
      "• Custom vocabulary\n"
      "• Application settings and preferences\n"
      "• Downloaded Local AI runtime and model files\n\n"
      "No analytics, no telemetry, no crash reports, no tracking.\n\n"
      "Permissions we request:\n"
      "• Microphone, for dictation\n"
      "• Speech recognition\n"
      "• Accessibility, to insert text into other applications\n"
      "• Network, only for the optional Local AI downloads and update checks\n\n"
      "TERMS OF USE\n"
      "1. Vantrel Kesto and its parts remain the property of their makers; you receive a licence to use it.\n"
      "2. You may not reverse engineer, modify or redistribute the software except where the law allows it.\n"
      "3. The software is provided as is, without warranty of any kind.\n"
      "4. These terms may change; the current version is always the one shipped with the application.";
  return text;
}

}  // namespace vk
