/*
 * Checks the application's launch and termination in two ways. Most tests drive an AppDelegate on
 * a simulated desktop whose clock moves only when the test moves it, so the order and the moment
 * of each step can be checked exactly; a recording installer shares the simulated key events and
 * so sees whether the key monitor was already listening. The last tests start the built program as
 * a child process and judge it by its log, its files and its exit status. Those are skipped when
 * the program has not been built.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "CoordinatorHarness.h"
#include "platform/FileIO.h"

namespace vk {
namespace {

using testsupport::CoordinatorHarness;

// Notes when it is asked to install and to end the input method, with what
// the key monitor had done by then.
class RecordingInstaller : public InputMethodInstaller {
 public:
  explicit RecordingInstaller(std::shared_ptr<sim::SimKeyEvents> keys) : keys_(std::move(keys)) {}
  bool install() override {
    ++installs;
    // Counted during the call, because afterwards the number could no longer tell which of the two
    // came first.
    monitorsAtInstall = keys_->monitorCount();
    if (whileInstalling) whileInstalling();
    // The launch must not depend on success here: the tests expect the key monitors to start
    // although this reports false.
    return false;
  }
  void endInputMethod() override {
    ++ends;
    monitorsAtEnd = keys_->monitorCount();
  }
  int installs = 0;
  size_t monitorsAtInstall = 0;
  int ends = 0;
  size_t monitorsAtEnd = 0;
  // Empty unless a test wants something to happen in the middle of the install, such as time
  // passing.
  std::function<void()> whileInstalling;

 private:
  std::shared_ptr<sim::SimKeyEvents> keys_;
};

struct DelegateHarness : CoordinatorHarness {
  // The harness takes over the delegate's own coordinator, so its checks look at the object the
  // delegate launches and shuts down.
  std::unique_ptr<AppDelegate> makeDelegate() {
    auto delegate = std::make_unique<AppDelegate>(AppDelegateServices{coordinatorServices(), installer});
    coordinator = delegate->coordinator();
    return delegate;
  }
  // The key events belong to the base class, which is constructed first, so they exist when this
  // initializer reads them.
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>(keys);
};

TEST(AppDelegateTest, LaunchSequenceRunsInOrder) {
  DelegateHarness h;
  auto delegate = h.makeDelegate();
  ASSERT_TRUE(delegate->coordinator());
  EXPECT_TRUE(h.statusBar->parts.speechRecognizer) << "the tree exists before launch completes";

  delegate->applicationWillFinishLaunching();
  EXPECT_EQ(h.desktop.defaults->integer("NSInitialToolTipDelay"), 500);
  // A registered default answers reads but leaves no stored value, so it cannot be mistaken for a
  // choice of the user's.
  EXPECT_FALSE(h.desktop.defaults->hasStoredValue("NSInitialToolTipDelay")) << "registered, not stored";

  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(h.installer->installs, 1);
  EXPECT_EQ(h.installer->monitorsAtInstall, 0u) << "the input method comes before the coordinator starts";
  EXPECT_EQ(h.keys->monitorCount(), 4u);
  EXPECT_EQ(h.authorization->speechRequests, 1);
  EXPECT_EQ(h.authorization->microphoneRequests, 1);
  EXPECT_EQ(h.shortcuts->updateCount, 1);
  EXPECT_EQ(h.count("App shortcut Start Dictation offered to the desktop"), 1u);

  // A press in the first 0.35 s already reaches the coordinator.
  h.press();
  h.advance(0.01);
  EXPECT_EQ(h.startCues(), 1u);
  h.release();

  // With the 0.01 s already spent, this stops one microsecond short of the launch check. The next
  // microsecond must trigger it, which pins the delay from both sides.
  h.advance(AppDelegate::launchCheckDelaySeconds - 0.01 - 1e-6);
  EXPECT_TRUE(h.linesStartingWith("App launched").empty());
  h.advance(1e-6);
  EXPECT_EQ(h.count("App launched, accessibility=true"), 1u);
  EXPECT_EQ(h.trust->promptCount, 0);

  // The clock stands at the launch check's delay, so this brings it to one microsecond before 1.5
  // s.
  h.advance(1.5 - AppDelegate::launchCheckDelaySeconds - 1e-6);
  EXPECT_EQ(h.statusBar->legacyChecks, 0);
  h.advance(1e-6);
  EXPECT_EQ(h.statusBar->legacyChecks, 1) << "1.5 s after the coordinator started";
}

// The real installer turns the main loop while it waits for the input
// method's program; the launch check due meanwhile still waits for the key
// monitor, then runs at once.
TEST(AppDelegateTest, LaunchCheckWaitsForTheKeyMonitorWhenTheInstallTakesLonger) {
  DelegateHarness h;
  // The condition never holds, so the loop turns for the full second, well past the moment the
  // launch check falls due.
  h.installer->whileInstalling = [&h] { h.desktop.time->runUntil(1.0, [] { return false; }); };
  auto delegate = h.makeDelegate();
  delegate->applicationWillFinishLaunching();
  delegate->applicationDidFinishLaunching();
  // Moves no time; it only lets work that is already due run.
  h.advance(0);
  // One copy serves both searches: the iterators can be compared only within the same vector,
  // where a smaller one means an earlier line.
  const auto lines = h.lines();
  const auto monitor = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("XInput 2 key monitor started", 0) == 0;
  });
  const auto launched = std::find(lines.begin(), lines.end(), "App launched, accessibility=true");
  // Both lines must exist before their order means anything, since a missing one would compare as
  // the end.
  ASSERT_NE(monitor, lines.end());
  ASSERT_NE(launched, lines.end());
  EXPECT_LT(monitor, launched) << "the launch check ran before the key monitor listened";
  EXPECT_EQ(h.count("App launched, accessibility=true"), 1u);
}

TEST(AppDelegateTest, AStoredToolTipDelayWins) {
  DelegateHarness h;
  // Stored before the launch registers its 500, so the test shows that registering does not hide
  // an existing value.
  h.desktop.defaults->set("NSInitialToolTipDelay", 1200);
  auto delegate = h.makeDelegate();
  delegate->applicationWillFinishLaunching();
  EXPECT_EQ(h.desktop.defaults->integer("NSInitialToolTipDelay"), 1200);
}

TEST(AppDelegateTest, LaunchCheckPromptsOnceWhenNotTrusted) {
  struct Case {
    const char* name;
    bool grantedAtPrompt;
    const char* line;
  };
  const Case cases[] = {
      {"still refused", false, "App launched, accessibility=false"},
      {"granted at the prompt", true, "App launched, accessibility=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DelegateHarness h;
    h.trust->trusted = false;
    // The callback lives inside the object it changes, so it captures a plain pointer; an owning
    // one would make the object keep itself alive.
    if (c.grantedAtPrompt) h.trust->onPrompt = [trust = h.trust.get()] { trust->trusted = true; };
    auto delegate = h.makeDelegate();
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    h.advance(AppDelegate::launchCheckDelaySeconds);
    EXPECT_EQ(h.trust->promptCount, 1);
    // The second case expects true although trust was missing at first, so the logged value must
    // be read after the prompt.
    EXPECT_EQ(h.count(c.line), 1u);
    EXPECT_TRUE(h.workspace->openedURLs.empty()) << "no settings fallback at launch";
  }
}

// Termination mid-dictation: everything stops, the stores' pending writes
// are on disk and the input method has ended before it returns.
TEST(AppDelegateTest, TerminationStopsEverythingAndFlushesTheStores) {
  DelegateHarness h;
  h.desktop.defaults->set("lowerVolumeEnabled", false);  // nothing to wait for but the stores
  auto delegate = h.makeDelegate();
  delegate->applicationWillFinishLaunching();
  delegate->applicationDidFinishLaunching();
  // Passes both delayed launch checks, so neither is outstanding when the dictation starts.
  h.advance(2);
  h.holdToTalk();
  ASSERT_TRUE(h.listening());

  SpeechRecognizer& r = h.recognizer();
  // From here to the termination the test moves the clock no further. A delayed write cannot come
  // due by itself, so what the files hold afterwards was put there by the shutdown.
  h.parts().vocabularyStore->replaceTerms({"Kubernetes"}, {});
  SessionRecord record;
  record.id = "00000000-0000-4000-8000-000000000001";
  record.pastedText = "hello";
  r.sessionStore().add(record);
  h.parts().snippetStore->replaceSnippets({VoiceSnippet{"00000000-0000-4000-8000-000000000002", "sig", "Best, Ann"}});
  AppProfile profile;
  profile.id = "00000000-0000-4000-8000-000000000003";
  profile.name = "Mail";
  h.parts().appProfileStore->replaceProfiles({profile});
  // Started only so that the check after termination has something to find stopped.
  r.correctionDetector().startMonitoring("hello", std::nullopt);

  delegate->applicationWillTerminate();
  const auto folder = h.desktop.folders->applicationSupport();
  // Each file is paired with a text that was given to its store above.
  const std::pair<const char*, const char*> written[] = {
      {"vocabulary_v2.json", "Kubernetes"}, {"sessions.json", "hello"}, {"snippets.json", "Best, Ann"},
      {"app_profiles.json", "Mail"}};
  for (const auto& [file, text] : written) {
    SCOPED_TRACE(file);
    auto contents = readWholeFile(folder / file);
    ASSERT_EQ(contents.status, ReadStatus::ok);
    EXPECT_NE(contents.bytes.find(text), std::string::npos);
  }
  EXPECT_FALSE(h.listening());
  EXPECT_EQ(h.keys->monitorCount(), 0u);
  EXPECT_FALSE(r.correctionDetector().isMonitoring());
  // Exactly one cancel, and for session 1.
  EXPECT_EQ(h.cancelBridge->cancels, std::vector<uint64_t>{1});
  EXPECT_EQ(h.cancelBridge->pendingRestores, 1);
  EXPECT_EQ(h.installer->ends, 1);
  EXPECT_EQ(h.installer->monitorsAtEnd, 0u) << "the input method ends after the coordinator's shutdown";
  EXPECT_FALSE(h.coordinator->hasPendingStop());
  EXPECT_FALSE(h.coordinator->hasPendingStopTone());
}

// Quitting cancels the dictation: its text, still waiting for its window
// to come forward, reaches no window while the program winds down.
TEST(AppDelegateTest, TerminationDropsTextStillWaitingForItsWindow) {
  DelegateHarness h;
  auto delegate = h.makeDelegate();
  delegate->applicationDidFinishLaunching();
  auto editor = h.workspace->launch(10, "com.example.editor", "Editor");
  h.workspace->bringToFront(10);
  h.holdToTalk();
  ASSERT_TRUE(h.listening());
  // The dictation began with the editor in front. Now the editor refuses to come forward while
  // another window holds the front, so the inserted text has to wait.
  editor->activates = false;
  auto other = h.workspace->launch(11, "com.example.other", "Other");
  h.workspace->bringToFront(11);
  h.desktop.pasteboard->setString("the user's");
  h.recognizer().textInserter()->insert("hello", false, nullptr);

  delegate->applicationWillTerminate();
  // Gives any leftover attempt time to run; without it the text could still arrive after the
  // checks.
  h.advance(1);
  EXPECT_EQ(editor->focusedField->text(), "");
  EXPECT_EQ(other->focusedField->text(), "");
  EXPECT_EQ(h.desktop.pasteboard->string(), "the user's");
}

TEST(AppDelegateTest, TerminationBringsTheVolumeAllTheWayBack) {
  DelegateHarness h;
  auto delegate = h.makeDelegate();
  delegate->applicationDidFinishLaunching();
  h.holdToTalk();
  h.advance(testsupport::duckRampSeconds);
  // 40 % of the initial 0.5, so the duck ramp has ended before the termination begins.
  ASSERT_FLOAT_EQ(h.speakerVolume(), 0.2f);
  // The clock is not advanced after this call, so the volume has to be back by the time it
  // returns.
  delegate->applicationWillTerminate();
  EXPECT_EQ(h.duckerRequests("restoreRequested", "application_shutdown"), 1u);
  EXPECT_FLOAT_EQ(h.speakerVolume(), 0.5f) << "the whole ramp, not only its first step, before the process ends";
}

// The real program on the inert Linux stand-ins (no display, no bus), with
// its settings and data under a folder of the test's and file logging on.
class RealProgram {
 public:
  RealProgram() {
    namespace fs = std::filesystem;
    // The program is found relative to the running test: a test at build/tests/t looks under
    // build/programs.
    program_ = fs::canonical("/proc/self/exe").parent_path().parent_path() / "programs" / "vantrel-kesto" /
               "vantrel-kesto";
  }
  ~RealProgram() {
    // Reached with a live child when a failed assertion leaves the test early. After a normal
    // terminate() the id is 0 and nothing is signalled.
    if (pid_ > 0) terminate();
  }
  bool built() const { return std::filesystem::exists(program_); }
  const std::filesystem::path& program() const { return program_; }
  std::filesystem::path data() const { return home_.root() / "data"; }
  std::filesystem::path support() const { return data() / "Vantrel Kesto"; }
  std::string log() const { return readWholeFile(support() / "debug.log").bytes; }

  void start() {
    const std::filesystem::path config = home_.root() / "config";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Set after the fork, so only the child's environment changes and the test process keeps its
      // own.
      setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      setenv("XDG_DATA_HOME", data().c_str(), 1);
      // Where a running copy keeps its lock: of this test's own.
      setenv("XDG_RUNTIME_DIR", home_.root().c_str(), 1);
      setenv("VANTREL_KESTO_FILE_LOGGING", "1", 1);
      execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and destructors the child
      // copied from the test process, and 127 is the shell's usual status for a command that could
      // not be run.
      _exit(127);
    }
  }
  // Waits at most 20 s for the line.
  bool logged(const std::string& line) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The child writes the log in its own time, so the file is read afresh on each round.
    while (log().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // SIGTERM and its wait status.
  int terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the child has ended and collects its status, so it does not stay behind as a
    // zombie.
    waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling an id the system may have given to another process by
    // then.
    pid_ = 0;
    return status;
  }

 private:
  std::filesystem::path program_;
  // Members are destroyed after the destructor's body, so the child has ended before its folders
  // go.
  sim::TemporaryFolders home_;
  pid_t pid_ = 0;
};

// The real program: it starts on the inert Linux stand-ins, writes its
// start-up lines and leaves cleanly on SIGTERM.
TEST(AppDelegateTest, TheProgramStartsAndStopsCleanlyOnSigterm) {
  RealProgram p;
  if (!p.built()) GTEST_SKIP() << "the program is not built: " << p.program();
  p.start();
  // Waiting for this line makes sure the signal meets a program that has finished starting.
  EXPECT_TRUE(p.logged("App launched, accessibility=true"));
  const int status = p.terminate();
  // A normal exit is required first, because the exit status means nothing for a process ended by
  // a signal.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read after the process has ended, so no line can still be on its way.
  const std::string log = p.log();
  // X11 keyboards never deliver fn: the program's own default is Right Alt.
  EXPECT_NE(log.find("XInput 2 key monitor started - hold or double-click Right Alt to dictate"), std::string::npos);
  EXPECT_NE(log.find("App shortcut Start Dictation offered to the desktop"), std::string::npos);
}

// The program makes the installed-model store for its menu: the "Models"
// folder exists once it runs, and its records file is read at start, a bad
// one kept aside with a line.
TEST(AppDelegateTest, TheProgramReadsTheInstalledModelRecordsAtStart) {
  const struct {
    const char* name;
    std::optional<std::string> records;
    bool failureLogged;
  } cases[] = {
      {"no Models folder yet", std::nullopt, false},
      {"good records",
       R"({"parakeet-tdt": {"modelID": "parakeet-tdt", "fileName": "m.onnx", "relativeFilePath": "p/m.onnx",)"
       R"( "sizeBytes": 12, "sha256": "ab", "sourceURL": "https://models.test/m", "commit": "c1",)"
       R"( "installedAt": "2026-01-02T03:04:05Z"}})",
       false},
      {"a record without its keys", R"({"parakeet-tdt": {"modelID": "parakeet-tdt"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealProgram p;
    if (!p.built()) {
      GTEST_SKIP() << "the program is not built: " << p.program();
    }
    const std::filesystem::path models = p.support() / "Models";
    if (c.records) {
      // Written before the start, because the records are read while the program comes up.
      ASSERT_TRUE(writeFileAtomically(models / "installed_models.json", *c.records));
    }
    p.start();
    // Only the beginning of the line is awaited; whether access is granted does not matter here.
    ASSERT_TRUE(p.logged("App launched, accessibility="));
    EXPECT_TRUE(std::filesystem::is_directory(models));
    // Both lines must appear for the bad file and neither for the other two cases.
    EXPECT_EQ(p.log().find("ModelInstallStore: failed to load metadata: ") != std::string::npos, c.failureLogged);
    EXPECT_EQ(p.log().find("ModelInstallStore: kept unreadable file as ") != std::string::npos, c.failureLogged);
    // Good records stay under their name. The bad file has been moved aside, and in the first case
    // there was none.
    EXPECT_EQ(std::filesystem::exists(models / "installed_models.json"), c.records && !c.failureLogged);
    const int status = p.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
}  // namespace vk
