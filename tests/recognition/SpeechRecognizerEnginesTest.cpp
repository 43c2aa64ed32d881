/*
 * Tests what the recogniser prepares around an engine choice: the analyzer's prewarm, the audio
 * warm cycle, the custom language model, the readiness shown in the menu and the Local AI status.
 * RecognizerHarness supplies simulated services, and most effects are read from its log or from
 * counters of its fakes. Since the preparation runs on queues, a test drains the clock before it
 * takes a baseline and again before it looks at the outcome. The later tests swap in a recording
 * language model or a task runner that holds its work, to control what is handed over and when it
 * finishes, and check that a dictation's parts agree on one locale.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "RecognizerHarness.h"
#include "SessionHarness.h"
#include "platform/FileIO.h"
#include "recognition/RecognitionLocale.h"
#include "recognition/dual/DualPath.h"
#include "textprocessing/CustomLanguageModelManager.h"

namespace vk {
namespace {

using testsupport::RecognizerHarness;

struct ReadinessCase {
  SpeechEngine engine;
  bool analyzerReady;
  bool localAIEngine;
  std::optional<std::string> warmupStatus;
  MenuEngineReadiness expected;
};

TEST(SpeechRecognizerEnginesTest, ReadinessTexts) {
  using R = MenuEngineReadiness;
  // A ready analyzer makes Dictation, Speech Transcriber and Dual ready, and Classic needs
  // nothing. Local AI goes by its own engine: a warm analyzer doesn't help it, and a loaded engine
  // outweighs a leftover status. Its status text is trimmed, and a blank one falls back to
  // "Preparing Local AI…".
  const ReadinessCase cases[] = {
      {SpeechEngine::dictation, false, false, {}, R::notReady("Preparing Dictation…")},
      {SpeechEngine::dictation, true, false, {}, R::ready()},
      {SpeechEngine::speechTranscriber, false, false, {}, R::notReady("Preparing Speech Transcriber…")},
      {SpeechEngine::speechTranscriber, true, false, {}, R::ready()},
      {SpeechEngine::classic, false, false, {}, R::ready()},
      {SpeechEngine::dual, false, false, {}, R::notReady("Preparing Dual…")},
      {SpeechEngine::dual, true, false, {}, R::ready()},
      {SpeechEngine::parakeetTDT, true, false, {}, R::notReady("Preparing Local AI…")},
      {SpeechEngine::parakeetTDT, false, false, " Local AI checking… ", R::notReady("Local AI checking…")},
      {SpeechEngine::parakeetTDT, false, false, "  ", R::notReady("Preparing Local AI…")},
      {SpeechEngine::parakeetTDT, false, true, "Local AI checking…", R::ready()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.engine));
    RecognizerHarness h;
    // The change's Local AI warm-up loads an engine, or finds none.
    if (c.localAIEngine) {
      h.parakeetLoader = [] {
        return testsupport::fakeLoader("/usr/bin/python3", {std::make_shared<testsupport::FakeParakeetEngine>()});
      };
    }
    auto r = h.make();
    r->setEngine(c.engine);
    h.desktop.time->runUntilIdle();
    if (!c.analyzerReady) {
      r->invalidateAnalyzerPrewarm("test", false);
    } else if (auto profile = r->prewarmProfile(c.engine); profile && !r->isAnalyzerReady()) {
      r->prewarmSpeechAnalyzer(*profile);
      h.desktop.time->runUntilIdle();
    }
    // Published after the queues are drained, so that the status of the change's own warm-up can't
    // overwrite the one under test.
    r->publishLocalAIWarmupStatus(c.warmupStatus);
    r->updateMenuEngineReadiness();
    EXPECT_EQ(r->menuEngineReadiness().value(), c.expected);
  }
}

TEST(SpeechRecognizerEnginesTest, ReadinessFromAnotherQueueIsPublishedOnTheMainQueue) {
  RecognizerHarness h;
  auto r = h.make();
  r->setEngine(SpeechEngine::classic);
  auto background = h.desktop.time->makeSerialQueue("test.background");
  // The block holds its own reference to the recogniser. The value is read after both queues have
  // run, so it shows the published result and not the moment of the call.
  background->async([r] { r->updateMenuEngineReadiness(); });
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(r->menuEngineReadiness().value(), MenuEngineReadiness::ready());
}

// What one engine change did.
struct ChangeOutcome {
  // Whole log lines, prefix included; ChangeCase holds just the part after the prefix.
  std::vector<std::string> invalidations;
  int prewarmStarts = 0;
  bool languageModelPrepared = false;
  bool warmCycle = false;
};

// Brings the recogniser to the old engine and lets that settle before the log is cleared and the
// counters are read, so the outcome belongs to the second change alone. setEngine(to) is called
// even when both engines are the same, which is how the tests repeat a choice as at launch.
ChangeOutcome change(RecognizerHarness& h, SpeechRecognizer& r, SpeechEngine from, SpeechEngine to) {
  if (r.engine() != from) r.setEngine(from);
  h.desktop.time->runUntilIdle();
  h.clearLines();
  size_t exportsBefore = h.builder->exports.size();
  // No audio engine yet counts as zero starts, so a first warm cycle is noticed too.
  int startsBefore = h.engines->lastEngine() ? h.engines->lastEngine()->startCount() : 0;
  r.setEngine(to);
  h.desktop.time->runUntilIdle();
  ChangeOutcome out;
  out.invalidations = h.linesStartingWith("Transcriber prewarm invalidated: ");
  out.prewarmStarts = static_cast<int>(h.linesStartingWith("Pre-warming the speech recogniser...").size());
  // The builder's exports are never cleared here, so a preparation shows as growth. One that finds
  // the model up to date adds none, which is why the table test changes the vocabulary each round.
  out.languageModelPrepared = h.builder->exports.size() > exportsBefore;
  auto engine = h.engines->lastEngine();
  out.warmCycle = engine && engine->startCount() > startsBefore;
  return out;
}

// The next session starts on the engine the warm cycle prepared, without a reset.
void expectTheNextSessionKeepsThePreparedEngine(RecognizerHarness& h, SpeechRecognizer& r) {
  // Kept to compare the object itself later: the session must run on this very engine, not on an
  // equal one. The expected log line names Dual, so the helper fits tests that end on that engine.
  // A failed ASSERT leaves this helper but not the test that called it.
  auto engine = h.engines->lastEngine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(r.startListening());
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.linesStartingWith("AudioEngine: keeping pre-prepared audio engine (skip reset, engine=Dual)").size(), 1u);
  EXPECT_EQ(h.engines->lastEngine(), engine);
  r.stopListening();
  h.desktop.time->runUntilIdle();
  engine->stop();
}

class EngineChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r = h.make();
    // One term gives the language model something to build; with an empty vocabulary no export
    // would show up.
    h.parts.vocabularyStore->replaceTerms({"Kubernetes"}, {});
    h.parts.vocabularyStore->flush();
  }
  // Declared before the recogniser and so destroyed after it: the simulated services outlast the
  // object that uses them.
  RecognizerHarness h;
  std::shared_ptr<SpeechRecognizer> r;
};

struct ChangeCase {
  SpeechEngine from;
  SpeechEngine to;
  std::optional<std::string> invalidation;
  int prewarmStarts;
  bool languageModelPrepared;
  bool warmCycle;
};

// Each case starts with the analyzer warm for the old engine's profile.
TEST_F(EngineChangeTest, WhatEachChangeDoes) {
  using E = SpeechEngine;
  // Speech Transcriber to Local AI keeps the analyzer warm because both use the same profile, so
  // there is neither an invalidation nor a new prewarm. Dual to Classic invalidates but starts
  // nothing, as Classic has no profile. The model is prepared for the targets Dual, Classic and
  // Local AI, and the audio warm cycle runs for Dual and Local AI.
  const ChangeCase cases[] = {
      {E::dual, E::parakeetTDT, "engine profile changed from dual to parakeetTDT", 1, true, true},
      {E::speechTranscriber, E::parakeetTDT, std::nullopt, 0, true, true},
      {E::classic, E::classic, std::nullopt, 0, true, false},
      {E::parakeetTDT, E::dictation, "engine profile changed from parakeetTDT to dictation", 1, false, false},
      {E::classic, E::dual, "engine profile changed from classic to dual", 1, true, true},
      {E::dual, E::classic, "engine profile changed from dual to classic", 0, true, false},
      {E::dictation, E::speechTranscriber, "engine profile changed from dictation to speechTranscriber", 1, false,
       false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.from)) + " to " + rawValue(c.to));
    // Goes through Dual to the old engine, so the rows don't depend on where the one before ended.
    change(h, *r, SpeechEngine::dual, c.from);
    // A term the model has not seen, so a preparation shows as a new export.
    h.parts.vocabularyStore->replaceTerms({"Kubernetes" + std::to_string(++round)}, {});
    h.parts.vocabularyStore->flush();
    // Set by hand so that the change has a status to remove; the expectation below then shows
    // whether the target engine kept one.
    r->publishLocalAIWarmupStatus(std::string("Local AI checking…"));
    auto out = change(h, *r, c.from, c.to);
    EXPECT_EQ(out.invalidations, c.invalidation ? std::vector<std::string>{"Transcriber prewarm invalidated: " +
                                                                           *c.invalidation}
                                                : std::vector<std::string>{});
    EXPECT_EQ(out.prewarmStarts, c.prewarmStarts);
    EXPECT_EQ(out.languageModelPrepared, c.languageModelPrepared);
    EXPECT_EQ(out.warmCycle, c.warmCycle);
    // The prewarmed profile is the target's own, and none for Classic.
    EXPECT_EQ(r->analyzerPrewarmProfile(), prewarmProfile(c.to, DualPrimaryEngineMode::dictationTranscriber));
    EXPECT_EQ(r->localAIWarmupStatusText().value().has_value(), c.to == SpeechEngine::parakeetTDT)
        << "only Local AI keeps a warm-up status";
    // Local AI stays not ready because no loadable engine was given to this harness.
    EXPECT_EQ(r->menuEngineReadiness().value().isReady(), c.to != SpeechEngine::parakeetTDT);
  }
}

TEST_F(EngineChangeTest, StartupChangeToDualWarmsTheAnalyzerAndTheAudioHardware) {
  auto out = change(h, *r, SpeechEngine::dual, SpeechEngine::dual);
  EXPECT_TRUE(out.invalidations.empty());
  // One prewarm and no invalidation: nothing was warm before, so there was nothing to discard.
  EXPECT_EQ(out.prewarmStarts, 1);
  EXPECT_TRUE(out.warmCycle);
  EXPECT_TRUE(out.languageModelPrepared);
  ASSERT_TRUE(h.engines->lastEngine());
  EXPECT_FALSE(h.engines->lastEngine()->isRunning()) << "the warm cycle leaves the microphone off";
  EXPECT_EQ(h.linesStartingWith("AudioEngine: capture opened and closed once at launch (the first press starts "
                                "without the sound server's start-up, engine=Dual)")
                .size(),
            1u);
  EXPECT_EQ(r->menuEngineReadiness().value(), MenuEngineReadiness::ready());
  EXPECT_EQ(h.linesStartingWith("Pre-warm complete: 16000.0Hz, 1ch").size(), 1u);
  expectTheNextSessionKeepsThePreparedEngine(h, *r);
}

TEST_F(EngineChangeTest, TheLanguageModelIsBuiltForTheTargetApplication) {
  h.frontApplication(4242, "com.example.editor");
  // The front application is captured as the target before the engine change, so the target is
  // known when the preparation starts.
  r->textInserter()->captureTarget();
  change(h, *r, SpeechEngine::classic, SpeechEngine::classic);
  ASSERT_EQ(h.builder->exports.size(), 1u);
  EXPECT_EQ(h.builder->exports[0].locale, "en-us");
  EXPECT_EQ(h.parts.languageModelManager->state().kind, CustomLanguageModelManager::State::Kind::ready);
}

// Stands in for the manager: how many terms each preparation was handed.
class RecordingLanguageModel : public CustomLanguageModel {
 public:
  // Calls done before returning, so a caller must cope with a completion that arrives inside its
  // own call. Only the texts of the latest call are kept, while the sizes add up in handed.
  void prepare(const std::vector<VocabularyTerm>& terms, const std::optional<std::string>&,
               const std::vector<std::string>&, const std::string&, std::function<void()> done) override {
    handed.push_back(terms.size());
    texts.clear();
    for (const auto& term : terms) texts.push_back(term.text);
    if (done) done();
  }
  const State& state() const override { return state_; }
  std::vector<size_t> handed;
  std::vector<std::string> texts;  // of the last preparation

 private:
  State state_;
};

// The parts stay in the harness, where tests reach the stores. A given model replaces the manager
// for the recogniser alone: h.parts.languageModelManager is still the real one and sees none of
// these preparations.
std::shared_ptr<SpeechRecognizer> makeRecognizer(RecognizerHarness& h, StoreLoad storeLoad,
                                                 std::shared_ptr<CustomLanguageModel> model = nullptr) {
  auto s = h.services();
  h.parts = makeSpeechRecognizerParts(s, storeLoad);
  auto neighbours = h.parts.neighbours();
  if (model) neighbours.languageModelManager = std::move(model);
  return SpeechRecognizer::create(s, neighbours);
}

// A legacy list of thousands of terms must cost neither a copy of it nor a
// scan of it on the main thread, at an engine change or at a key press; it is
// ranked once, not at every key press, and dictations that count uses of its
// terms change neither the ranking nor the model.
TEST(LanguageModelPreparationTest, AHugeVocabularyHandsOnlyItsHighestRankedTerms) {
  RecognizerHarness h;
  std::string legacy = "[";
  // Builds a JSON array piece by piece: the first term opens without a comma, the others bring
  // theirs, and the closing bracket is added when the file is written. The file has to exist
  // before makeRecognizer(), which loads the store at once.
  for (int i = 0; i < 5000; ++i) legacy += (i ? ",\"Zorb" : "\"Zorb") + std::to_string(i) + "\"";
  ASSERT_TRUE(writeFileAtomically(h.desktop.folders->applicationSupport() / "vocabulary.json", legacy + "]"));
  auto model = std::make_shared<RecordingLanguageModel>();
  auto r = makeRecognizer(h, StoreLoad::now, model);
  ASSERT_EQ(r->vocabularyStore().vocabularyTerms().size(), 5000u);

  r->setEngine(SpeechEngine::classic);
  h.desktop.time->runUntilIdle();
  auto press = [&] {
    ASSERT_TRUE(r->startListening());  // the warm-up gate
    h.desktop.time->runUntilIdle();
    r->stopListening();
    h.desktop.time->runUntilIdle();
  };
  press();
  press();
  const size_t bound = CustomLanguageModelManager::maxModelTerms;
  // Three preparations, one for the engine change and one for each press, and each is handed the
  // capped number of terms. The ranking line appears once, so the presses reuse the list.
  EXPECT_EQ(model->handed, (std::vector<size_t>{bound, bound, bound}));
  const std::string ranked = "CLM: building from the 1000 highest-ranked of 5000 terms";
  EXPECT_EQ(h.linesStartingWith(ranked).size(), 1u);
  const std::vector<std::string> before = model->texts;
  // Counts a use of two terms near the end of the list. If usage took part at once, the next press
  // would rank again and the texts would differ from the copy taken before.
  r->vocabularyStore().recordUsage("zorb4321 and zorb4999", std::nullopt);
  press();
  EXPECT_EQ(model->handed, (std::vector<size_t>{bound, bound, bound, bound}));
  EXPECT_EQ(model->texts, before);
  EXPECT_EQ(h.linesStartingWith(ranked).size(), 1u);
}

// At launch the engine's preparation runs before the store has read its file.
TEST(LanguageModelPreparationTest, TheLaunchPreparationRunsAgainOnceTheVocabularyIsRead) {
  const struct {
    SpeechEngine engine;
    bool prepared;
  } cases[] = {{SpeechEngine::dual, true}, {SpeechEngine::classic, true}, {SpeechEngine::dictation, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.engine));
    RecognizerHarness h;
    ASSERT_TRUE(
        writeFileAtomically(h.desktop.folders->applicationSupport() / "vocabulary.json", R"(["Kubernetes"])"));
    // The store reads its file in the background, so the engine is set while the vocabulary is
    // still empty.
    auto r = makeRecognizer(h, StoreLoad::inBackground);
    r->setEngine(c.engine);
    h.desktop.time->runUntilIdle();
    if (!c.prepared) {
      EXPECT_TRUE(h.builder->exports.empty());
      continue;
    }
    EXPECT_EQ(h.parts.languageModelManager->state().kind, CustomLanguageModel::State::Kind::ready);
    // One export with the term in it: the preparation over the empty store leaves nothing behind,
    // and the one after the load does the work.
    ASSERT_EQ(h.builder->exports.size(), 1u);
    EXPECT_EQ(h.builder->exports[0].phrases, (std::vector<PhraseCount>{{"Kubernetes", 75}}));
  }
}

// Holds detached tasks until the test runs them, newest first: worker
// threads finish in any order.
class HeldTasks : public TaskRunner {
 public:
  // The token returned isn't tied to the task, so cancelling it doesn't stop the task from running
  // later.
  CancelToken detach(std::function<void(const CancelToken&)> task) override {
    held_.push_back(std::move(task));
    return {};
  }
  void runNewestFirst() {
    // The list is taken out before the first task runs. A task that detaches another one then adds
    // to the new list, for the next call, and doesn't disturb the loop.
    auto tasks = std::move(held_);
    held_.clear();
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) (*it)(CancelToken{});
  }

 private:
  std::vector<std::function<void(const CancelToken&)>> held_;
};

// A ranking over the vocabulary before a change that finishes after the one
// over the changed vocabulary must not undo it (at launch: the empty store
// before its file was read, then the loaded one).
TEST(LanguageModelPreparationTest, AnOlderRankingThatFinishesLastDoesNotReplaceTheNewerModel) {
  RecognizerHarness h;
  auto held = std::make_shared<HeldTasks>();
  auto s = h.services();
  // Replaced before the parts and the recogniser are made, so that both put their background work
  // into the held list.
  s.tasks = held;
  h.parts = makeSpeechRecognizerParts(s, StoreLoad::now);
  auto r = SpeechRecognizer::create(s, h.parts.neighbours());
  // Clears away what creation itself has detached, so the list below holds work from the two
  // refreshes alone.
  held->runNewestFirst();
  h.desktop.time->runUntilIdle();
  ASSERT_TRUE(h.parts.vocabularyStore->vocabularyTerms().empty());

  // Asked for over the empty vocabulary, the second time over the changed one. Newest first means
  // that the second ranking finishes before this one, which then arrives late with an outdated
  // list.
  r->refreshCustomLanguageModel(std::nullopt, {}, Locale("en-US"));
  h.parts.vocabularyStore->replaceTerms({"Kubernetes"}, {});
  r->refreshCustomLanguageModel(std::nullopt, {}, Locale("en-US"));
  held->runNewestFirst();
  h.desktop.time->runUntilIdle();

  EXPECT_EQ(h.parts.languageModelManager->state().kind, CustomLanguageModel::State::Kind::ready);
  ASSERT_FALSE(h.builder->exports.empty());
  // The last export counts: an empty or missing phrase list here would mean that the older ranking
  // had the final word.
  EXPECT_EQ(h.builder->exports.back().phrases, (std::vector<PhraseCount>{{"Kubernetes", 75}}));
}

TEST_F(EngineChangeTest, AWarmCycleThatCannotStartKeepsThePreparedEngine) {
  // Exactly one start fails, the warm cycle's. The session the helper starts afterwards opens the
  // microphone normally.
  h.microphone->failNextStarts(1, SystemError("sim", 1, "no input device"));
  change(h, *r, SpeechEngine::classic, SpeechEngine::dual);
  EXPECT_EQ(h.linesStartingWith("AudioEngine: the capture could not be opened at launch (no input device) — "
                                "continuing with prepared state only")
                .size(),
            1u);
  expectTheNextSessionKeepsThePreparedEngine(h, *r);
}

TEST_F(EngineChangeTest, ChangingEngineStopsThePreCaptureRing) {
  change(h, *r, SpeechEngine::dual, SpeechEngine::dual);
  r->prepareForHotkeyHold();
  // Held on to, because the change below may put another engine in its place, and it is this one
  // that must be stopped and lose its tap.
  auto ring = h.engines->lastEngine();
  ASSERT_TRUE(ring && ring->isRunning() && ring->hasTap());
  // One buffer goes into the ring, so the change finds a capture that has already heard something.
  h.microphone->queue(sim::sineWave(300, 0.3f, 512.0 / 48000.0, 48000));
  ring->deliver(1);
  change(h, *r, SpeechEngine::dual, SpeechEngine::classic);
  EXPECT_FALSE(ring->isRunning());
  EXPECT_FALSE(ring->hasTap());
  EXPECT_EQ(h.linesStartingWith("PreCapture: stopping engine running=true clearSamples=true tapInstalled=true "
                                "adoptedPending=false")
                .size(),
            1u);
}

TEST(SpeechRecognizerEnginesTest, LocalAIWarmupStatusAndItsHint) {
  // Declared before the harness because the loader refers to it by reference for as long as the
  // harness lives. Setting it later changes what the next warm-up finds.
  bool installed = false;
  RecognizerHarness h;
  h.parakeetLoader = [&installed] {
    return installed ? testsupport::fakeLoader("/usr/bin/python3", {std::make_shared<testsupport::FakeParakeetEngine>()})
                     : ParakeetLoader{};
  };
  auto r = h.make();
  r->setEngine(SpeechEngine::parakeetTDT);
  h.desktop.time->runUntilIdle();  // the warm-up the change started finds nothing
  r->updateLocalAIWarmupStatus(std::string("Local AI checking…"), true);
  EXPECT_EQ(r->menuEngineReadiness().value(), MenuEngineReadiness::notReady("Local AI checking…"));
  // The hint is due three seconds after the status was set: at 2.9 the text is unchanged, and the
  // last 0.1 brings the hint and updates the readiness with it.
  h.desktop.time->advance(2.9);
  EXPECT_EQ(r->localAIWarmupStatusText().value(), "Local AI checking…");
  h.desktop.time->advance(0.1);
  EXPECT_EQ(r->localAIWarmupStatusText().value(), "Local AI still warming…");
  EXPECT_EQ(r->menuEngineReadiness().value(), MenuEngineReadiness::notReady("Local AI still warming…"));

  // Local AI turns up: a recycle's warm-up loads it.
  installed = true;
  r->recycleParakeetProcess("test");
  h.desktop.time->runUntilIdle();
  r->updateMenuEngineReadiness();
  EXPECT_EQ(r->menuEngineReadiness().value(), MenuEngineReadiness::ready());
  // The status isn't dropped by the readiness update above; the refresh sees that Local AI is
  // loaded and clears it.
  r->refreshLocalAIWarmupStatus();
  EXPECT_EQ(r->localAIWarmupStatusText().value(), std::nullopt) << "no longer waiting";
}

TEST(SpeechRecognizerEnginesTest, ANewStatusWithoutHintCancelsThePendingHint) {
  RecognizerHarness h;
  auto r = h.make();
  r->setEngine(SpeechEngine::parakeetTDT);
  r->updateLocalAIWarmupStatus(std::string("Local AI loading…"), true);
  // Two of the three seconds pass, so the hint is still pending when the new status arrives. Five
  // more go well beyond its due time, and the text must not change.
  h.desktop.time->advance(2);
  r->updateLocalAIWarmupStatus(std::string("Local AI final checks…"), false);
  h.desktop.time->advance(5);
  EXPECT_EQ(r->localAIWarmupStatusText().value(), "Local AI final checks…");
}

TEST(SpeechRecognizerEnginesTest, RefreshWithoutAStatusSaysWarming) {
  RecognizerHarness h;
  auto r = h.make();
  r->setEngine(SpeechEngine::parakeetTDT);
  // A blank status counts as none, so the refresh puts in the general warming text instead of
  // keeping the blank.
  r->publishLocalAIWarmupStatus(std::string(" "));
  r->refreshLocalAIWarmupStatus();
  EXPECT_EQ(r->localAIWarmupStatusText().value(), "Local AI warming…");
  r->setEngine(SpeechEngine::dual);
  r->updateLocalAIWarmupStatus(std::string("Local AI checking…"), true);
  EXPECT_EQ(r->localAIWarmupStatusText().value(), std::nullopt) << "only Local AI shows warm-up status";
}

// Every part of a dictation works in one locale: the user's own when a
// classic recogniser supports it, else the supported one that serves it. The
// custom language model the session prepares is then the one its classic
// recogniser takes, and the Dual primary hears the same language.
TEST(SpeechRecognizerEnginesTest, OneLocaleServesEveryPartOfADictation) {
  struct Setup {
    const char* name;
    SpeechEngine engine;
    bool analyzerReady;
  };
  const Setup setups[] = {
      {"Dual", SpeechEngine::dual, true},
      {"Dual without its analyzer", SpeechEngine::dual, false},
      {"Classic", SpeechEngine::classic, false},
  };
  struct Case {
    const char* current;
    std::set<std::string> available;
    std::string locale;
    std::vector<std::string> fallbackLines;
  };
  // An exact match gives the normalised user locale and no log line; a substitute keeps the
  // supported spelling and is logged once. In the last row German is supported, so en-US beside it
  // isn't used.
  const Case cases[] = {
      {"en_US", {"en-US"}, "en-us", {}},
      {"en_GB", {"en-US"}, "en-US", {"Classic: locale fallback en-gb -> en-US"}},
      {"de_DE", {"en-US"}, "en-US", {"Classic: locale fallback de-de -> en-US"}},
      {"de_DE", {"de-DE", "en-US"}, "de-de", {}},
  };
  for (const auto& setup : setups) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(setup.name) + " in " + c.current + " with " + std::to_string(c.available.size()));
      testsupport::SessionHarness h(setup.engine);
      h.classic->availableLocales = c.available;
      h.locales->setCurrent(c.current);
      // Prewarmed after the locale was changed, so that the analyzer is prepared for the new one.
      // Classic has no profile to read here, and its setup leaves the flag off.
      if (setup.analyzerReady) h.r->prewarmSpeechAnalyzer(*h.r->prewarmProfile(setup.engine));
      h.desktop.time->runUntilIdle();
      h.parts.vocabularyStore->replaceTerms({"Kubernetes"}, {});
      // From here on the log covers the session alone, so the exact comparisons below don't see
      // lines from the preparation.
      h.clearLines();
      EXPECT_EQ(h.r->recognitionLocale().identifier(), c.locale);
      ASSERT_TRUE(h.start());
      ASSERT_TRUE(h.task()) << "no classic recogniser";
      EXPECT_EQ(h.task()->locale().identifier(), c.locale);
      EXPECT_TRUE(h.task()->request()->options.customizedLanguageModel.has_value());
      EXPECT_TRUE(h.linesStartingWith("Classic: skipping custom language model").empty());
      // The log names the normalised locale, so "en-US" is expected as "en-us". Comparing the
      // whole list also shows that the model became ready once and for no second locale.
      EXPECT_EQ(h.linesStartingWith("CLM: model ready for locale "),
                std::vector<std::string>{"CLM: model ready for locale " + normalizedLocaleIdentifier(c.locale)});
      if (setup.analyzerReady) {
        ASSERT_TRUE(h.analysis->lastAnalyzer());
        EXPECT_EQ(h.analysis->lastAnalyzer()->module().locale.identifier(), c.locale);
      }
      EXPECT_EQ(h.linesStartingWith("Classic: locale fallback"), c.fallbackLines);
    }
  }
}

TEST(SpeechRecognizerEnginesTest, AnUnavailableRecognizerDoesNotCount) {
  RecognizerHarness h;
  h.classic->availableLocales = {"en-US"};
  // Known but not usable at the moment, which must count the same as not supported: the choice
  // moves on to en-US.
  h.classic->unavailableLocales = {"en-GB"};
  h.locales->setCurrent("en_GB");
  auto r = h.make();
  EXPECT_EQ(r->recognitionLocale().identifier(), "en-US");
  h.classic->availableLocales.clear();
  EXPECT_EQ(r->recognitionLocale().identifier(), "en-gb") << "none is usable: the user's own";
}

}  // namespace
}  // namespace vk
