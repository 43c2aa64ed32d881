#pragma once

#include <functional>
#include <memory>
#include <string>

#include "recognition/SpeechRecognizerParts.h"

namespace vk {

class AudioDucker;
class KeyMonitor;
class SoundPlayer;
class SpeechRecognizer;

// The status dot and text at the top of the menu.
class StatusHeaderMenuItemView {
 public:
  virtual ~StatusHeaderMenuItemView() = default;
  // State 0 green (ready), 1 grey (the engine is not ready), 2 yellow and pulsing (listening).
  virtual void update(int state, const std::string& text) = 0;
};

// The status item and its menu, as the dictation coordinator uses them. The
// menu itself is built with its own subsystem; main thread only.
//
// At construction the controller sets the recogniser's `onVocabularyLearned`
// and `onProofreadingNotice` and subscribes to its `menuBarText`,
// `localAIWarmupStatusText` and `menuEngineReadiness`. Its menu items change
// the trigger key (key monitor stop, assign, triggerKeyDidChange, start, then
// "triggerKey" and "triggerKey.explicitSelection"), the cue and ducking
// switches ("soundEnabled", "lowerVolumeEnabled"), Live Output and the engine
// ("speechEngine" after engineDidChange).
class StatusBarController {
 public:
  virtual ~StatusBarController() = default;

  // Listening: the listening icon, no title. Not listening: the idle icon and,
  // unless the menu is open, the idle title. Both refresh the header row.
  virtual void setListening(bool listening) = 0;
  virtual void updateStatusItemIcon(bool listening) = 0;
  // The idle title (engine preparing, Local AI status), only while not
  // listening and with the menu closed.
  virtual void refreshIdleStatusTitle() = 0;
  // 2 while listening, 1 while the engine reports a not-ready reason, else 0.
  virtual int headerIndicatorState() const = 0;
  // "Listening — Release <key> to stop", a transient status, the Local AI or
  // engine status, or "Ready — Press <key> to dictate".
  virtual std::string headerStatusText() const = 0;
  virtual bool menuIsOpen() const = 0;
  // A short notice in the header and the idle title; while the menu is open
  // it waits for the menu to close.
  virtual void showTransientStatus(const std::string& text, double duration) = 0;
  // None until the menu has built its header row.
  virtual StatusHeaderMenuItemView* statusHeaderView() = 0;
  // Once per process: offers to replace an outdated Local AI model.
  virtual void checkLegacyParakeetModelMigration() = 0;
};

// What the controller is given; it keeps all four.
struct StatusBarControllerParts {
  std::shared_ptr<SpeechRecognizer> speechRecognizer;
  std::shared_ptr<KeyMonitor> keyMonitor;
  std::shared_ptr<SoundPlayer> soundPlayer;
  std::shared_ptr<AudioDucker> audioDucker;
  SpeechRecognizerParts recognizerParts;  // the stores the menu shows and edits
};

using StatusBarControllerFactory = std::function<std::shared_ptr<StatusBarController>(const StatusBarControllerParts&)>;

}  // namespace vk
