// Installing, removing and replacing Local AI from the menu, with the recipes
// scripted (and, for the install's failing steps, the real recipe over
// scripted Python children). Jobs run as detached tasks on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "localai/LocalAIRecipes.h"
#include "menubar/MenuHarness.h"
#include "platform/sim/SimProcesses.h"

namespace vk::testsupport {
namespace {

namespace fs = std::filesystem;

constexpr const char* downloadPrompt = "Download Vantrel Kesto Local AI?";
constexpr const char* removalPrompt = "Remove Local AI Model";
constexpr const char* legacyPrompt = "Update Vantrel Kesto Local AI Model";
constexpr const char* installFailed = "Local AI Install Failed";
constexpr const char* removalFailed = "Local AI Removal Failed";
// Title of the row when the backend is installed and neither a job nor a probe is going on.
constexpr const char* localAITitle = "Vantrel Kesto Local AI (Most Accurate, Optional)";

// Messages of the alerts in the order they were shown. Answered ones stay in the list, so a test
// that expects no failure still finds the prompt here.
std::vector<std::string> alertMessagesOf(const MenuHarness& m) {
  std::vector<std::string> out;
  for (const auto& a : m.alerts->shown) out.push_back(a.message);
  return out;
}

// Returns the whole text when it has no line break, and an empty string when it ends in one. It is
// used on alert details, which have been trimmed at the end.
std::string lastLine(const std::string& text) {
  const size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

class LocalAIFlows : public ::testing::Test {
 protected:
  // Runs queued work one job at a time until `done` holds; false when the
  // queue ran dry first.
  bool stepUntil(const std::function<bool()>& done) {
    // The condition is tested before each step, so nothing runs once it holds and the states
    // between two queued jobs can be examined. The limit of 1000 steps ends the loop if work keeps
    // queuing more work.
    for (int i = 0; i < 1000 && !done(); ++i)
      if (!h.desktop.time->step()) return done();
    return done();
  }
  // The short-lived status text, or nothing once its time is up.
  std::optional<std::string> notice() const { return h.controller->activeTransientStatusText(); }
  // Local AI chosen without it, and "Download" pressed.
  void acceptDownloadFromTheEngineChoice() {
    // These checks return from the helper alone, so a test calling it goes on even when the prompt
    // did not appear.
    ASSERT_TRUE(h.statusItem->choose("engine.localAI"));
    ASSERT_TRUE(h.alerts->hasPending());
    ASSERT_EQ(h.alerts->shown.back().message, downloadPrompt);
    h.alerts->answer(0);
  }

  MenuHarness h;
};

// The menu holds the model download manager and hears of its changes, which
// may come from any thread, on the main queue only; once the menu is gone
// they reach nothing.
TEST(ModelDownloads, ChangesReachTheMenuOnTheMainQueue) {
  MenuHarness h;
  h.localAIInstalled = true;
  h.modelDownloads = std::make_shared<ModelDownloadManager>(
      std::make_shared<ModelInstallStore>(h.desktop.folders->applicationSupport()));
  h.build();
  EXPECT_TRUE(std::filesystem::is_directory(h.desktop.folders->applicationSupport() / "Models"));
  // Counted first, because building the menu may have left other work in the queue and only the
  // difference matters.
  const size_t pending = h.desktop.time->pendingCount();
  // Joining right away means the notification has been made in full before the count is read.
  // Exactly one more queued job shows that the change was passed to the main queue and not handled
  // on the calling thread.
  std::thread([downloads = h.modelDownloads] { downloads->notifyStateChange(); }).join();
  EXPECT_EQ(h.desktop.time->pendingCount(), pending + 1);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.row("engine.localAI").title, "Vantrel Kesto Local AI (Most Accurate, Optional)");
  // There is no value to compare after this. The test passes if a change that arrives without a
  // controller is sent and run without touching the destroyed one.
  h.controller.reset();
  h.modelDownloads->notifyStateChange();
  h.desktop.time->runUntilIdle();
}

TEST(InstallFailureDetail, ShowsTheLogsLastLines) {
  auto numbered = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (i == from ? "" : "\n") + ("line " + std::to_string(i));
    return out;
  };
  const std::string noOutput =
      "The command failed without output. Please verify the optional Local AI assets are available.";
  const struct {
    const char* name;
    std::string log;
    std::string detail;
  } cases[] = {
      {"empty", "", noOutput},
      {"only whitespace", " \n\t\n  ", noOutput},
      {"short, trimmed", "\n  pip failed\nexit 1\n\n", "pip failed\nexit 1"},
      {"30 lines keep 13 to 30", numbered(1, 30), numbered(13, 30)},
      {"exactly 18", numbered(1, 18), numbered(1, 18)},
      {"empty lines inside the tail stay", numbered(1, 20) + "\n\n\nTraceback", numbered(6, 20) + "\n\n\nTraceback"},
      {"carriage returns end lines too", "a\r\nb\rc", "a\nb\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusBarMenuController::installFailureDetail(c.log), c.detail) << c.name;
}

// "Download" shows "Preparing…", then each progress text once it has hopped
// to the main queue; the probe after the recipe says "checking"; success
// switches the engine and says so for 2 s.
TEST_F(LocalAIFlows, ChoosingLocalAIWithoutItInstallsItAndSwitches) {
  h.localAIInstalled = false;
  // The recipe flips the flag that the harness's probe reports, as a real install would make the
  // package importable. Without that the probe afterwards would turn the success into a failure.
  h.installRecipe = [this](const LocalAIJobs::Progress& progress) {
    progress("Preparing Python");
    progress("Creating venv");
    h.localAIInstalled = true;
    return LocalAIRecipeResult{0, "Model ready: nemo-parakeet-tdt-0.6b-v2"};
  };
  h.build();
  // Set on the recognizer and not through the menu, which stores nothing under "speechEngine". A
  // value found there at the end was therefore written by the install.
  h.recognizer->setEngine(SpeechEngine::dual);

  ASSERT_TRUE(h.statusItem->choose("engine.localAI"));
  ASSERT_TRUE(h.alerts->hasPending());
  const AlertRequest& prompt = h.alerts->shown.back();
  EXPECT_EQ(prompt.message, downloadPrompt);
  EXPECT_EQ(prompt.informativeText,
            "The optional Vantrel Kesto local AI engine is not installed yet. Vantrel Kesto will download and "
            "install it for you.");
  EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"Download", "Cancel"}));
  EXPECT_EQ(h.recognizer->engine(), SpeechEngine::dual) << "nothing changes before the answer";

  h.alerts->answer(0);
  // The status, the title and the disabled row change within the answer itself, before any queued
  // work has run.
  EXPECT_EQ(h.controller->headerStatusText(), "Local AI — Preparing…");
  EXPECT_EQ(h.statusItem->title(), " Local AI: Preparing…");
  EXPECT_EQ(h.row("engine.localAI").title, "Vantrel Kesto Local AI (Optional, Preparing…)");
  EXPECT_FALSE(h.row("engine.localAI").enabled);
  EXPECT_EQ(h.installRuns, 0) << "the recipe never runs on the main thread";

  // Building the menu has already probed, so later checks compare with this count and not with
  // zero.
  const int probesBefore = h.localAIProbes;
  // Stops right after the recipe has returned. Both of its progress texts are still queued at this
  // point, so the header has not moved.
  ASSERT_TRUE(stepUntil([&] { return h.installRuns == 1; }));
  EXPECT_EQ(h.controller->headerStatusText(), "Local AI — Preparing…") << "progress arrives by its own hop";
  // Each text in turn, and the recipe's end only after them.
  for (const char* text : {"Preparing Python", "Creating venv"}) {
    const std::string header = std::string("Local AI — ") + text;
    EXPECT_TRUE(stepUntil([&] { return h.controller->headerStatusText() == header; })) << header;
    EXPECT_EQ(h.row("engine.localAI").title, std::string("Vantrel Kesto Local AI (Optional, ") + text + ")");
    EXPECT_EQ(h.statusItem->title(), std::string(" Local AI: ") + text);
    // An unchanged count at each text proves the order: had the probe been started straight from
    // the recipe's end, it could have overtaken the messages.
    EXPECT_EQ(h.localAIProbes, probesBefore) << "the probe comes after the progress";
  }

  // Stops between the probe and the handling of its answer. The row says "checking" and stays
  // disabled, so no second job can be started from it in that gap.
  ASSERT_TRUE(stepUntil([&] { return h.localAIProbes == probesBefore + 1; }));
  EXPECT_EQ(h.row("engine.localAI").title, "Vantrel Kesto Local AI (Optional, checking…)");
  EXPECT_FALSE(h.row("engine.localAI").enabled) << "the install lasts until it is judged";
  EXPECT_EQ(h.recognizer->engine(), SpeechEngine::dual);

  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.recognizer->engine(), SpeechEngine::parakeetTDT);
  // The switch after an install counts as a choice of engine: it is stored and not just set on the
  // recognizer.
  EXPECT_EQ(h.storedString("speechEngine"), "parakeetTDT");
  EXPECT_TRUE(h.row("engine.localAI").checked);
  EXPECT_TRUE(h.row("engine.localAI").enabled);
  EXPECT_EQ(h.row("engine.localAI").title, localAITitle);
  EXPECT_FALSE(h.row("localAI.remove").hidden);
  EXPECT_EQ(notice(), "Local AI model installed");
  EXPECT_EQ(alertMessagesOf(h), std::vector<std::string>{downloadPrompt});
  // 1.9 s and then 0.1 s reach the two-second limit from below, which shows that the notice
  // neither ends early nor outlasts it.
  h.advance(1.9);
  EXPECT_EQ(notice(), "Local AI model installed");
  h.advance(0.1);
  EXPECT_FALSE(notice());
}

// The real install recipe against Python children that answer as scripted:
// our managed runtime is in place, and one step fails per case.
class ScriptedPython {
 public:
  // `failing` names the step that shall fail: "venv", "pip install", "import" or "prefetch". An
  // empty one lets each step succeed.
  ScriptedPython(fs::path managedDirectory, std::string failing)
      : managed_(std::move(managedDirectory)), failing_(std::move(failing)) {
    makeExecutable(managed_ / "Runtime" / ManagedPythonServices::runtimeVersionTag / "python" / "bin" / "python3");
    // The handler keeps a pointer to this object. It must therefore stay where it is, and live
    // until the last child has been answered, even though the processes themselves are shared.
    processes->onRun = [this](const ProcessCommand& c) { return answer(c); };
  }

  LocalAIRecipeServices recipe() const {
    LocalAIRecipeServices r;
    r.managed.python.processes = processes;
    // The recipe sees a map with PATH as its one variable, so the environment of the machine
    // running the tests cannot change the outcome.
    r.managed.python.environment =
        std::make_shared<MapEnvironment>(std::map<std::string, std::string>{{"PATH", ""}});
    r.managed.python.managedDirectory = managed_;
    r.modelName = "nemo-parakeet-tdt-0.6b-v2";
    return r;
  }

  // Shared, so that copies of the recipe and the probe that searches for a backend talk to the
  // same scripted children.
  std::shared_ptr<sim::SimProcesses> processes = std::make_shared<sim::SimProcesses>();

 private:
  static void makeExecutable(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The content is a stub, as children are answered by script and not started. The temporary
    // stream is closed at the end of this statement, before the permissions are changed.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  static Processes::Ran ran(int status, std::string output) {
    Processes::Ran r;
    r.status = status;
    r.output = std::move(output);
    return r;
  }
  // Plays the Python child by looking at its arguments, and changes the disk or the package flag
  // where a later step depends on it. A command that fits no branch gets no scripted answer.
  std::optional<Processes::Ran> answer(const ProcessCommand& c) {
    const auto& a = c.arguments;
    // A prefix test on the path, which takes in both the managed runtime and the interpreter in
    // the .venv beside it.
    const bool ours = c.executable.rfind(managed_.string(), 0) == 0;
    const bool code = a.size() >= 2 && a[0] == "-c";
    // The version question. Interpreters outside the managed directory answer with 127, the
    // shell's status for a command not found, so a Python on the test machine is not taken for a
    // usable one.
    if (code && a.size() == 2 && a[1].rfind("import sys", 0) == 0) return ours ? ran(0, "3.11.11") : ran(127, "not installed here");
    if (a.size() == 3 && a[0] == "-m" && a[1] == "venv") {
      if (failing_ == "venv") return ran(1, "Error: Command '-m ensurepip' returned non-zero exit status 1.");
      // A successful venv step leaves an interpreter behind for the steps that follow. In the
      // failing case above, none is created.
      makeExecutable(managed_ / ".venv" / "bin" / "python3");
      return ran(0, "");
    }
    if (!a.empty() && a.back() == "pip") return ran(0, "Successfully installed pip-25.0");
    if (!a.empty() && a.back() == "onnx-asr[cpu,hub]") {
      if (failing_ == "pip install") return ran(1, "ERROR: No matching distribution found for onnx-asr");
      // Remembered for the import check below, which must fail before the install and succeed
      // after it.
      packageInstalled_ = true;
      return ran(0, "Successfully installed onnx-asr-0.6.0");
    }
    // Asked by the recipe and also by the test's probe. It needs a managed interpreter, an
    // installed package and no scripted import failure, so in the "import" case pip reports
    // success and the module is still not found.
    if (code && a[1] == "import onnx_asr") {
      if (ours && packageInstalled_ && failing_ != "import") return ran(0, "");
      return ran(1, "ModuleNotFoundError: No module named 'onnx_asr'");
    }
    // Three arguments mean code plus the model's name, which is the prefetch. Its error spans
    // several lines, so the test can check that the last one ends up last in the alert.
    if (code && a.size() == 3) {
      if (failing_ == "prefetch")
        return ran(1, "Traceback (most recent call last):\n  File \"<string>\", line 9, in <module>\n"
                      "RuntimeError: load_model failed: HTTPError: 503 Service Unavailable");
      return ran(0, "Model ready: " + a[2]);
    }
    return std::nullopt;
  }

  fs::path managed_;
  std::string failing_;
  // Set by the pip step and not cleared again, so each case needs a ScriptedPython of its own.
  bool packageInstalled_ = false;
};

// A step that fails ends in the failure alert with the log's tail and leaves
// the engine alone; a failed model prefetch does so although the package
// imports by then (the rows know it is there).
TEST_F(LocalAIFlows, EachFailingStepOfTheRealRecipeEndsInTheFailureAlert) {
  // `installedAfter` is what the probe finds at the end, not whether the install succeeded. After
  // a failed prefetch it is true, because the package was already in place when the model could
  // not be loaded.
  const struct {
    const char* failing;
    bool installedAfter;
    const char* lastLogLine;
  } cases[] = {
      {"", true, ""},
      {"venv", false, "Error: Command '-m ensurepip' returned non-zero exit status 1."},
      {"pip install", false, "ERROR: No matching distribution found for onnx-asr"},
      {"import", false, "ModuleNotFoundError: No module named 'onnx_asr'"},
      {"prefetch", true, "RuntimeError: load_model failed: HTTPError: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    MenuHarness m;
    ScriptedPython python(m.desktop.folders->applicationSupport() / "ParakeetPython", c.failing);
    const LocalAIRecipeServices recipe = python.recipe();
    // Takes the recipe by value, so the queued job does not depend on the local variable.
    m.installRecipe = [recipe](const LocalAIJobs::Progress& progress) {
      return runLocalAIInstallRecipe(recipe, progress);
    };
    // Replaces the harness's flag with the real search over the same scripted children. What
    // counts as installed thus follows from the files and the package that the recipe left behind.
    m.probe = [services = recipe.managed.python] {
      return ParakeetPython(services).findBackendExecutable().has_value();
    };
    m.build();
    m.recognizer->setEngine(SpeechEngine::dual);
    // Checks the starting point: the managed runtime exists, but the package cannot be imported
    // yet.
    ASSERT_EQ(m.controller->localAIBackendInstalled(), false);
    ASSERT_TRUE(m.statusItem->choose("engine.localAI"));
    m.alerts->answer(0);
    m.desktop.time->runUntilIdle();

    EXPECT_EQ(m.controller->localAIBackendInstalled(), c.installedAfter);
    EXPECT_EQ(!m.row("localAI.remove").hidden, c.installedAfter);
    EXPECT_TRUE(m.row("engine.localAI").enabled);
    // Searching backwards from position 0 tests for a prefix only, so the header must no longer
    // begin with the install's status.
    EXPECT_EQ(m.controller->headerStatusText().rfind("Local AI — ", 0), std::string::npos);
    if (std::string(c.failing).empty()) {
      EXPECT_EQ(m.recognizer->engine(), SpeechEngine::parakeetTDT);
      EXPECT_EQ(m.controller->activeTransientStatusText(), "Local AI model installed");
      EXPECT_EQ(m.alerts->shown.size(), 1u);
      continue;
    }
    EXPECT_EQ(m.recognizer->engine(), SpeechEngine::dual);
    EXPECT_FALSE(m.storedString("speechEngine"));
    EXPECT_FALSE(m.controller->activeTransientStatusText());
    ASSERT_EQ(m.alerts->shown.size(), 2u);
    const AlertRequest& failure = m.alerts->shown.back();
    EXPECT_EQ(failure.message, installFailed);
    EXPECT_EQ(failure.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(lastLine(failure.informativeText), c.lastLogLine) << failure.informativeText;
    // 18 lines have at most 17 breaks between them, which is the limit set by the tail shown in
    // the alert.
    EXPECT_LE(std::count(failure.informativeText.begin(), failure.informativeText.end(), '\n'), 17);
  }
}

// A recipe that says it worked while no interpreter imports the package
// afterwards did not work either.
TEST_F(LocalAIFlows, ASucceedingRecipeWithoutABackendAfterwardsFails) {
  h.localAIInstalled = false;
  // Status 0, but the installed flag stays false, so the probe contradicts the recipe and decides
  // the result. The output is only whitespace, so the alert falls back to its fixed text.
  h.installRecipe = [](const LocalAIJobs::Progress&) { return LocalAIRecipeResult{0, "  \n"}; };
  h.build();
  acceptDownloadFromTheEngineChoice();
  h.desktop.time->runUntilIdle();
  ASSERT_EQ(h.alerts->shown.size(), 2u);
  EXPECT_EQ(h.alerts->shown.back().message, installFailed);
  EXPECT_EQ(h.alerts->shown.back().informativeText,
            "The command failed without output. Please verify the optional Local AI assets are available.");
  EXPECT_NE(h.recognizer->engine(), SpeechEngine::parakeetTDT);
}

TEST_F(LocalAIFlows, EveryConfirmationCanBeDeclined) {
  const struct {
    const char* name;
    bool installed;
    // Takes the harness as an argument because each case builds its own after the table has been
    // made.
    std::function<void(MenuHarness&)> ask;
    const char* prompt;
    const char* secondButton;
  } cases[] = {
      {"download", false, [](MenuHarness& m) { m.statusItem->choose("engine.localAI"); }, downloadPrompt, "Cancel"},
      {"removal", true, [](MenuHarness& m) { m.statusItem->choose("localAI.remove"); }, removalPrompt, "Cancel"},
      {"legacy model", false, [](MenuHarness& m) { m.controller->checkLegacyParakeetModelMigration(); }, legacyPrompt,
       "Later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuHarness m;
    m.localAIInstalled = c.installed;
    // Given to all three cases, though only the check for the old model asks about it. The other
    // two must not touch it: the sum of runs below includes the legacy removals.
    m.legacyFolders = {m.desktop.folders->applicationSupport() / "Models" / "parakeet-tdt-0.6b-v3"};
    m.build();
    m.recognizer->setEngine(SpeechEngine::dual);
    c.ask(m);
    ASSERT_TRUE(m.alerts->hasPending());
    EXPECT_EQ(m.alerts->shown.back().message, c.prompt);
    ASSERT_EQ(m.alerts->shown.back().buttons.size(), 2u);
    EXPECT_EQ(m.alerts->shown.back().buttons[1], c.secondButton);
    m.alerts->answer(1);
    m.desktop.time->runUntilIdle();
    // The counters cannot go below zero, so a sum of 0 means that none of the three jobs ran.
    EXPECT_EQ(m.installRuns + m.removalRuns + m.legacyRemovals, 0);
    EXPECT_FALSE(m.alerts->hasPending());
    EXPECT_EQ(m.recognizer->engine(), SpeechEngine::dual);
    EXPECT_FALSE(m.storedString("speechEngine"));
    EXPECT_EQ(m.controller->localAIBackendInstalled(), c.installed);
    EXPECT_EQ(m.linesStartingWith("LegacyParakeetMigration: user deferred update").size(),
              std::string(c.name) == "legacy model" ? 1u : 0u);
  }
}

TEST_F(LocalAIFlows, RemovalReportsWhatTheProbeFindsAfterwards) {
  // The recipe's status and the probe's answer have separate effects. In these rows a failed
  // status brings the alert, while the probe decides on the engine: files left behind with nothing
  // importable still switch Local AI to classic. Dual stays chosen and nothing is stored for it.
  const struct {
    const char* name;
    SpeechEngine engine;
    int status;
    bool installedAfter;
    SpeechEngine engineAfter;
    std::optional<std::string> stored;
    const char* failureAlert;  // none: the removed notice
  } cases[] = {
      {"removed while Local AI was chosen", SpeechEngine::parakeetTDT, 0, false, SpeechEngine::classic, "classic",
       nullptr},
      {"removed while Dual was chosen", SpeechEngine::dual, 0, false, SpeechEngine::dual, std::nullopt, nullptr},
      {"an interpreter still imports it", SpeechEngine::parakeetTDT, 1, true, SpeechEngine::parakeetTDT,
       std::nullopt, removalFailed},
      {"managed files stayed behind", SpeechEngine::parakeetTDT, 1, false, SpeechEngine::classic, "classic",
       removalFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuHarness m;
    m.localAIInstalled = true;
    // Captures the loop's variables by reference, which holds because the queue is emptied before
    // the iteration ends.
    m.removalRecipe = [&m, &c] {
      m.localAIInstalled = c.installedAfter;
      return LocalAIRecipeResult{c.status, "Removed managed Python environment at /x\nFailed to remove it: busy"};
    };
    m.build();
    m.controller->selectEngine(c.engine);
    // Clears what choosing the engine may have stored. Whatever is found under this key afterwards
    // was written by the removal.
    m.desktop.defaults->remove("speechEngine");

    ASSERT_TRUE(m.statusItem->choose("localAI.remove"));
    const AlertRequest& confirm = m.alerts->shown.back();
    EXPECT_EQ(confirm.message, removalPrompt);
    EXPECT_EQ(confirm.informativeText,
              "Vantrel Kesto will remove its managed local AI backend files from Application Support.");
    EXPECT_EQ(confirm.buttons, (std::vector<std::string>{"Remove", "Cancel"}));
    m.alerts->answer(0);
    // The notice and the disabled rows come with the answer itself, so a second job cannot be
    // started from these rows before the recipe gets to run.
    EXPECT_EQ(m.controller->activeTransientStatusText(), "Removing Local AI Model...");
    EXPECT_FALSE(m.row("engine.localAI").enabled);
    EXPECT_FALSE(m.row("localAI.remove").enabled);
    EXPECT_EQ(m.removalRuns, 0) << "the recipe never runs on the main thread";

    m.desktop.time->runUntilIdle();
    EXPECT_EQ(m.removalRuns, 1);
    EXPECT_EQ(m.recognizer->engine(), c.engineAfter);
    EXPECT_EQ(m.storedString("speechEngine"), c.stored);
    EXPECT_EQ(m.controller->localAIBackendInstalled(), c.installedAfter);
    EXPECT_EQ(m.row("localAI.remove").hidden, !c.installedAfter);
    EXPECT_TRUE(m.row("engine.localAI").enabled);
    if (!c.failureAlert) {
      EXPECT_EQ(m.alerts->shown.size(), 1u);
      EXPECT_EQ(m.controller->activeTransientStatusText(), "Local AI model removed");
      m.advance(2);
      EXPECT_FALSE(m.controller->activeTransientStatusText());
      continue;
    }
    ASSERT_EQ(m.alerts->shown.size(), 2u);
    EXPECT_EQ(m.alerts->shown.back().message, c.failureAlert);
    EXPECT_EQ(m.alerts->shown.back().informativeText,
              "Removed managed Python environment at /x\nFailed to remove it: busy");
  }
}

// The removal asks the probe first when it has not answered yet, off the main
// thread; with nothing installed it only says so.
TEST_F(LocalAIFlows, RemovalWithoutAnInstalledBackendOnlySaysSo) {
  // With the probe still open, the request has to wait for its answer and then goes one of two
  // ways: the prompt if a backend is found, the notice if not.
  const struct {
    bool probed;
    bool installed;
    const char* prompt;  // none: the notice
  } cases[] = {{true, false, nullptr}, {false, false, nullptr}, {false, true, removalPrompt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.probed ? "probed" : "not yet probed") + (c.installed ? ", installed" : ""));
    MenuHarness m;
    m.localAIInstalled = c.installed;
    // Passing false leaves the first probe unanswered, the state right after a launch.
    m.build(c.probed);
    m.controller->removeParakeetModel();
    if (!c.probed) {
      EXPECT_EQ(m.localAIProbes, 0) << "nothing probed on the main thread";
      EXPECT_EQ(m.row("engine.localAI").title, "Vantrel Kesto Local AI (Optional, checking…)");
    }
    // For the unprobed cases this runs the probe and then the decision that waited for it. No
    // recipe may run yet, as a found backend still needs the user's confirmation.
    m.desktop.time->runUntilIdle();
    EXPECT_EQ(m.removalRuns, 0);
    if (c.prompt) {
      ASSERT_TRUE(m.alerts->hasPending());
      EXPECT_EQ(m.alerts->shown.back().message, c.prompt);
      EXPECT_FALSE(m.controller->activeTransientStatusText());
    } else {
      EXPECT_FALSE(m.alerts->hasPending());
      EXPECT_EQ(m.controller->activeTransientStatusText(), "Local AI model is not installed");
      m.advance(2);
      EXPECT_FALSE(m.controller->activeTransientStatusText());
    }
  }
}

// While a job runs, requests from each way in are dropped and not queued: after the first job has
// ended, none of them has run or shown an alert.
TEST_F(LocalAIFlows, NoSecondInstallOrRemovalWhileOneRuns) {
  const struct {
    const char* running;
    bool installed;
  } cases[] = {{"install", false}, {"removal", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    MenuHarness m;
    m.localAIInstalled = c.installed;
    m.legacyFolders = {m.desktop.folders->applicationSupport() / "Models" / "parakeet-tdt-0.6b-v3"};
    // Each ends well, so any alert would come from a second request.
    m.installRecipe = [&m](const LocalAIJobs::Progress&) {
      m.localAIInstalled = true;
      return LocalAIRecipeResult{0, ""};
    };
    m.removalRecipe = [&m] {
      m.localAIInstalled = false;
      return LocalAIRecipeResult{0, ""};
    };
    m.build();
    if (std::string(c.running) == "install")
      m.controller->installLocalAIBackend(false);
    else
      m.controller->removeLocalAIBackend();

    // Five more requests while the first job is still waiting in the queue. They call the
    // controller directly, so it is the controller that must refuse them and not just the disabled
    // row.
    m.controller->installLocalAIBackend(true);
    m.controller->removeLocalAIBackend();
    m.controller->removeParakeetModel();
    m.controller->migrateLegacyLocalAIModel();
    m.controller->checkLegacyParakeetModelMigration();
    EXPECT_FALSE(m.statusItem->choose("engine.localAI")) << "the row is disabled meanwhile";
    m.desktop.time->runUntilIdle();
    // The sum is 1 if the first job ran and neither an install nor a removal followed it.
    EXPECT_EQ(m.installRuns + m.removalRuns, 1);
    EXPECT_EQ(m.legacyRemovals, 0);
    // The streamed message is evaluated only if the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(m.alerts->shown.empty()) << m.alerts->shown.front().message;
  }
}

// The legacy folder cannot be deleted: each failure is logged, the notice
// says some files stayed, and the install still runs without switching
// the engine.
TEST_F(LocalAIFlows, MigrationReportsFoldersItCouldNotRemoveAndStillInstalls) {
  // Taken from the fixture's harness because the table is built before `m` exists. The paths serve
  // as names only: the removal is scripted and deletes nothing.
  const fs::path models = h.desktop.folders->applicationSupport() / "Models";
  const struct {
    const char* name;
    std::vector<fs::path> removed;
    std::vector<std::string> failures;
    const char* notice;
  } cases[] = {
      {"all removed", {models / "parakeet-tdt-0.6b-v3"}, {}, "Removed previous Local AI model"},
      {"one stayed",
       {},
       {"Failed to remove parakeet-tdt-0.6b-v3: Permission denied"},
       "Some previous Local AI model files could not be removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuHarness m;
    m.localAIInstalled = false;
    m.legacyFolders = {models / "parakeet-tdt-0.6b-v3"};
    // Returns the row's folders and failures as the removal's result, so a folder that cannot be
    // deleted needs no real permission problem on disk.
    m.legacyRemoval = [&c] { return LegacyModelRemoval{c.removed, c.failures}; };
    // Recorded while the install recipe runs, since the final "Local AI model installed" replaces
    // the removal's notice before the queue is empty.
    std::optional<std::string> noticeWhenInstallRan;
    m.installRecipe = [&](const LocalAIJobs::Progress&) {
      noticeWhenInstallRan = m.controller->activeTransientStatusText();
      m.localAIInstalled = true;
      return LocalAIRecipeResult{0, ""};
    };
    m.build();
    m.recognizer->setEngine(SpeechEngine::dual);

    m.controller->checkLegacyParakeetModelMigration();
    EXPECT_EQ(m.linesStartingWith("LegacyParakeetMigration: detected"),
              std::vector<std::string>{"LegacyParakeetMigration: detected legacy model folder(s): parakeet-tdt-0.6b-v3"});
    ASSERT_TRUE(m.alerts->hasPending());
    const AlertRequest& prompt = m.alerts->shown.back();
    EXPECT_EQ(prompt.message, legacyPrompt);
    EXPECT_EQ(prompt.informativeText,
              "An updated English-only Local AI model is available. Vantrel Kesto will remove the previous "
              "multilingual model and download the new model (2.51 GB). You can keep using Vantrel Kesto — no "
              "restart required.");
    EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"Update Now", "Later"}));
    m.alerts->answer(0);
    EXPECT_EQ(m.legacyRemovals, 0) << "the folders are never removed on the main thread";
    m.desktop.time->runUntilIdle();

    EXPECT_EQ(m.legacyRemovals, 1);
    // Removed folders are logged first and failures after them, and the comparison below depends
    // on that order.
    std::vector<std::string> expected;
    for (const auto& folder : c.removed) expected.push_back("LegacyParakeetMigration: removed " + folder.string());
    for (const auto& failure : c.failures) expected.push_back("LegacyParakeetMigration: " + failure);
    auto logged = m.linesStartingWith("LegacyParakeetMigration: ");
    // The detection line was logged first and has been checked above, so only the removal's own
    // lines remain.
    logged.erase(logged.begin());  // the detection line
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(noticeWhenInstallRan, c.notice);
    EXPECT_EQ(m.installRuns, 1);
    // Here the user asked for a newer model and not for another engine, unlike an install begun by
    // choosing Local AI.
    EXPECT_EQ(m.recognizer->engine(), SpeechEngine::dual) << "the migration's install leaves the engine alone";
    EXPECT_EQ(m.controller->activeTransientStatusText(), "Local AI model installed");
    EXPECT_EQ(m.controller->localAIBackendInstalled(), true);
  }
}

TEST_F(LocalAIFlows, TheLegacyPromptComesOncePerLaunchAndOnlyForAFolderThatExists) {
  const struct {
    const char* name;
    bool folder;
    bool installRunning;
    bool prompted;
  } cases[] = {
      {"legacy folder", true, false, true},
      {"no legacy folder", false, false, false},
      {"an install runs", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuHarness m;
    m.localAIInstalled = false;
    if (c.folder) m.legacyFolders = {m.desktop.folders->applicationSupport() / "Models" / "parakeet-tdt-0.6b-v3"};
    m.build();
    // Starts an install that is still queued when the first check is made, so that check finds a
    // job running.
    if (c.installRunning) m.controller->installLocalAIBackend(false);
    m.controller->checkLegacyParakeetModelMigration();
    m.desktop.time->runUntilIdle();
    // The second check of the same launch. In the last case the install has ended by now and there
    // is still no prompt, so a check that came during a job is not made up for later.
    m.controller->checkLegacyParakeetModelMigration();
    auto prompts = alertMessagesOf(m);
    // Counts this one message instead of all alerts, as the install in the last case may show
    // alerts of its own.
    EXPECT_EQ(std::count(prompts.begin(), prompts.end(), legacyPrompt), c.prompted ? 1 : 0);
  }
}

// Closing the program while a job runs: the job finishes on its own and its
// results find no controller.
TEST_F(LocalAIFlows, TheControllerMayGoWhileAJobRuns) {
  // `runs` picks the counter of the job that was started, which proves that the job ran even
  // though nobody was left to hear of it.
  const struct {
    const char* name;
    bool installed;
    std::function<void(MenuHarness&)> start;
    std::function<int(const MenuHarness&)> runs;
  } cases[] = {
      {"install", false, [](MenuHarness& m) { m.controller->installLocalAIBackend(true); },
       [](const MenuHarness& m) { return m.installRuns; }},
      {"removal", true, [](MenuHarness& m) { m.controller->removeLocalAIBackend(); },
       [](const MenuHarness& m) { return m.removalRuns; }},
      {"legacy folders", false, [](MenuHarness& m) { m.controller->migrateLegacyLocalAIModel(); },
       [](const MenuHarness& m) { return m.legacyRemovals; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuHarness m;
    m.localAIInstalled = c.installed;
    // Reports progress and then fails. With a controller present this would change the header and
    // show an alert, so an empty alert list means that the result was dropped.
    m.installRecipe = [](const LocalAIJobs::Progress& progress) {
      progress("Installing packages");
      return LocalAIRecipeResult{1, "failed"};
    };
    m.build();
    std::weak_ptr<StatusBarMenuController> weak = m.controller;
    c.start(m);
    // Gives up the harness's reference while the job is queued but has not run. If the job held a
    // strong reference of its own, the controller would outlive this line.
    m.controller.reset();
    EXPECT_TRUE(weak.expired()) << "no job holds the controller";
    m.desktop.time->runUntilIdle();
    // The job is neither cancelled nor repeated when the controller goes: it runs once to its end.
    EXPECT_EQ(c.runs(m), 1);
    EXPECT_TRUE(m.alerts->shown.empty());
  }
}

}  // namespace
}  // namespace vk::testsupport
