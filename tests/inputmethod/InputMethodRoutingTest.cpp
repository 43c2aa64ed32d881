/*
 * Posts the application's notifications on a simulated bus and checks what the input method does
 * with them. A post from the app center reaches the bridge, which keeps the current session and
 * its pending draft and passes work to a controller. The controller writes into a recording text
 * field, and the reports sent back are collected as strings. Both sides share one virtual clock,
 * so nothing arrives until a test runs it, and retry and animation times can be checked exactly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/InputMethodProtocol.h"
#include "inputmethod/VantrelKestoIMNotificationBridge.h"
#include "platform/sim/SimNotificationBus.h"
#include "platform/sim/VirtualTime.h"
#include "support/LogCapture.h"

// The input method's routing of the application's notifications and its
// controllers, on the simulated bus and the virtual clock.

namespace vk {
namespace {

namespace im = im_protocol;

// A text field that records what the controller does to it.
class RecordingClient : public InputMethodClient {
 public:
  // Empty means that the field does not say which application it belongs to. A session without a
  // target still accepts such a field, while a session with a target refuses it.
  std::optional<std::string> bundle;
  std::vector<std::string> marked;  // every marked text, in order
  std::vector<std::string> inserted;
  // Kept apart from inserted, so that a test can tell older text placed in front of a draft from a
  // commit that takes the draft's place.
  std::vector<std::string> insertedAhead;
  int unmarks = 0;

  std::optional<std::string> bundleIdentifier() override { return bundle; }
  // The second argument is dropped, so no test here checks it.
  void setMarkedText(const std::string& text, size_t) override { marked.push_back(text); }
  void insertText(const std::string& text) override { inserted.push_back(text); }
  void insertTextBeforeMarkedText(const std::string& text) override { insertedAhead.push_back(text); }
  void unmarkText() override { ++unmarks; }
  // Gives an empty string both when nothing was ever marked and when the last mark was empty; a
  // test that must tell these apart looks at marked. Inserting does not touch marked, so after a
  // commit this still gives the last draft.
  std::string shown() const { return marked.empty() ? std::string() : marked.back(); }
};

class InputMethodRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names are claimed before the bridge starts and before any test posts, because an
    // observation made for a bus name hears only the current owner of that name.
    ASSERT_TRUE(app->requestName(im::applicationBusName));
    ASSERT_TRUE(inputMethod->requestName(im::inputMethodBusName));
    bridge->start();
    for (const char* name : {im::ready, im::activated, im::markedTextApplied, im::deactivated,
                             im::cancelSessionAcknowledged}) {
      observations.push_back(app->observe(name, im::inputMethodBusName, [this](const Notification& n) {
        // Builds one line per report: the name, the session id or "-", then each flag that the
        // payload carries. A missing flag adds nothing, so "deactivated 1" and "deactivated 1
        // committed=false" are different answers, and the tests rely on that difference.
        std::string answer = n.name + " " + payloadString(n.payload, im::sessionIDKey).value_or("-");
        for (const char* key : {im::inputContextKey, im::committedKey}) {
          if (auto flag = payloadBool(n.payload, key)) answer += std::string(" ") + key + (*flag ? "=true" : "=false");
        }
        answers.push_back(answer);
      }));
    }
    time->runUntilIdle();
    // Drops whatever starting the bridge caused, so that each test sees only the answers to its
    // own steps.
    answers.clear();
  }

  // Posts and then runs what is due at the present moment, so the effects are there when this
  // returns. It does not move the clock on: a running shimmer or a waiting retry stays pending
  // until a test calls advance.
  void send(const char* name, NotificationPayload payload) {
    app->post(name, payload);
    time->runUntilIdle();
  }
  void start(const std::string& id, std::optional<std::string> target = std::nullopt) {
    NotificationPayload p{{im::sessionIDKey, id}};
    // Without a target the key is left out of the payload altogether rather than sent empty.
    if (target) p[im::targetBundleIDKey] = *target;
    send(im::startSession, p);
  }
  // Both flags are sent every time, so a plain update also tells the bridge that neither live
  // dictation nor polish is going on.
  void update(const std::string& id, const std::string& text, bool polish = false, bool live = false) {
    send(im::updateMarkedText,
         {{im::sessionIDKey, id}, {im::textKey, text}, {im::awaitingFinalPolishKey, polish}, {im::liveDictationKey, live}});
  }
  // Activating while no session is current gives no answer of its own; "activated" follows once a
  // session starts. Tests that activate first therefore find it after their start.
  std::shared_ptr<VantrelKestoInputController> activatedController(std::shared_ptr<RecordingClient> c) {
    auto controller = bridge->makeController(c);
    controller->activateServer();
    time->runUntilIdle();
    return controller;
  }

  // The order of these members matters: each initializer uses the ones above it, the bus and the
  // clock for the centers, then a center and the clock for the bridge.
  std::shared_ptr<sim::VirtualTime> time = sim::VirtualTime::create();
  std::shared_ptr<sim::SimNotificationBus> bus = sim::SimNotificationBus::create();
  std::shared_ptr<sim::SimNotificationCenter> app = bus->connect(time);
  std::shared_ptr<sim::SimNotificationCenter> inputMethod = bus->connect(time);
  std::shared_ptr<VantrelKestoIMNotificationBridge> bridge = VantrelKestoIMNotificationBridge::create(inputMethod, time, time);
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::vector<NotificationObservation> observations;
  std::vector<std::string> answers;
};

TEST_F(InputMethodRoutingTest, SaysReadyOnceItListens) {
  // Asks the bus for what was posted, because SetUp has already cleared the answers. The
  // comparison also fails if ready is posted twice.
  EXPECT_EQ(bus->postedNames(im::ready), std::vector<std::string>{im::ready});
}

TEST_F(InputMethodRoutingTest, ADraftReachesTheFieldAndTheCommitReplacesIt) {
  auto controller = activatedController(client);
  start("7");
  update("7", "hello there");
  EXPECT_EQ(client->shown(), "hello there");
  // Sealing ends the drafts but not the session: the next update is dropped, while the commit
  // after it still goes in.
  send(im::sealSession, {{im::sessionIDKey, "7"}});
  update("7", "late draft");
  send(im::commitText, {{im::sessionIDKey, "7"}, {im::textKey, "Hello there."}});
  EXPECT_EQ(client->shown(), "hello there") << "a draft after the seal is not shown";
  EXPECT_EQ(client->inserted, std::vector<std::string>{"Hello there."});
  // The commit ends the marked text once and inserts the final text, so the draft does not stay
  // beside it.
  EXPECT_EQ(client->unmarks, 1);
  // Only one markedTextApplied is expected, because the late draft was neither shown nor reported.
  EXPECT_EQ(answers, (std::vector<std::string>{"com.vantrelkesto.im.activated 7",
                                               "com.vantrelkesto.im.markedTextApplied 7",
                                               "com.vantrelkesto.im.deactivated 7 committed=true"}));
  EXPECT_EQ(controller->activeSessionIdentifier(), std::nullopt);
  EXPECT_EQ(bridge->currentSessionIdentifier(), std::nullopt);
}

TEST_F(InputMethodRoutingTest, StartsKeepOrDropThePendingDraft) {
  // No controller exists in this test, so the draft stays pending in the bridge, where it can be
  // read.
  start("1");
  update("1", "draft", false, true);
  start("1");
  EXPECT_EQ(bridge->pendingMarkedText(), "draft") << "a repeated start keeps the draft";
  EXPECT_EQ(bridge->pendingShimmerKind(), ShimmerKind::live);
  // A start with another id makes that session current and drops both the text and the shimmer
  // kind of the one before.
  start("2");
  EXPECT_EQ(bridge->pendingMarkedText(), std::nullopt);
  EXPECT_EQ(bridge->pendingShimmerKind(), ShimmerKind::none);
  // A committed session is usable again after a new start for it.
  send(im::commitText, {{im::sessionIDKey, "2"}, {im::textKey, "x"}});
  // The bridge remembers a committed id after the session has ended; a new start for the same id
  // takes it off again.
  EXPECT_TRUE(bridge->isCommitted("2"));
  start("2");
  EXPECT_FALSE(bridge->isCommitted("2"));
  update("2", "again");
  EXPECT_EQ(bridge->pendingMarkedText(), "again");
}

TEST_F(InputMethodRoutingTest, UpdatesOfOtherSessionsAreIgnoredButTheirKindIsKept) {
  // Session 4 was never started, yet the cancel is remembered. That is why its update is not
  // adopted although no session is current, whereas the update for 5, an id not cancelled, is.
  send(im::cancelSession, {{im::sessionIDKey, "4"}});
  update("4", "ignored", false, true);
  EXPECT_EQ(bridge->pendingMarkedText(), std::nullopt);
  EXPECT_EQ(bridge->pendingShimmerKind(), ShimmerKind::live);
  update("5", "adopted");
  EXPECT_EQ(bridge->currentSessionIdentifier(), "5") << "with none current, an update adopts its session";
  EXPECT_EQ(bridge->currentTargetBundleIdentifier(), std::nullopt);
  // Session 5 is current by now, so an update for 6 neither takes over nor changes the draft.
  update("6", "other session");
  EXPECT_EQ(bridge->pendingMarkedText(), "adopted");
}

TEST_F(InputMethodRoutingTest, TheLevelFollowsTheCurrentSessionAndDropsWhenLiveEnds) {
  start("3");
  update("3", "a", false, true);
  struct Case {
    const char* session;
    double level;
    double stored;
  };
  // The rows run in order on one bridge. Levels are held within 0 and 1, so 1.7 is stored as 1.0
  // and -0.2 as 0.0. The last row names a session that is not current, so its 0.1 leaves the 0.6
  // of the row before.
  const Case cases[] = {{"3", 0.4, 0.4}, {"3", 1.7, 1.0}, {"3", -0.2, 0.0}, {"3", 0.6, 0.6}, {"9", 0.1, 0.6}};
  for (const auto& c : cases) {
    send(im::audioLevelUpdate, {{im::sessionIDKey, c.session}, {im::audioLevelKey, c.level}});
    EXPECT_DOUBLE_EQ(bridge->liveAudioLevel(), c.stored) << c.session << " " << c.level;
  }
  // The text is the same and only the flags change. The stored level was 0.6 and must fall to 0 as
  // soon as an update says that live dictation is over.
  update("3", "a", true, false);
  EXPECT_DOUBLE_EQ(bridge->liveAudioLevel(), 0) << "polish after live drops the level";
  EXPECT_EQ(bridge->pendingShimmerKind(), ShimmerKind::polish);
}

TEST_F(InputMethodRoutingTest, ACancelIsAlwaysAcknowledgedAndClearsOnlyTheHeldSession) {
  auto controller = activatedController(client);
  start("8");
  update("8", "words");
  answers.clear();
  // The acknowledgement goes out even for an id that the bridge does not hold, so the sender gets
  // an answer either way.
  send(im::cancelSession, {{im::sessionIDKey, "99"}});
  EXPECT_EQ(client->shown(), "words") << "another session's cancel leaves the field alone";
  send(im::cancelSession, {{im::sessionIDKey, "8"}});
  // Something was already marked, so an empty result here means that the controller wrote an empty
  // mark over "words".
  EXPECT_EQ(client->shown(), "");
  EXPECT_EQ(controller->activeSessionIdentifier(), std::nullopt);
  EXPECT_EQ(answers, (std::vector<std::string>{"com.vantrelkesto.im.cancelSessionAcknowledged 99",
                                               "com.vantrelkesto.im.cancelSessionAcknowledged 8"}));
  // The cancelled id stays refused: without that, this update would be adopted, since no session
  // is current, and the text would come back into the field.
  update("8", "late");
  EXPECT_EQ(client->shown(), "");
}

TEST_F(InputMethodRoutingTest, BadOrForgedNotificationsChangeNothing) {
  start("1");
  update("1", "kept");
  auto forger = bus->connect(time);
  testing::LogCapture logs;
  struct Case {
    std::shared_ptr<sim::SimNotificationCenter> from;
    const char* name;
    NotificationPayload payload;
  };
  // The first row comes from a center that does not own the application's name. The others come
  // from the application but lack the text, carry a value of the wrong kind, or have an id that is
  // not a plain number or, with 21 digits, is too long for 64 bits. In the last row the session
  // and text are well formed, yet the bad id to go ahead of makes the whole commit refused.
  const Case cases[] = {
      {forger, im::commitText, {{im::sessionIDKey, "1"}, {im::textKey, "injected"}}},
      {app, im::commitText, {{im::sessionIDKey, "1"}}},
      {app, im::commitText, {{im::sessionIDKey, 1.0}, {im::textKey, "x"}}},
      {app, im::cancelSession, {{im::sessionIDKey, "1 OR 2"}}},
      {app, im::cancelSession, {{im::sessionIDKey, "123456789012345678901"}}},
      {app, im::updateMarkedText, {{im::sessionIDKey, "1"}, {im::textKey, true}}},
      {app, im::audioLevelUpdate, {{im::sessionIDKey, "1"}, {im::audioLevelKey, "loud"}}},
      {app, im::commitText, {{im::sessionIDKey, "0"}, {im::textKey, "x"}, {im::aheadOfSessionIDKey, "1; 2"}}},
  };
  for (const auto& c : cases) {
    c.from->post(c.name, c.payload);
    time->runUntilIdle();
  }
  EXPECT_EQ(bridge->currentSessionIdentifier(), "1");
  EXPECT_EQ(bridge->pendingMarkedText(), "kept");
  EXPECT_FALSE(bridge->isCommitted("1"));
  EXPECT_TRUE(answers.empty());
  size_t ignored = 0;
  // Each line that begins with the prefix adds one, as rfind with position 0 matches only at the
  // start.
  for (const auto& line : logs.lines()) ignored += line.rfind("VantrelKestoIM: ignored ", 0) == 0;
  EXPECT_FALSE(bridge->isCommitted("0"));
  // Eight notifications are posted but seven are logged, because the bus never delivers the one
  // from the center without the name to the bridge.
  EXPECT_EQ(ignored, 7u);
}

TEST_F(InputMethodRoutingTest, AFloodOfBadNotificationsIsCappedAndCounted) {
  testing::LogCapture logs;
  for (int i = 0; i < 1000; ++i) app->post(im::cancelSession, {{im::sessionIDKey, "x"}});
  // Delivers all thousand posts without moving the clock, so they fall within the same second and
  // under one limit of 20 lines.
  time->advance(0);
  auto count = [&](const std::string& prefix) {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  };
  EXPECT_EQ(count("VantrelKestoIM: ignored "), 20u);
  // The summary is written only when the second is over: 1000 ignored less 20 logged leaves 980.
  time->advance(1.0);
  EXPECT_TRUE(logs.contains("VantrelKestoIM ignored notifications: dropped 980 lines, more than 20 a second"));
}

TEST_F(InputMethodRoutingTest, WithoutAControllerItWaitsEightyTimesThenStops) {
  start("1");
  // The first try is made with the start itself, and 79 more follow 0.05 s apart, so after 3.95 s
  // the count is 80.
  time->advance(0.05 * 79);
  EXPECT_EQ(bridge->controllerWaitRetryCount(), 80);
  time->advance(1.0);
  // Nothing is left on the clock, so the wait has really ended and does not go on in the
  // background.
  EXPECT_EQ(time->pendingCount(), 0u);
  // A field activated later takes the session itself.
  update("1", "late field");
  // Activation alone hands over the session and draft that the bridge still holds, and sets the
  // count of tries back to 0.
  activatedController(client);
  EXPECT_EQ(client->shown(), "late field");
  EXPECT_EQ(bridge->controllerWaitRetryCount(), 0);
}

TEST_F(InputMethodRoutingTest, ACommitWithNoFieldEverActivatedInsertsNothingAndSaysSo) {
  start("1");
  send(im::commitText, {{im::sessionIDKey, "1"}, {im::textKey, "lost"}});
  EXPECT_EQ(bridge->currentSessionIdentifier(), std::nullopt);
  // The commit also ends the wait for a controller that the start had begun.
  EXPECT_EQ(time->pendingCount(), 0u);
  EXPECT_EQ(answers, std::vector<std::string>{"com.vantrelkesto.im.deactivated 1 committed=false"});
}

// IBus ended under a draft: a commit could only go into a closed connection,
// so the application hears that the text is still its to insert.
TEST_F(InputMethodRoutingTest, ACommitAfterIBusWentAwayIsLeftToTheApplication) {
  bool connected = true;
  // The bridge has to ask this at the time of the commit: the answer is still true when the draft
  // goes in and changes only afterwards.
  bridge->setFrameworkConnected([&connected] { return connected; });
  auto controller = activatedController(client);
  start("3");
  update("3", "draft");
  answers.clear();
  connected = false;
  send(im::commitText, {{im::sessionIDKey, "3"}, {im::textKey, "Final."}});
  EXPECT_TRUE(client->inserted.empty());
  EXPECT_EQ(answers, std::vector<std::string>{"com.vantrelkesto.im.deactivated 3 committed=false"});
}

// A dictation decided after the next one began: its text goes in at the
// caret, ahead of the newer draft, in the field that shows that draft; the
// newer session goes on as it was, and its own commit follows.
TEST_F(InputMethodRoutingTest, AnOlderCommitGoesInAheadOfTheNewerDraftWhichStays) {
  auto controller = activatedController(client);
  start("1");
  update("1", "the meeting");
  // The older session is cancelled before the newer one starts. This does not bar its later
  // commit, which names the session it goes ahead of.
  send(im::cancelSession, {{im::sessionIDKey, "1"}});
  start("2");
  update("2", "we can");
  answers.clear();
  // Sealing the older session must not seal the current one; the update for session 2 further down
  // is still shown.
  send(im::sealSession, {{im::sessionIDKey, "1"}});
  send(im::commitText,
       {{im::sessionIDKey, "1"}, {im::textKey, "The meeting starts at nine."}, {im::aheadOfSessionIDKey, "2"}});
  EXPECT_EQ(client->insertedAhead, std::vector<std::string>{"The meeting starts at nine."});
  EXPECT_TRUE(client->inserted.empty());
  // The mark belongs to the newer draft. Ending it here would fix "we can" in the field as
  // finished text.
  EXPECT_EQ(client->unmarks, 0);
  EXPECT_EQ(client->shown(), "we can");
  EXPECT_EQ(answers, std::vector<std::string>{"com.vantrelkesto.im.deactivated 1 committed=true"});
  EXPECT_EQ(bridge->currentSessionIdentifier(), "2");
  EXPECT_EQ(bridge->pendingMarkedText(), "we can");
  EXPECT_EQ(controller->activeSessionIdentifier(), "2");
  update("2", "we can review");
  EXPECT_EQ(client->shown(), "we can review");
  send(im::commitText, {{im::sessionIDKey, "2"}, {im::textKey, "We can review."}});
  EXPECT_EQ(client->inserted, std::vector<std::string>{"We can review."});
}

// Only the field that holds the newer session, with the focus, takes the
// older text; otherwise the application hears that it did not go in, and
// the newer session is left as it was.
TEST_F(InputMethodRoutingTest, AnOlderCommitIsTakenOnlyByTheFieldThatShowsTheNewerSession) {
  struct Case {
    const char* name;
    const char* ahead;
    bool fieldLosesTheFocus;
  };
  // Session 2 is current in every row. The first row names it correctly but the field has lost the
  // focus; the other two have the focus but name a session that is not current.
  const Case cases[] = {
      {"the field lost the focus", "2", true},
      {"ahead of a session that is not the current one", "3", false},
      {"ahead of itself", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new field and controller while the bridge stays the same, so from the second
    // row on the start of 2 is a repeated one.
    auto field = std::make_shared<RecordingClient>();
    auto controller = activatedController(field);
    start("2");
    update("2", "we can");
    if (c.fieldLosesTheFocus) controller->deactivateServer();
    // Lets the report of the lost focus arrive before the answers are cleared, so that only the
    // answer to the commit is compared.
    time->runUntilIdle();
    answers.clear();
    send(im::commitText, {{im::sessionIDKey, "1"}, {im::textKey, "Older."}, {im::aheadOfSessionIDKey, c.ahead}});
    EXPECT_TRUE(field->insertedAhead.empty());
    EXPECT_TRUE(field->inserted.empty());
    EXPECT_EQ(answers, std::vector<std::string>{"com.vantrelkesto.im.deactivated 1 committed=false"});
    EXPECT_EQ(bridge->currentSessionIdentifier(), "2");
    EXPECT_EQ(bridge->pendingMarkedText(), "we can");
  }
}

TEST(InputControllerClients, TargetsAndTheirAcceptableClients) {
  struct Case {
    std::optional<std::string> target, client;
    bool accepted;
  };
  // Without a target any client will do, even one without a name. With a target, a missing name is
  // refused and names are compared with case, so "Gedit" does not match "gedit". Some targets also
  // accept a browser as their client, but this does not hold the other way round.
  const Case cases[] = {
      {"com.openai.codex", "com.google.Chrome", true},
      {"com.google.Chrome", "com.openai.codex", false},
      {"com.todesktop.230313mzl4w4u92", "com.microsoft.edgemac", true},
      {"com.openai.codex", "chromium", true},
      {std::nullopt, "anything", true},
      {std::nullopt, std::nullopt, true},
      {"gedit", std::nullopt, false},
      {"gedit", "Gedit", false},
      {"gedit", "gedit", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VantrelKestoInputController::isAcceptableClient(c.target, c.client), c.accepted)
        << c.target.value_or("none") << " / " << c.client.value_or("none");
  }
}

TEST_F(InputMethodRoutingTest, AFieldOfAnotherApplicationIsRetriedThenGivenUp) {
  client->bundle = "org.other.App";
  auto controller = activatedController(client);
  start("1", std::string("org.example.Editor"));
  update("1", "draft");
  EXPECT_TRUE(client->marked.empty());
  // Four seconds cover 80 tries at 0.05 s. The controller then gives up and leaves no timer
  // behind, but the bridge keeps the draft.
  time->advance(0.05 * 80);
  EXPECT_EQ(controller->clientRetryCount(), 80);
  EXPECT_EQ(time->pendingCount(), 0u);
  // The right field comes forward in time.
  client->bundle = "org.example.Editor";
  // Activation looks at the client anew and writes the draft before it returns, so the queue need
  // not run before the check.
  controller->activateServer();
  EXPECT_EQ(client->shown(), "draft");
  EXPECT_EQ(controller->clientRetryCount(), 0);
}

TEST_F(InputMethodRoutingTest, ASecondActivationShowsTheDraftAgainWithoutANewActivated) {
  auto controller = activatedController(client);
  start("1");
  update("1", "draft");
  answers.clear();
  // The focus was not lost in between, so the draft is applied again but the session is not
  // reported as activated again. After a deactivateServer it would be.
  controller->activateServer();
  time->runUntilIdle();
  EXPECT_EQ(answers, std::vector<std::string>{"com.vantrelkesto.im.markedTextApplied 1"});
}

// IBus hands a commit to whichever input context has the focus now: a field
// that lost it takes neither drafts nor the commit, and the application hears
// that the text is still its to insert.
TEST_F(InputMethodRoutingTest, AFieldThatLostTheFocusTakesNoDraftAndNoCommit) {
  auto controller = activatedController(client);
  start("1");
  update("1", "draft", false, true);
  EXPECT_TRUE(controller->isShimmering());
  answers.clear();
  controller->deactivateServer();
  EXPECT_FALSE(controller->isShimmering());
  // Losing the focus does not remove the controller from the bridge, so the controller itself has
  // to refuse the draft and the commit that follow.
  EXPECT_EQ(bridge->activeController(), controller);
  client->marked.clear();
  start("1");
  update("1", "newer draft");
  EXPECT_TRUE(client->marked.empty());
  send(im::commitText, {{im::sessionIDKey, "1"}, {im::textKey, "Final."}});
  EXPECT_TRUE(client->inserted.empty());
  // The first report comes from the lost focus and has no committed flag; the second answers the
  // commit. An application that waits for the outcome must look for the flag.
  EXPECT_EQ(answers, (std::vector<std::string>{"com.vantrelkesto.im.deactivated 1",
                                               "com.vantrelkesto.im.deactivated 1 committed=false"}));
}

TEST_F(InputMethodRoutingTest, AFieldThatGetsTheFocusBackTakesTheSessionAgain) {
  auto controller = activatedController(client);
  start("1");
  update("1", "draft");
  controller->deactivateServer();
  time->runUntilIdle();
  answers.clear();
  // The bridge kept session and draft while the field was without focus, so activating is enough
  // and no new start is needed.
  controller->activateServer();
  time->runUntilIdle();
  EXPECT_EQ(client->shown(), "draft");
  send(im::commitText, {{im::sessionIDKey, "1"}, {im::textKey, "Final."}});
  EXPECT_EQ(client->inserted, std::vector<std::string>{"Final."});
  EXPECT_EQ(answers, (std::vector<std::string>{"com.vantrelkesto.im.activated 1",
                                               "com.vantrelkesto.im.markedTextApplied 1",
                                               "com.vantrelkesto.im.deactivated 1 committed=true"}));
}

// In a window without an input context IBus gives the focus to a stand-in
// context that shows nothing: the application hears it once a session, as
// soon as both the session and the focus are known, whichever came first.
TEST_F(InputMethodRoutingTest, NoFieldInFocusBeforeTheStartIsReportedOnceAndNothingIsShown) {
  auto controller = activatedController(client);
  // No session is known yet, so there is nothing to report; the report follows the start. The
  // repeated start and the second call below must not send it again.
  controller->focusOnNoField();
  start("2");
  update("2", "draft");
  start("2");
  controller->focusOnNoField();
  time->runUntilIdle();
  EXPECT_EQ(answers, std::vector<std::string>{"com.vantrelkesto.im.deactivated 2 inputContext=false"});
  EXPECT_TRUE(client->marked.empty());
  // A field that gets the focus takes the session after all.
  answers.clear();
  controller->activateServer();
  time->runUntilIdle();
  EXPECT_EQ(client->shown(), "draft");
  EXPECT_EQ(answers, (std::vector<std::string>{"com.vantrelkesto.im.activated 2",
                                               "com.vantrelkesto.im.markedTextApplied 2"}));
}

TEST_F(InputMethodRoutingTest, NoFieldInFocusAfterTheStartIsReportedOnceAndNothingIsCommitted) {
  start("2");
  update("2", "draft");
  // This controller is never activated: it only reports that no field has the focus, while the
  // session is already waiting for one.
  auto controller = bridge->makeController(client);
  controller->focusOnNoField();
  start("2");
  controller->focusOnNoField();
  // Five seconds is longer than the 80 tries at 0.05 s take, so a repeated report from a retry
  // would show up here.
  time->advance(5);
  EXPECT_EQ(answers, std::vector<std::string>{"com.vantrelkesto.im.deactivated 2 inputContext=false"});
  send(im::commitText, {{im::sessionIDKey, "2"}, {im::textKey, "Final."}});
  EXPECT_TRUE(client->marked.empty());
  EXPECT_TRUE(client->inserted.empty());
  // The report about the missing field does not stand in for the outcome: the commit still gets
  // its own answer.
  EXPECT_EQ(answers.back(), "com.vantrelkesto.im.deactivated 2 committed=false");
}

TEST_F(InputMethodRoutingTest, KeysAlwaysGoOnToTheApplication) {
  auto controller = activatedController(client);
  start("1");
  update("1", "draft");
  // False leaves the key to the application, even while a draft is shown.
  EXPECT_FALSE(controller->handleEvent());
}

// The animation's frames on the wall clock.
TEST_F(InputMethodRoutingTest, TheShimmerRedrawsThirtyTimesASecondUntilStopped) {
  auto controller = activatedController(client);
  start("1");
  struct Case {
    bool polish, live;
    const char* text;
    bool animates;
  };
  // The rows follow each other in one session, so each update also has to replace or stop the
  // animation of the row before. Live or polish alone is not enough: an empty text does not
  // animate.
  const Case cases[] = {{false, true, "live words", true},
                        {true, false, "final words", true},
                        {false, true, "", false},
                        {false, false, "plain", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    client->marked.clear();
    update("1", c.text, c.polish, c.live);
    EXPECT_EQ(controller->isShimmering(), c.animates);
    time->advance(1.0);
    if (c.animates) {
      // The count starts again with each animation; if it went on, the second row would give 62.
      EXPECT_EQ(controller->shimmerFrameCount(), 31) << "the first frame at once, then 30 a second";
      EXPECT_EQ(client->shown().rfind(c.text, 0), 0u) << "the draft stays in front";
      EXPECT_GT(client->shown().size(), std::string(c.text).size());
    } else {
      // One write in a whole second shows that the previous row's animation has stopped and no
      // other has begun.
      EXPECT_EQ(client->marked, std::vector<std::string>{c.text});
    }
  }
  update("1", "again", false, true);
  controller->clientGone();
  // Counted after the field has gone, because the update before it had already drawn a frame.
  const size_t drawn = client->marked.size();
  time->advance(1.0);
  EXPECT_EQ(client->marked.size(), drawn) << "nothing is drawn into a field that went away";
  EXPECT_EQ(controller->shimmerFrameCount(), 0);
}

}  // namespace
}  // namespace vk
