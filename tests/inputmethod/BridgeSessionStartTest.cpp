/*
 * Runs the bridge on a simulated desktop, bus and clock, and judges it by its log lines, its
 * status texts, the input source left current and what the fake input method received. Most tests
 * set the fake's answers or the refused sources first, then call begin, which captures the front
 * application, starts the session and runs what is already due. An answer without a delay has
 * therefore arrived when begin returns, while attach retries are timers that wait until a test
 * advances the clock. Log texts are matched word for word, so rewording a message in the bridge
 * breaks tests here.
 */
#include "BridgeHarness.h"

// Session start, the choice of the draft mode, the native attach with its
// retries and fallbacks, and the input method's notifications.

namespace vk {
namespace {

using testsupport::BridgeHarness;
using testsupport::FakeInputMethod;
namespace im = im_protocol;

TEST(BridgeSessionStart, NativeModeSelectsOurSourceAndTellsTheInputMethod) {
  BridgeHarness h;
  EXPECT_EQ(h.begin(12), DraftDeliveryMode::nativeMarkedText);
  EXPECT_EQ(h.sources->currentID, BridgeHarness::ours);
  EXPECT_EQ(h.bridge->activeSessionIdentifier(), "12");
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: beginSession session=12 targetBundleID=com.example.editor "
                       "previousInputSource=xkb:de::ger"));
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: selected native draft mode for session=12"));
  // The whole payload is compared, so a key added to the start message fails this test. The
  // session number 12 travels as the text "12".
  const Notification* start = h.inputMethod->last(im::startSession);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->payload, (NotificationPayload{{"sessionID", std::string("12")},
                                                 {"targetBundleID", std::string("com.example.editor")}}));
  // back() on an empty vector is undefined, hence the assertion. The last status of an attached
  // native session is nullopt, which means no text to show.
  ASSERT_FALSE(h.statuses.empty());
  EXPECT_EQ(h.statuses.back(), std::nullopt);
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: input method activated session=12"));
}

TEST(BridgeSessionStart, ATargetWithoutIdentifierSendsNoTargetKey) {
  BridgeHarness h;
  h.desktop.workspace->launch(11, std::nullopt, "Nameless");
  // The harness left the editor in front, so the nameless application must come forward before
  // begin captures its target.
  h.desktop.workspace->bringToFront(11);
  h.begin(3);
  const Notification* start = h.inputMethod->last(im::startSession);
  ASSERT_TRUE(start);
  // The key is left out altogether, not sent with an empty text.
  EXPECT_EQ(start->payload.count("targetBundleID"), 0u);
}

TEST(BridgeSessionStart, OurSourceAlreadyCurrentIsCycledThroughAKeyboardLayout) {
  BridgeHarness h;
  // With ours already current, selecting it would change nothing, so the bridge first goes to
  // another layout and then back. The selections keep that order. The US layout stands earlier in
  // the harness's list but is not enabled, so the German one is taken.
  h.sources->currentID = BridgeHarness::ours;
  h.begin(4);
  ASSERT_GE(h.sources->selections.size(), 2u);
  EXPECT_EQ(h.sources->selections[0], BridgeHarness::userLayout) << "the enabled layout is the fallback";
  EXPECT_EQ(h.sources->selections[1], BridgeHarness::ours);
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: cycled the IBus engine so that it attaches to the target afresh, session=4"));
}

TEST(BridgeSessionStart, FallbacksWhenOurSourceCannotBeSelected) {
  struct Case {
    const char* name;
    bool listed;
    bool target;
    bool fieldExposesValue;
    DraftDeliveryMode mode;
    std::optional<std::string> status;
  };
  // With our source refused, native mode is out. Without a target only the final text can go in,
  // and the status tells whether our source is listed. With a target, a readable field value
  // chooses the Accessibility draft and a missing one chooses typed keys, both without a status
  // text.
  const Case cases[] = {
      {"no target", true, false, true, DraftDeliveryMode::finalInsertOnly, "Input Method: Vantrel Kesto Ready"},
      {"not installed, no target", false, false, true, DraftDeliveryMode::finalInsertOnly,
       "Input Method: Needs Install"},
      {"a field Accessibility can write", true, true, true, DraftDeliveryMode::accessibilityDraft, std::nullopt},
      {"a field without a value", true, true, false, DraftDeliveryMode::eventTypedDraft, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.sources->refusedSelections.insert(BridgeHarness::ours);
    // Ours is the last entry of the harness's list, so pop_back removes exactly that one.
    // Reordering makeSources would break this case.
    if (!c.listed) h.sources->sources.pop_back();
    // With nothing in front, begin captures no target.
    if (!c.target) h.desktop.workspace->bringToFront(std::nullopt);
    h.editor->focusedField->exposesValue = c.fieldExposesValue;
    EXPECT_EQ(h.begin(5), c.mode);
    EXPECT_EQ(h.bridge->activeMode(), c.mode);
    ASSERT_FALSE(h.statuses.empty());
    EXPECT_EQ(h.statuses.back(), c.status);
    EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout);
    EXPECT_TRUE(h.inputMethod->received.empty()) << "nothing is said to an input method that is not in use";
  }
}

// A terminal's line belongs to the program running in it: no draft goes
// there (taking one out would need keys that mean something else to that
// program), only the final text, once.
TEST(BridgeSessionStart, ATerminalTakesOnlyTheFinalText) {
  // For an ordinary editor this flag decides between the Accessibility draft and the typed one. A
  // terminal must give the same mode for both values.
  for (const bool exposesValue : {false, true}) {
    SCOPED_TRACE(exposesValue ? "its line readable" : "nothing readable");
    BridgeHarness h;
    h.sources->refusedSelections.insert(BridgeHarness::ours);
    auto terminal = h.desktop.workspace->launch(20, "XTerm", "xterm");
    terminal->focusedField->exposesValue = exposesValue;
    h.desktop.workspace->bringToFront(20);
    EXPECT_EQ(h.begin(5), DraftDeliveryMode::finalInsertOnly);
    EXPECT_TRUE(h.logged("IBusTextInsertionBridge: using final insert only for session=5 (terminal target)"));
    // The draft must vanish without a trace: no key pressed and no text in the field.
    h.bridge->updateMarkedText("hello", 5, false);
    EXPECT_TRUE(h.desktop.keyboard->presses.empty());
    EXPECT_EQ(terminal->focusedField->text(), "");
  }
}

// A typed draft's spaces and line breaks press a button. Where the focused
// control tells that it takes no text, no draft is typed, only the final
// text goes in; one that tells nothing still takes typed drafts.
TEST(BridgeSessionStart, AControlThatTakesNoTextGetsNoTypedDraft) {
  struct Case {
    const char* name;
    std::optional<bool> editable;
    DraftDeliveryMode mode;
  };
  const Case cases[] = {
      {"a button", false, DraftDeliveryMode::finalInsertOnly},
      {"a control that does not tell", std::nullopt, DraftDeliveryMode::eventTypedDraft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.sources->refusedSelections.insert(BridgeHarness::ours);
    auto control = h.editor->focusedField;
    // Without this the Accessibility draft would be chosen first, and the question of typing would
    // never come up.
    control->exposesValue = false;
    control->editable = c.editable;
    EXPECT_EQ(h.begin(5), c.mode);
    // Two growing drafts with spaces in them, so a bridge that typed them into a button would
    // press it.
    h.bridge->updateMarkedText("we can review ", 5, false);
    h.bridge->updateMarkedText("we can review the budget together ", 5, false);
    // The control must not be pressed in either case. The keyboard tells the cases apart: it stays
    // unused for the button and is used for the control that does not tell.
    EXPECT_EQ(control->presses, 0);
    EXPECT_EQ(h.desktop.keyboard->presses.empty(), c.mode == DraftDeliveryMode::finalInsertOnly);
    EXPECT_EQ(h.logged("IBusTextInsertionBridge: using final insert only for session=5 "
                       "(the focused control takes no text)"),
              c.mode == DraftDeliveryMode::finalInsertOnly);
  }
}

TEST(BridgeSessionStart, SelectionRetriesForItsBoundBeforeFallingBack) {
  BridgeHarness h;
  h.sources->refusedSelections.insert(BridgeHarness::ours);
  h.desktop.workspace->bringToFront(std::nullopt);
  // begin moves the virtual clock itself while it waits between selections, so the difference is
  // the time spent retrying.
  const double before = h.desktop.time->seconds();
  h.begin(5);
  const double waited = h.desktop.time->seconds() - before;
  // Fifteen retries in 1.5 s are about 0.1 s apart. The upper bound leaves room for one more
  // interval, and 1e-9 absorbs the rounding of summed fractions.
  EXPECT_GE(waited, 1.5 - 1e-9);
  EXPECT_LE(waited, 1.6 + 1e-9);
  EXPECT_EQ(h.countLogged("InputMethodInstaller: select retry"), 15u);
}

// A window without an IBus input context (a Tk text, a terminal, a program
// started without XMODIFIERS): IBus gives the focus to a stand-in context
// that shows nothing and drops commits. The session drafts as without IBus
// as soon as the input method says so, without trying to attach again.
TEST(BridgeAttach, WithNoInputContextInFocusTheSessionDraftsAsWithoutIBus) {
  struct Case {
    const char* name;
    const char* target;
    bool exposesValue;
    DraftDeliveryMode mode;
  };
  const Case cases[] = {
      {"a field Accessibility can write", "com.example.editor", true, DraftDeliveryMode::accessibilityDraft},
      {"a field without a value", "com.example.editor", false, DraftDeliveryMode::eventTypedDraft},
      {"a terminal", "XTerm", false, DraftDeliveryMode::finalInsertOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.inputMethod->fieldHasFocus = false;
    auto target = h.desktop.workspace->launch(20, c.target, "Target");
    target->focusedField->exposesValue = c.exposesValue;
    h.desktop.workspace->bringToFront(20);
    // begin returns the mode chosen before the bus delivered anything. Its settle then delivers
    // the "deactivated" answer, so activeMode has already changed by the next line.
    EXPECT_EQ(h.begin(6), DraftDeliveryMode::nativeMarkedText) << "not known before the input method answers";
    EXPECT_EQ(h.bridge->activeMode(), c.mode);
    EXPECT_TRUE(h.logged("IBusTextInsertionBridge: no input context has the focus session=6; drafting as without IBus"));
    EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout);
    // Forty attempts 0.12 s apart take 4.8 s, so five seconds would reveal a retry that was left
    // armed.
    h.desktop.time->advance(5);
    EXPECT_EQ(h.inputMethod->count(im::startSession), 1u);
    EXPECT_EQ(h.countLogged("IBusTextInsertionBridge: retrying native draft attach"), 0u);
    const std::string final = "Final text.";
    // When commit returns false the bridge has not taken the text, and the test hands it to the
    // inserter. Whichever way it goes, the field must end up with the text exactly once.
    if (!h.bridge->commit(final, 6)) h.inserter->insert(final, false, nullptr);
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(target->focusedField->text(), final);
    EXPECT_EQ(h.inputMethod->count(im::commitText), 0u);
  }
}

TEST(BridgeAttach, RetriesUntilTheInputMethodAttachesThenStops) {
  BridgeHarness h;
  h.inputMethod->attaches = false;
  h.begin(6);
  EXPECT_EQ(h.inputMethod->count(im::startSession), 1u);
  // Attempts fall due at 0.12, 0.24 and 0.36 s, and the extra 0.001 keeps rounding from missing
  // the third. With the post from begin that makes four.
  h.desktop.time->advance(0.12 * 3 + 0.001);
  EXPECT_EQ(h.inputMethod->count(im::startSession), 4u) << "one post per attempt, 0.12 s apart";
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: retrying native draft attach session=6 reason=retry attempt=3"));
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: keeping existing input source during retry session=6"));
  // The fake was told not to attach, so the test sends the answer itself. The next attempt was due
  // at 0.48 s, well inside the second that follows.
  h.inputMethod->post(im::activated, "6");
  h.desktop.time->advance(1.0);
  EXPECT_EQ(h.inputMethod->count(im::startSession), 4u) << "attached: no more attempts";
}

TEST(BridgeAttach, EveryFourthAttemptForcesAReactivation) {
  BridgeHarness h;
  h.inputMethod->attaches = false;
  h.desktop.workspace->bringToFront(std::nullopt);  // no fallback without a target
  h.begin(6);
  // At 0.12 s each, up to sixteen attempts fit into two seconds.
  h.desktop.time->advance(2);
  int attempts = 0;
  // Attempts are numbered without gaps, so counting up until a number is missing from the log
  // gives the total.
  while (h.logged("IBusTextInsertionBridge: retrying native draft attach session=6 reason=retry attempt=" +
                  std::to_string(attempts + 1)))
    ++attempts;
  // Twelve attempts make sure that at least three forced ones are checked. With sixteen, attempts
  // 4, 8, 12 and 16 force a reactivation and the other twelve keep the source.
  ASSERT_GE(attempts, 12);
  for (int attempt = 4; attempt <= attempts; attempt += 4) {
    EXPECT_TRUE(h.logged("IBusTextInsertionBridge: forcing input source reactivation session=6 attempt=" +
                         std::to_string(attempt)));
  }
  EXPECT_EQ(h.countLogged("IBusTextInsertionBridge: forcing input source reactivation"), size_t(attempts / 4));
  EXPECT_EQ(h.countLogged("IBusTextInsertionBridge: keeping existing input source during retry"),
            size_t(attempts - attempts / 4));
}

TEST(BridgeAttach, WithATargetTheEighthAttemptFallsBackToADirectDraft) {
  BridgeHarness h;
  h.inputMethod->attaches = false;
  h.begin(6);
  // Just past the seventh attempt at 0.84 s the session must still be native; the eighth is what
  // switches it.
  h.desktop.time->advance(0.12 * 7 + 0.001);
  EXPECT_EQ(h.bridge->activeMode(), DraftDeliveryMode::nativeMarkedText);
  h.desktop.time->advance(2);
  EXPECT_EQ(h.bridge->activeMode(), DraftDeliveryMode::accessibilityDraft);
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: switching to direct draft fallback session=6 reason=retry attempt=8"));
  EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout) << "the user's layout is back";
}

TEST(BridgeAttach, WithoutATargetFortyAttemptsThenGivingUpOnlyWhenTheInputMethodSpeaks) {
  BridgeHarness h;
  h.inputMethod->attaches = false;
  h.desktop.workspace->bringToFront(std::nullopt);
  h.begin(6);
  // Far beyond the 4.8 s that forty attempts need, so the count of 41 shows that they stop.
  h.desktop.time->advance(30);
  EXPECT_EQ(h.inputMethod->count(im::startSession), 41u) << "the first post and forty attempts";
  // Running out of attempts is silent. The bridge gives up when the next "ready" arrives and finds
  // none left.
  EXPECT_EQ(h.countLogged("IBusTextInsertionBridge: giving up"), 0u);
  // Cleared so that the size below counts only what giving up reports.
  h.statuses.clear();
  h.inputMethod->post(im::ready, std::nullopt);
  h.settle();
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: giving up on native draft attach session=6"));
  ASSERT_EQ(h.statuses.size(), 1u);
  EXPECT_EQ(h.statuses[0], "Input Method: Vantrel Kesto Active");
  // There is no target to draft into directly, so the mode stays native even after giving up.
  EXPECT_EQ(h.bridge->activeMode(), DraftDeliveryMode::nativeMarkedText);
}

TEST(BridgeAttach, NotificationsForAnotherSessionChangeNothing) {
  BridgeHarness h;
  h.inputMethod->attaches = false;
  h.begin(8);
  // Each notification comes once with a foreign session and once with none. Taking "activated" for
  // ours would stop the retry, and taking "deactivated" for ours would start an extra attempt at
  // once.
  for (const char* name : {im::activated, im::markedTextApplied, im::deactivated}) {
    h.inputMethod->post(name, "7");
    h.inputMethod->post(name, std::nullopt);
  }
  h.settle();
  EXPECT_FALSE(h.bridge->isActiveDraftApplied());
  // Just past the first retry at 0.12 s: the post from begin and one attempt make two.
  h.desktop.time->advance(0.121);
  EXPECT_EQ(h.inputMethod->count(im::startSession), 2u) << "the retry stays armed";
}

TEST(BridgeAttach, DeactivationForgetsTheAttachAndTriesAgainAtOnce) {
  BridgeHarness h;
  h.begin(8);
  h.bridge->updateMarkedText("hello", 8, false);
  h.settle();
  ASSERT_TRUE(h.bridge->isActiveDraftApplied());
  // Set before the deactivation, because the new attempt's start would otherwise be answered
  // within the same settle and could hide the lost attach.
  h.inputMethod->attaches = false;
  h.statuses.clear();
  // This one carries no input context key, so it counts as a lost attach to be tried again, not as
  // a window without an input context.
  h.inputMethod->post(im::deactivated, "8");
  h.settle();
  EXPECT_FALSE(h.bridge->isActiveDraftApplied());
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: input method deactivated session=8"));
  // No time has passed since the notification, so this attempt did not wait for the 0.12 s timer.
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: retrying native draft attach session=8 reason=deactivated attempt=1"));
  EXPECT_EQ(h.statuses, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST(BridgeAttach, ReadyWhileIdleReactivatesOurSourceAMomentLater) {
  BridgeHarness h;
  h.sources->currentID = BridgeHarness::ours;
  h.inputMethod->post(im::ready, std::nullopt);
  h.settle();
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: input method reported ready (priorReady=false)"));
  EXPECT_TRUE(h.sources->selections.empty());
  // 0.149 s and then 0.151 s in total enclose the delay of 0.15 s: nothing may be selected before
  // it, and the switch follows after it.
  h.desktop.time->advance(0.149);
  EXPECT_TRUE(h.sources->selections.empty());
  h.desktop.time->advance(0.002);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.sources->selections.front(), BridgeHarness::userLayout) << "switched away...";
  EXPECT_EQ(h.sources->currentID, BridgeHarness::ours) << "...and back";
}

TEST(BridgeAttach, ReadyDuringASessionOnlyMakesAnAttempt) {
  BridgeHarness h;
  h.inputMethod->attaches = false;
  h.begin(9);
  // begin has already selected our source, so later selections are counted from here.
  const size_t selections = h.sources->selections.size();
  h.inputMethod->post(im::ready, std::nullopt);
  h.settle();
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: retrying native draft attach session=9 reason=ready attempt=1"));
  h.bridge->cancel(9);
  // Longer than the 0.15 s after which an idle "ready" reactivates our source. Had this "ready"
  // armed that timer, more than the one restoring selection would show up.
  h.desktop.time->advance(0.2);
  EXPECT_EQ(h.sources->selections.size(), selections + 1) << "only the restore of the user's layout";
}

TEST(BridgeNotifications, DebugEventsAreLoggedWhenTheirMessageIsText) {
  BridgeHarness h;
  h.inputMethod->center->post(im::debugEvent, {{"message", std::string("hello")}});
  // A number in place of the text: the event is dropped, not converted, so the count stays at one.
  h.inputMethod->center->post(im::debugEvent, {{"message", 3.0}});
  h.settle();
  EXPECT_TRUE(h.logged("VantrelKestoIM event: hello"));
  EXPECT_EQ(h.countLogged("VantrelKestoIM event:"), 1u);
}

// Whoever holds the input method's name can post as fast as the bus carries:
// at most twenty of its lines a second reach the log, then one line that
// counts the rest; the next second is heard again.
TEST(BridgeNotifications, AFloodOfDebugEventsIsCappedAndCounted) {
  BridgeHarness h;
  // All 5000 arrive at one virtual instant and so within the same second. Numbering starts at 0,
  // so "flood 19" is the twentieth and last line let through, and 4980 are dropped.
  for (int i = 0; i < 5000; ++i) h.inputMethod->center->post(im::debugEvent, {{"message", "flood " + std::to_string(i)}});
  h.settle();
  EXPECT_EQ(h.countLogged("VantrelKestoIM event: "), 20u);
  EXPECT_TRUE(h.logged("VantrelKestoIM event: flood 19"));
  EXPECT_FALSE(h.logged("VantrelKestoIM event: flood 20"));
  EXPECT_EQ(h.countLogged("VantrelKestoIM events: dropped"), 0u) << "counted when the second is over";
  h.desktop.time->advance(1.0);
  EXPECT_TRUE(h.logged("VantrelKestoIM events: dropped 4980 lines, more than 20 a second"));
  h.inputMethod->center->post(im::debugEvent, {{"message", std::string("later")}});
  h.settle();
  EXPECT_TRUE(h.logged("VantrelKestoIM event: later"));
  // The second that holds only "later" ends here without a drop, so the count of summary lines
  // does not grow.
  h.desktop.time->advance(1.0);
  EXPECT_EQ(h.countLogged("VantrelKestoIM events: dropped"), 1u) << "a second without drops says nothing";
}

TEST(BridgeNotifications, ADebugEventsControlCharactersAreEscaped) {
  BridgeHarness h;
  // A line break would let the sender write a line of its own.
  h.inputMethod->center->post(im::debugEvent, {{"message", std::string("a\0b\x1b[2Jc\nInjected: d\u2028e", 24)}});
  h.settle();
  EXPECT_TRUE(h.logged("VantrelKestoIM event: a\\u0000b\\u001b[2Jc\\u000aInjected: d\\u2028e"));
}

TEST(BridgeNotifications, AnotherProgramCannotSpeakForTheInputMethod) {
  BridgeHarness h;
  // The real input method stays silent about attaching, so an applied draft could only come from
  // the forger.
  h.inputMethod->attaches = false;
  h.begin(10);
  h.bridge->updateMarkedText("draft", 10, false);
  // This connection never requests the input method's name. Its posts carry the right session, so
  // the sender is the only thing that gives it away.
  auto forger = h.bus->connect(h.desktop.time);
  for (const char* name : {im::activated, im::markedTextApplied}) forger->post(name, {{"sessionID", std::string("10")}});
  forger->post(im::debugEvent, {{"message", std::string("forged")}});
  h.settle();
  EXPECT_FALSE(h.bridge->isActiveDraftApplied());
  EXPECT_FALSE(h.logged("VantrelKestoIM event: forged"));
  EXPECT_FALSE(h.bridge->commit("final", 10)) << "a forged attach does not turn into a commit";
  EXPECT_EQ(h.inputMethod->count(im::commitText), 0u);
  // The input method's own debug events are still heard.
  h.inputMethod->center->post(im::debugEvent, {{"message", std::string("genuine")}});
  h.settle();
  EXPECT_TRUE(h.logged("VantrelKestoIM event: genuine"));
}

TEST(BridgeNotifications, AnInputMethodRestartedUnderTheNameIsHeard) {
  BridgeHarness h;
  // The old program must go first. Assigning directly would build the new one while the old still
  // held the name. reportOwner is not called, so the bridge has to accept the new owner without
  // word from its watch.
  h.inputMethod.reset();
  h.inputMethod = std::make_unique<FakeInputMethod>(h.bus, h.desktop.time);
  h.begin(11);
  h.bridge->updateMarkedText("draft", 11, false);
  h.settle();
  EXPECT_TRUE(h.bridge->isActiveDraftApplied());
}

TEST(BridgeLifetime, ObservationsEndWithTheBridge) {
  BridgeHarness h;
  EXPECT_EQ(h.app->observationCount(), 5u);
  // The application's connection outlives the bridge, so an observation left on it would call into
  // a destroyed object.
  h.bridge.reset();
  EXPECT_EQ(h.app->observationCount(), 0u);
}

}  // namespace
}  // namespace vk
