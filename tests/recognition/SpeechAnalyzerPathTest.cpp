/*
 * Drives a SpeechAnalyzerPath directly, with no recogniser around it. The path talks to
 * FakeAnalyzerContext, and what its analyzer hears goes through FakeAnalyzerResults; both work on
 * the one AnalyzerSession of the fixture, so a test sets up the session's state there and reads
 * back the texts and the ordered list of noted calls. Audio, speech analysis and time are
 * simulated, and queued work runs when a test drains the desktop's clock. A test starts the path
 * first, as there is no analyzer to deliver results to before that.
 */
#include <gtest/gtest.h>

#include "FakeEngineContext.h"

#include "platform/sim/SimAudio.h"
#include "platform/sim/SimAudioConverter.h"
#include "platform/sim/SimAudioDevices.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimSpeech.h"
#include "recognition/RecognitionSession.h"
#include "recognition/analyzer/SpeechAnalyzerPath.h"

// The SpeechAnalyzer path on a fake session: what it starts, what it ends
// when dropped, and where a cold start's outcome takes it.

namespace vk {
namespace {

// What the path and its results ask of the session besides what every path does.
struct AnalyzerSession : testsupport::FakeSessionState {
  // ready stands for the whole prewarmed state: analyzerReady(), analyzerFormat() and
  // bufferConverter() all follow it, so they can't disagree. dictation picks the module, and its
  // opposite is the answer to dropsLateShortPartials().
  bool ready = true, dictation = true;
  // transcribed is written by FakeAnalyzerResults::setPreviewText() and read by
  // FakeAnalyzerContext::transcribedText(). A test can set it directly to give the path a text at
  // the stop without delivering a result.
  std::string prefix, transcribed;
  // The cold start's outcome waits here until the test hands it over.
  std::function<void(AnalyzerColdStart)> coldStartDone;
};

// Shares ownership of the session, desktop and telemetry and keeps no reference to the fixture or
// the context, so a reader that outlives the path still has valid state to write to. That is what
// lets a test show that a late result changes nothing.
class FakeAnalyzerResults final : public AnalyzerResultsContext {
 public:
  FakeAnalyzerResults(std::shared_ptr<AnalyzerSession> s, std::shared_ptr<sim::SimDesktop> desktop,
              std::shared_ptr<AnalyzerTelemetry> telemetry)
      : s_(std::move(s)), desktop_(std::move(desktop)), telemetry_(std::move(telemetry)) {}
  uint64_t session() const override { return 1; }
  const Clock& clock() const override { return *desktop_->time; }
  AnalyzerTelemetry& telemetry() const override { return *telemetry_; }
  bool isCurrent() const override { return s_->current; }
  bool isListening() const override { return s_->listening; }
  bool hasFinalized() const override { return s_->finalized; }
  bool stopRequested() const override { return false; }
  std::optional<uint64_t> startUptime() const override { return std::nullopt; }
  std::optional<uint64_t> stopUptime() const override { return std::nullopt; }
  // The text passes through unformatted, so expectations compare exactly the words that were
  // delivered.
  std::string formatResult(const AttributedText& text, bool) override { return text.characters(); }
  std::string committedText() const override { return s_->committed; }
  void setCommittedText(const std::string& text) override { s_->committed = text; }
  std::string finalPrefix() const override { return s_->prefix; }
  void setFinalPrefix(const std::string& prefix) override { s_->prefix = prefix; }
  bool previewSidecarActive() const override { return false; }
  void setPreviewText(const std::string& text) override { s_->transcribed = text; }
  void updateMenuBarText(const std::string&) override {}
  void checkStopCommand(const std::string&) override {}
  void offerLiveText(const std::string&) override {}
  void cancelAutoStop() override {}
  void rescheduleAutoStop() override {}
  void noteTextChange() override {}
  // Sets the flag as well as noting the call, so hasFinalized() answers true from here on, as it
  // would in a session that has handed over its text.
  void finalizeNow() override {
    s_->note("finalize");
    s_->finalized = true;
  }
  bool acceptResult(bool) override { return true; }
  void noteResult(const std::string&, const std::vector<std::string>&, bool) override {}
  void takeFinalAfterFinalize(const std::string& text) override { s_->note("after finalize " + text); }
  bool takeFinalAfterTeardown(const std::string&, bool) override { return false; }
  bool dropsLateShortPartials() const override { return !s_->dictation; }

 private:
  std::shared_ptr<AnalyzerSession> s_;
  std::shared_ptr<sim::SimDesktop> desktop_;
  std::shared_ptr<AnalyzerTelemetry> telemetry_;
};

// Declaration order matters: the engine is built from the microphone, the analysis from the
// desktop's clock, and path comes last because creating it reads the desktop, engine and session
// through the context.
struct AnalyzerPathFixture {
  std::shared_ptr<sim::SimDesktop> desktop = std::make_shared<sim::SimDesktop>();
  std::shared_ptr<sim::SimMicrophone> microphone = std::make_shared<sim::SimMicrophone>();
  std::shared_ptr<sim::SimAudioEngine> engine = std::make_shared<sim::SimAudioEngine>(microphone);
  std::shared_ptr<sim::SimSpeechAnalysis> analysis = std::make_shared<sim::SimSpeechAnalysis>(desktop->time);
  std::shared_ptr<AnalyzerSession> session = std::make_shared<AnalyzerSession>();
  std::shared_ptr<SpeechAnalyzerPath> path;

  AnalyzerPathFixture();
  // Work still queued holds the analyzers, and they their readers.
  ~AnalyzerPathFixture() {
    // The path goes first, so the work drained next runs without it, and the drain happens while
    // the desktop and its clock still exist.
    path.reset();
    desktop->time->runUntilIdle();
  }
  // Null until the path has made an analyzer, which the cold start test uses to see that none was
  // made.
  std::shared_ptr<sim::SimSpeechAnalyzer> analyzer() const { return analysis->lastAnalyzer(); }
  // Needs an analyzer, since the pointer isn't checked. It asks the analysis and not the path for
  // it, so it still works after the path was dropped. The drain lets the result take effect before
  // the next expectation.
  void result(const std::string& text, bool isFinal) {
    analyzer()->deliverText(text, isFinal);
    desktop->time->runUntilIdle();
  }
};

// A classic path stand-in: the fallback's calls are the session's.
class FallbackClassicPath final : public EnginePath {
 public:
  explicit FallbackClassicPath(std::shared_ptr<AnalyzerSession> s) : s_(std::move(s)) {}
  void start() override { s_->note("classic start"); }
  void stop() override { s_->note("classic stop"); }
  void releaseRecognizers() override { s_->note("classic release"); }

 private:
  std::shared_ptr<AnalyzerSession> s_;
};

// Keeps a plain reference to the fixture, which is valid because the fixture owns the path and the
// path is handed this context. The base class and s_ hold the same session: the base sees it as
// the common state, s_ as the analyzer's own.
class FakeAnalyzerContext final : public testsupport::FakeEngineContext<AnalyzerContext> {
 public:
  explicit FakeAnalyzerContext(AnalyzerPathFixture& f) : FakeEngineContext(f.desktop->time, f.engine, f.session), f_(f), s_(f.session) {}

  bool isDictation() const override { return s_->dictation; }
  Locale locale() const override { return Locale("en-us"); }
  bool customLanguageHintEnabled() const override { return false; }
  std::optional<LanguageModelConfiguration> customLanguageModel(const Locale&, const std::string&) override {
    return std::nullopt;
  }
  std::string transcribedText() const override { return s_->transcribed; }
  bool stopRequested() const override { return false; }
  std::optional<uint64_t> startUptime() const override { return std::nullopt; }
  bool analyzerReady() const override { return s_->ready; }
  std::optional<AudioFormat> analyzerFormat() const override {
    return s_->ready ? std::optional(AudioFormat::int16(16000, 1)) : std::nullopt;
  }
  std::shared_ptr<BufferConverter> bufferConverter() const override { return s_->ready ? converter_ : nullptr; }
  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const TranscriberModule& module) override {
    return f_.analysis->makeAnalyzer(module);
  }
  // Answers nothing yet: the callback is stored, so a test can change the session between the
  // request and the outcome.
  void coldStart(std::function<void(AnalyzerColdStart)> done) override {
    s_->note("cold start");
    s_->coldStartDone = std::move(done);
  }
  // The completion handed in is dropped and the analyzer gets an empty one, so the path never
  // hears that finalisation has finished. A null analyzer is accepted and does nothing.
  void finalizeAnalyzer(std::shared_ptr<SpeechAnalyzer> analyzer,
                        std::function<void(const std::optional<SystemError>&)>) override {
    if (analyzer) analyzer->finalizeAndFinishThroughEndOfInput([](const std::optional<SystemError>&) {});
  }
  double safetyTimeout() const override { return 3.0; }
  std::shared_ptr<AnalyzerResultsContext> resultsContext(std::shared_ptr<AnalyzerTelemetry> telemetry) override {
    return std::make_shared<FakeAnalyzerResults>(s_, f_.desktop, std::move(telemetry));
  }
  std::shared_ptr<EnginePath> makeClassicPath() override { return std::make_shared<FallbackClassicPath>(s_); }

 private:
  AnalyzerPathFixture& f_;
  std::shared_ptr<AnalyzerSession> s_;
  std::shared_ptr<BufferConverter> converter_ =
      std::make_shared<BufferConverter>(std::make_shared<sim::LinearAudioConverterFactory>());
};

// Defined down here because it creates a FakeAnalyzerContext, whose definition in turn needs the
// complete fixture. The members without an entry in the list take their default initialisers
// before path is built.
AnalyzerPathFixture::AnalyzerPathFixture() : path(SpeechAnalyzerPath::create(std::make_unique<FakeAnalyzerContext>(*this))) {}

// The path owns its analyzer's input and results: a retry's release and the
// path's end both close the input and stop the reading, so nothing of a
// finished session still reaches its texts.
TEST(SpeechAnalyzerPathTest, ReleasingOrDroppingThePathEndsItsAnalyzer) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "released");
    AnalyzerPathFixture f;
    f.path->start();
    // Holding the analyzer here keeps it alive after the path is dropped, so its input can still
    // be examined.
    auto analyzer = f.analyzer();
    ASSERT_TRUE(analyzer);
    EXPECT_TRUE(analyzer->started());
    EXPECT_TRUE(f.engine->isRunning());
    EXPECT_TRUE(f.engine->hasTap());
    // The sidecar call belongs to the dictation module, the session's default; the stop test below
    // sees only the probe when dictation is off.
    EXPECT_EQ(f.session->calls, (std::vector<std::string>{"sidecar", "probe"}));
    f.result("heard", false);
    EXPECT_EQ(f.session->committed, "heard");
    EXPECT_FALSE(analyzer->input()->isFinished());

    if (drop)
      f.path.reset();
    else
      f.path->releaseRecognizers();
    EXPECT_TRUE(analyzer->input()->isFinished());
    // Delivered straight to the analyzer after the end. The committed text must stay at "heard",
    // which shows that no reader carries results to the session any more.
    f.result("heard after the end", false);
    EXPECT_EQ(f.session->committed, "heard");
  }
}

// A cold start's answer comes later: a ready analyzer starts the session's
// analyzer then, one that could not start leaves the session to the classic
// recogniser, and a session that is gone by then starts nothing.
TEST(SpeechAnalyzerPathTest, AColdStartsOutcomeDecidesWhatRuns) {
  struct Case {
    const char* name;
    AnalyzerColdStart outcome;
    bool current;
    bool startsAnalyzer;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"ready", AnalyzerColdStart::ready, true, true, {"cold start", "sidecar", "probe"}},
      {"no format", AnalyzerColdStart::noFormat, true, false, {"cold start", "classic start"}},
      {"assets failed", AnalyzerColdStart::failed, true, false, {"cold start", "classic start"}},
      {"ready, session gone", AnalyzerColdStart::ready, false, false, {"cold start"}},
      {"failed, session gone", AnalyzerColdStart::failed, false, false, {"cold start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzerPathFixture f;
    // Must be set before start(), which then has to ask for a cold start and can't make an
    // analyzer at once.
    f.session->ready = false;
    f.path->start();
    EXPECT_FALSE(f.analyzer());
    ASSERT_TRUE(f.session->coldStartDone);
    // Readiness follows the outcome before the callback runs, so a ready outcome also finds a
    // format and a converter. With the two failures all three stay absent.
    f.session->ready = c.outcome == AnalyzerColdStart::ready;
    // The session is current while the path starts and changes only now, so the two "gone" rows
    // show a session lost during the wait, not one that was never valid.
    f.session->current = c.current;
    f.session->coldStartDone(c.outcome);
    EXPECT_EQ(f.analyzer() != nullptr, c.startsAnalyzer);
    EXPECT_EQ(f.session->calls, c.calls);
  }
}

// Once the classic recogniser took over, the stop and a retry's release are its.
TEST(SpeechAnalyzerPathTest, AfterTheFallbackTheClassicPathIsStoppedAndReleased) {
  AnalyzerPathFixture f;
  f.session->ready = false;
  f.path->start();
  f.session->coldStartDone(AnalyzerColdStart::failed);
  f.path->stop();
  f.path->releaseRecognizers();
  EXPECT_EQ(f.session->calls,
            (std::vector<std::string>{"cold start", "classic start", "classic stop", "classic release"}));
}

// The stop ends the analyzer's input; the SpeechTranscriber module finalises
// at once with the text it has, everything else waits for the final under
// the safety timer.
TEST(SpeechAnalyzerPathTest, TheStopFinalisesAtOnceOnlyForASpeechTranscriberWithText) {
  struct Case {
    bool dictation;
    std::string transcribed;
    bool finalized;
    std::vector<std::string> calls;
  };
  // The first entries of each list come from start(), the last from stop(). Two blanks count as no
  // text, so the second row waits under the safety timer although the string isn't empty. In the
  // last row the session has already finalised, so the stop adds neither "finalize" nor "safety".
  const Case cases[] = {
      {false, "some words", false, {"probe", "finalize"}},
      {false, "  ", false, {"probe", "safety"}},
      {true, "some words", false, {"sidecar", "probe", "safety"}},
      {false, "some words", true, {"probe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dictation ? "dictation" : "transcriber") + " '" + c.transcribed + "'" +
                 (c.finalized ? " finalised" : ""));
    AnalyzerPathFixture f;
    f.session->dictation = c.dictation;
    f.path->start();
    f.session->transcribed = c.transcribed;
    f.session->finalized = c.finalized;
    f.session->listening = false;
    f.path->stop();
    // Holds in all four rows: the input is closed and the analyzer finalised even when the session
    // needs no further text.
    EXPECT_TRUE(f.analyzer()->input()->isFinished());
    EXPECT_TRUE(f.analyzer()->finalized());
    EXPECT_EQ(f.session->calls, c.calls);
  }
}

}  // namespace
}  // namespace vk
