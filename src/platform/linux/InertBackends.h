#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/AudioDevices.h"
#include "platform/AudioEngine.h"
#include "platform/Authorization.h"
#include "platform/ClassicSpeech.h"
#include "platform/Environment.h"
#include "platform/KeyEvents.h"
#include "platform/Keyboard.h"
#include "platform/Locale.h"
#include "platform/OutputVolume.h"
#include "platform/Pasteboard.h"
#include "platform/Shortcuts.h"
#include "platform/SoundOutput.h"
#include "platform/SpeechAnalysis.h"
#include "platform/Workspace.h"

// Stand-ins for the desktop services that have no Linux backend yet. Each
// answers the way the real service answers when the thing is absent (no
// keyboard events, no audio device, no recogniser), so the application starts
// and runs idle instead of pretending to work.

namespace vk::linux_backend {

// A keyboard that never reports a key.
class InertKeyEvents : public KeyEvents {
 public:
  Subscription addGlobalMonitor(KeyEventType, Handler) override { return Subscription(); }
  Subscription addLocalMonitor(KeyEventType, Handler) override { return Subscription(); }
  uint64_t currentModifierFlags() const override { return 0; }
};

// No output to play cues on: starting it fails, so no cue is ever heard.
class InertSoundOutput : public SoundOutput {
 public:
  AudioFormat outputFormat() const override { return AudioFormat::float32(48000, 2); }
  bool isRunning() const override { return false; }
  void start() override;
  void stop() override {}
  void stopPlayer() override {}
  bool isPlaying() const override { return false; }
  void play(std::shared_ptr<const PCMBuffer>, float, Completion) override {}
  void playSystemSound(const std::filesystem::path&, float) override {}
};

// No default output device, so there is no volume to lower.
class InertOutputVolume : public OutputVolume {
 public:
  std::optional<AudioDeviceID> defaultOutputDevice() const override { return std::nullopt; }
  bool hasSettableMainVolume(AudioDeviceID) const override { return false; }
  std::optional<float> mainVolume(AudioDeviceID) const override { return std::nullopt; }
  int32_t setMainVolume(AudioDeviceID, float) override { return -1; }
};

// Audio hardware with no devices at all.
class InertAudioDevices : public AudioDevices {
 public:
  std::optional<AudioDeviceID> defaultDevice(AudioDirection) const override { return std::nullopt; }
  std::optional<uint32_t> transportType(AudioDeviceID) const override { return std::nullopt; }
  std::optional<std::string> name(AudioDeviceID) const override { return std::nullopt; }
  std::optional<std::vector<uint32_t>> streamConfiguration(AudioDeviceID, AudioDirection) const override {
    return std::nullopt;
  }
  std::optional<double> nominalSampleRate(AudioDeviceID) const override { return std::nullopt; }
  std::optional<double> inputStreamSampleRate(AudioDeviceID) const override { return std::nullopt; }
  // Nothing ever changes, so a listener is accepted and never called.
  int32_t addDefaultDeviceListener(AudioDirection, std::shared_ptr<SerialQueue>, ListenerBlock) override { return 0; }
  int32_t removeDefaultDeviceListener(AudioDirection, std::shared_ptr<SerialQueue>, ListenerBlock) override {
    return 0;
  }
};

// An input with no device behind it: it has no format and cannot start.
class InertAudioEngine : public AudioEngine {
 public:
  AudioFormat inputFormat(int) const override { return AudioFormat(); }
  void installTap(int, uint32_t, const AudioFormat&, AudioTapBlock) override {}
  void removeTap(int) override {}
  void prepare() override {}
  void start() override;
  void stop() override {}
  void reset() override {}
  bool isRunning() const override { return false; }
};

class InertAudioEngineFactory : public AudioEngineFactory {
 public:
  std::shared_ptr<AudioEngine> makeEngine() override { return std::make_shared<InertAudioEngine>(); }
};

// No classic recogniser for any locale.
class InertClassicSpeech : public ClassicSpeech {
 public:
  std::shared_ptr<ClassicRecognizer> makeRecognizer(const Locale&) override { return nullptr; }
};

// No analyzer module for any locale or format.
class InertSpeechAnalysis : public SpeechAnalysis {
 public:
  std::vector<Locale> supportedLocales(TranscriberKind) override { return {}; }
  std::optional<AudioFormat> bestAvailableAudioFormat(const std::vector<TranscriberModule>&) override {
    return std::nullopt;
  }
  std::shared_ptr<AssetInstallationRequest> assetInstallationRequest(const std::vector<TranscriberModule>&) override;
  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const TranscriberModule&) override { return nullptr; }
};

// Speech recognition is not available here, and there is no microphone to grant.
class InertAuthorization : public Authorization {
 public:
  void requestSpeechRecognition(std::function<void(SpeechAuthorizationStatus)> answer) override {
    answer(SpeechAuthorizationStatus::restricted);
  }
  void requestMicrophoneAccess(std::function<void(bool)> answer) override { answer(false); }
};

// The Linux desktop asks no permission for the microphone or for recognition
// that stays on this machine: both are granted.
class DesktopAuthorization : public Authorization {
 public:
  void requestSpeechRecognition(std::function<void(SpeechAuthorizationStatus)> answer) override {
    answer(SpeechAuthorizationStatus::authorized);
  }
  void requestMicrophoneAccess(std::function<void(bool)> answer) override { answer(true); }
};

// A clipboard of this process only.
class InertPasteboard : public Pasteboard {
 public:
  int64_t changeCount() const override { return changeCount_; }
  std::optional<std::string> string() const override { return text_; }
  void setString(const std::string& text) override {
    text_ = text;
    ++changeCount_;
  }
  size_t itemCount() const override { return text_ ? 1 : 0; }
  std::vector<std::string> itemTypes(size_t item) const override {
    if (item >= itemCount()) return {};
    return {"text/plain;charset=utf-8"};
  }
  std::optional<std::string> itemData(size_t item, const std::string& type) const override {
    if (item >= itemCount() || type != "text/plain;charset=utf-8") return std::nullopt;
    return text_;
  }
  void setItems(const std::vector<PasteboardItem>& items) override {
    text_.reset();
    for (const auto& item : items) {
      if (auto it = item.find("text/plain;charset=utf-8"); it != item.end()) text_ = it->second;
    }
    ++changeCount_;
  }

 private:
  int64_t changeCount_ = 0;
  std::optional<std::string> text_;
};

// This desktop has no Accessibility gate: the process is always trusted.
class InertAccessibilityTrust : public AccessibilityTrust {
 public:
  bool isProcessTrusted() const override { return true; }
  bool isProcessTrustedPrompting() override { return true; }
};

// No synthetic input: no key press can be made, so every keystroke reports failure.
class InertKeyboard : public Keyboard {
 public:
  std::unique_ptr<KeyPress> makeKeyPress(uint16_t) override { return nullptr; }
};

// Other applications' controls cannot be reached: no application has a focused element.
class InertAccessibility : public Accessibility {
 public:
  std::shared_ptr<AccessibilityElement> focusedElement(int32_t) override { return nullptr; }
};

// Nothing can be opened or brought forward yet.
class InertWorkspace : public Workspace {
 public:
  bool openURL(const std::string&) override { return false; }
  void activateSelf() override {}
  std::optional<int32_t> frontmostApplicationPID() const override { return std::nullopt; }
  std::optional<RunningApplication> runningApplication(int32_t) const override { return std::nullopt; }
  std::vector<RunningApplication> runningApplications() const override { return {}; }
  void activateApplication(int32_t) override {}
};

// No desktop shortcut service: the shortcut is never offered or run.
class InertShortcuts : public Shortcuts {
 public:
  void provide(const AppShortcut&, RunHandler) override {}
  void updateParameters() override {}
};

// The user's locale from the environment (LC_ALL, LC_MESSAGES, LANG): "de_DE"
// for "de_DE.UTF-8@euro"; "en_US" when none is set or it is "C" or "POSIX".
class EnvironmentLocaleSource : public LocaleSource {
 public:
  explicit EnvironmentLocaleSource(const Environment& environment);
  Locale current() const override { return Locale(identifier_); }

 private:
  std::string identifier_;
};

}  // namespace vk::linux_backend
