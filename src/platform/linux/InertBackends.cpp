#include "platform/linux/InertBackends.h"

#include "platform/SystemError.h"

namespace vk::linux_backend {

void InertSoundOutput::start() { throw SystemError("SoundOutput", -1, "no sound output on this desktop yet"); }

void InertAudioEngine::start() { throw SystemError("AudioEngine", -1, "no audio input device on this desktop yet"); }

std::shared_ptr<AssetInstallationRequest> InertSpeechAnalysis::assetInstallationRequest(
    const std::vector<TranscriberModule>&) {
  throw SystemError("SpeechAnalysis", -1, "no speech analysis on this desktop yet");
}

EnvironmentLocaleSource::EnvironmentLocaleSource(const Environment& environment) : identifier_("en_US") {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = environment.get(name);
    if (!value || value->empty()) continue;
    std::string id = value->substr(0, value->find_first_of(".@"));
    if (!id.empty() && id != "C" && id != "POSIX") identifier_ = id;
    return;
  }
}

}  // namespace vk::linux_backend
