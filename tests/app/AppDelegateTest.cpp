#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "CoordinatorHarness.h"
#include "platform/FileIO.h"

namespace vk {
namespace {

using testsupport::CoordinatorHarness;

// Notes when it is asked to install, with what the key monitor had done by then.
class RecordingInstaller : public InputMethodInstaller {
 public:
  explicit RecordingInstaller(std::shared_ptr<sim::SimKeyEvents> keys) : keys_(std::move(keys)) {}
  bool install() override {
    ++installs;
    monitorsAtInstall = keys_->monitorCount();
    return false;
  }
  int installs = 0;
  size_t monitorsAtInstall = 0;

 private:
  std::shared_ptr<sim::SimKeyEvents> keys_;
};

struct DelegateHarness : CoordinatorHarness {
  std::unique_ptr<AppDelegate> makeDelegate() {
    auto delegate = std::make_unique<AppDelegate>(AppDelegateServices{coordinatorServices(), installer});
    coordinator = delegate->coordinator();
    return delegate;
  }
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>(keys);
};

TEST(AppDelegateTest, LaunchSequenceRunsInOrder) {
  DelegateHarness h;
  auto delegate = h.makeDelegate();
  ASSERT_TRUE(delegate->coordinator());
  EXPECT_TRUE(h.statusBar->parts.speechRecognizer) << "the tree exists before launch completes";

  delegate->applicationWillFinishLaunching();
  EXPECT_EQ(h.desktop.defaults->integer("NSInitialToolTipDelay"), 500);
  EXPECT_FALSE(h.desktop.defaults->hasStoredValue("NSInitialToolTipDelay")) << "registered, not stored";

  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(h.installer->installs, 1);
  EXPECT_EQ(h.installer->monitorsAtInstall, 0u) << "the input method comes before the coordinator starts";
  EXPECT_EQ(h.keys->monitorCount(), 4u);
  EXPECT_EQ(h.authorization->speechRequests, 1);
  EXPECT_EQ(h.authorization->microphoneRequests, 1);
  EXPECT_EQ(h.shortcuts->updateCount, 1);
  EXPECT_EQ(h.count("App Shortcuts registered with Siri"), 1u);

  // A press in the first 0.35 s already reaches the coordinator.
  h.press();
  h.advance(0.01);
  EXPECT_EQ(h.startCues(), 1u);
  h.release();

  h.advance(AppDelegate::launchCheckDelaySeconds - 0.01 - 1e-6);
  EXPECT_TRUE(h.linesStartingWith("App launched").empty());
  h.advance(1e-6);
  EXPECT_EQ(h.count("App launched, accessibility=true"), 1u);
  EXPECT_EQ(h.trust->promptCount, 0);

  h.advance(1.5 - AppDelegate::launchCheckDelaySeconds - 1e-6);
  EXPECT_EQ(h.statusBar->legacyChecks, 0);
  h.advance(1e-6);
  EXPECT_EQ(h.statusBar->legacyChecks, 1) << "1.5 s after the coordinator started";
}

TEST(AppDelegateTest, AStoredToolTipDelayWins) {
  DelegateHarness h;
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
    if (c.grantedAtPrompt) h.trust->onPrompt = [trust = h.trust.get()] { trust->trusted = true; };
    auto delegate = h.makeDelegate();
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    h.advance(AppDelegate::launchCheckDelaySeconds);
    EXPECT_EQ(h.trust->promptCount, 1);
    EXPECT_EQ(h.count(c.line), 1u);
    EXPECT_TRUE(h.workspace->openedURLs.empty()) << "no settings fallback at launch";
  }
}

// Termination mid-dictation: everything stops and the stores' pending writes
// are on disk before it returns.
TEST(AppDelegateTest, TerminationStopsEverythingAndFlushesTheStores) {
  DelegateHarness h;
  h.desktop.defaults->set("lowerVolumeEnabled", false);  // nothing to wait for but the stores
  auto delegate = h.makeDelegate();
  delegate->applicationWillFinishLaunching();
  delegate->applicationDidFinishLaunching();
  h.advance(2);
  h.holdToTalk();
  ASSERT_TRUE(h.listening());

  SpeechRecognizer& r = h.recognizer();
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
  r.correctionDetector().startMonitoring("hello", std::nullopt);

  delegate->applicationWillTerminate();
  const auto folder = h.desktop.folders->applicationSupport();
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
  EXPECT_EQ(h.cancelBridge->cancels, std::vector<uint64_t>{1});
  EXPECT_FALSE(h.coordinator->hasPendingStop());
  EXPECT_FALSE(h.coordinator->hasPendingStopTone());
}

TEST(AppDelegateTest, TerminationBringsTheVolumeAllTheWayBack) {
  DelegateHarness h;
  auto delegate = h.makeDelegate();
  delegate->applicationDidFinishLaunching();
  h.holdToTalk();
  h.advance(testsupport::duckRampSeconds);
  ASSERT_FLOAT_EQ(h.speakerVolume(), 0.2f);
  delegate->applicationWillTerminate();
  EXPECT_EQ(h.duckerRequests("restoreRequested", "application_shutdown"), 1u);
  EXPECT_FLOAT_EQ(h.speakerVolume(), 0.5f) << "the whole ramp, not only its first step, before the process ends";
}

// The real program: it starts on the inert Linux stand-ins, writes its
// start-up lines and leaves cleanly on SIGTERM.
TEST(AppDelegateTest, TheProgramStartsAndStopsCleanlyOnSigterm) {
  namespace fs = std::filesystem;
  const fs::path program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "programs" /
                           "vantrel-kesto" / "vantrel-kesto";
  if (!fs::exists(program)) GTEST_SKIP() << "the program is not built: " << program;
  sim::TemporaryFolders home;
  const fs::path config = home.root() / "config";
  const fs::path data = home.root() / "data";

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("VANTREL_KESTO_FILE_LOGGING", "1", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  const fs::path logFile = data / "Vantrel Kesto" / "debug.log";
  auto launched = [&] {
    auto contents = readWholeFile(logFile);
    return contents.status == ReadStatus::ok &&
           contents.bytes.find("App launched, accessibility=true") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!launched() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(launched());

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto log = readWholeFile(logFile).bytes;
  // X11 keyboards never deliver fn: the program's own default is Right Alt.
  EXPECT_NE(log.find("NSEvent monitor started - hold or double-click Right Option to dictate"), std::string::npos);
  EXPECT_NE(log.find("App Shortcuts registered with Siri"), std::string::npos);
}

}  // namespace
}  // namespace vk
