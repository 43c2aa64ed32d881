// The engine with real Python children: our server script and a stand-in
// recognition module of our own on PYTHONPATH (or, for replies the server
// never gives, a scripted reply server). Every wait here has a limit, so a
// child that hangs ends the test in the engine's outcome, never in a hang.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "LocalAITestSupport.h"
#include "localai/ParakeetEngineError.h"
#include "localai/PythonParakeetEngine.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/PosixProcesses.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

const fs::path sourceDir = VK_SOURCE_DIR;
const fs::path standInPath = sourceDir / "tests" / "localai" / "python";

std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool processExists(int pid) { return ::kill(pid, 0) == 0; }

class PythonChildTest : public ::testing::Test {
 protected:
  PythonChildTest() { fs::create_directories(state()); }

  fs::path state() const { return logs.folders.root() / "state"; }
  fs::path tmp() const { return logs.folders.root() / "tmp"; }

  std::shared_ptr<PythonParakeetEngine> makeEngine(std::vector<std::pair<std::string, std::string>> variables,
                                                   std::string script = {}) {
    ParakeetEngineServices s;
    s.processes = processes;
    s.queues = queues;
    s.mainQueue = mainQueue;
    s.temporaryDirectory = tmp();
    s.pythonExecutable = "/usr/bin/python3";
    s.serverScript = script.empty() ? PythonParakeetEngine::readServerScript(sourceDir / "resources") : script;
    s.modelName = "nemo-parakeet-tdt-0.6b-v2";
    s.path = "/usr/bin:/bin";
    s.limits = limits;
    s.childEnvironment = {{"PYTHONPATH", standInPath.string()}, {"VK_STANDIN_STATE", state().string()},
                          {"TMPDIR", tmp().string()}};
    for (auto& v : variables) s.childEnvironment.push_back(std::move(v));
    fs::create_directories(tmp());
    auto engine = std::make_shared<PythonParakeetEngine>(s);
    engine->setOnPartialResult([this](const std::string& t) { partials.push_back(t); });
    engine->setOnFinalResult([this](const std::string& t) { finals.push_back(t); });
    return engine;
  }

  std::shared_ptr<PythonParakeetEngine> loadedEngine(std::vector<std::pair<std::string, std::string>> variables,
                                                     std::string script = {}) {
    auto engine = makeEngine(std::move(variables), std::move(script));
    engine->load();
    return engine;
  }

  // One final of `samples` samples, waited for on the main queue.
  std::optional<std::string> finalOf(PythonParakeetEngine& engine, size_t samples) {
    const size_t before = finals.size();
    engine.reset(std::vector<float>(samples, 0.1f));
    engine.finalize();
    // Longer than the engine's own limits (two attempts, each with a start):
    // reaching it means the engine itself waited for ever.
    mainQueue->runUntil(120, [&] { return finals.size() > before; });
    if (finals.size() == before) return std::nullopt;
    return finals.back();
  }

  std::vector<int> childPids() const {
    std::vector<int> pids;
    for (const auto& line : readLines(state() / "pids")) pids.push_back(std::stoi(line));
    return pids;
  }

  std::string scriptedServer() const {
    std::ifstream in(standInPath / "scripted_server.py");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testsupport::LogCapture logs;
  ParakeetEngineLimits limits{.readySeconds = 20, .replySeconds = 2, .writeSeconds = 2, .stopGraceSeconds = 1,
                              .pollSliceSeconds = 0.1};
  std::shared_ptr<linux_backend::PosixProcesses> processes = std::make_shared<linux_backend::PosixProcesses>();
  std::shared_ptr<linux_backend::ThreadQueueFactory> queues = std::make_shared<linux_backend::ThreadQueueFactory>();
  std::shared_ptr<linux_backend::LoopMainQueue> mainQueue = std::make_shared<linux_backend::LoopMainQueue>();
  std::vector<std::string> partials, finals;
};

TEST_F(PythonChildTest, TheChildLoadsWarmsUpInPrivateAndTranscribesTheSessionAudio) {
  auto engine = loadedEngine({});
  EXPECT_TRUE(engine->isLoaded());
  EXPECT_EQ(logs.log->linesStartingWith("ParakeetEngine: backend ready (model=nemo-parakeet-tdt-0.6b-v2, python=/usr/bin/python3)").size(), 1u);
  EXPECT_EQ(readLines(state() / "loads"), std::vector<std::string>{"nemo-parakeet-tdt-0.6b-v2 CPUExecutionProvider"});
  // The warm-up file lay in a folder of its own, mode 0700, gone afterwards.
  auto warmups = readLines(state() / "warmups");
  ASSERT_EQ(warmups.size(), 1u);
  EXPECT_EQ(warmups[0].substr(0, 4), "700 ");
  const fs::path warmupFolder = warmups[0].substr(4);
  EXPECT_EQ(warmupFolder.parent_path(), tmp());
  EXPECT_EQ(warmupFolder.filename().string().rfind("vantrel-kesto-parakeet-warmup-", 0), 0u);
  EXPECT_FALSE(fs::exists(warmupFolder));

  // Seed plus appended audio, as one WAV at 16 kHz.
  engine->reset(std::vector<float>(1000, 0.2f));
  engine->appendAudio(std::vector<float>(16000, -0.2f));
  mainQueue->runUntil(60, [&] { return !partials.empty(); });
  EXPECT_EQ(partials, std::vector<std::string>{"17000 samples"});
  engine->finalize();
  mainQueue->runUntil(60, [&] { return !finals.empty(); });
  EXPECT_EQ(finals, std::vector<std::string>{"17000 samples"});
  EXPECT_FALSE(engine->finalInferencePending());
  EXPECT_EQ(readLines(state() / "requests"), (std::vector<std::string>{"17000 16000 700", "17000 16000 700"}));
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(PythonChildTest, TranscriptsKeepTheirCharactersAndLoseSurroundingSpace) {
  auto engine = loadedEngine({{"VK_STANDIN_TEXT", "  Grüße aus Köln 👋 \n"}});
  EXPECT_EQ(finalOf(*engine, 1600), "Grüße aus Köln 👋");
}

TEST_F(PythonChildTest, ALoadThatFailsEndsInItsErrorAndLeavesNoChild) {
  struct Case {
    const char* load;
    ParakeetEngineError::Kind kind;
    std::string detailStart;
  };
  const Case cases[] = {
      {"fail", ParakeetEngineError::Kind::modelNotFound, "python backend failed to initialize: {\"error\": \"load_model failed: Traceback"},
      {"crash", ParakeetEngineError::Kind::missingOutput, "persistent python process exited unexpectedly"},
      {"hang", ParakeetEngineError::Kind::missingOutput, "timeout waiting for python response"},
  };
  limits.readySeconds = 3;
  for (const auto& c : cases) {
    fs::remove(state() / "pids");
    auto engine = makeEngine({{"VK_STANDIN_LOAD", c.load}});
    try {
      engine->load();
      ADD_FAILURE() << c.load << " loaded";
    } catch (const ParakeetEngineError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.load;
      EXPECT_EQ(e.detail().rfind(c.detailStart, 0), 0u) << c.load << ": " << e.detail();
    }
    EXPECT_FALSE(engine->isLoaded());
    for (int pid : childPids()) EXPECT_FALSE(processExists(pid)) << c.load;
  }
}

TEST_F(PythonChildTest, AnInterpreterThatCannotStartIsReported) {
  // A missing interpreter: the spawn itself fails.
  ParakeetEngineServices missing;
  missing.processes = processes;
  missing.queues = queues;
  missing.mainQueue = mainQueue;
  missing.pythonExecutable = (logs.folders.root() / "no-python").string();
  missing.serverScript = "pass";
  PythonParakeetEngine broken(missing);
  try {
    broken.load();
    ADD_FAILURE() << "loaded";
  } catch (const ParakeetEngineError& e) {
    EXPECT_EQ(std::string(e.what()), "Parakeet TDT backend unavailable: python runtime not available: " + missing.pythonExecutable);
  }
}

// What each request plan of the stand-in ends in: one retry on a fresh child,
// then the text or an empty final with the first error logged.
TEST_F(PythonChildTest, RequestsRetryOnceOnAFreshChildThenGiveUpEmpty) {
  struct Case {
    const char* plan;
    std::optional<std::string> final;
    std::string logged;
    size_t childrenStarted;
  };
  const Case cases[] = {
      {"error,text", "1600 samples",
       "ParakeetEngine: transcribe failed, restarting process: Parakeet TDT failed to produce output: python error: stand-in recognition failed", 2},
      {"error", "",
       "ParakeetEngine: inference error: Parakeet TDT failed to produce output: python error: stand-in recognition failed", 2},
      {"crash,text", "1600 samples", "persistent python process exited unexpectedly", 2},
      {"crash", "", "ParakeetEngine: inference error: Parakeet TDT failed to produce output: persistent python process exited unexpectedly", 2},
      {"hang,text", "1600 samples", "timeout waiting for python response", 2},
      {"hang", "", "ParakeetEngine: inference error: Parakeet TDT failed to produce output: timeout waiting for python response", 2},
      {"empty", "", "ParakeetEngine: final inference", 1},
  };
  for (const auto& c : cases) {
    for (const char* f : {"pids", "calls", "loads", "requests"}) fs::remove(state() / f);
    auto engine = loadedEngine({{"VK_STANDIN_RECOGNIZE", c.plan}});
    EXPECT_EQ(finalOf(*engine, 1600), c.final) << c.plan;
    EXPECT_TRUE(logs.log->contains(c.logged)) << c.plan;
    EXPECT_EQ(readLines(state() / "loads").size(), c.childrenStarted) << c.plan;
    // Only the newest child may still run; every one that failed a request is gone.
    auto pids = childPids();
    for (size_t i = 0; i + 1 < pids.size(); ++i) EXPECT_FALSE(processExists(pids[i])) << c.plan;
    engine.reset();
    for (int pid : pids) EXPECT_FALSE(processExists(pid)) << c.plan << ": released engine left its child";
  }
}

// A reply that comes after its limit is never read as the answer to a later
// request: the child that owed it is stopped, and replies carry their number.
TEST_F(PythonChildTest, AReplyAfterItsTimeLimitIsNeverTakenForALaterOne) {
  auto engine = loadedEngine({{"VK_STANDIN_RECOGNIZE", "slow:3,slow:3,text"}});
  EXPECT_EQ(finalOf(*engine, 1600), "");
  EXPECT_TRUE(logs.log->contains("timeout waiting for python response"));
  // The late answers would say "1600 samples"; the next request gets its own.
  EXPECT_EQ(finalOf(*engine, 3200), "3200 samples");
}

TEST_F(PythonChildTest, GarbledOversizedAndMisnumberedRepliesFailTheRequestNotTheProgram) {
  struct Case {
    const char* plan;
    std::optional<std::string> final;
    std::string logged;
  };
  const Case cases[] = {
      {"garbled|ok", "answer", "transcribe failed, restarting process: Parakeet TDT failed to produce output: malformed python response: "},
      {"oversized|ok", "answer", "transcribe failed, restarting process: Parakeet TDT failed to produce output: python response line too long"},
      {"deep|ok", "answer", "transcribe failed, restarting process: Parakeet TDT failed to produce output: malformed python response: "},
      {"noid|ok", "answer", "unexpected python response: {\"text\": \"whose answer\"}"},
      {"stale", "answer", "ParakeetEngine: ignored python reply to request 0 while waiting for 1"},
      {"garbled", "", "ParakeetEngine: inference error: Parakeet TDT failed to produce output: malformed python response: "},
  };
  for (const auto& c : cases) {
    fs::remove(state() / "calls");
    auto engine = loadedEngine({{"VK_SCRIPTED_REPLIES", c.plan}}, scriptedServer());
    EXPECT_EQ(finalOf(*engine, 1600), c.final) << c.plan;
    EXPECT_TRUE(logs.log->contains(c.logged)) << c.plan;
  }
}

TEST_F(PythonChildTest, StandardErrorIsLoggedAndFailsNothing) {
  auto engine = loadedEngine({{"VK_STANDIN_RECOGNIZE", "warn"}});
  EXPECT_EQ(finalOf(*engine, 1600), "1600 samples");
  // Standard error is read on a thread of its own, beside the replies.
  EXPECT_TRUE(mainQueue->runUntil(30, [&] { return logs.log->contains("stand-in warning"); }));
  EXPECT_TRUE(logs.log->contains("ParakeetEngine: python stderr: "));
}

TEST_F(PythonChildTest, ReleasingTheEngineDuringAHungRequestEndsItsChild) {
  limits.replySeconds = 600;  // only the release can end this request
  auto engine = loadedEngine({{"VK_STANDIN_RECOGNIZE", "hang"}});
  engine->reset(std::vector<float>(1600, 0.1f));
  engine->finalize();
  mainQueue->runUntil(60, [&] { return fs::exists(state() / "requests"); });
  engine.reset();
  for (int pid : childPids()) EXPECT_FALSE(processExists(pid));
  mainQueue->runUntil(0.2, [] { return false; });
  EXPECT_TRUE(finals.empty());
}

}  // namespace
}  // namespace vk
