/*
 * Drives the tray icon, its title and the menu's header row from the recognizer's state, and
 * connects the sources that change them. Callbacks from the recognizer, the stores and the
 * downloads hop to the main queue with a weak pointer, then update shared fields such as the
 * active notice and the install text. Title and header are worked out afresh from those fields, so
 * a field must be set before its refresh is called. Row changes go out through changeRow, which
 * passes on real changes only. Notices held back by a dictation or an open menu wait in two slots,
 * one of them for notices the user must see.
 */
#include "menubar/StatusBarMenuController.h"

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "platform/Unicode.h"

namespace vk {

// The header row as the coordinator updates it after a stop.
class StatusBarMenuController::HeaderView : public StatusHeaderMenuItemView {
 public:
  explicit HeaderView(StatusBarMenuController& owner) : owner_(owner) {}
  // Goes through changeRow, so an update that leaves both the dot and the text as they were does
  // not reach the status item.
  void update(int state, const std::string& text) override {
    owner_.changeRow("header", [&](MenuRow& row) {
      row.indicator = state;
      row.title = text;
    });
  }

 private:
  // A plain reference is enough: the controller owns this view through a unique_ptr and so
  // outlives it.
  StatusBarMenuController& owner_;
};

namespace {

// One picture per state: no tray shows the title beside the icon, so the
// icon itself says whether we listen or cannot.
constexpr const char* menuBarIconFile = "MenuBarIcon.png";
constexpr const char* listeningIconFile = "MenuBarIconListening.png";
constexpr const char* unavailableIconFile = "MenuBarIconUnavailable.png";

}  // namespace

// MARK: construction

std::shared_ptr<StatusBarMenuController> StatusBarMenuController::create(StatusBarMenuParts parts,
                                                                         StatusBarMenuServices services) {
  std::shared_ptr<StatusBarMenuController> controller(
      new StatusBarMenuController(std::move(parts), std::move(services)));
  // A separate step because construct() calls weak_from_this(), which yields an empty pointer
  // until a shared_ptr owns the object. Run from the constructor, every callback would find the
  // controller gone.
  controller->construct();
  return controller;
}

StatusBarMenuController::StatusBarMenuController(StatusBarMenuParts parts, StatusBarMenuServices services)
    : parts_(std::move(parts)), services_(std::move(services)) {}

// Defined here because HeaderView is only declared in the header, and the unique_ptr to it needs
// the complete type to delete it.
StatusBarMenuController::~StatusBarMenuController() = default;

void StatusBarMenuController::construct() {
  VK_ASSERT_MAIN_QUEUE(mainQueue());
  // A missing tray does not end construction: the user is told where the settings are, and the
  // rows and subscriptions are set up all the same.
  if (!services_.statusItem->isAvailable())
    tellUser("Status item: this desktop shows no system tray; settings live in " + services_.settingsLocation,
             "no system tray on this desktop: dictation works, but there is no menu; the settings are in " +
                 services_.settingsLocation);
  // Must exist before refreshStatusHeader() below, which uses it without a null check. The rows
  // must be built before that call too, as changeRow silently ignores an id it does not know.
  statusHeaderView_ = std::make_unique<HeaderView>(*this);
  buildMenu();
  updateStatusItemIcon(false);
  refreshStatusHeader();
  refreshTextProcessingItems();
  updateRecentDictations(std::nullopt);
  refreshLocalAIBackendStatus(true);

  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  // Wraps a handler so that it runs on the main queue with its own copy of the value. The weak
  // pointer is locked only when the queued work runs, so work that outlives the controller does
  // nothing. Since the state may have moved on by then, handlers that depend on it ask for the
  // current one.
  auto onMain = [weak, queue = recognizer().services().mainQueue](auto work) {
    return [weak, queue, work](const auto& value) {
      queue->async([weak, work, value] {
        if (auto self = weak.lock()) work(*self, value);
      });
    };
  };
  cancellables_.push_back(recognizer().menuBarText().subscribe(
      onMain([](StatusBarMenuController& self, const std::string& text) { self.receiveListeningText(text); })));
  cancellables_.push_back(recognizer().localAIWarmupStatusText().subscribe(
      onMain([](StatusBarMenuController& self, const std::optional<std::string>& text) {
        self.localAIWarmupTextChanged(text);
      })));
  cancellables_.push_back(recognizer().menuEngineReadiness().subscribe(
      onMain([](StatusBarMenuController& self, const MenuEngineReadiness&) {
        self.refreshStatusHeader();
        self.updateStatusItemIcon(self.isListening());
      })));
  cancellables_.push_back(recognizer().isListening().subscribe(
      onMain([](StatusBarMenuController& self, const bool& listening) {
        // Values come after a hop: the state now is what counts.
        if (self.menuIsOpen_ || listening != self.isListening()) return;
        if (!listening) {
          self.showWaitingNotice();
          return;
        }
        // The dictation's text takes the title and the header. A notice
        // concerns the dictation it was raised for: one on show has been
        // shown, and does not come back after this dictation, where it would
        // read as this one's (its dictation is in the recent dictations); one
        // told meanwhile waits for this dictation's end.
        if (self.activeNoticeIsKept_) {
          self.transientStatusReset_.cancel();
          self.activeTransientStatusText_.reset();
          self.activeNoticeIsKept_ = false;
          self.refreshStatusHeader();
        }
      })));
  cancellables_.push_back(parts_.recognizerParts.vocabularyStore->changeSubject().subscribe(
      onMain([](StatusBarMenuController& self, const std::monostate&) { self.refreshTextProcessingItems(); })));

  // Both may come from any thread.
  recognizer().setOnVocabularyLearned([weak, queue = recognizer().services().mainQueue](const std::string& term) {
    queue->async([weak, term] {
      auto self = weak.lock();
      // A learned word is dropped during a dictation, not parked for its end as other notices are.
      if (!self || self->isListening()) return;
      self->showTransientStatus("Learned: " + term, noticeSeconds);
    });
  });
  recognizer().setOnProofreadingNotice([weak, queue = recognizer().services().mainQueue](const std::string& notice) {
    queue->async([weak, notice] {
      if (auto self = weak.lock()) self->showTransientStatus(notice, noticeSeconds);
    });
  });
  // A dictation that did not go in is told until the user has seen it.
  recognizer().setOnNotInsertedNotice([weak, queue = recognizer().services().mainQueue](const std::string& notice) {
    queue->async([weak, notice] {
      if (auto self = weak.lock()) self->showNoticeUntilSeen(notice);
    });
  });
  if (const auto& inserter = recognizer().textInserter()) {
    inserter->setOnNotice([weak, queue = recognizer().services().mainQueue](const std::string& notice) {
      queue->async([weak, notice] {
        if (auto self = weak.lock()) self->showNoticeUntilSeen(notice);
      });
    });
  }

  if (services_.modelDownloads) {
    services_.modelDownloads->setOnStateChange([weak, queue = recognizer().services().mainQueue] {
      queue->async([weak] {
        if (auto self = weak.lock()) self->refreshLocalAIItems();
      });
    });
  }

  StatusItemEvents events;
  events.menuWillOpen = [weak](const std::string& menu) {
    if (auto self = weak.lock()) self->menuWillOpen(menu);
  };
  events.menuDidClose = [weak](const std::string& menu) {
    if (auto self = weak.lock()) self->menuDidClose(menu);
  };
  events.highlighted = [weak](const std::string& menu, const std::string& row) {
    if (auto self = weak.lock()) self->menuWillHighlight(menu, row);
  };
  events.chosen = [weak](const std::string& row) {
    if (auto self = weak.lock()) self->choose(row);
  };
  statusItemEvents_ = services_.statusItem->observe(std::move(events));

  if (services_.updateFeed) {
    updateChecker_ = FeedUpdateChecker::create(services_.updateFeed, recognizer().services().mainQueue,
                                               services_.runningVersion);
    // Set before start(), so that a check finishing early already finds its handler.
    updateChecker_->onCheckFinished = [weak](const UpdateCheckResult& result) {
      if (auto self = weak.lock()) self->handleUpdateCheckFinished(result);
    };
    updateChecker_->start();
  }
}

StatusHeaderMenuItemView* StatusBarMenuController::statusHeaderView() {
  return menuBuilt_ ? statusHeaderView_.get() : nullptr;
}

// MARK: the model's rows

void StatusBarMenuController::indexRows(MenuRow& r) {
  // Keeps raw addresses into the menu_ tree. Whatever moves or replaces rows in a children list
  // must index them again, or rows_ points at dead rows.
  rows_[r.id] = &r;
  for (auto& child : r.children) indexRows(child);
}

// Throws std::out_of_range for an unknown id, unlike changeRow, which ignores it.
MenuRow& StatusBarMenuController::row(const std::string& id) { return *rows_.at(id); }

void StatusBarMenuController::changeRow(const std::string& id, const std::function<void(MenuRow&)>& change) {
  auto found = rows_.find(id);
  if (found == rows_.end()) return;
  // A full copy, children included, so that the comparison below can tell whether the change did
  // anything.
  MenuRow before = *found->second;
  change(*found->second);
  if (menuBuilt_ && !(before == *found->second)) services_.statusItem->updateRow(*found->second);
}

void StatusBarMenuController::setChecked(const std::string& id, bool checked) {
  changeRow(id, [checked](MenuRow& r) { r.checked = checked; });
}

// MARK: icon and title

void StatusBarMenuController::setTitle(const std::string& title) {
  title_ = title;
  // The two parts are stored apart so that icon and text can change independently. With no image,
  // "STT" and " Local AI: x" show as "STT Local AI: x"; the leading space the callers add
  // separates them.
  services_.statusItem->setTitle(iconTitle_ + title_);
}

void StatusBarMenuController::updateStatusItemIcon(bool listening) {
  // Grey like the header's dot while the engine or the microphone is not ready.
  const bool unavailable = !listening && !recognizer().menuEngineReadiness().value().isReady();
  StatusItemIcon icon;
  const auto image = recognizer().services().folders->resources() /
                     (listening ? listeningIconFile : unavailable ? unavailableIconFile : menuBarIconFile);
  std::error_code error;
  // The overload with an error code returns false for a missing or unreadable file and does not
  // throw; the icon then carries just its symbol name.
  if (std::filesystem::is_regular_file(image, error)) icon.image = image;
  icon.symbol = listening ? "media-record" : unavailable ? "microphone-sensitivity-muted" : "audio-input-microphone";
  iconTitle_ = services_.statusItem->setIcon(icon) ? "" : (listening ? "STT ON" : "STT");
  services_.statusItem->setTitle(iconTitle_ + title_);
  // The check for a null updateChecker_ matters: construct() calls this before the checker is
  // made, and without a feed there is none. While listening the badge stays as it was.
  if (!listening) services_.statusItem->setBadge(updateChecker_ && updateChecker_->availableUpdate());
}

void StatusBarMenuController::setListening(bool listening) {
  VK_ASSERT_MAIN_QUEUE(mainQueue());
  updateStatusItemIcon(listening);
  if (listening) {
    stopWarmupAnimation();
    animatedWarmupStatusText_.reset();
    setTitle("");
  } else if (!menuIsOpen_) {
    // Asks the recognizer itself, so its listening value must already be false here; otherwise the
    // call returns without touching the title.
    refreshIdleStatusTitle();
  }
  refreshStatusHeader();
}

// Combine's throttle keeping the latest: the first value goes at once, later
// ones at most once per window, the newest winning.
void StatusBarMenuController::receiveListeningText(const std::string& text) {
  // With texts at 0, 0.03 and 0.07 s, the first shows at once, the second is overwritten by the
  // third, and the third shows at 0.1 s and opens the next window. A window that ends with nothing
  // waiting ends the chain.
  if (listeningTextThrottle_.isPending()) {
    pendingListeningText_ = text;
    return;
  }
  showListeningText(text);
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  listeningTextThrottle_ = mainQueue().asyncAfter(listeningTextThrottleSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->listeningTextThrottle_.cancel();  // this window is over
    if (!self->pendingListeningText_) return;
    std::string next = std::move(*self->pendingListeningText_);
    self->pendingListeningText_.reset();
    self->receiveListeningText(next);
  });
}

void StatusBarMenuController::showListeningText(const std::string& text) {
  // Checked when the text is shown, not when it came: one held by the throttle past the end of the
  // dictation is dropped here.
  if (!isListening() || menuIsOpen_) return;
  setTitle(menu_text::listeningTitle(text));
}

StatusBarMenuController::IdleStatusTitle StatusBarMenuController::idleStatusTitle() const {
  using Kind = IdleStatusTitle::Kind;
  // The order below is the priority: a notice beats the install progress, which beats the warm-up.
  // An empty text counts as none, so the next source gets its turn.
  if (isListening() || menuIsOpen_) return {};
  if (activeTransientStatusText_ && !activeTransientStatusText_->empty())
    return {Kind::text, *activeTransientStatusText_};
  if (parakeetInstallStatusText_ && !parakeetInstallStatusText_->empty())
    return {Kind::text, "Local AI: " + *parakeetInstallStatusText_};
  const auto& warmup = recognizer().localAIWarmupStatusText().value();
  if (warmup && !warmup->empty()) return {Kind::warmup, *warmup};
  return {};
}

void StatusBarMenuController::stopWarmupAnimation() {
  // The new number makes a step that still runs after the cancel return without drawing. The text
  // shown so far is left alone; callers that want the next animation to begin from nothing reset
  // it themselves.
  ++warmupAnimationGeneration_;
  warmupAnimationTargetText_.reset();
  warmupAnimationStep_.cancel();
}

void StatusBarMenuController::refreshIdleStatusTitle() {
  VK_ASSERT_MAIN_QUEUE(mainQueue());
  if (isListening() || menuIsOpen_) {
    stopWarmupAnimation();
    animatedWarmupStatusText_.reset();
    return;
  }
  const IdleStatusTitle title = idleStatusTitle();
  if (title.kind == IdleStatusTitle::Kind::warmup) {
    showWarmupStatusTitle(title.text);
    return;
  }
  stopWarmupAnimation();
  animatedWarmupStatusText_.reset();
  setTitle(title.kind == IdleStatusTitle::Kind::text ? " " + title.text : "");
}

void StatusBarMenuController::showWarmupStatusTitle(const std::string& text) {
  // The animation to this text has already finished, so only the title needs writing again, for
  // instance after a notice covered it.
  if (warmupAnimationTargetText_ == text && animatedWarmupStatusText_ == text) {
    setTitle(" " + text);
    return;
  }
  const uint64_t generation = ++warmupAnimationGeneration_;
  // Starts from the frame now on show, so a new text arriving halfway, or the same one told again,
  // carries on from there and does not start over.
  auto frames = menu_text::typewriterFrames(animatedWarmupStatusText_.value_or(""), text);
  warmupAnimationTargetText_ = text;
  if (frames.empty()) {
    animatedWarmupStatusText_ = text;
    setTitle(" " + text);
    return;
  }
  stepWarmupAnimation(std::move(frames), generation, 0);
}

void StatusBarMenuController::stepWarmupAnimation(std::vector<std::string> frames, uint64_t generation, size_t index) {
  const auto& current = recognizer().localAIWarmupStatusText().value();
  // Anything that outranks the warm-up, or a changed warm-up text, ends the chain here. The next
  // refreshIdleStatusTitle() starts a new one if it is still wanted.
  if (generation != warmupAnimationGeneration_ || isListening() || menuIsOpen_ || activeTransientStatusText_ ||
      parakeetInstallStatusText_ || !warmupAnimationTargetText_ || !current || *current != *warmupAnimationTargetText_)
    return;
  animatedWarmupStatusText_ = frames[index];
  setTitle(" " + frames[index]);
  if (index + 1 >= frames.size()) return;
  // A longer next frame means typing, at 24 ms a step; otherwise it is erasing, at 16 ms.
  // Graphemes are counted, not bytes, so an accented letter weighs as one.
  const bool typing = unicode::graphemeCount(frames[index + 1]) > unicode::graphemeCount(frames[index]);
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  warmupAnimationStep_ = mainQueue().asyncAfter(
      typing ? typingStepSeconds : erasingStepSeconds, [weak, frames = std::move(frames), generation, index]() mutable {
        if (auto self = weak.lock()) self->stepWarmupAnimation(std::move(frames), generation, index + 1);
      });
}

void StatusBarMenuController::localAIWarmupTextChanged(const std::optional<std::string>& text) {
  const std::string previous = unicode::trimmed(previousLocalAIWarmupStatusText_.value_or(""));
  const std::string next = unicode::trimmed(text.value_or(""));
  previousLocalAIWarmupStatusText_ = text;
  // Only a change from some text to none means the warm-up has ended. Text that is all blanks
  // counts as none, so going from blank to nothing raises no notice.
  if (previous.empty() || !next.empty()) {
    refreshIdleStatusTitle();
  } else if (recognizer().engine() != SpeechEngine::parakeetTDT || isListening()) {
    refreshIdleStatusTitle();
  } else {
    showTransientStatus("Vantrel Kesto Ready", noticeSeconds);
  }
  refreshStatusHeader();
}

// MARK: header and notices

int StatusBarMenuController::headerIndicatorState() const {
  // Listening wins over readiness, as it does for the icon: 2 while listening, 0 when ready, 1
  // when not.
  if (isListening()) return 2;
  return recognizer().menuEngineReadiness().value().isReady() ? 0 : 1;
}

std::string StatusBarMenuController::headerStatusText() const {
  const std::string key = menu_text::triggerKeyName(parts_.triggerKey->currentRawValue());
  if (isListening()) return "Listening — Release " + key + " to stop";
  // Same order as idleStatusTitle() for the notice and the install text. Here the engine's
  // readiness takes the place of the warm-up, and there is always a line for the ready state.
  if (activeTransientStatusText_ && !activeTransientStatusText_->empty()) return *activeTransientStatusText_;
  if (parakeetInstallStatusText_ && !parakeetInstallStatusText_->empty())
    return "Local AI — " + *parakeetInstallStatusText_;
  const auto& readiness = recognizer().menuEngineReadiness().value();
  if (!readiness.isReady()) return readiness.notReadyText().value_or("");
  return "Ready — Press " + key + " to dictate";
}

void StatusBarMenuController::refreshStatusHeader() {
  statusHeaderView_->update(headerIndicatorState(), headerStatusText());
}

void StatusBarMenuController::showTransientStatus(const std::string& text, double duration) {
  // The header and the title show a dictation while it runs: the notice
  // waits for it to end, as for the menu to close; and for a notice the user
  // must see to be seen.
  if (menuIsOpen_ || isListening() || activeNoticeIsKept_ || pendingKeptNotice_) {
    // One slot: a later notice replaces the one waiting.
    pendingTransientStatus_ = std::make_pair(text, duration);
    return;
  }
  startNotice(text, duration, false);
}

void StatusBarMenuController::showNoticeUntilSeen(const std::string& text) {
  if (menuIsOpen_ || isListening()) {
    pendingKeptNotice_ = text;
    return;
  }
  // Replaces whatever notice is on show, even another kept one, and starts the full ten seconds
  // again.
  startNotice(text, keptNoticeSeconds, true);
}

void StatusBarMenuController::startNotice(const std::string& text, double duration, bool kept) {
  // Without this the old timer would clear the new notice: one told 1.5 s into a 2 s notice would
  // vanish after half a second.
  transientStatusReset_.cancel();
  activeTransientStatusText_ = text;
  activeNoticeIsKept_ = kept;
  refreshIdleStatusTitle();
  refreshStatusHeader();
  std::weak_ptr<StatusBarMenuController> weak = weak_from_this();
  transientStatusReset_ = mainQueue().asyncAfter(duration, [weak] {
    if (auto self = weak.lock()) self->clearTransientStatus();
  });
}

void StatusBarMenuController::clearTransientStatus() {
  // The flag must drop before showWaitingNotice(), because showTransientStatus() parks its text as
  // long as a kept notice is active and would put the waiting one straight back.
  const bool wasKept = std::exchange(activeNoticeIsKept_, false);
  activeTransientStatusText_.reset();
  // A notice that waited for this one comes now.
  if (wasKept && !menuIsOpen_ && !isListening() && showWaitingNotice()) return;
  refreshIdleStatusTitle();
  refreshStatusHeader();
}

bool StatusBarMenuController::showWaitingNotice() {
  // Each slot is emptied before its notice is shown, since showTransientStatus() looks at the kept
  // slot and may fill the other again. When both are full the ordinary notice stays put and
  // follows once the kept one is cleared.
  if (auto kept = std::exchange(pendingKeptNotice_, std::nullopt)) {
    startNotice(*kept, keptNoticeSeconds, true);
    return true;
  }
  if (auto pending = std::exchange(pendingTransientStatus_, std::nullopt)) {
    showTransientStatus(pending->first, pending->second);
    return true;
  }
  return false;
}

void StatusBarMenuController::setLocalAIInstallStatusText(const std::optional<std::string>& text) {
  // Stored first because the title and the header read it. An empty optional takes the install
  // text away, and whatever ranks below it shows again.
  parakeetInstallStatusText_ = text;
  refreshLocalAIItems();
  refreshIdleStatusTitle();
  refreshStatusHeader();
}

}  // namespace vk
