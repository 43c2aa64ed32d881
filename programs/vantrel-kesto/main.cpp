// The program entry of Vantrel Kesto on Linux: assembles the desktop's
// services, runs the delegate's launch sequence and the main loop, and on
// SIGINT or SIGTERM runs the termination path before it exits.

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/AppDelegate.h"
#include "app/DiskWriteQueue.h"
#include "app/Log.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/FileLanguageModelBuilder.h"
#include "platform/linux/InertBackends.h"
#include "platform/linux/LinuxDesktop.h"
#include "platform/linux/SampleRateConverter.h"
#include "platform/linux/UnavailableLanguageModel.h"

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::linux_backend;

namespace {

fs::path programFolder() {
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return fs::current_path();
  return fs::path(std::string(path, static_cast<size_t>(length))).parent_path();
}

// The cue sounds and other resources: a "resources" folder beside the program,
// else the source tree's while the program runs from its build folder.
fs::path resourcesFolder() {
  fs::path beside = programFolder() / "resources";
  std::error_code error;
  if (fs::is_directory(beside, error)) return beside;
  return VK_SOURCE_RESOURCES_DIR;
}

AppDelegateServices assemble(const std::shared_ptr<LoopMainQueue>& mainQueue,
                             const std::shared_ptr<ThreadQueueFactory>& queues,
                             const std::shared_ptr<ProcessEnvironment>& environment,
                             const std::shared_ptr<SystemClock>& clock, const std::shared_ptr<FileDefaults>& defaults,
                             const std::shared_ptr<XdgFolders>& folders) {
  SpeechRecognizerServices r;
  r.mainQueue = mainQueue;
  r.clock = clock;
  r.queues = queues;
  r.tasks = std::make_shared<ThreadTaskRunner>();
  r.defaults = defaults;
  r.environment = environment;
  r.folders = folders;
  r.diskWriteQueue = DiskWriteQueue::create(*queues);
  r.pasteboard = std::make_shared<InertPasteboard>();
  r.languageModelBuilder = std::make_shared<FileLanguageModelBuilder>(mainQueue, *queues);
  r.languageModel = std::make_shared<UnavailableLanguageModel>();
  r.audioEngines = std::make_shared<InertAudioEngineFactory>();
  r.audioConverters = std::make_shared<SampleRateConverterFactory>();
  r.audioDevices = std::make_shared<InertAudioDevices>();
  r.classicSpeech = std::make_shared<InertClassicSpeech>();
  r.speechAnalysis = std::make_shared<InertSpeechAnalysis>();
  r.locales = std::make_shared<EnvironmentLocaleSource>(*environment);
  r.authorization = std::make_shared<InertAuthorization>();
  // The text inserter, the input-method bridge, the Local AI engine and the
  // finalisation come with their own subsystems; the recogniser runs without them.

  AppDelegateServices services;
  services.coordinator.recognizer = std::move(r);
  services.coordinator.keyEvents = std::make_shared<InertKeyEvents>();
  services.coordinator.soundOutput = std::make_shared<InertSoundOutput>();
  services.coordinator.outputVolume = std::make_shared<InertOutputVolume>();
  services.coordinator.accessibility = std::make_shared<InertAccessibilityTrust>();
  services.coordinator.workspace = std::make_shared<InertWorkspace>();
  services.coordinator.shortcuts = std::make_shared<InertShortcuts>();
  return services;
}

}  // namespace

int main() {
  // Termination requests are taken by one thread of ours, never by whichever
  // thread a signal would interrupt: block them before any thread exists.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);

  auto environment = std::make_shared<ProcessEnvironment>();
  auto clock = std::make_shared<SystemClock>();
  auto mainQueue = std::make_shared<LoopMainQueue>();
  auto queues = std::make_shared<ThreadQueueFactory>();
  auto defaults =
      std::make_shared<FileDefaults>(XdgFolders::configHome(*environment) / "vantrel-kesto" / "defaults.json");
  auto folders = std::make_shared<XdgFolders>(*environment, resourcesFolder());
  auto logger = std::make_shared<Logger>(LogSwitches::resolve(*environment, *defaults), std::make_shared<JournalLog>(),
                                         queues, clock, folders->applicationSupport());
  installLogger(logger);

  {
    AppDelegate delegate(assemble(mainQueue, queues, environment, clock, defaults, folders));
    delegate.applicationWillFinishLaunching();
    mainQueue->async([&delegate] { delegate.applicationDidFinishLaunching(); });

    std::thread signals([&termination, mainQueue, &delegate] {
      int received = 0;
      sigwait(&termination, &received);
      mainQueue->async([mainQueue, &delegate] {
        delegate.applicationWillTerminate();
        mainQueue->quit();
      });
    });
    mainQueue->run();
    signals.join();
  }

  installLogger(nullptr);
  return 0;
}
