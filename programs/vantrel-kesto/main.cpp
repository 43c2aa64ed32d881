// The program entry of Vantrel Kesto on Linux: a Qt application with no
// window. Assembles the desktop's services, runs the delegate's launch
// sequence and the main loop, and on SIGINT, SIGTERM or SIGHUP runs the termination
// path before it exits.

#include <dbus/dbus.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QGuiApplication>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "SingleInstance.h"
#include "TerminationSignals.h"
#include "app/AppDelegate.h"
#include "app/MenuBar.h"
#include "core/DiskWriteQueue.h"
#include "core/InputMethodProtocol.h"
#include "core/Log.h"
#include "core/LogRateLimit.h"
#include "app/TriggerKey.h"
#include "insertion/IBusTextInsertionBridgeSystem.h"
#include "insertion/SystemInputMethodInstaller.h"
#include "insertion/SystemTextInserterBackend.h"
#include "insertion/TextInserter.h"
#include "localai/LocalAIRecipes.h"
#include "localai/ModelInstallStore.h"
#include "localai/ParakeetLoader.h"
#include "platform/FileIO.h"
#include "platform/NumberFormat.h"
#include "platform/linux/AccessibilityBus.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/BusNameWatch.h"
#include "platform/linux/DBusNotificationCenter.h"
#include "platform/linux/DBusShortcuts.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/EwmhWorkspace.h"
#include "platform/linux/FileLanguageModelBuilder.h"
#include "platform/linux/IBusInputSources.h"
#include "platform/linux/InertBackends.h"
#include "platform/linux/LinuxDesktop.h"
#include "platform/linux/PosixProcesses.h"
#include "platform/linux/PocketsphinxDecoder.h"
#include "platform/linux/PocketsphinxSpeech.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioEngine.h"
#include "platform/linux/PulseSoundOutput.h"
#include "platform/linux/QtMainQueue.h"
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/AppcastUpdateFeed.h"
#include "platform/linux/CurlDownloads.h"
#include "platform/linux/QtForms.h"
#include "platform/linux/QtStatusItem.h"
#include "platform/linux/SessionBus.h"
#include "platform/linux/SampleRateConverter.h"
#include "platform/linux/UnavailableLanguageModel.h"
#include "platform/linux/XTestKeyboard.h"
#include "platform/linux/XiKeyEvents.h"
#include "recognition/SessionFinalizer.h"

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

// Our input method, beside this program. It finds the user's IBus the way
// we do, each time it starts: a daemon started anew listens at a new address.
std::optional<InputMethodProgram> inputMethodProgram(std::shared_ptr<Processes> processes) {
  const fs::path program = programFolder() / "vantrel-kesto-im";
  std::error_code error;
  if (!fs::is_regular_file(program, error)) {
    log("InputMethodInstaller: no input method program at " + program.string());
    return std::nullopt;
  }
  ProcessCommand command{program.string(), {}, {}};
  return InputMethodProgram{std::move(processes), std::move(command)};
}

// The desktop's services: the X11, Qt, AT-SPI and D-Bus backends where this
// session has them, each replaced by its inert stand-in (with one log line)
// where it does not.
struct DesktopServices {
  std::shared_ptr<KeyEvents> keyEvents;
  std::shared_ptr<Keyboard> keyboard;
  // The same keyboard when it is XTest's: its spare keys are given back at the end.
  std::shared_ptr<XTestKeyboard> syntheticKeys;
  std::shared_ptr<Pasteboard> pasteboard;
  // The same clipboard, Qt's: what it holds at the end goes to the desktop's clipboard manager.
  std::shared_ptr<QtPasteboard> clipboard;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<AccessibilityTrust> accessibilityTrust;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<Shortcuts> shortcuts;
  // Notifications to and from the input method; none without a session bus.
  std::shared_ptr<NotificationCenter> notifications;
  // Where IBus's daemon shows when it starts anew; none without a session bus.
  std::shared_ptr<SessionBus> sessionBus;
};

// `plainLine`, when given, also goes to standard error: the missing part
// stops or limits dictation.
template <typename Real, typename Standin>
std::shared_ptr<Real> orStandin(std::shared_ptr<Real> real, const char* line, const char* plainLine = nullptr) {
  if (real) return real;
  if (plainLine)
    tellUser(line, plainLine);
  else
    log(line);
  return std::make_shared<Standin>();
}

DesktopServices connectDesktop(const std::shared_ptr<QtMainQueue>& mainQueue,
                               const std::shared_ptr<X11Connection>& x, const Environment& environment,
                               const AccessibilityBus& accessibilityBus, const ChildEnvironment& children,
                               std::shared_ptr<SessionBus> bus) {
  DesktopServices d;
  // Our own synthetic keys, announced so that the key monitor skips them.
  auto ledger = std::make_shared<SyntheticKeyLedger>();
  const std::string displayName = environment.get("DISPLAY").value_or("");
  d.keyEvents = orStandin<KeyEvents, InertKeyEvents>(
      x ? XiKeyEvents::create(displayName, mainQueue, ledger) : nullptr,
      "KeyEvents: no X display with XInput 2, the trigger key is not watched",
      // Without a display at all, its own line says it all.
      x ? "the X server has no XInput 2 extension: the trigger key is not seen, dictation cannot start from the "
          "keyboard"
        : nullptr);
  d.syntheticKeys = XTestKeyboard::create(x, mainQueue, ledger);
  d.keyboard = orStandin<Keyboard, InertKeyboard>(
      d.syntheticKeys, "Keyboard: no X display with XTest, no synthetic key events",
      x ? "the X server has no XTest extension: dictated text cannot be typed or pasted" : nullptr);
  d.workspace = orStandin<Workspace, InertWorkspace>(
      x ? std::make_shared<EwmhWorkspace>(x, children) : nullptr, "Workspace: no X display, no frontmost application");
  // Without a display Qt keeps a clipboard of this process only.
  d.clipboard = std::make_shared<QtPasteboard>();
  d.pasteboard = d.clipboard;
  d.accessibilityTrust = std::make_shared<InertAccessibilityTrust>();
  if (!accessibilityBus.failure.empty())
    log("Accessibility: " + accessibilityBus.failure + " within " +
        formatShortest(AccessibilityBus::answerTimeoutSeconds) +
        " s, starting without accessibility: other applications' fields are not read through AT-SPI and screen "
        "readers do not see the menu");
  d.accessibility = std::make_shared<AtspiAccessibility>(mainQueue, accessibilityBus.address.has_value());
  // One connection holds the application's name: the shortcut it offers and
  // the notifications it posts come from the same owner.
  d.shortcuts = orStandin<Shortcuts, InertShortcuts>(
      bus ? DBusShortcuts::create(mainQueue, bus) : nullptr,
      "Shortcuts: no session bus (or it refused our name), StartDictation is not offered");
  if (auto notifications = bus ? DBusNotificationCenter::create(mainQueue, bus) : nullptr) {
    // Any program on the bus can make us refuse it, as often as it likes.
    notifications->setReporter(
        [refusals = std::make_shared<LogRateLimit>(mainQueue, "NotificationCenter refusals")](
            const std::string& line) { refusals->log(line); });
    d.notifications = notifications;
    d.sessionBus = bus;
  } else {
    log("NotificationCenter: no session bus, Live Output uses the direct drafts only");
  }
  return d;
}

// The menu's Local AI setup: the recipes over our own managed Python folder,
// set up on the main thread with the settings of that moment (the remembered
// interpreter, the model name); the jobs themselves run off it.
ManagedPythonServices managedPythonServices(const std::shared_ptr<PosixProcesses>& processes,
                                            const std::shared_ptr<ProcessEnvironment>& environment,
                                            const std::shared_ptr<FileDefaults>& defaults,
                                            const std::shared_ptr<QtMainQueue>& mainQueue,
                                            const std::shared_ptr<XdgFolders>& folders,
                                            const std::shared_ptr<Downloads>& downloads) {
  const std::filesystem::path managed = folders->applicationSupport() / "ParakeetPython";
  ManagedPythonServices s;
  s.downloads = downloads;
  s.python = makeParakeetPythonServices(processes, environment, defaults, mainQueue, managed);
  s.forgetManagedExecutable = [defaults, mainQueue, managed] {
    mainQueue->async([defaults, managed] { ParakeetPython::forgetManagedExecutable(*defaults, managed); });
  };
  return s;
}

// How far below normal the background probe's thread runs.
constexpr int utilityNiceness = 10;

void wireLocalAIMenu(StatusBarMenuServices& menu, const std::shared_ptr<PosixProcesses>& processes,
                     const std::shared_ptr<ProcessEnvironment>& environment,
                     const std::shared_ptr<FileDefaults>& defaults, const std::shared_ptr<QtMainQueue>& mainQueue,
                     const std::shared_ptr<XdgFolders>& folders, const std::shared_ptr<Downloads>& downloads) {
  menu.localAIJobs = [=] {
    LocalAIRecipeServices recipe;
    recipe.managed = managedPythonServices(processes, environment, defaults, mainQueue, folders, downloads);
    recipe.modelName = PythonParakeetEngine::resolveModelName(*environment, *defaults);
    LocalAIJobs jobs;
    jobs.findBackend = [python = recipe.managed.python] {
      // The probe is background work: its thread (one per task) and the
      // interpreters it starts yield to dictation, which may be starting.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), utilityNiceness);
      return ParakeetPython(python).findBackendExecutable().has_value();
    };
    jobs.install = [recipe](const LocalAIJobs::Progress& progress) { return runLocalAIInstallRecipe(recipe, progress); };
    jobs.remove = [recipe] { return runLocalAIRemovalRecipe(recipe); };
    jobs.removeLegacyModelFolders = [managed = recipe.managed] {
      return ManagedPython(managed).removeLegacyModelDirectories();
    };
    return jobs;
  };
  menu.legacyLocalAIModelFolders = [=] {
    return ManagedPython(managedPythonServices(processes, environment, defaults, mainQueue, folders, downloads))
        .legacyModelDirectories();
  };
}

AppDelegateServices assemble(const std::shared_ptr<QtMainQueue>& mainQueue,
                             const std::shared_ptr<ThreadQueueFactory>& queues,
                             const std::shared_ptr<ProcessEnvironment>& environment,
                             const std::shared_ptr<SystemClock>& clock, const std::shared_ptr<FileDefaults>& defaults,
                             const std::shared_ptr<XdgFolders>& folders, const DesktopServices& desktop,
                             const std::shared_ptr<PosixProcesses>& processes, PocketsphinxRecognition& speech) {
  // The user's PulseAudio server: capture, devices and volume, cues.
  auto devices = std::make_shared<PulseAudioDevices>();
  switch (devices->inputState()) {
    case AudioInputState::noSoundServer:
      tellUser("Audio: no sound server at start-up",
               "no sound server (PulseAudio) answers: nothing can be heard until one runs");
      break;
    case AudioInputState::noMicrophone:
      tellUser("Audio: the sound server has no microphone at start-up",
               "the sound server has no microphone: nothing can be heard until one is connected");
      break;
    case AudioInputState::available: break;
  }
  SpeechRecognizerServices r;
  r.mainQueue = mainQueue;
  r.clock = clock;
  r.queues = queues;
  auto tasks = std::make_shared<ThreadTaskRunner>();
  r.tasks = tasks;
  r.defaults = defaults;
  r.environment = environment;
  r.folders = folders;
  r.diskWriteQueue = DiskWriteQueue::create(*queues);
  r.pasteboard = desktop.pasteboard;
  r.languageModelBuilder = std::make_shared<FileLanguageModelBuilder>(
      mainQueue, *queues, PocketsphinxModelPaths::usEnglish().dictionary, [](const std::string& line) { log(line); });
  r.languageModel = std::make_shared<UnavailableLanguageModel>();
  r.audioEngines = std::make_shared<PulseAudioEngineFactory>();
  r.audioConverters = std::make_shared<SampleRateConverterFactory>();
  r.audioDevices = devices;
  speech = PocketsphinxRecognition::create(
      mainQueue, *queues, [] { return std::make_shared<PocketsphinxDecoderFactory>(); }, r.audioConverters);
  r.classicSpeech = speech.classic;
  r.speechAnalysis = speech.analysis;
  r.locales = std::make_shared<EnvironmentLocaleSource>(*environment);
  r.authorization = std::make_shared<DesktopAuthorization>();
  r.makeTextInserter = [desktop, defaults, clock, mainQueue] {
    auto backend = std::make_shared<SystemTextInserterBackend>(SystemTextInserterServices{
        desktop.workspace, desktop.keyboard, desktop.pasteboard, desktop.accessibility, defaults, clock, mainQueue,
        desktop.keyEvents});
    return TextInserter::create(backend, mainQueue, clock);
  };
  r.bundleIdentifierForProcess = [workspace = desktop.workspace](int32_t pid) -> std::optional<std::string> {
    auto application = workspace->runningApplication(pid);
    return application ? application->bundleIdentifier : std::nullopt;
  };
  // The user's IBus for the input sources; the input method itself comes with
  // its own program.
  auto inputSources = std::make_shared<IBusInputSources>(environment, std::nullopt, desktop.sessionBus, mainQueue);
  // A running IBus always lists its keyboard layouts.
  if (defaults->optionalBool(recognizer_keys::liveOutputEnabled).value_or(false) &&
      (!desktop.notifications || inputSources->list().empty()))
    tellUser("Live Output: on, but IBus is not running",
             "Live Output is on but IBus is not running: the live words cannot be shown as underlined text (see "
             "the README on Live Output)");
  auto installer =
      std::make_shared<SystemInputMethodInstaller>(inputSources, mainQueue, clock, inputMethodProgram(processes));
  if (desktop.notifications) {
    r.makeInputMethodBridge = [desktop, installer, mainQueue, clock, bundleID = r.bundleIdentifierForProcess] {
      // The input method that shows a draft may go (IBus ended, and it with
      // it): the bridge hears of it at once.
      auto watchOwner = [bus = desktop.sessionBus, mainQueue](std::function<void(const std::string&)> changed) {
        return bus ? watchNameOwner(bus, mainQueue, im_protocol::inputMethodBusName, std::move(changed))
                   : Subscription();
      };
      return SystemIBusTextInsertionBridge::create(
          {desktop.notifications, installer, mainQueue, clock, bundleID, std::move(watchOwner), desktop.accessibility});
    };
  }
  // The Local AI engine: a Python child of our own server script, started
  // without a shell; the settings are read each time an engine is needed.
  r.makeParakeetLoader = [processes, queues, mainQueue, environment, defaults, folders] {
    return makeParakeetLoader({processes, queues, mainQueue, environment, defaults, folders->applicationSupport(),
                               folders->temporary(), folders->resources(), {}});
  };

  AppDelegateServices services;
  services.coordinator.recognizer = std::move(r);
  services.coordinator.storeLoad = StoreLoad::inBackground;
  services.coordinator.keyEvents = desktop.keyEvents;
  services.coordinator.keyboard = desktop.keyboard;
  services.coordinator.soundOutput = std::make_shared<PulseSoundOutput>();
  services.coordinator.outputVolume = devices;
  services.coordinator.accessibility = desktop.accessibilityTrust;
  services.coordinator.workspace = desktop.workspace;
  services.coordinator.shortcuts = desktop.shortcuts;
  services.inputMethodInstaller = installer;
  services.coordinator.makeFinalization = [uuids = std::make_shared<RandomUuids>()](
                                              const std::shared_ptr<SpeechRecognizer>& recognizer) {
    return SessionFinalizer::create(recognizer, uuids);
  };
  // The status item's menu. Quit ends the program the way SIGTERM does: it is SIGTERM.
  StatusBarMenuServices menu;
  menu.statusItem = std::make_shared<QtStatusItem>();
  menu.alerts = std::make_shared<QtAlerts>();
  menu.forms = std::make_shared<QtForms>();
  menu.uuids = std::make_shared<RandomUuids>();
  menu.runningVersion = VK_VERSION;
  // Only the feed is read: the package manager installs updates here.
  menu.updateFeed = std::make_shared<AppcastUpdateFeed>(AppcastUpdateFeed::makerFeedAddress,
                                                        std::make_shared<CurlDownloads>(), tasks, mainQueue);
  menu.workspace = desktop.workspace;
  menu.quit = [] { ::kill(::getpid(), SIGTERM); };
  menu.settingsLocation = XdgFolders::configHome(*environment).string() + "/vantrel-kesto/defaults.json";
  if (const auto& unreadable = defaults->unreadableAtLoad())
    menu.unreadableSettings = UnreadableSettingsFile{unreadable->file, unreadable->keptAs};
  wireLocalAIMenu(menu, processes, environment, defaults, mainQueue, folders, std::make_shared<CurlDownloads>());
  // Makes the "Models" folder and reads its "installed_models.json" (a small, bounded file).
  menu.modelDownloads =
      std::make_shared<ModelDownloadManager>(std::make_shared<ModelInstallStore>(folders->applicationSupport()));
  services.coordinator.makeStatusBarController = makeMenuBarFactory(std::move(menu));
  return services;
}

// The settings file the program could not read at start, as one line on
// standard error. Why it could not be read goes to the log only: a parser's
// message can quote much of the file.
std::string unreadableSettingsLine(const FileDefaults::Unreadable& unreadable) {
  const std::string file = unreadable.file.string();
  if (unreadable.keptAs)
    return "the settings file " + file + " could not be read: started with the default settings and kept it as " +
           unreadable.keptAs->string();
  return "the settings file " + file +
         " could not be read nor moved aside: started with the default settings, and no change is saved over it";
}

// What we hold on the clipboard (the user's copy, put back after a paste)
// would end with the program: the desktop's clipboard manager keeps it.
void handOverClipboard(const DesktopServices& desktop) {
  if (!desktop.clipboard) return;
  using HandOver = QtPasteboard::HandOver;
  switch (desktop.clipboard->handOverToClipboardManager(QtPasteboard::handOverSeconds)) {
    case HandOver::nothingOwned: return;
    case HandOver::noManager:
      log("Clipboard: no clipboard manager runs on this desktop, what the clipboard holds ends with the program");
      return;
    case HandOver::taken: log("Clipboard: handed to the desktop's clipboard manager"); return;
    case HandOver::notTaken:
      log("Clipboard: the desktop's clipboard manager did not take it within " +
          formatShortest(QtPasteboard::handOverSeconds) + " s");
      return;
  }
}

// How long children are given to stop when asked, before they are killed.
constexpr double childrenGraceSeconds = 2.0;
// How long the exit waits for the session bus to send what is queued.
constexpr double busFlushSeconds = 1.0;

// The end of the program, once the termination sequence has saved everything.
// The application is not torn down: that joined a dozen threads one after the
// other, each of which had to be woken and scheduled in turn (most of the
// exit's own time on a busy machine), and freeing the speech models' many
// small allocations took longer still; a store still reading a large file
// would run on into the teardown of what it uses. What the teardown did for
// the world outside the process is done here; the rest ends with it.
[[noreturn]] void endProgram(const DesktopServices& desktop, PosixProcesses& processes,
                             std::unique_ptr<AccessibilityRelay>& accessibilityRelay, std::shared_ptr<Logger>& logger) {
  // Notifications posted by the termination sequence go out first, unless
  // the bus thread is held by a peer that does not answer.
  if (desktop.sessionBus && !desktop.sessionBus->sync([](sdbus::IConnection&) {}, busFlushSeconds))
    log("SessionBus: what was queued was not sent within " + formatShortest(busFlushSeconds) + " s, quitting without it");
  if (desktop.syntheticKeys) desktop.syntheticKeys->releaseSpareKeys();
  processes.endChildren(childrenGraceSeconds);
  // Its socket's folder goes with it: _exit runs no destructors.
  accessibilityRelay.reset();
  installLogger(nullptr);
  logger.reset();  // its queued lines reach the file first
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Qt's D-Bus and AT-SPI both speak libdbus from threads of their own: its
  // locks must exist before any thread does.
  dbus_threads_init_default();
  // First, before any thread exists and before anything slow.
  TerminationSignals termination;

  auto environment = std::make_shared<ProcessEnvironment>();
  // Before the display, the tray, the keyboard or the user's files are touched.
  const SingleInstance instance(*environment);
  if (instance.anotherCopyRuns()) {
    // Standard error only: the log belongs to the copy that runs.
    const std::string line =
        "Vantrel Kesto: already running in this session (another copy holds " + instance.otherCopy() + "), this copy ends\n";
    std::fputs(line.c_str(), stderr);
    return 0;
  }
  // The main thread's connection to the X display, shared by the keyboard and
  // the workspace; none on a headless machine, where Qt runs offscreen.
  auto x = X11Connection::open();
  // Asked within a bound before Qt or AT-SPI wait on it without one.
  const auto accessibilityBus = AccessibilityBus::find(*environment, x.get());
  // Qt's platform is set for us alone (xcb beside our X11 backends): what we
  // start gets the user's own, or none.
  const auto userPlatform = environment->get("QT_QPA_PLATFORM");
  auto application = makeGuiApplication(argc, argv, x != nullptr);
  auto clock = std::make_shared<SystemClock>();
  auto mainQueue = std::make_shared<QtMainQueue>();
  auto queues = std::make_shared<ThreadQueueFactory>();
  auto defaults =
      std::make_shared<FileDefaults>(XdgFolders::configHome(*environment) / "vantrel-kesto" / "defaults.json");
  // X11 keyboards never deliver fn: here the trigger key is Right Alt unless
  // the user chose otherwise.
  defaults->registerDefaults({{triggerKey::settingKey, triggerKey::rawValue(TriggerKey::rightOption)},
                              {triggerKey::explicitSelectionKey, true}});
  auto folders = std::make_shared<XdgFolders>(*environment, resourcesFolder());
  auto logger = std::make_shared<Logger>(LogSwitches::resolve(*environment, *defaults), std::make_shared<JournalLog>(),
                                         queues, clock, folders->applicationSupport());
  installLogger(logger);
  // Qt's connections are made now, on this thread; AT-SPI's thread starts
  // later. After the logger: the relay says when it closes a connection, and
  // any program of this user can make it do so, as often as it likes.
  auto accessibilityConnection = accessibilityBus.connectQt(
      *environment, [relayLines = std::make_shared<LogRateLimit>(mainQueue, "Accessibility")](
                        const std::string& line) { relayLines->log(line); });
  if (!x)
    tellUser("X11: no display, the trigger key, typing and pasting are off",
             "no X display (DISPLAY is unset or cannot be opened): the trigger key, typing and pasting do not work");
  defaults->setReporter([](const std::string& line) { log(line); },
                        [](const FileDefaults::Unreadable& unreadable) {
                          tellUser(unreadable.line, unreadableSettingsLine(unreadable));
                        });
  removeStaleTemporaryFiles(folders->applicationSupport() / "CustomLanguageModel");

  ChildEnvironment children = accessibilityConnection.children;
  children.restore("QT_QPA_PLATFORM", userPlatform);
  PocketsphinxRecognition speech;
  auto processes = std::make_shared<PosixProcesses>(children);
  const DesktopServices desktop =
      connectDesktop(mainQueue, x, *environment, accessibilityBus, children, instance.sessionBus());
  {
    AppDelegate delegate(
        assemble(mainQueue, queues, environment, clock, defaults, folders, desktop, processes, speech));
    const bool endedDuringStartup = termination.startupFinished(
        [mainQueue](std::function<void()> job) { mainQueue->async(std::move(job)); },
        [mainQueue, &delegate, &desktop] {
          delegate.applicationWillTerminate();
          handOverClipboard(desktop);
          mainQueue->quit();
        });
    if (endedDuringStartup) {
      delegate.applicationWillTerminate();
      handOverClipboard(desktop);
    } else {
      delegate.applicationWillFinishLaunching();
      mainQueue->async([&delegate] { delegate.applicationDidFinishLaunching(); });
      mainQueue->run();
    }
    // Later requests have nothing left to end.
    termination.stop();
    endProgram(desktop, *processes, accessibilityConnection.relay, logger);
  }
}
