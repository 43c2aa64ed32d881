/*
 * Runs ClassicPath against a simulated desktop, microphone, audio engine and speech recogniser,
 * with a fake session in place of the real one. The path reaches the session only through
 * FakeClassicContext, which stores what the path sets in a FakeSession shared with the test. A
 * test starts the path, takes the recogniser's last task, delivers a result through it and runs
 * the simulated time until idle; only then does the session show the effect. Stops and timer
 * cancellations are just noted as calls, so their order can be compared.
 */
#include <gtest/gtest.h>

#include "FakeEngineContext.h"

#include "platform/sim/SimAudio.h"
#include "platform/sim/SimAudioDevices.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimSpeech.h"
#include "recognition/RecognitionSession.h"
#include "recognition/classic/ClassicPath.h"

namespace vk {
namespace {

// What the path asks of its session besides what every path does.
struct FakeSession : testsupport::FakeSessionState {
  // Stays false in these tests, so the path sees no preview sidecar at work.
  bool sidecar = false;
  std::string prefix, preview;
};

class FakeClassicContext final : public testsupport::FakeEngineContext<ClassicContext> {
 public:
  // The base gets a copy of the session pointer and the member takes the original by move. Bases
  // are initialised before members, so the pointer is still whole when it is copied.
  FakeClassicContext(sim::SimDesktop& desktop, std::shared_ptr<sim::SimClassicSpeech> speech,
                     std::shared_ptr<AudioEngine> engine, std::shared_ptr<FakeSession> session)
      : FakeEngineContext(desktop.time, std::move(engine), session), speech_(std::move(speech)), s_(std::move(session)) {}

  // The classic engine's own sidecar is the recogniser's business.
  void startPreviewSidecar() override {}

  std::optional<Locale> locale() override { return Locale("en-US"); }
  // Handing this on to the simulated speech is what lets a test reach the path's task through
  // lastTask.
  std::shared_ptr<ClassicRecognizer> makeRecognizer(const Locale& locale) override {
    return speech_->makeRecognizer(locale);
  }
  // This and the next three answers offer the path no extras: no custom model, no vocabulary, no
  // context strings and no held audio. It has to work with the plain recogniser alone.
  std::optional<LanguageModelConfiguration> customLanguageModel(const Locale&, const std::string&) override {
    return std::nullopt;
  }
  bool hasVocabulary() const override { return false; }
  std::pair<std::vector<std::string>, std::optional<std::string>> contextualStrings() override { return {}; }
  std::optional<std::vector<float>> takeHoldSeed() override { return std::nullopt; }
  // Leaves a note and stops nothing, so a test can tell that the path asked for its own end.
  void stopFromInsideLater() override { s_->note("stop from inside"); }
  std::string finalPrefix() const override { return s_->prefix; }
  void setFinalPrefix(const std::string& prefix) override { s_->prefix = prefix; }
  bool previewSidecarActive() const override { return s_->sidecar; }
  void setPreviewText(const std::string& text) override { s_->preview = text; }
  void updateMenuBarText(const std::string&) override {}
  void offerLiveText(const std::string&) override {}
  void checkStopCommand(const std::string&) override {}
  void cancelAutoStop() override {}
  void rescheduleAutoStop() override {}
  void cancelSafetyTimer() override { s_->note("cancel safety"); }

 private:
  std::shared_ptr<sim::SimClassicSpeech> speech_;
  std::shared_ptr<FakeSession> s_;
};

// The order of the members matters: the engine is built from the microphone, and the path from the
// desktop, speech, engine and session above it. Being last, the path is also destroyed first,
// while the things it uses still exist.
struct ClassicPathFixture {
  sim::SimDesktop desktop;
  std::shared_ptr<sim::SimMicrophone> microphone = std::make_shared<sim::SimMicrophone>();
  std::shared_ptr<sim::SimAudioEngine> engine = std::make_shared<sim::SimAudioEngine>(microphone);
  std::shared_ptr<sim::SimClassicSpeech> speech = std::make_shared<sim::SimClassicSpeech>(desktop.time);
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<ClassicPath> path =
      ClassicPath::create(std::make_unique<FakeClassicContext>(desktop, speech, engine, session));
};

// The path owns its recognition request and task: a retry's release and the
// path's end both end them, so no recogniser keeps listening for a session
// that is gone.
TEST(ClassicPathTest, ReleasingOrDroppingThePathEndsItsRecognizer) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "released");
    ClassicPathFixture f;
    f.path->start();
    // Taken before the path goes, so that the task can still be questioned afterwards.
    auto task = f.speech->lastTask();
    ASSERT_TRUE(task);
    EXPECT_TRUE(f.engine->isRunning());
    EXPECT_TRUE(f.engine->hasTap());
    // Compares the whole list, so a stop or a timer cancellation noted during start would fail
    // here.
    EXPECT_EQ(f.session->calls, std::vector<std::string>{"probe"});
    EXPECT_FALSE(task->isCancelled());
    EXPECT_FALSE(task->request()->audio()->isFinished());
    // This must be the last owner of the path. A callback that held the path strongly would keep
    // it alive, and the task would not be cancelled.
    if (drop)
      f.path.reset();
    else
      f.path->releaseRecognizers();
    EXPECT_TRUE(task->isCancelled());
    EXPECT_TRUE(task->request()->audio()->isFinished());
  }
}

TEST(ClassicPathTest, WithoutAnAvailableRecognizerTheSessionEndsFromInside) {
  // The list of available locales is emptied in both rounds; the first also names the session's
  // locale as unavailable. Either way start must note the stop and nothing else, and leave no tap
  // or task behind.
  for (const char* unavailable : {"en-US", ""}) {
    ClassicPathFixture f;
    f.speech->availableLocales.clear();
    if (*unavailable) f.speech->unavailableLocales = {unavailable};
    f.path->start();
    EXPECT_EQ(f.session->calls, std::vector<std::string>{"stop from inside"}) << unavailable;
    EXPECT_FALSE(f.engine->hasTap());
    EXPECT_FALSE(f.speech->lastTask());
  }
}

// A final after the stop finalises with the best text there is; one while
// still listening is kept as the prefix of what follows.
TEST(ClassicPathTest, AFinalResultFinalisesOnlyOnceListeningEnded) {
  struct Case {
    bool listening;
    std::string committed, prefix, text, expectCommitted, expectPrefix;
    bool finalizes;
  };
  // While listening, the text becomes both the committed text and the prefix for what follows.
  // After the stop, an empty final falls back on the text committed earlier, or else on the
  // prefix: "the prefix " is committed without its trailing space, though the prefix itself stays
  // as it was. With nothing at all to commit, the session is not finalised.
  const Case cases[] = {
      {true, "", "", "first part", "first part", "first part", false},
      {false, "", "", "all of it", "all of it", "", true},
      {false, "kept earlier", "", "", "kept earlier", "", true},
      {false, "", "the prefix ", "", "the prefix", "the prefix ", true},
      {false, "", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + "|" + c.committed + "|" + c.prefix);
    ClassicPathFixture f;
    f.path->start();
    // Set after start, so these values are what the path finds when the result arrives, whatever
    // start did to the session.
    f.session->listening = c.listening;
    f.session->committed = c.committed;
    f.session->prefix = c.prefix;
    f.speech->lastTask()->deliverText(c.text, true);
    // The result is handled only when the simulated time runs; checks made before this would see
    // the old state.
    f.desktop.time->runUntilIdle();
    EXPECT_EQ(f.session->committed, c.expectCommitted);
    EXPECT_EQ(f.session->prefix, c.expectPrefix);
    EXPECT_EQ(f.session->finalized, c.finalizes);
    if (c.finalizes) {
      EXPECT_EQ(f.session->preview, c.expectCommitted);
    }
  }
}

TEST(ClassicPathTest, ResultsOfASessionThatIsNoLongerCurrentChangeNothing) {
  ClassicPathFixture f;
  f.path->start();
  f.session->listening = false;
  // Delivered while the session is still current, which ends before the result is handled. The
  // path must therefore check at handling time; otherwise this text, arriving after listening
  // ended, would be committed and finalise the session.
  f.speech->lastTask()->deliverText("too late", true);
  f.session->current = false;
  f.desktop.time->runUntilIdle();
  EXPECT_EQ(f.session->committed, "");
  EXPECT_FALSE(f.session->finalized);
}

}  // namespace
}  // namespace vk
