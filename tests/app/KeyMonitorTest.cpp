/*
 * Plays timed key events into a KeyMonitor on a virtual clock and compares its callbacks, noted as
 * text such as "keyDown@350", with an expected list. For the gesture table, run() moves the clock
 * to a step, apply() turns the step into a simulated event, and note() adds what comes back to
 * calls. Other tests send events directly to check log lines, stopping, a change of key and the
 * extra tap for Right Alt. They change the key in a fixed order: stop, set, tell the monitor,
 * start. The tests at the end load the stored key setting without a monitor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/KeyMonitor.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimKeyEvents.h"
#include "support/LogCapture.h"

namespace vk {
namespace {

using sim::SimKeyEvents;

constexpr uint16_t fnCode = 63;
constexpr uint16_t rightOptionCode = 61;

enum class Input {
  press,             // the trigger goes down
  release,           // the trigger goes up
  releaseStillDown,  // an up event while the keyboard still reports the trigger down
  localPress,        // the same, addressed to this application
  localRelease,
  otherKey,          // another key goes down
  syntheticOtherKey, // another key that our own inserter typed
  otherModifier,     // the right Option key, while the trigger is fn
};

// Times are seconds from the monitor's start, while recorded calls use milliseconds, so a release
// at 0.349 shows up as cancel@349. Steps must be in time order, since run() moves the clock
// forward by the difference.
struct Step {
  double at;
  Input input;
};

// Drives a monitor for fn on the virtual clock and writes down every callback
// with the time it came, in ms after the start.
class KeyMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { makeMonitor(); }

  // Table tests call this once per case. Some cases end with the trigger still down, so a new
  // monitor, an empty list and a new zero point keep them apart; the desktop and its clock run on.
  void makeMonitor() {
    calls.clear();
    monitor = KeyMonitor::create(
        TriggerKey::fn,
        KeyMonitorCallbacks{[this] { note("prepare"); }, [this] { note("cancel"); }, [this] { note("keyDown"); },
                            [this] { note("keyUp"); }, [this] { note("doubleClick"); }},
        keys, desktop.time, desktop.time, desktop.defaults, desktop.keyboard);
    monitor->start();
    origin = desktop.time->seconds();
  }

  void note(const char* what) {
    // Rounding matters: after the subtraction 0.35 s may come out a hair low, and cutting it off
    // would record 349 in place of 350.
    long ms = std::lround((desktop.time->seconds() - origin) * 1000);
    calls.push_back(std::string(what) + "@" + std::to_string(ms));
  }

  void apply(Input input) {
    using T = SimKeyEvents::Target;
    // The suppression deadline is kept in seconds since the reference date, not on the scale of
    // seconds() that the steps use.
    const double now = secondsSinceReferenceDate(desktop.time->now());
    switch (input) {
      case Input::press: keys->flagsChanged(fnCode, modifierFlag::function); break;
      case Input::release: keys->flagsChanged(fnCode, 0); break;
      case Input::releaseStillDown: keys->flagsChanged(fnCode, 0, modifierFlag::function, T::otherApplication); break;
      case Input::localPress: keys->flagsChanged(fnCode, modifierFlag::function, T::thisApplication); break;
      case Input::localRelease: keys->flagsChanged(fnCode, 0, T::thisApplication); break;
      case Input::otherKey:
        // A deadline one second in the past has run out, so the key counts as the user's own.
        desktop.defaults->set(syntheticKeySuppressionUntilKey, now - 1);
        // The flag says fn is down even when no press came first. That case expects no calls, so
        // the flag by itself must not make a combination.
        keys->keyDown(0, modifierFlag::function);
        break;
      case Input::syntheticOtherKey:
        // The deadline lies half a second ahead, so the key sent next falls inside it and must not
        // end the hold.
        desktop.defaults->set(syntheticKeySuppressionUntilKey, now + 0.5);
        keys->keyDown(9, modifierFlag::function);
        break;
      case Input::otherModifier: keys->flagsChanged(rightOptionCode, modifierFlag::rightOptionDevice); break;
    }
  }

  std::vector<std::string> run(const std::vector<Step>& steps, double until) {
    for (const auto& step : steps) {
      desktop.time->advance(origin + step.at - desktop.time->seconds());
      apply(step.input);
    }
    // Runs past the last step so that timers still pending can fire; a wrong late keyDown would
    // then appear in calls.
    desktop.time->advance(origin + until - desktop.time->seconds());
    return calls;
  }

  sim::SimDesktop desktop;
  std::shared_ptr<SimKeyEvents> keys = std::make_shared<SimKeyEvents>();
  std::shared_ptr<KeyMonitor> monitor;
  std::vector<std::string> calls;
  double origin = 0;
};

struct GestureCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> expected;
};

TEST_F(KeyMonitorTest, GesturesOnTheVirtualClock) {
  using I = Input;
  // The hold comes 350 ms after the press: a press at 360 gives keyDown@710, and a release at 349
  // gives only a cancel. With a first tap from 0 to 100, a press at 300 is a double click and one
  // at 360 starts afresh. A combination leaves no tap behind it, so the press at 300 after one is
  // a plain prepare.
  const GestureCase cases[] = {
      {"hold", {{0, I::press}, {1.0, I::release}}, {"prepare@0", "keyDown@350", "keyUp@1000"}},
      {"tap just short of the hold", {{0, I::press}, {0.349, I::release}}, {"prepare@0", "cancel@349"}},
      {"double tap",
       {{0, I::press}, {0.1, I::release}, {0.3, I::press}, {0.4, I::release}},
       {"prepare@0", "cancel@100", "doubleClick@300", "cancel@400"}},
      {"held second tap never becomes a hold",
       {{0, I::press}, {0.1, I::release}, {0.2, I::press}, {2.0, I::release}},
       {"prepare@0", "cancel@100", "doubleClick@200", "cancel@2000"}},
      {"second tap after the window is a new hold",
       {{0, I::press}, {0.1, I::release}, {0.36, I::press}, {1.0, I::release}},
       {"prepare@0", "cancel@100", "prepare@360", "keyDown@710", "keyUp@1000"}},
      {"combo during a hold ends it; the release is silent",
       {{0, I::press}, {0.5, I::otherKey}, {0.8, I::release}},
       {"prepare@0", "keyDown@350", "keyUp@500", "cancel@500"}},
      {"combo before the hold cancels the preparation and opens no tap window",
       {{0, I::press}, {0.1, I::otherKey}, {0.2, I::release}, {0.3, I::press}, {0.4, I::release}},
       {"prepare@0", "cancel@100", "prepare@300", "cancel@400"}},
      {"combo in a double tap leaves the next press unable to hold",
       {{0, I::press}, {0.1, I::release}, {0.2, I::press}, {0.3, I::otherKey}, {0.4, I::release},
        {1.0, I::press}, {2.0, I::release}, {3.0, I::press}},
       {"prepare@0", "cancel@100", "doubleClick@200", "cancel@300", "prepare@1000", "cancel@2000",
        "prepare@3000", "keyDown@3350"}},
      {"synthetic keys while held are not a combo",
       {{0, I::press}, {0.5, I::syntheticOtherKey}, {0.8, I::release}},
       {"prepare@0", "keyDown@350", "keyUp@800"}},
      {"other keys without the trigger do nothing", {{0, I::otherKey}}, {}},
      {"a release while the keyboard still holds the trigger is ignored",
       {{0, I::press}, {0.5, I::releaseStillDown}},
       {"prepare@0", "keyDown@350"}},
      {"a repeated down event counts once",
       {{0, I::press}, {0.2, I::press}, {1.0, I::release}},
       {"prepare@0", "keyDown@350", "keyUp@1000"}},
      {"events addressed to us count the same",
       {{0, I::localPress}, {0.5, I::localRelease}},
       {"prepare@0", "keyDown@350", "keyUp@500"}},
      {"another modifier key is not the trigger", {{0, I::otherModifier}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeMonitor();
    EXPECT_EQ(run(c.steps, 5.0), c.expected);
  }
}

// The right code with another key's bit is not enough to press the trigger. The hold begins once
// 0x40 is set and ends when 0x40 goes, although 0x80000 stays set in the last event. No time
// passes between the hold and that release, hence keyDown and keyUp both at 350.
TEST_F(KeyMonitorTest, RightOptionIsWatchedByItsCodeAndDeviceBit) {
  monitor->stop();
  monitor->setTriggerKey(TriggerKey::rightOption);
  monitor->triggerKeyDidChange();
  monitor->start();
  keys->flagsChanged(fnCode, modifierFlag::function);  // fn is not the trigger any more
  keys->flagsChanged(fnCode, 0);
  // Left Option's bit alone is not the right key.
  keys->flagsChanged(rightOptionCode, 0x20);
  EXPECT_TRUE(calls.empty());
  keys->flagsChanged(rightOptionCode, 0x40 | 0x80000);
  desktop.time->advance(0.35);
  keys->flagsChanged(rightOptionCode, 0x80000);
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare@0", "keyDown@350", "keyUp@350"}));
}

TEST_F(KeyMonitorTest, LogLinesNameTheKey) {
  testing::LogCapture logs(desktop);
  // SetUp() started the monitor before the capture existed; starting it again gives the first
  // line.
  monitor->start();
  keys->flagsChanged(fnCode, modifierFlag::function);
  desktop.time->advance(0.35);
  desktop.defaults->set(syntheticKeySuppressionUntilKey, secondsSinceReferenceDate(desktop.time->now()) + 1);
  keys->keyDown(0);
  desktop.defaults->remove(syntheticKeySuppressionUntilKey);
  keys->keyDown(0);
  keys->flagsChanged(fnCode, 0);
  keys->flagsChanged(fnCode, modifierFlag::function);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "XInput 2 key monitor started - hold or double-click Fn to dictate",
                              "Fn DOWN (XInput 2)",
                              "Fn HOLD ACTIVATED (XInput 2)",
                              "KeyMonitor: ignoring synthetic keyDown while Fn held",
                              "Other key pressed while Fn held \u2013 treating as combo",
                              "Fn UP (XInput 2)",
                              "Fn DOWN (XInput 2)",
                          }));
  keys->flagsChanged(fnCode, 0);
  // The release just before this ended a plain tap, so this press completes a double click. The
  // press before it did not, because a combination had spoiled the earlier one.
  keys->flagsChanged(fnCode, modifierFlag::function);
  EXPECT_EQ(logs.lines().back(), "Fn DOUBLE CLICK (XInput 2)");
}

// stop() has to take the pending hold timer with it: the press at 0 would otherwise give
// keyDown@350 within the second that follows. The release sent after stop() is not seen, so
// isKeyPressed stays true; the next test shows triggerKeyDidChange() clearing it.
TEST_F(KeyMonitorTest, StopRemovesMonitorsAndTimersAndStartDoesNotDoubleThem) {
  EXPECT_EQ(keys->monitorCount(), 4u);
  monitor->start();
  EXPECT_EQ(keys->monitorCount(), 4u);
  keys->flagsChanged(fnCode, modifierFlag::function);
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare@0"}));

  monitor->stop();
  EXPECT_EQ(keys->monitorCount(), 0u);
  desktop.time->advance(1);
  keys->flagsChanged(fnCode, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare@0"})) << "no hold after stop, no events";
  EXPECT_TRUE(monitor->gesture().isKeyPressed) << "stop leaves the gesture alone";
}

// stop() alone makes no callback, so whoever changes the key must also call triggerKeyDidChange().
// It sends keyUp for a hold that was active, or cancel for a press that was only prepared, and
// resets the gesture.
TEST_F(KeyMonitorTest, ChangingTheKeyEndsWhatTheOldKeyHadGoing) {
  testing::LogCapture logs(desktop);
  keys->flagsChanged(fnCode, modifierFlag::function);
  desktop.time->advance(0.35);
  monitor->stop();
  monitor->setTriggerKey(TriggerKey::rightOption);
  monitor->triggerKeyDidChange();
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare@0", "keyDown@350", "keyUp@350"}));
  EXPECT_EQ(logs.lines().back(), "Trigger key changed to Right Alt");
  EXPECT_FALSE(monitor->gesture().isKeyPressed || monitor->gesture().isHoldActive);

  // Pressed but not yet held: the preparation is withdrawn, and no hold follows.
  calls.clear();
  monitor->start();
  keys->flagsChanged(rightOptionCode, modifierFlag::rightOptionDevice);
  monitor->stop();
  monitor->setTriggerKey(TriggerKey::fn);
  monitor->triggerKeyDidChange();
  monitor->start();
  // The clock has stood at 350 since the new press. A hold left pending would fire at 700, within
  // this second.
  desktop.time->advance(1);
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare@350", "cancel@350"}));
}

// The hold timer is still due at 350 when the fixture gives up the monitor; it must not call back
// after that.
TEST_F(KeyMonitorTest, AWorkItemOutlivingTheMonitorDoesNothing) {
  keys->flagsChanged(fnCode, modifierFlag::function);
  monitor.reset();
  desktop.time->advance(1);
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare@0"}));
}

// Right Alt reaches the focused application too: every press that begins a
// gesture taps the unbound key while Alt is down (the desktop keeps that key
// from the monitors). The user's own keys are combinations however soon they
// follow, as AltGr+Q does on a German layout.
TEST_F(KeyMonitorTest, AnAltTriggerIsNeverAloneAndTheUsersKeysStayCombinations) {
  enum class Key { down, up, users };
  struct Case {
    const char* name;
    TriggerKey trigger;
    std::vector<std::pair<double, Key>> steps;
    std::vector<std::string> expected;
    // How often the unbound key should be tapped: once for each new press of Right Alt, so a
    // double tap gives 2, a repeated down event still 1, and fn 0.
    size_t taps;
  };
  const auto option = TriggerKey::rightOption;
  const Case cases[] = {
      {"hold", option, {{0, Key::down}, {1.0, Key::up}}, {"prepare@0", "keyDown@350", "keyUp@1000"}, 1},
      {"double tap", option, {{0, Key::down}, {0.1, Key::up}, {0.3, Key::down}, {0.4, Key::up}},
       {"prepare@0", "cancel@100", "doubleClick@300", "cancel@400"}, 2},
      {"a repeated down event taps once", option, {{0, Key::down}, {0.2, Key::down}, {1.0, Key::up}},
       {"prepare@0", "keyDown@350", "keyUp@1000"}, 1},
      {"the user's own key soon after is still a combination", option,
       {{0, Key::down}, {0.2, Key::users}, {1.0, Key::up}}, {"prepare@0", "cancel@200"}, 1},
      {"and right after the press", option, {{0, Key::down}, {0.02, Key::users}, {1.0, Key::up}},
       {"prepare@0", "cancel@20"}, 1},
      {"two quick AltGr characters are no double tap", option,
       {{0, Key::down}, {0.03, Key::users}, {0.1, Key::up}, {0.2, Key::down}, {0.23, Key::users}, {0.3, Key::up}},
       {"prepare@0", "cancel@30", "prepare@200", "cancel@230"}, 2},
      {"fn is no Alt", TriggerKey::fn, {{0, Key::down}, {1.0, Key::up}}, {"prepare@0", "keyDown@350", "keyUp@1000"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taps and the deadline live in the desktop, which the cases share, so both are cleared first.
    desktop.keyboard->presses.clear();
    desktop.defaults->remove(syntheticKeySuppressionUntilKey);
    makeMonitor();
    monitor->stop();
    monitor->setTriggerKey(c.trigger);
    monitor->triggerKeyDidChange();
    monitor->start();
    const bool fn = c.trigger == TriggerKey::fn;
    for (const auto& [at, key] : c.steps) {
      desktop.time->advance(origin + at - desktop.time->seconds());
      switch (key) {
        case Key::down:
          keys->flagsChanged(fn ? fnCode : rightOptionCode,
                             fn ? modifierFlag::function : modifierFlag::rightOptionDevice);
          break;
        case Key::up: keys->flagsChanged(fn ? fnCode : rightOptionCode, 0); break;
        // No deadline is written here: the key must count as the user's own even 20 ms after the
        // tap of the unbound key.
        case Key::users: keys->keyDown(0, keys->currentModifierFlags()); break;
      }
    }
    desktop.time->advance(2);
    EXPECT_EQ(calls, c.expected);
    EXPECT_EQ(desktop.keyboard->presses.size(), c.taps);
    for (const auto& press : desktop.keyboard->presses) EXPECT_EQ(press.keyCode, sim::SimKeyboard::unboundKeyCode);
  }
}

struct LoadCase {
  std::optional<std::string> stored;
  std::optional<bool> explicitSelection;
  TriggerKey expected;
  std::optional<std::string> storedAfter;
};

// A stored rightOption counts only with explicitSelection true; with false or no entry it loads as
// fn and the store is rewritten to fn. An unknown name such as capsLock also loads as fn, but
// stays in the store.
TEST(TriggerKeyTest, LoadTurnsAnUnchosenRightOptionBackIntoFn) {
  const LoadCase cases[] = {
      {std::nullopt, std::nullopt, TriggerKey::fn, std::nullopt},
      {"fn", std::nullopt, TriggerKey::fn, "fn"},
      {"capsLock", true, TriggerKey::fn, "capsLock"},
      {"rightOption", true, TriggerKey::rightOption, "rightOption"},
      {"rightOption", std::nullopt, TriggerKey::fn, "fn"},
      {"rightOption", false, TriggerKey::fn, "fn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    MemoryDefaults defaults;
    if (c.stored) defaults.set("triggerKey", *c.stored);
    if (c.explicitSelection) defaults.set("triggerKey.explicitSelection", *c.explicitSelection);
    EXPECT_EQ(triggerKey::load(defaults), c.expected);
    EXPECT_EQ(defaults.string("triggerKey"), c.storedAfter);
  }
}

// 978307200 is the Unix time of 1 January 2001, 00:00 UTC, so it maps to 0 and a minute later to
// 60. The deadlines for synthetic keys use this scale.
TEST(TriggerKeyTest, ReferenceDateIsTheFirstOf2001) {
  EXPECT_EQ(secondsSinceReferenceDate(std::chrono::system_clock::from_time_t(978307200)), 0.0);
  EXPECT_EQ(secondsSinceReferenceDate(std::chrono::system_clock::from_time_t(978307260)), 60.0);
}

}  // namespace
}  // namespace vk
