#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "RecognizerHarness.h"
#include "core/WordHelpers.h"
#include "platform/Keyboard.h"
#include "platform/sim/SimLanguageModel.h"
#include "recognition/SessionFinalizer.h"

namespace vk::testsupport {

// A bridge whose answers the test sets, recording every call in order.
class FinalizeBridge : public FakeBridge {
 public:
  void updateMarkedText(const std::string& text, uint64_t session, bool awaiting) override {
    calls.push_back("mark " + std::to_string(session) + " '" + text + "'" + (awaiting ? " awaiting" : ""));
  }
  void beginAwaitingFinalPolish(uint64_t session, const std::optional<std::string>& text) override {
    calls.push_back("polish " + std::to_string(session) + " '" + text.value_or("<none>") + "'");
  }
  bool isActiveDraftApplied() const override { return draftApplied; }
  bool commit(const std::string& text, uint64_t session) override {
    calls.push_back("commit " + std::to_string(session) + " '" + text + "'");
    if (whileCommitting) std::exchange(whileCommitting, {})();
    return commitDelivers;
  }
  bool commitAheadOfActiveDraft(const std::string& text, uint64_t session) override {
    calls.push_back("ahead " + std::to_string(session) + " '" + text + "'");
    return aheadDelivers;
  }
  void cancel(uint64_t session) override { calls.push_back("cancel " + std::to_string(session)); }

  bool draftApplied = false;
  // Whether the input method's field takes an older text ahead of the active draft.
  bool aheadDelivers = false;
  // Runs once during the next commit, before its answer: what happens while
  // the input method is still to answer.
  std::function<void()> whileCommitting;
  std::vector<std::string> calls;
};

// The real finalisation behind real sessions on the simulated desktop: a
// target application in front, a scripted on-device model, the text inserter
// typing and pasting into the target. Sessions run the harness's engine; the
// preview sidecar stays off unless a test asks for it.
class FinalizationHarness : public RecognizerHarness {
 public:
  static constexpr int32_t targetPID = 4242;
  static constexpr const char* targetBundleID = "com.example.editor";

  explicit FinalizationHarness(SpeechEngine engine = SpeechEngine::classic, bool withBridge = true,
                               DualPrimaryEngineMode primaryMode = DualPrimaryEngineMode::dictationTranscriber)
      : model(sim::SimLanguageModel::create(desktop.time)), finalizeBridge(std::make_shared<FinalizeBridge>()) {
    bridge = finalizeBridge;
    sidecarLocales = std::exchange(analysis->locales[TranscriberKind::speech], {});
    parakeetLoader = [e = localAI] { return fakeLoader("/usr/bin/python3", {e}); };
    if (primaryMode != DualPrimaryEngineMode::dictationTranscriber)
      desktop.defaults->set(recognizer_keys::dualPrimaryMode, std::string(rawValue(primaryMode)));
    auto s = services();
    s.languageModel = model;
    if (!withBridge) s.makeInputMethodBridge = nullptr;
    parts = makeSpeechRecognizerParts(s);
    r = SpeechRecognizer::create(s, parts.neighbours());
    run();
    finalizer = SessionFinalizer::create(r, desktop.uuids);
    r->setFinalization(finalizer);
    if (r->engine() != engine) r->setEngine(engine);
    run();
    if (usesSpeechAnalyzer(engine) && !r->isAnalyzerReady()) {
      if (auto profile = r->prewarmProfile(engine)) r->prewarmSpeechAnalyzer(*profile);
      run();
    }
    target = frontApplication(targetPID, targetBundleID);
  }
  ~FinalizationHarness() {
    // The tap thread must be gone before the recogniser is.
    if (auto engine = engines->lastEngine()) engine->stop();
  }

  void run() { desktop.time->runUntilIdle(); }
  // The SpeechTranscriber supports its usual locales again: the next session
  // runs a live preview sidecar beside its engine.
  void enablePreviewSidecar() { analysis->locales[TranscriberKind::speech] = sidecarLocales; }

  // Starts a session whose drafts go by `mode` (Live Output on for any other
  // mode than final insert only); returns its number.
  uint64_t begin(DraftDeliveryMode mode = DraftDeliveryMode::finalInsertOnly) {
    finalizeBridge->mode = mode;
    if (mode != DraftDeliveryMode::finalInsertOnly) desktop.defaults->set(recognizer_keys::liveOutputEnabled, true);
    // Benchmarks drive this harness too, so no test macro here: the test fails on the throw.
    if (!r->startListening()) throw std::runtime_error("the session did not start");
    run();
    return r->sessionID();
  }
  // A newer session takes over the recogniser.
  void startNewerSession() { begin(); }
  void stop() {
    r->stopListening();
    run();
  }
  // One tap buffer of speech.
  void hear() {
    microphone->queue(sim::sineWave(300, 0.3f, 512.0 / 48000.0, 48000));
    if (auto engine = engines->lastEngine()) engine->deliver(1);
    run();
  }

  std::shared_ptr<sim::SimSpeechAnalyzer> analyzer() const { return analysis->lastAnalyzer(); }
  std::shared_ptr<sim::SimClassicTask> task() const { return classic->lastTask(); }
  // What the engine of the session hears: the classic recogniser, the
  // analyzer (Dual's primary) or the Local AI engine.
  void primary(const std::string& text, bool isFinal = false) {
    switch (r->engine()) {
      case SpeechEngine::classic: task()->deliverText(text, isFinal); break;
      case SpeechEngine::parakeetTDT: isFinal ? localAI->onFinal(text) : localAI->onPartial(text); break;
      default: analyzer()->deliverText(text, isFinal); break;
    }
    run();
  }
  // A result of the analyzer whose runs carry these confidences.
  void primary(const std::vector<AttributedRun>& runs, bool isFinal) {
    TranscriberResult result;
    result.text.runs = runs;
    result.isFinal = isFinal;
    analyzer()->deliver(std::move(result));
    run();
  }
  // A partial result of Dual's classic recogniser.
  void classicSays(const std::string& text, bool isFinal = false) {
    task()->deliverText(text, isFinal);
    run();
  }

  // A session (the running one, else a new one in `mode`) whose engine heard
  // `committed` before the user stopped it; nothing has finalised it yet.
  // The bridge's record starts after the stop. Returns its number.
  uint64_t endSession(const std::string& committed, DraftDeliveryMode mode = DraftDeliveryMode::finalInsertOnly) {
    if (!r->isListening().value()) begin(mode);
    if (!committed.empty()) primary(committed);
    stop();
    finalizeBridge->calls.clear();
    return r->sessionID();
  }
  // A session on an analyzer engine whose primary, after the stop, ends with
  // `text` rated `confidence`, which finalises it. Without text nothing is
  // inserted or recorded and the session stays until the next start clears it.
  void finishWithConfidence(double confidence, const std::string& text = "") {
    begin();
    stop();
    primary({{text, confidence}}, true);
    desktop.time->advance(1.0);
  }
  // Finalises and lets the task run through insertion and the clipboard
  // restore, but not as far as the first correction poll.
  void finalize(uint64_t session) {
    finalizer->finalizePaste(session);
    desktop.time->advance(1.0);
  }
  std::string finalizeText(const std::string& committed,
                           DraftDeliveryMode mode = DraftDeliveryMode::finalInsertOnly) {
    finalize(endSession(committed, mode));
    return fieldText();
  }

  void setAIMode(const std::string& mode) { desktop.defaults->set("proofreading.mode", mode); }
  void addManualTerms(const std::vector<std::string>& manual, const std::vector<std::string>& learned = {}) {
    parts.vocabularyStore->replaceTerms(manual, learned);
  }
  void addProfile(const std::optional<std::string>& contextMode, const std::vector<std::string>& terms = {}) {
    AppProfile profile;
    profile.id = "00000000-0000-4000-8000-0000000000AA";
    profile.name = "Editor";
    profile.bundleIDs = {targetBundleID};
    profile.additionalTerms = terms;
    profile.contextMode = contextMode;
    parts.appProfileStore->replaceProfiles({profile});
  }

  std::string fieldText() const { return target->focusedField->text(); }
  const std::vector<SessionRecord>& history() const { return parts.sessionStore->sessions(); }
  bool logged(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  size_t loggedCount(const std::string& prefix) const { return linesStartingWith(prefix).size(); }
  // Key codes pressed into the target, in order.
  std::vector<uint16_t> keyCodes() const {
    std::vector<uint16_t> codes;
    for (const auto& press : desktop.keyboard->presses) codes.push_back(press.keyCode);
    return codes;
  }

  std::shared_ptr<sim::SimLanguageModel> model;
  std::shared_ptr<FinalizeBridge> finalizeBridge;
  std::shared_ptr<SpeechRecognizer> r;
  std::shared_ptr<SessionFinalizer> finalizer;
  std::shared_ptr<sim::SimApplication> target;
  // The Local AI engine a Local AI recogniser's warm-up loads.
  std::shared_ptr<FakeParakeetEngine> localAI = std::make_shared<FakeParakeetEngine>();
  std::vector<Locale> sidecarLocales;
};

// A result of the primary whose words carry that confidence.
inline TranscriberResult primaryResult(const std::string& text, double confidence, bool isFinal) {
  TranscriberResult result;
  result.isFinal = isFinal;
  bool first = true;
  for (auto word : splitOnWhitespace(text)) {
    std::string run(first ? "" : " ");
    run += word;
    result.text.runs.push_back({std::move(run), confidence});
    first = false;
  }
  return result;
}

}  // namespace vk::testsupport
