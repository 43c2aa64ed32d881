// The engine's bookkeeping against scripted children on the virtual clock:
// every queue runs on the test's thread, so each order of events is exact.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "LocalAITestSupport.h"
#include "localai/PythonParakeetEngine.h"
#include "platform/sim/SimProcesses.h"

namespace vk {
namespace {

using Reply = sim::SimProcesses::Reply;

// Wraps the lines in one reply, so a test can hand the engine several lines for a single request.
Reply say(std::vector<std::string> lines) {
  Reply reply;
  reply.lines = std::move(lines);
  return reply;
}

// The fixture is both ends of the talk. It builds the engine on one virtual clock, plays the child
// that answers it, and collects what the child was asked in `requests` and what the handlers heard
// in `partials` and `finals`.
class ScriptedParakeetEngineTest : public ::testing::Test {
 protected:
  ScriptedParakeetEngineTest() {
    // Runs for each child that is spawned. The script captures the fixture rather than the child,
    // so `requests` goes on counting across a restarted child.
    processes->onSpawn = [this](const ProcessCommand&) -> std::optional<sim::SimProcesses::Script> {
      sim::SimProcesses::Script script;
      script.onStart = {};
      script.respond = [this](const std::string& line) {
        auto json = nlohmann::json::parse(line);
        // The load message is the one with a model. It is answered before anything is recorded, so
        // `requests` holds inferences only.
        if (json.contains("model")) return say({R"({"status": "ready"})"});
        // Recorded before `answer` is called, so that an answer can find its own audio path in
        // `requests.back()`.
        requests.push_back(json["audio_path"].get<std::string>());
        const uint64_t id = json["id"].get<uint64_t>();
        // Looked up at each request, not at spawn, so a test may set or clear `answer` after the
        // engine has loaded.
        if (answer) return answer(id);
        // The number in the text is the count of requests including this one: the first inference
        // says "text 1".
        return say({nlohmann::json{{"id", id}, {"text", "text " + std::to_string(requests.size())}}.dump()});
      };
      return script;
    };
  }

  // Loading completes inside the call, without running the clock, so a test starts with its child
  // already up. With `load` false no child is spawned.
  std::shared_ptr<PythonParakeetEngine> makeEngine(bool load = true) {
    ParakeetEngineServices s;
    s.processes = processes;
    s.queues = time;
    // The same object serves as worker queues and main queue: one `runUntilIdle()` carries an
    // inference from request to handler.
    s.mainQueue = time;
    s.temporaryDirectory = logs.folders.root() / "tmp";
    s.pythonExecutable = "/usr/bin/python3";
    s.serverScript = "# server";
    s.modelName = "nemo-parakeet-tdt-0.6b-v2";
    auto engine = std::make_shared<PythonParakeetEngine>(s);
    if (load) engine->load();
    engine->setOnPartialResult([this](const std::string& t) { partials.push_back(t); });
    engine->setOnFinalResult([this](const std::string& t) { finals.push_back(t); });
    return engine;
  }

  static std::vector<float> samples(size_t n) { return std::vector<float>(n, 0.25f); }

  testsupport::LogCapture logs;
  std::shared_ptr<sim::VirtualTime> time = sim::VirtualTime::create();
  std::shared_ptr<sim::SimProcesses> processes = std::make_shared<sim::SimProcesses>();
  // Replaces the default text reply while set. It may hold references to a test's locals, so it
  // must not be called after they are gone.
  std::function<Reply(uint64_t id)> answer;
  std::vector<std::string> requests, partials, finals;
};

// With the seed of 1,000 the buffer grows to 2,399, 2,400, 7,199, 7,200, 7,200 and 16,800 samples.
// The last step passes both 12,000 and 16,800 yet adds one partial, since an append queues at most
// one.
TEST_F(ScriptedParakeetEngineTest, PartialsFollowTheGrowthOfTheBufferFromTheSeed) {
  auto engine = makeEngine();
  engine->reset(samples(1000));
  struct Step {
    size_t append;
    size_t partialsQueued;
  };
  // 2,400 samples for the first partial (seed included), 4,800 more for each next.
  const Step steps[] = {{1399, 0}, {1, 1}, {4799, 1}, {1, 2}, {0, 2}, {9600, 3}};
  size_t runs = 0;
  for (const auto& step : steps) {
    engine->appendAudio(samples(step.append));
    // Drained after every append; otherwise a newer partial would replace one still queued and the
    // count would fall short.
    time->runUntilIdle();
    runs = requests.size();
    EXPECT_EQ(runs, step.partialsQueued) << step.append;
  }
  EXPECT_EQ(partials.size(), 3u);
  EXPECT_EQ(engine->appendCallCount(), 5u);  // the empty append does not count
}

TEST_F(ScriptedParakeetEngineTest, OnlyTheNewestQueuedPartialRunsAndAFinalDropsThemAll) {
  auto engine = makeEngine();
  engine->reset({});
  // The buffer reaches 4,800, 9,600, 14,400 and 19,200 samples, each enough for another partial,
  // and no queue runs in between. Just one request may come of it.
  for (int i = 0; i < 4; ++i) engine->appendAudio(samples(4800));
  time->runUntilIdle();
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(partials, std::vector<std::string>{"text 1"});

  engine->appendAudio(samples(4800));
  engine->finalize();
  // Pending from the call itself until the result is delivered, so it must be true before the
  // queues run and false after.
  EXPECT_TRUE(engine->finalInferencePending());
  time->runUntilIdle();
  EXPECT_EQ(requests.size(), 2u);  // the partial queued before the final never ran
  EXPECT_EQ(finals, std::vector<std::string>{"text 2"});
  EXPECT_FALSE(engine->finalInferencePending());
  // Five appends of 4,800 samples make 24,000, which is 1.5 seconds at 16 kHz.
  EXPECT_EQ(logs.log->linesStartingWith("ParakeetEngine: finalize snapshot 24000 samples (1.5s) from 5 appendAudio calls").size(), 1u);
}

// The final still arrives, as empty text, so whoever waits for it is released.
TEST_F(ScriptedParakeetEngineTest, AnEmptyBufferFinalisesEmptyWithoutAskingTheChild) {
  auto engine = makeEngine();
  engine->reset({});
  engine->finalize();
  time->runUntilIdle();
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(finals, std::vector<std::string>{""});
  EXPECT_TRUE(logs.log->contains("ParakeetEngine: finalize snapshot 0 samples (0.0s) from 0 appendAudio calls"));
}

TEST_F(ScriptedParakeetEngineTest, AnEngineThatIsNotLoadedFinalisesEmptyAtOnce) {
  auto engine = makeEngine(false);
  // Seed and append are long enough for a partial, so the empty `requests` below comes from the
  // engine not being loaded, not from too little audio.
  engine->reset(samples(48000));
  engine->appendAudio(samples(4800));
  engine->finalize();
  EXPECT_EQ(finals, std::vector<std::string>{""});  // before any queue ran
  time->runUntilIdle();
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(processes->spawned.empty());
  EXPECT_TRUE(logs.log->contains("ParakeetEngine: finalize called but backend not ready"));
}

// The reset comes before the queued final has run, so it must both cancel the request and clear
// the pending flag.
TEST_F(ScriptedParakeetEngineTest, AFinalQueuedBeforeAResetReachesNobody) {
  auto engine = makeEngine();
  engine->reset(samples(16000));
  engine->finalize();
  engine->reset({});
  time->runUntilIdle();
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(finals.empty());
  EXPECT_FALSE(engine->finalInferencePending());
}

// A session's results belong to it: a reset while its inference runs (the
// next session starting) keeps its partial and its failed final away from the
// next session's handlers.
TEST_F(ScriptedParakeetEngineTest, ResultsOfAnEarlierSessionNeverReachTheNextOne) {
  struct Case {
    const char* name;
    bool final;
    bool fails;
  };
  const Case cases[] = {{"partial", false, false}, {"failed final", true, true}, {"final", true, false}};
  for (const auto& c : cases) {
    requests.clear();
    partials.clear();
    finals.clear();
    auto engine = makeEngine();
    std::vector<std::string> nextSession;
    // Called from within `runUntilIdle()`, while the engine waits for this reply, which puts the
    // reset exactly in the middle of an inference.
    answer = [&](uint64_t id) {
      // The next session starts while this inference is with the child.
      engine->reset({});
      // The handlers are swapped after the reset, so an old result that slipped through would land
      // in `nextSession` and be seen.
      engine->setOnPartialResult([&](const std::string& t) { nextSession.push_back("partial " + t); });
      engine->setOnFinalResult([&](const std::string& t) { nextSession.push_back("final " + t); });
      if (c.fails) return say({nlohmann::json{{"id", id}, {"error", "boom"}}.dump()});
      return say({nlohmann::json{{"id", id}, {"text", "old session"}}.dump()});
    };
    engine->reset({});
    if (c.final) {
      // 100 samples are too few for a partial, so the final is the inference under test.
      engine->appendAudio(samples(100));
      engine->finalize();
    } else {
      // Exactly the first partial's threshold.
      engine->appendAudio(samples(2400));
    }
    time->runUntilIdle();
    EXPECT_TRUE(nextSession.empty()) << c.name << ": " << (nextSession.empty() ? "" : nextSession.front());
    EXPECT_FALSE(engine->finalInferencePending()) << c.name;
    // The lambda refers to `c`, `engine` and `nextSession`, which end with this round.
    answer = nullptr;
  }
}

TEST_F(ScriptedParakeetEngineTest, ALateReplyToAnotherRequestIsSkipped) {
  auto engine = makeEngine();
  // The first inference has id 1, so the stale line carries 0. Both lines arrive in one reply, and
  // the engine must read past the first to find its own.
  answer = [](uint64_t id) {
    return say({nlohmann::json{{"id", id - 1}, {"text", "late"}}.dump(),
                nlohmann::json{{"id", id}, {"text", "mine"}}.dump()});
  };
  engine->reset(samples(100));
  engine->finalize();
  time->runUntilIdle();
  EXPECT_EQ(finals, std::vector<std::string>{"mine"});
  EXPECT_TRUE(logs.log->contains("ParakeetEngine: ignored python reply to request 0 while waiting for 1"));
}

TEST_F(ScriptedParakeetEngineTest, EachInferenceUsesAPrivateFolderThatIsRemovedAfterwards) {
  auto engine = makeEngine();
  std::filesystem::perms seen{};
  bool fileWasThere = false;
  // The folder exists only while the request is open, so its mode and the file size have to be
  // taken here.
  answer = [&](uint64_t id) {
    const std::filesystem::path file = requests.back();
    seen = std::filesystem::status(file.parent_path()).permissions();
    // A 44-byte WAV header and two bytes for each of the 100 samples: 244 bytes.
    fileWasThere = std::filesystem::file_size(file) == 44 + 2 * 100;
    return say({nlohmann::json{{"id", id}, {"text", "ok"}}.dump()});
  };
  engine->reset(samples(100));
  engine->finalize();
  time->runUntilIdle();
  ASSERT_EQ(requests.size(), 1u);
  const std::filesystem::path folder = std::filesystem::path(requests[0]).parent_path();
  EXPECT_EQ(folder.parent_path(), logs.folders.root() / "tmp");
  EXPECT_EQ(folder.filename().string().rfind("vantrel-kesto-parakeet-tdt-", 0), 0u);
  EXPECT_EQ(seen, std::filesystem::perms::owner_all);
  EXPECT_TRUE(fileWasThere);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ScriptedParakeetEngineTest, ReleasingTheEngineEndsItsChildAndItsQueuedWork) {
  auto engine = makeEngine();
  EXPECT_EQ(processes->runningChildren(), 1);
  engine->reset(samples(16000));
  engine->finalize();
  // This releases the shared pointer and destroys the engine; it is not the engine's own `reset`.
  // The child must be gone before any queue runs, and the final still queued must then do nothing.
  engine.reset();
  EXPECT_EQ(processes->runningChildren(), 0);
  time->runUntilIdle();
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(finals.empty());
}

TEST_F(ScriptedParakeetEngineTest, TheChildStartsWithTheInterpreterTheScriptAndItsEnvironment) {
  auto engine = makeEngine();
  ASSERT_EQ(processes->spawned.size(), 1u);
  const ProcessCommand& c = processes->spawned[0];
  EXPECT_EQ(c.executable, "/usr/bin/python3");
  // The script travels as text after `-c`, so no script file is needed; `-u` keeps Python from
  // holding back its replies in a buffer.
  EXPECT_EQ(c.arguments, (std::vector<std::string>{"-u", "-c", "# server"}));
  auto has = [&](const std::string& name, const std::string& value) {
    return std::find(c.environment.begin(), c.environment.end(), std::make_pair(name, value)) != c.environment.end();
  };
  EXPECT_TRUE(has("PYTHONUTF8", "1"));
  EXPECT_TRUE(has("PYTHONUNBUFFERED", "1"));
  EXPECT_TRUE(logs.log->contains("ParakeetEngine: backend ready (model=nemo-parakeet-tdt-0.6b-v2, python=/usr/bin/python3)"));
}

// Values are trimmed before they are judged, so a blank variable or an empty setting counts as
// absent and the next source is tried.
TEST(ParakeetModelNameTest, TheEnvironmentWinsThenTheSettingThenTheDefault) {
  struct Case {
    std::optional<std::string> variable, setting;
    std::string expected;
  };
  const Case cases[] = {
      {" custom-env \n", "custom-setting", "custom-env"},
      {"   ", " custom-setting ", "custom-setting"},
      {std::nullopt, "", "nemo-parakeet-tdt-0.6b-v2"},
      {std::nullopt, std::nullopt, "nemo-parakeet-tdt-0.6b-v2"},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    MemoryDefaults defaults;
    // Set only when the case has a value, which keeps "absent" apart from "present but blank".
    if (c.variable) env.set("VANTREL_KESTO_PARAKEET_MODEL", *c.variable);
    if (c.setting) defaults.set("parakeet.model", *c.setting);
    EXPECT_EQ(PythonParakeetEngine::resolveModelName(env, defaults), c.expected);
  }
}

}  // namespace
}  // namespace vk
