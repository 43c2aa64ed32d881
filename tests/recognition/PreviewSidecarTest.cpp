/*
 * Checks the preview sidecar, a speech transcriber that runs beside a session's main engine and
 * supplies the text shown while the user speaks. The session tests run on a simulated desktop and
 * read the outcome from log lines, session state and the number of format queries. Setup that has
 * to look up a locale and format is deferred to the simulated clock, so `startListening` alone
 * leaves it pending until the clock runs; later sessions reuse what was found. Where the sidecar
 * cannot run, some cases fall back to a Classic live preview. The last test drives PreviewSidecar
 * directly to see what stopping and dropping it each end.
 */
#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "recognition/preview/PreviewSidecar.h"

namespace vk {
namespace {

using testsupport::FakeParakeetEngine;
using testsupport::SessionHarness;

// A session harness whose SpeechTranscriber can run a sidecar.
struct SidecarHarness : SessionHarness {
  // The fake Local AI engine is handed over for each choice of engine, so one harness serves both
  // Classic and Local AI sessions.
  explicit SidecarHarness(SpeechEngine engine = SpeechEngine::classic)
      : SessionHarness(engine, true, std::make_shared<FakeParakeetEngine>()) {
    enablePreviewSidecar();
  }
  // Needs a sidecar that was started, since it is used without a check. The clock then runs until
  // idle, so the text has been handled before the test reads any state.
  void sidecarSays(const std::string& text, bool isFinal) {
    sidecar()->deliverText(text, isFinal);
    desktop.time->runUntilIdle();
  }
};

TEST(PreviewSidecarTest, TheFirstSessionFindsWhatTheSidecarNeedsAndTheNextStartsItAtOnce) {
  SidecarHarness h;
  // No analyzer format is known yet: a pre-warm or a sidecar would have made it ready.
  ASSERT_FALSE(h.r->isAnalyzerReady());
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.sidecar());
  const auto& module = h.sidecar()->module();
  EXPECT_EQ(module.locale.identifier(), "en-US");
  // Volatile results are what give the preview text before a phrase is final.
  EXPECT_TRUE(module.volatileResults && module.transcriptionConfidence);
  EXPECT_FALSE(module.punctuation || module.alternativeTranscriptions);
  EXPECT_TRUE(h.sidecar()->started());
  EXPECT_TRUE(h.r->session()->previewSidecarActive() && h.r->session()->sessionUsedPreviewSidecar());
  EXPECT_TRUE(h.r->isAnalyzerReady()) << "the format found is kept for the next session";
  EXPECT_EQ(h.r->analyzerPrewarmProfile(), SpeechAnalyzerPrewarmProfile::speechTranscriber);
  EXPECT_EQ(h.linesStartingWith("Preview sidecar: speech transcriber started (engine=").size(), 1u);
  EXPECT_TRUE(h.linesStartingWith("Preview sidecar: en-us unsupported").empty());
  // The tap feeds it in the format the first session found.
  h.hear();
  // Takes out what has queued up, so the single buffer is the one `hear` just delivered.
  auto buffers = h.sidecar()->input()->takeAll();
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0]->format(), AudioFormat::int16(16000, 1));

  h.stop();
  h.r->tearDownSession(false, false, false);
  // Counted after the first session: a start that has to look the format up again would raise it.
  const int queries = h.analysis->formatQueries;
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.analysis->formatQueries, queries) << "started at once from what the first session found";
  EXPECT_TRUE(h.r->session()->previewSidecarActive());
}

// The remembered locale is for one current locale: another one takes the
// deferred path again.
TEST(PreviewSidecarTest, AnUnsupportedLocaleUsesTheTranscribersOwnAndIsRememberedForIt) {
  SidecarHarness h(SpeechEngine::parakeetTDT);
  // The transcriber offers no Swiss German, only German for another region, so the sidecar has to
  // settle for de-DE. The classic recogniser is given de-CH, so that only the sidecar's locale is
  // in question.
  h.analysis->locales[TranscriberKind::speech] = {Locale("de-DE"), Locale("en-US")};
  h.classic->availableLocales.insert("de-CH");
  h.locales->setCurrent("de_CH");
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.linesStartingWith("Preview sidecar: de-ch unsupported by the speech transcriber, using de-DE").size(),
            1u);
  ASSERT_TRUE(h.sidecar());
  EXPECT_EQ(h.sidecar()->module().locale.identifier(), "de-DE");
  struct Next {
    const char* locale;
    bool atOnce;
  };
  // The order matters. de_CH comes first, while it is still the remembered locale; en_US then
  // differs from it and has to be looked up anew.
  for (const Next& next : {Next{"de_CH", true}, Next{"en_US", false}}) {
    SCOPED_TRACE(next.locale);
    h.stop();
    h.r->tearDownSession(false, false, false);
    h.locales->setCurrent(next.locale);
    const int queries = h.analysis->formatQueries;
    // `startListening` does not run the clock, so the next line can tell a sidecar started at once
    // from one whose setup is still waiting.
    ASSERT_TRUE(h.r->startListening());
    EXPECT_EQ(h.r->session()->previewSidecarActive(), next.atOnce);
    h.desktop.time->runUntilIdle();
    EXPECT_TRUE(h.r->session()->previewSidecarActive());
    // The deferred path costs one format query, the remembered one none.
    EXPECT_EQ(h.analysis->formatQueries, next.atOnce ? queries : queries + 1);
  }
}

TEST(PreviewSidecarTest, ItsResultsDriveThePreviewTheStopPhraseAndTheDrafts) {
  SidecarHarness h;
  h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
  // With marked text, drafts reach the target while the user speaks, and the bridge records each
  // one.
  h.recordingBridge->mode = DraftDeliveryMode::nativeMarkedText;
  ASSERT_TRUE(h.start());
  h.sidecarSays("hello there", false);
  EXPECT_EQ(h.r->previewText(), "hello there");
  EXPECT_EQ(h.r->menuBarText().value(), "hello there");
  h.advance(0.1);
  EXPECT_EQ(h.recordingBridge->markedTexts.back(), "hello there");
  // The classic text no longer shows, but is what the session keeps.
  h.say("hello their");
  EXPECT_EQ(h.r->previewText(), "hello there");
  EXPECT_EQ(h.r->session()->committedTranscriptText(), "hello their");

  // Only a final text moves into the final prefix; the volatile one before it was for show.
  h.sidecarSays("hello there.", true);
  EXPECT_EQ(h.r->session()->finalPrefix(), "hello there.");

  SidecarHarness spoken;
  ASSERT_TRUE(spoken.start());
  spoken.sidecarSays("stop dictation", false);
  // The phrase arrives twice, yet the detection may be logged only once.
  spoken.sidecarSays("stop dictation", false);
  EXPECT_EQ(spoken.linesStartingWith("Stop command detected in partial text: 'stop dictation'").size(), 1u);
  EXPECT_FALSE(spoken.r->isListening().value());
}

// A final sidecar text after the key came up replaces a draft that is still
// shown, unless the drafts are off for this session.
TEST(PreviewSidecarTest, AFinalAfterTheStopIsPushedAsTheDraft) {
  for (auto mode : {DraftDeliveryMode::nativeMarkedText, DraftDeliveryMode::finalInsertOnly}) {
    SCOPED_TRACE(rawName(mode));
    SidecarHarness h;
    h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
    h.recordingBridge->mode = mode;
    ASSERT_TRUE(h.start());
    h.hear();
    h.stop();
    // Counted after the stop, so only a draft pushed by the late final text can raise it.
    const size_t before = h.recordingBridge->markedTexts.size();
    h.sidecarSays("the last words", true);
    // Marked text gets one more draft; insert-only gets none. The preview text changes in both
    // modes.
    EXPECT_EQ(h.recordingBridge->markedTexts.size(), before + (mode == DraftDeliveryMode::nativeMarkedText ? 1 : 0));
    EXPECT_EQ(h.r->previewText(), "the last words");
  }
}

TEST(PreviewSidecarTest, WhenTheSidecarCannotRun) {
  using Assets = sim::SimSpeechAnalysis::Assets;
  struct Case {
    const char* name;
    bool noLocale, noFormat;
    Assets assets;
    bool liveOutput;
    // Matched as a prefix. The line for Live Output off is also the start of the one for Live
    // Output on, so the checks on the classic preview are what tell these two cases apart.
    std::string line;
    bool classicPreview;
  };
  // The Classic fallback takes Live Output and a missing locale or a failed setup. A missing
  // format gives no fallback, even with Live Output on.
  const Case cases[] = {
      {"no locale, Live Output on", true, false, Assets::installed, true,
       "Preview sidecar: the speech transcriber has no locale for en-gb, falling back to Classic live preview", true},
      {"no locale, Live Output off", true, false, Assets::installed, false,
       "Preview sidecar: the speech transcriber has no locale for en-gb", false},
      {"no format", false, true, Assets::installed, true, "Preview sidecar: no compatible transcriber audio format", false},
      {"the model will not install", false, false, Assets::downloadFails, true,
       "Preview sidecar: speech transcriber setup failed: download failed, falling back to Classic live preview", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Local AI session makes no classic task for its own recognition, so a task counted below is
    // the fallback preview.
    SidecarHarness h(SpeechEngine::parakeetTDT);
    h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", c.liveOutput);
    if (c.noLocale) h.analysis->locales[TranscriberKind::speech].clear();
    if (c.noFormat) h.analysis->bestFormats[TranscriberKind::speech] = std::nullopt;
    h.analysis->assets[TranscriberKind::speech] = c.assets;
    // A locale whose model the Local AI engine's pre-warm has not installed yet.
    h.classic->availableLocales.insert("en-GB");
    h.locales->setCurrent("en_GB");
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.linesStartingWith(c.line).size(), 1u) << c.line;
    EXPECT_FALSE(h.r->session()->previewSidecarActive());
    EXPECT_EQ(h.classic->tasks().size(), c.classicPreview ? 1u : 0u);
    EXPECT_EQ(h.linesStartingWith("Classic live preview fallback: started for session=1 locale=").size(),
              c.classicPreview ? 1u : 0u);
  }
}

// Without a sidecar, a Local AI session's classic live preview hears its tap
// and shows its partials.
TEST(PreviewSidecarTest, TheClassicLivePreviewOfALocalAISession) {
  SidecarHarness h(SpeechEngine::parakeetTDT);
  h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
  h.recordingBridge->mode = DraftDeliveryMode::nativeMarkedText;
  // Without a locale the sidecar cannot start, which brings on the classic preview.
  h.analysis->locales[TranscriberKind::speech].clear();
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.task());
  // Without partial results there would be nothing to show until the end of a phrase.
  EXPECT_TRUE(h.task()->request()->options.shouldReportPartialResults);
  EXPECT_TRUE(h.task()->request()->options.requiresOnDeviceRecognition);
  h.hear();
  EXPECT_EQ(h.task()->request()->audio()->takeAll().size(), 1u);
  h.say("a first try");
  EXPECT_EQ(h.r->previewText(), "a first try");
  // With no classic session text to prefer, the preview's words are also what the session holds as
  // committed.
  EXPECT_EQ(h.r->session()->committedTranscriptText(), "a first try");
  h.say("a first try", true);
  EXPECT_EQ(h.r->session()->finalPrefix(), "a first try");
}

TEST(PreviewSidecarTest, ASiriAndDictationErrorInAnyCaseSetsTheStatus) {
  // The first two differ only in case and must both set the status. The third has the same domain
  // and code, so it shows that the description decides.
  for (const std::string description : {"Siri and Dictation are disabled", "siri and dictation are disabled", "busy"}) {
    SCOPED_TRACE(description);
    SidecarHarness h(SpeechEngine::parakeetTDT);
    h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
    h.analysis->locales[TranscriberKind::speech].clear();
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.task());
    h.task()->fail(SystemError("kAFAssistantErrorDomain", 1101, description));
    // The error is handled on the simulated clock; before this the log line and status may not be
    // there yet.
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(h.linesStartingWith("Classic live preview: error " + description).size(), 1u);
    // The error names another platform's switch; the status says what it means here.
    const std::optional<std::string> status =
        description == "busy" ? std::nullopt
                              : std::optional<std::string>("Live Output preview unavailable: speech recognition is "
                                                           "turned off on this computer.");
    EXPECT_EQ(h.r->liveOutputStatusText().value(), status);
  }
}

TEST(PreviewSidecarTest, ASessionThatEndedDuringSetupStartsNoSidecarButTheLocaleIsKept) {
  SidecarHarness h;
  // The clock is not run here, so the sidecar's setup is still waiting when the session is stopped
  // and torn down. It runs only afterwards and has to notice that its session is gone.
  ASSERT_TRUE(h.r->startListening());
  h.r->stopListening();
  h.r->tearDownSession(false, false, false);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.linesStartingWith("Preview sidecar: setup aborted before configuration").size(), 1u);
  EXPECT_FALSE(h.sidecar());
  const int queries = h.analysis->formatQueries;
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(h.r->session()->previewSidecarActive());
  // The aborted setup had already found the locale and format, so this start needs no new query.
  EXPECT_EQ(h.analysis->formatQueries, queries);
}

// What a sidecar started, and how it ended.
struct SidecarParts {
  // Only notes that it was cancelled, which is how the test sees the sidecar end its classic
  // preview.
  struct Task final : ClassicRecognitionTask {
    bool cancelled = false;
    void cancel() override { cancelled = true; }
    bool isCancelled() const override { return cancelled; }
    bool hasDecodedAllAudio() const override { return true; }
  };
  std::shared_ptr<SessionTapSink> sink = std::make_shared<SessionTapSink>(1, nullptr, nullptr);
  std::shared_ptr<AudioBufferStream> input = std::make_shared<AudioBufferStream>();
  CancelToken results;
  std::shared_ptr<ClassicRecognitionRequest> request = std::make_shared<ClassicRecognitionRequest>();
  std::shared_ptr<Task> task = std::make_shared<Task>();

  // Attaches an analyzer and a classic preview to the same sidecar, so one stop or drop has to end
  // both. The parts keep their own handles and can be checked after the sidecar is gone.
  void attach(PreviewSidecar& sidecar) {
    sidecar.attachAnalyzer(nullptr, TranscriberModule{}, input, AudioFormat{}, nullptr, results);
    sidecar.attachClassicRequest(request);
    sidecar.attachClassicTask(task);
  }
  bool tapEmpty() const {
    // Reads the three fields in one call on the sink's state, the same state the tap is fed from.
    return sink->with([](const SessionTapSink::State& s) {
      return !s.previewSidecar.input && !s.previewSidecar.format && !s.previewSidecar.classicRequest;
    });
  }
};

// The stop ends what hears the microphone but keeps reading the analyzer's
// last words; dropping the sidecar ends everything it started.
TEST(PreviewSidecarTest, StoppingEndsItsInputsAndDroppingItEndsEverythingItRuns) {
  SidecarParts parts;
  auto sidecar = std::make_unique<PreviewSidecar>(parts.sink);
  parts.attach(*sidecar);
  ASSERT_TRUE(sidecar->isActive() && sidecar->hasClassicPreview());
  // Shows that attaching did fill the tap's state; without this, finding it empty later would
  // prove nothing.
  ASSERT_TRUE(parts.sink->with([](const SessionTapSink::State& s) { return s.previewSidecar.input != nullptr; }));

  sidecar->stop();
  EXPECT_FALSE(sidecar->isActive() || sidecar->hasClassicPreview());
  // `isActive` drops with the stop, but the record that a sidecar was used has to outlast it.
  EXPECT_TRUE(sidecar->wasUsed());
  EXPECT_TRUE(parts.input->isFinished() && parts.request->audio()->isFinished() && parts.task->cancelled);
  EXPECT_TRUE(parts.tapEmpty());
  EXPECT_FALSE(parts.results.isCancelled()) << "the final words are still read";

  SidecarParts dropped;
  // The assignment also destroys the first sidecar, which is already stopped. A second set of
  // parts keeps its effects out of the checks below.
  sidecar = std::make_unique<PreviewSidecar>(dropped.sink);
  dropped.attach(*sidecar);
  // Dropped without a stop first, so the destructor has to end the inputs as well as the reading
  // of results.
  sidecar.reset();
  EXPECT_TRUE(dropped.input->isFinished() && dropped.request->audio()->isFinished() && dropped.task->cancelled);
  EXPECT_TRUE(dropped.results.isCancelled());
  EXPECT_TRUE(dropped.tapEmpty());
}

}  // namespace
}  // namespace vk
