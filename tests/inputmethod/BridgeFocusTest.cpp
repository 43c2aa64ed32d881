#include "BridgeHarness.h"
#include "inputmethod/VantrelKestoIMNotificationBridge.h"
#include "platform/Unicode.h"

// The application's bridge and our real input method on the simulated bus,
// with IBus's focus played by the test: the input method's drafts and commit
// are used only while a text field of the target has the focus; otherwise
// the final text is inserted as without IBus. Either way it arrives once.

namespace vk {
namespace {

using testsupport::BridgeHarness;
namespace im = im_protocol;

// The editor's field as an IBus input context: pre-edit text is shown
// beside the text, a commit is typed into it.
class ContextOfTheField : public InputMethodClient {
 public:
  explicit ContextOfTheField(std::shared_ptr<sim::SimTextField> field) : field_(std::move(field)) {}
  std::optional<std::string> bundleIdentifier() override { return "com.example.editor"; }
  void setMarkedText(const std::string& text, size_t) override { preedits.push_back(text); }
  void insertText(const std::string& text) override { field_->type(unicode::toUtf16(text)); }
  void insertTextBeforeMarkedText(const std::string& text) override { field_->type(unicode::toUtf16(text)); }
  void unmarkText() override { preedits.emplace_back(); }
  std::vector<std::string> preedits;

 private:
  std::shared_ptr<sim::SimTextField> field_;
};

struct IBusOnTheSimulatedDesktop {
  IBusOnTheSimulatedDesktop() {
    // A Tk text or an xterm: nothing Accessibility can read.
    h.editor->focusedField->exposesValue = false;
    h.inputMethod.reset();
    EXPECT_TRUE(center->requestName(im::inputMethodBusName));
    inputMethod->start();
    h.settle();
  }

  // What the finaliser does with the final text.
  void finish(const std::string& text, uint64_t session) {
    if (!h.bridge->commit(text, session)) h.inserter->insert(text, false, nullptr);
    h.desktop.time->runUntilIdle();
  }
  std::string field() const { return h.editor->focusedField->text(); }
  // Begins the session and shows its draft in the field.
  void showDraft(uint64_t session, const std::string& draft) {
    h.begin(session);
    h.bridge->updateMarkedText(draft, session, false);
    h.settle();
  }

  BridgeHarness h;
  std::shared_ptr<sim::SimNotificationCenter> center = h.bus->connect(h.desktop.time);
  std::shared_ptr<VantrelKestoIMNotificationBridge> inputMethod =
      VantrelKestoIMNotificationBridge::create(center, h.desktop.time, h.desktop.time);
  std::shared_ptr<ContextOfTheField> context = std::make_shared<ContextOfTheField>(h.editor->focusedField);
  // The one engine IBus moves between its input contexts.
  std::shared_ptr<VantrelKestoInputController> engine = inputMethod->makeController(context);
};

const std::string finalText = "We can review the budget.";

TEST(BridgeFocus, AFieldWithTheFocusShowsTheDraftAndTakesTheCommitOnce) {
  IBusOnTheSimulatedDesktop d;
  d.engine->activateServer();
  EXPECT_EQ(d.h.begin(1), DraftDeliveryMode::nativeMarkedText);
  d.h.bridge->updateMarkedText("we can review", 1, false);
  d.h.settle();
  EXPECT_EQ(d.context->preedits.back(), "we can review");
  EXPECT_EQ(d.field(), "") << "a draft is pre-edit text, not text";
  d.finish(finalText, 1);
  EXPECT_EQ(d.field(), finalText);
  EXPECT_TRUE(d.h.desktop.keyboard->presses.empty()) << "the commit is the only insertion";
  EXPECT_EQ(d.h.desktop.pasteboard->changeCount(), 0);
}

// IBus gives its stand-in context the focus in a window without an input
// context: the program learns it as the session starts, whichever comes first.
TEST(BridgeFocus, WithNoFieldInFocusTheDraftsAndTheFinalTextGoAsWithoutIBus) {
  for (const bool toldBeforeTheStart : {true, false}) {
    SCOPED_TRACE(toldBeforeTheStart ? "focus known before the start" : "focus known after the start");
    IBusOnTheSimulatedDesktop d;
    if (toldBeforeTheStart) d.engine->focusOnNoField();
    d.h.begin(2);
    if (!toldBeforeTheStart) {
      d.engine->focusOnNoField();
      d.h.settle();
    }
    EXPECT_EQ(d.h.bridge->activeMode(), DraftDeliveryMode::eventTypedDraft);
    EXPECT_TRUE(
        d.h.logged("IBusTextInsertionBridge: no input context has the focus session=2; drafting as without IBus"));
    EXPECT_EQ(d.h.sources->currentID, BridgeHarness::userLayout) << "the user's layout is back for the typing";
    d.h.bridge->updateMarkedText("we can review", 2, false);
    EXPECT_EQ(d.field(), "we can review");
    d.finish(finalText, 2);
    EXPECT_EQ(d.field(), finalText);
    EXPECT_TRUE(d.context->preedits.empty());
    EXPECT_FALSE(d.h.logged("IBusTextInsertionBridge: commit session=2 activated=true applied=true"));
  }
}

TEST(BridgeFocus, AFieldThatLostTheFocusBeforeTheCommitLeavesTheTextToTheInserter) {
  struct Case {
    const char* name;
    // Plays IBus's focus leaving the field: once the program has heard it, or
    // after the program posted its commit and before our input method read it.
    std::function<void(IBusOnTheSimulatedDesktop&)> leave;
    bool beforeTheCommit;
    const char* line;
  };
  const Case cases[] = {
      {"to another context", [](IBusOnTheSimulatedDesktop& d) { d.engine->deactivateServer(); }, true,
       "IBusTextInsertionBridge: native draft cancel before paste session=3 acknowledged=true"},
      {"to no field", [](IBusOnTheSimulatedDesktop& d) { d.engine->focusOnNoField(); }, true,
       "IBusTextInsertionBridge: no input context has the focus session=3; drafting as without IBus"},
      {"while the commit is on its way", [](IBusOnTheSimulatedDesktop& d) { d.engine->deactivateServer(); }, false,
       "IBusTextInsertionBridge: the input method did not take the commit session=3 (its field lost the focus); "
       "inserting the text instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IBusOnTheSimulatedDesktop d;
    d.engine->activateServer();
    d.showDraft(3, "we can review");
    ASSERT_TRUE(d.h.bridge->isActiveDraftApplied());
    auto observer = d.h.bus->connect(d.h.desktop.time);
    NotificationObservation seal;
    if (c.beforeTheCommit) {
      c.leave(d);
      d.h.settle();
    } else {
      // Heard after our input method's own observer: the seal is in, the commit not yet.
      seal = observer->observe(im::sealSession, im::applicationBusName, [&](const Notification&) { c.leave(d); });
    }
    d.finish(finalText, 3);
    EXPECT_EQ(d.field(), finalText);
    EXPECT_TRUE(d.h.logged(c.line));
    EXPECT_EQ(d.h.sources->currentID, BridgeHarness::userLayout);
  }
}

// The trigger pressed again right after a release: the first dictation's
// text is decided only once the second session has begun, and its draft
// shows. IBus puts a commit in at the caret, ahead of the pre-edit text: the
// first text goes in there, then the second in place of its draft, each
// once, in the order they were spoken. Where the input method cannot take
// it, nothing goes in, and the caller keeps the text.
TEST(BridgeFocus, AnOlderTextGoesInAheadOfTheNewerDraftOrNowhere) {
  struct Case {
    const char* name;
    // What IBus does to the field between the second start and the older text.
    std::function<void(IBusOnTheSimulatedDesktop&)> meanwhile;
    bool taken;
  };
  const Case cases[] = {
      {"the newer draft shows", nullptr, true},
      {"the input method takes the newer session a moment after the older text is decided",
       [](IBusOnTheSimulatedDesktop& d) {
         d.engine->deactivateServer();
         d.h.settle();
         d.h.desktop.time->postAfter(0.3, [&d] { d.engine->activateServer(); });
       },
       true},
      {"the field lost the focus",
       [](IBusOnTheSimulatedDesktop& d) {
         d.engine->deactivateServer();
         d.h.settle();
       },
       false},
      {"no text field has the focus",
       [](IBusOnTheSimulatedDesktop& d) {
         d.engine->focusOnNoField();
         d.h.settle();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IBusOnTheSimulatedDesktop d;
    d.engine->activateServer();
    d.showDraft(1, "the meeting");
    // The next start takes the first draft down, as the recogniser's does.
    d.h.bridge->cancelActiveSession("cancelAnyActiveSession session=1");
    d.showDraft(2, "we can");
    if (c.meanwhile) c.meanwhile(d);
    EXPECT_EQ(d.h.bridge->commitAheadOfActiveDraft("The meeting starts at nine.", 1), c.taken);
    if (!c.taken) {
      EXPECT_EQ(d.field(), "");
      continue;
    }
    EXPECT_EQ(d.field(), "The meeting starts at nine.");
    EXPECT_EQ(d.context->preedits.back(), "we can") << "the newer draft stays";
    EXPECT_EQ(d.h.bridge->activeSessionIdentifier(), "2");
    d.h.bridge->updateMarkedText("we can review", 2, false);
    d.h.settle();
    EXPECT_EQ(d.context->preedits.back(), "we can review");
    d.finish(" We can review.", 2);
    EXPECT_EQ(d.field(), "The meeting starts at nine. We can review.");
    EXPECT_TRUE(d.h.desktop.keyboard->presses.empty()) << "both went in as commits";
    EXPECT_EQ(d.h.desktop.pasteboard->changeCount(), 0);
  }
}

}  // namespace
}  // namespace vk
