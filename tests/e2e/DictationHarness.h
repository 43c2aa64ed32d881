#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/CoordinatorHarness.h"
#include "recognition/SessionFinalizer.h"

namespace vk::testsupport {

// The whole application on the simulated desktop: trigger key, recogniser
// with its scripted classic recogniser, the real finalisation and text
// inserter, and applications to dictate into. Only the menu is a stand-in.
class DictationHarness : public CoordinatorHarness {
 public:
  static constexpr const char* copiedBefore = "what the user had copied";

  DictationHarness() {
    desktop.pasteboard->setString(copiedBefore);
    auto s = coordinatorServices();
    s.recognizer.languageModel = model;
    s.makeFinalization = [uuids = desktop.uuids](const std::shared_ptr<SpeechRecognizer>& recognizer) {
      return SessionFinalizer::create(recognizer, uuids);
    };
    coordinator = DictationCoordinator::create(s);
    coordinator->start();
    desktop.time->runUntilIdle();
  }

  std::shared_ptr<sim::SimApplication> openApplication(int32_t pid, const std::string& bundleID,
                                                       const std::string& name) {
    auto app = desktop.workspace->launch(pid, bundleID, name);
    desktop.workspace->bringToFront(pid);
    return app;
  }

  // The recogniser hears `heard`: partial results while the key is held, the
  // final one once capture has ended.
  void speak(const std::string& heard) {
    hear();
    say(heard);
  }
  void finishHearing(const std::string& heard) {
    say(heard, true);
    // Insertion, target activation and the clipboard restore, short of the
    // first correction poll.
    advance(1.0);
  }
  // Hold the trigger key, say it, let go.
  void dictate(const std::string& heard) {
    holdToTalk();
    speak(heard);
    release();
    advance(DictationCoordinator::hotkeyStopTailSeconds);
    finishHearing(heard);
  }

  // The words hinted to the recogniser of the current session.
  const std::vector<std::string>& recognitionHints() const {
    return classic->lastTask()->request()->options.contextualStrings;
  }
  bool hinted(const std::string& term) const {
    const auto& hints = recognitionHints();
    return std::find(hints.begin(), hints.end(), term) != hints.end();
  }

  const std::vector<SessionRecord>& history() const { return parts().sessionStore->sessions(); }
  const VocabularyTerm* term(const std::string& text) const {
    for (const auto& t : recognizer().vocabularyStore().vocabularyTerms())
      if (t.text == text) return &t;
    return nullptr;
  }
  std::vector<uint16_t> keyCodes() const {
    std::vector<uint16_t> codes;
    for (const auto& press : desktop.keyboard->presses) codes.push_back(press.keyCode);
    return codes;
  }

  // The on-device model of the AI pass, scripted by the test.
  std::shared_ptr<sim::SimLanguageModel> model = sim::SimLanguageModel::create(desktop.time);
};

}  // namespace vk::testsupport
