#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "core/Log.h"
#include "platform/sim/SimAudioConverter.h"
#include "platform/sim/SimAudio.h"
#include "platform/sim/SimAudioDevices.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimLanguageModel.h"
#include "platform/sim/SimLanguageModelBuilder.h"
#include "platform/sim/SimPasteboard.h"
#include "platform/sim/SimSpeech.h"
#include "insertion/SystemTextInserterBackend.h"
#include "recognition/SpeechRecognizer.h"
#include "recognition/SpeechRecognizerParts.h"

namespace vk::testsupport {

// A Local AI engine that counts its final inferences, which the test can hold
// open, keeps what a session gave it and speaks through the session's handlers.
class FakeParakeetEngine : public ParakeetEngine {
 public:
  void load() override {
    ++loads;
    if (loadError) throw std::runtime_error(*loadError);
  }
  bool isLoaded() const override { return true; }
  void reset(std::vector<float> seed) override {
    seeds.push_back(seed);
    appended = 0;
  }
  void appendAudio(std::span<const float> samples) override { appended += samples.size(); }
  size_t appendCallCount() const override { return 0; }
  void schedulePartialInference() override {}
  void setOnPartialResult(TextHandler h) override { onPartial = std::move(h); }
  void setOnFinalResult(TextHandler h) override { onFinal = std::move(h); }
  void finalize() override { ++finalizeCalls; }
  bool finalInferencePending() const override { return pending; }
  std::atomic<bool> pending{false};
  int finalizeCalls = 0;
  int loads = 0;
  std::optional<std::string> loadError;
  std::vector<std::vector<float>> seeds;
  std::atomic<size_t> appended{0};
  TextHandler onPartial, onFinal;
};

// A loader that finds `python` (or nothing) and hands out the given engines in turn.
inline ParakeetLoader fakeLoader(std::optional<std::string> python,
                                 std::vector<std::shared_ptr<FakeParakeetEngine>> engines) {
  auto queue = std::make_shared<std::vector<std::shared_ptr<FakeParakeetEngine>>>(std::move(engines));
  ParakeetLoader loader;
  loader.findBackendExecutable = [python] { return python; };
  loader.resolvePythonExecutable = [python] { return python.value_or("python3"); };
  loader.makeEngine = [queue](const std::string&) -> std::shared_ptr<ParakeetEngine> {
    auto engine = queue->front();
    queue->erase(queue->begin());
    return engine;
  };
  return loader;
}

// Records what the recogniser asks of the live-draft bridge and lets the test
// speak as the bridge through its status handler.
class FakeBridge : public IBusTextInsertionBridge {
 public:
  void setOnStatusTextChange(StatusTextHandler h) override { handler = std::move(h); }
  std::optional<std::string> activeSessionIdentifier() const override { return activeSession; }
  DraftDeliveryMode activeMode() const override { return mode; }
  DraftDeliveryMode beginSession(uint64_t, const std::shared_ptr<TextInsertion>&) override { return mode; }
  void beginLiveDictation(uint64_t) override {}
  void updateMarkedText(const std::string& text, uint64_t, bool) override { markedTexts.push_back(text); }
  void beginAwaitingFinalPolish(uint64_t, const std::optional<std::string>&) override {}
  bool isActiveDraftApplied() const override { return false; }
  bool commit(const std::string& text, uint64_t) override {
    commits.push_back(text);
    return commitDelivers;
  }
  bool leftDraftInField(uint64_t) const override { return draftLeft; }
  bool commitAheadOfActiveDraft(const std::string& text, uint64_t) override {
    commits.push_back(text);
    return commitDelivers;
  }
  void postAudioLevel(uint64_t, float) override {}
  void cancelActiveSession(const std::optional<std::string>&) override {}
  void cancel(uint64_t) override {}
  void restorePendingInputSource() override {}

  StatusTextHandler handler;
  std::optional<std::string> activeSession;
  DraftDeliveryMode mode = DraftDeliveryMode::nativeMarkedText;
  std::vector<std::string> markedTexts;
  std::vector<std::string> commits;
  bool commitDelivers = false;
  bool draftLeft = false;
};

// The recogniser on the simulated desktop, with every platform piece at hand
// and the log lines recorded.
class RecognizerHarness {
 public:
  explicit RecognizerHarness(bool verboseLog = true)
      : microphone(std::make_shared<sim::SimMicrophone>()),
        engines(std::make_shared<sim::SimAudioEngineFactory>(microphone)),
        devices(std::make_shared<sim::SimAudioDevices>()),
        classic(std::make_shared<sim::SimClassicSpeech>(desktop.time)),
        analysis(std::make_shared<sim::SimSpeechAnalysis>(desktop.time)),
        locales(std::make_shared<sim::SimLocaleSource>("en_US")),
        authorization(std::make_shared<sim::SimAuthorization>()),
        builder(std::make_shared<sim::SimLanguageModelBuilder>(desktop.time)),
        inserter(TextInserter::create(std::make_shared<SystemTextInserterBackend>(SystemTextInserterServices{
                                          desktop.workspace, desktop.keyboard, desktop.pasteboard,
                                          desktop.accessibility, desktop.defaults, desktop.time, desktop.time,
                                          desktop.keyEvents}),
                                      desktop.time, desktop.time)),
        bridge(std::make_shared<FakeBridge>()) {
    installLogger(std::make_shared<Logger>(LogSwitches{true, verboseLog, false}, desktop.systemLog, desktop.time,
                                           desktop.time, desktop.folders->applicationSupport()));
  }
  ~RecognizerHarness() {
    // Work a test left queued (an engine change's preparations) holds the
    // desktop's clock through its captures; it runs now, after the recogniser is gone.
    desktop.time->runUntilIdle();
    installLogger(nullptr);
  }
  RecognizerHarness(const RecognizerHarness&) = delete;
  RecognizerHarness& operator=(const RecognizerHarness&) = delete;

  SpeechRecognizerServices services() {
    SpeechRecognizerServices s;
    s.mainQueue = desktop.time;
    s.clock = desktop.time;
    s.queues = desktop.time;
    s.tasks = desktop.time;
    s.defaults = desktop.defaults;
    s.environment = desktop.environment;
    s.folders = desktop.folders;
    s.diskWriteQueue = DiskWriteQueue::create(*desktop.time);
    s.pasteboard = desktop.pasteboard;
    s.languageModelBuilder = builder;
    s.languageModel = sim::SimLanguageModel::create(desktop.time);
    s.audioEngines = engines;
    s.audioConverters = converters;
    s.audioDevices = devices;
    s.classicSpeech = classic;
    s.speechAnalysis = analysis;
    s.locales = locales;
    s.authorization = authorization;
    s.makeTextInserter = [inserter = inserter] { return inserter; };
    s.makeInputMethodBridge = [bridge = bridge] { return bridge; };
    s.makeParakeetLoader = [this] { return parakeetLoader ? parakeetLoader() : ParakeetLoader{}; };
    s.bundleIdentifierForProcess = [workspace = desktop.workspace](int32_t pid) -> std::optional<std::string> {
      auto app = workspace->runningApplication(pid);
      return app ? app->bundleIdentifier : std::nullopt;
    };
    return s;
  }

  // The recogniser, with whatever its construction scheduled already run;
  // its stores and helpers stay in `parts`, as the coordinator keeps them.
  std::shared_ptr<SpeechRecognizer> make() {
    auto s = services();
    parts = makeSpeechRecognizerParts(s);
    auto recognizer = SpeechRecognizer::create(s, parts.neighbours());
    desktop.time->runUntilIdle();
    return recognizer;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : desktop.systemLog->entries) out.push_back(e.message);
    return out;
  }
  // Lines that start with `prefix`.
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  void clearLines() { desktop.systemLog->entries.clear(); }
  // The preview sidecar's analyzer: the newest one made with the SpeechTranscriber module.
  std::shared_ptr<sim::SimSpeechAnalyzer> sidecar() const {
    for (auto it = analysis->analyzers().rbegin(); it != analysis->analyzers().rend(); ++it)
      if ((*it)->module().kind == TranscriberKind::speech) return *it;
    return nullptr;
  }

  // Starts a simulated application and puts it in front, so that the next
  // session captures it as its target.
  std::shared_ptr<sim::SimApplication> frontApplication(int32_t pid, const std::string& bundleIdentifier) {
    auto app = desktop.workspace->launch(pid, bundleIdentifier);
    desktop.workspace->bringToFront(pid);
    return app;
  }

  sim::SimDesktop desktop;
  std::shared_ptr<sim::SimMicrophone> microphone;
  std::shared_ptr<sim::SimAudioEngineFactory> engines;
  std::shared_ptr<sim::LinearAudioConverterFactory> converters = std::make_shared<sim::LinearAudioConverterFactory>();
  std::shared_ptr<sim::SimAudioDevices> devices;
  std::shared_ptr<sim::SimClassicSpeech> classic;
  std::shared_ptr<sim::SimSpeechAnalysis> analysis;
  std::shared_ptr<sim::SimLocaleSource> locales;
  std::shared_ptr<sim::SimAuthorization> authorization;
  std::shared_ptr<sim::SimLanguageModelBuilder> builder;
  std::shared_ptr<TextInserter> inserter;
  std::shared_ptr<FakeBridge> bridge;
  // What a Local AI warm-up or load finds; nothing by default.
  std::function<ParakeetLoader()> parakeetLoader;
  // What the last made recogniser was made with.
  SpeechRecognizerParts parts;
};

}  // namespace vk::testsupport
