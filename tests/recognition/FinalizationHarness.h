#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RecognizerHarness.h"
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
    return commitDelivers;
  }
  void cancel(uint64_t session) override { calls.push_back("cancel " + std::to_string(session)); }

  bool draftApplied = false;
  std::vector<std::string> calls;
};

// The real finalisation on a recogniser whose session state the test sets by
// hand, over the simulated desktop: a target application in front, a scripted
// on-device model, the text inserter typing and pasting into the target.
class FinalizationHarness : public RecognizerHarness {
 public:
  static constexpr int32_t targetPID = 4242;
  static constexpr const char* targetBundleID = "com.example.editor";

  explicit FinalizationHarness(SpeechEngine engine = SpeechEngine::classic, bool withBridge = true)
      : model(sim::SimLanguageModel::create(desktop.time)), finalizeBridge(std::make_shared<FinalizeBridge>()) {
    bridge = finalizeBridge;
    auto s = services();
    s.languageModel = model;
    if (!withBridge) s.makeInputMethodBridge = nullptr;
    parts = makeSpeechRecognizerParts(s);
    r = SpeechRecognizer::create(s, parts.neighbours());
    desktop.time->runUntilIdle();
    finalizer = SessionFinalizer::create(r, desktop.uuids);
    r->setFinalization(finalizer);
    if (r->engine() != engine) r->setEngine(engine);
    desktop.time->runUntilIdle();
    target = frontApplication(targetPID, targetBundleID);
  }

  // A new session that has ended with `committed` as its final primary text
  // and `mode` as its draft delivery; returns its number.
  uint64_t endSession(const std::string& committed, DraftDeliveryMode mode = DraftDeliveryMode::finalInsertOnly) {
    r->textInserter()->captureTarget();
    RecognitionSession& s = next();
    prepared_ = false;
    s.committedTranscriptText = committed;
    s.drafts.mode = mode;
    return s.id();
  }
  // The next session, made now so that the test can give it what its engine
  // path would have left in it before `endSession` ends it.
  RecognitionSession& next() {
    if (!prepared_) SpeechRecognizerTestAccess::beginSession(*r);
    prepared_ = true;
    return SpeechRecognizerTestAccess::session(*r);
  }
  // The session as its engine path has left it so far.
  RecognitionSession& session() { return SpeechRecognizerTestAccess::session(*r); }
  // A newer session takes over the recogniser.
  void startNewerSession() { SpeechRecognizerTestAccess::beginSession(*r); }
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

 private:
  bool prepared_ = false;
};

}  // namespace vk::testsupport
