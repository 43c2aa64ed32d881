/*
 * Gets our input source listed, enabled and current on the desktop, and gives the user another
 * source back afterwards. Nothing about the source is cached: each check reads the desktop's list
 * again, so a source that comes or goes between two steps is noticed. The program that registers
 * the source is held in child_, which the install, removal and daemon-restart paths all replace or
 * end. Waiting turns the main queue, so other main-queue work can run in the middle of a call
 * here. Registration has to succeed before selection can, and reactivation needs our source to be
 * current already.
 */
#include "insertion/SystemInputMethodInstaller.h"

#include "core/Log.h"

namespace vk {

namespace {
const char* flag(bool value) { return value ? "true" : "false"; }
}  // namespace

// The callback holds a bare `this`, so the subscription must not outlive the installer:
// serviceStarted_ is the last member declared and therefore the first destroyed.
SystemInputMethodInstaller::SystemInputMethodInstaller(std::shared_ptr<InputSources> sources,
                                                       std::shared_ptr<MainQueue> mainQueue,
                                                       std::shared_ptr<const Clock> clock,
                                                       std::optional<InputMethodProgram> program)
    : sources_(std::move(sources)),
      mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      program_(std::move(program)) {
  // Our engine lives on the daemon's connection: a daemon started anew (a
  // restart, a new login of IBus) knows nothing of it, and our program ended
  // with the old one.
  serviceStarted_ = sources_->onServiceStarted([this] { startProgramForNewService(); });
}

SystemInputMethodInstaller::~SystemInputMethodInstaller() {
  if (child_) child_->terminate(stopGraceSeconds);
}

// The condition never holds, so only the elapsed time ends the turn.
void SystemInputMethodInstaller::turn(double seconds) {
  mainQueue_->runUntil(seconds, [] { return false; });
}

// A source listed under our id but not selectable counts as missing, for installing, selecting and
// the status text alike.
std::optional<InputSource> SystemInputMethodInstaller::selectableSource() {
  for (auto& source : sources_->list()) {
    if (source.id == inputSourceID && source.selectCapable) return source;
  }
  return std::nullopt;
}

// The list is checked before the deadline, so a source already in the wanted state succeeds even
// with zero seconds, and one that changes during the last turn still counts. child_ is looked at
// afresh each round because the turn may have let a daemon restart replace it.
bool SystemInputMethodInstaller::waitForListing(bool listed, double seconds) {
  const double deadline = clock_->uptimeSeconds() + seconds;
  while (selectableSource().has_value() != listed) {
    if (clock_->uptimeSeconds() >= deadline) return false;
    // A program that ended will not register any more.
    if (listed && (!child_ || !child_->isRunning())) return false;
    turn(pollSeconds);
  }
  return true;
}

bool SystemInputMethodInstaller::isInstalled() { return selectableSource().has_value(); }

bool SystemInputMethodInstaller::install() {
  // A source already listed is enough, whether or not we started a program for it.
  if (selectableSource()) return true;
  if (!program_) {
    log("InputMethodInstaller: Vantrel Kesto input source not found after registration");
    return false;
  }
  // A program still running but not yet listed is waited for, not started a second time. After a
  // timeout it is left running, so a later call can still find its source.
  if ((!child_ || !child_->isRunning()) && !launchProgram()) return false;
  if (!waitForListing(true, launchTimeoutSeconds)) {
    log("InputMethodInstaller: launch request finished but input method process did not appear");
    return false;
  }
  log("InputMethodInstaller: launched input method process");
  return true;
}

// Callers make sure program_ is set. The old child is dropped before the spawn, so a failed start
// leaves child_ empty, which the waits read as a program that will not register.
bool SystemInputMethodInstaller::launchProgram() {
  if (child_) child_->terminate(0);
  child_.reset();
  auto spawned = program_->processes->spawn(program_->command, [](std::string_view line) {
    // The program's own lines already say who speaks.
    log(std::string(line.substr(0, maxProgramLineBytes)));
  });
  if (!spawned.child) {
    log("InputMethodInstaller: failed to launch input method process (" + spawned.error + ")");
    return false;
  }
  child_ = std::move(spawned.child);
  return true;
}

void SystemInputMethodInstaller::startProgramForNewService() {
  if (!program_) return;
  log("InputMethodInstaller: IBus started anew, starting the input method again");
  // One left from the old daemon would hold our name on the session bus.
  if (child_) child_->terminate(stopGraceSeconds);
  // Not waited for: the next session finds our source listed, or waits for it then.
  launchProgram();
}

// Also true when nothing was started and the source is not listed. A source that stays listed
// costs the full timeout and gives false.
bool SystemInputMethodInstaller::remove() {
  if (child_) {
    child_->terminate(stopGraceSeconds);
    child_.reset();
  }
  if (!waitForListing(false, removeTimeoutSeconds)) {
    log("InputMethodInstaller: input method still listed after removal");
    return false;
  }
  log("InputMethodInstaller: removed input method");
  return true;
}

void SystemInputMethodInstaller::endInputMethod() {
  // With no program of ours running there is no engine to take away, so the current source is left
  // alone.
  if (!child_) return;
  // No daemon that starts from now on gets our program again.
  serviceStarted_ = Subscription();
  // IBus forgets its global engine when our engine goes, whichever engine
  // that was: the user's is selected again once IBus has let ours go.
  auto keep = currentInputSourceID();
  // Our own source is about to disappear and cannot be what is given back, so a keyboard layout
  // takes its place.
  if (keep == inputSourceID) {
    auto layout = fallbackKeyboardInputSource();
    keep = layout ? std::optional(layout->id) : std::nullopt;
  }
  if (!keep) {
    // IBus has nothing to give back, or does not answer.
    child_->terminate(stopGraceSeconds);
    child_.reset();
    return;
  }
  // The result is not needed: even if our source is still listed after the timeout, the user's is
  // selected.
  remove();
  if (sources_->select(*keep))
    log("InputMethodInstaller: input source current=" + *keep + " after the input method ended");
  else
    log("InputMethodInstaller: failed to select input source '" + *keep + "' after the input method ended");
}

bool SystemInputMethodInstaller::ensureRegistered() {
  if (!install()) return false;
  auto source = selectableSource();
  if (!source) {
    log("InputMethodInstaller: Vantrel Kesto input source not found after registration");
    return false;
  }
  log(std::string("InputMethodInstaller: found selectable input source id=") + source->id +
      " enabled=" + flag(source->enabled));
  // An enabled source is not enabled again; ensureRegistered makes it available but does not
  // select it.
  if (source->enabled) return true;
  if (sources_->enable(source->id)) return true;
  log("InputMethodInstaller: failed to enable Vantrel Kesto input source");
  return false;
}

// At least one attempt is made whatever the timeout, as the deadline is checked only after a turn.
// With 1.5 s and 0.1 s turns, that is about 15 rounds when the calls themselves take no time.
// Rounds in which the source is not listed count in the attempt number too.
bool SystemInputMethodInstaller::selectInputSource() {
  const double deadline = clock_->uptimeSeconds() + selectTimeoutSeconds;
  for (int attempt = 1;; ++attempt) {
    if (auto source = selectableSource()) {
      // A refused enable is only logged; the selection is tried all the same.
      if (!source->enabled && !sources_->enable(source->id)) {
        log("InputMethodInstaller: failed to enable selectable input source");
      }
      log(std::string("InputMethodInstaller: selecting Vantrel Kesto input source id=") + source->id +
          " attempt=" + std::to_string(attempt));
      // A desktop that reports a failure but switched anyway counts as done.
      if (sources_->select(source->id) || isInputMethodSelected()) {
        log("InputMethodInstaller: selected input source current=" + currentInputSourceID().value_or("nil"));
        return true;
      }
      log("InputMethodInstaller: select retry current=" + currentInputSourceID().value_or("nil") +
          " attempt=" + std::to_string(attempt));
    }
    turn(selectRetrySeconds);
    if (clock_->uptimeSeconds() >= deadline) break;
  }
  log("InputMethodInstaller: failed to select Vantrel Kesto input source current=" +
      currentInputSourceID().value_or("nil"));
  return false;
}

// If the way back fails, the fallback layout stays current.
bool SystemInputMethodInstaller::reactivate() {
  if (!isInputMethodSelected()) {
    log("InputMethodInstaller: reactivate skipped (Vantrel Kesto not currently selected)");
    return false;
  }
  log("InputMethodInstaller: reactivate cycling fallback→Vantrel Kesto to force activateServer");
  if (!deselectInputSource()) {
    log("InputMethodInstaller: reactivate aborted (deselect failed)");
    return false;
  }
  turn(reactivatePauseSeconds);
  const bool selected = selectInputSource();
  log(std::string("InputMethodInstaller: reactivate reselect result=") + flag(selected));
  return selected;
}

// An enabled layout wins, in list order, then the preferred one, then the first. With xkb:de::ger
// and xkb:us::eng both disabled the result is xkb:us::eng; with the German one enabled it is
// xkb:de::ger.
std::optional<InputSource> SystemInputMethodInstaller::fallbackKeyboardInputSource() {
  std::vector<InputSource> candidates;
  for (auto& source : sources_->list()) {
    if (source.selectCapable && source.id != inputSourceID && source.id.rfind(keyboardLayoutPrefix, 0) == 0)
      candidates.push_back(source);
  }
  if (candidates.empty()) return std::nullopt;
  for (const auto& c : candidates) {
    if (c.enabled) return c;
  }
  for (const auto& c : candidates) {
    if (c.id == preferredKeyboardLayout) return c;
  }
  return candidates.front();
}

bool SystemInputMethodInstaller::deselectInputSource() {
  auto fallback = fallbackKeyboardInputSource();
  if (!fallback) {
    log("InputMethodInstaller: no fallback keyboard input source found for deselect");
    return false;
  }
  log("InputMethodInstaller: deselect attempt fallback=" + fallback->id + " enabled=" + flag(fallback->enabled) +
      " selectCapable=" + flag(fallback->selectCapable));
  if (sources_->select(fallback->id)) {
    log("InputMethodInstaller: deselected Vantrel Kesto (switched to fallback " + fallback->id + ")");
    return true;
  }
  // Enabling comes second, so a layout the user has off is turned on only when selecting it as it
  // is was refused.
  if (!fallback->enabled && sources_->enable(fallback->id) && sources_->select(fallback->id)) {
    log("InputMethodInstaller: deselected Vantrel Kesto after enabling fallback " + fallback->id);
    return true;
  }
  log("InputMethodInstaller: deselect failed fallback=" + fallback->id);
  return false;
}

bool SystemInputMethodInstaller::restoreInputSource(const std::optional<std::string>& id) {
  if (!id) return false;
  bool known = false;
  // Being listed under that id is enough here; neither enabled nor selectable is asked for.
  for (const auto& source : sources_->list()) known = known || source.id == *id;
  if (!known) {
    log("InputMethodInstaller: previous input source '" + *id + "' not found for restore");
    return false;
  }
  if (sources_->select(*id)) {
    log("InputMethodInstaller: restored input source current=" + currentInputSourceID().value_or("nil"));
    return true;
  }
  log("InputMethodInstaller: failed to restore previous input source '" + *id + "'");
  return false;
}

std::optional<std::string> SystemInputMethodInstaller::currentInputSourceID() { return sources_->current(); }

// With no known current source the comparison is false, since an empty optional equals no id.
bool SystemInputMethodInstaller::isInputMethodSelected() { return currentInputSourceID() == inputSourceID; }

std::string SystemInputMethodInstaller::statusText() {
  auto source = selectableSource();
  if (!source) return "Input Method: Needs Install";
  const std::string name =
      source->localizedName && !source->localizedName->empty() ? *source->localizedName : "Vantrel Kesto";
  return "Input Method: " + name + (isInputMethodSelected() ? " Active" : " Ready");
}

}  // namespace vk
