#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "recognition/SpeechRecognizer.h"
#include "localai/ParakeetLoader.h"

// The Local AI engine that outlives sessions: one loaded engine kept ready (a
// background warm-up, an on-demand load when a session finds none), and what
// the recogniser keeps of the sessions' finals. The session itself is
// localai/LocalAIPath.

namespace vk {

// MARK: keeping an engine ready

void SpeechRecognizer::startLocalAIWarmup() {
  if (parakeetEngine_ || parakeetWarmupInProgress_) {
    refreshLocalAIWarmupStatus();
    return;
  }
  parakeetWarmupInProgress_ = true;
  parakeetBackendUnavailable_ = false;
  updateLocalAIWarmupStatus("Local AI checking…", true);
  log("ParakeetEngine: warming backend in background...");
  const uint64_t generation = ++parakeetWarmupGeneration_;
  ParakeetLoader loader = services_.makeParakeetLoader ? services_.makeParakeetLoader() : ParakeetLoader{};
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto mainQueue = services_.mainQueue;
  services_.tasks->detach([weak, mainQueue, loader, generation](const CancelToken&) {
    auto onMain = [&](auto job) {
      mainQueue->async([weak, job = std::move(job)]() mutable {
        if (auto self = weak.lock()) job(*self);
      });
    };
    std::optional<std::string> python = loader.findBackendExecutable ? loader.findBackendExecutable() : std::nullopt;
    if (!python) {
      onMain([generation](SpeechRecognizer& r) { r.finishLocalAIWarmup(generation, nullptr, std::nullopt); });
      return;
    }
    std::shared_ptr<ParakeetEngine> engine = loader.makeEngine(*python);
    onMain([](SpeechRecognizer& r) { r.updateLocalAIWarmupStatus("Local AI starting…", true); });
    try {
      engine->load();
    } catch (const std::exception& e) {
      onMain([generation, error = std::string(e.what())](SpeechRecognizer& r) {
        r.finishLocalAIWarmup(generation, nullptr, error);
      });
      return;
    }
    onMain([generation, engine = std::move(engine)](SpeechRecognizer& r) mutable {
      r.finishLocalAIWarmup(generation, std::move(engine), std::nullopt);
    });
  });
}

// Main thread. A warm-up that a recycle or an on-demand load overtook changes
// nothing: the engine a session runs on is never replaced under it.
void SpeechRecognizer::finishLocalAIWarmup(uint64_t generation, std::shared_ptr<ParakeetEngine> engine,
                                           const std::optional<std::string>& error) {
  if (generation != parakeetWarmupGeneration_) {
    log("ParakeetEngine: an earlier warm-up finished; keeping the current state");
    return;
  }
  parakeetWarmupInProgress_ = false;
  if (engine && parakeetEngine_) {
    log("ParakeetEngine: warm-up finished after an engine was loaded; keeping the engine in use");
    return;
  }
  if (!engine) {
    parakeetBackendUnavailable_ = true;
    if (error) {
      refreshLocalAIWarmupStatus();
      updateMenuEngineReadiness();
      log("ParakeetEngine: warmup failed: " + *error);
    } else {
      updateLocalAIWarmupStatus("Local AI final checks…", false);
      updateMenuEngineReadiness();
      log("ParakeetEngine: warmup skipped — onnx-asr not installed");
    }
    return;
  }
  parakeetEngine_ = std::move(engine);
  refreshLocalAIWarmupStatus();
  updateMenuEngineReadiness();
  log("ParakeetEngine: warmed up");
  runAudioHardwareWarmCycle();
  rearmPassivePreCapture();
}

// The load runs off the main thread (its interpreter probes and the child's
// start block); its outcome comes back as a main-queue job, where the
// recogniser is locked. An on-demand load overtakes a warm-up under way.
void SpeechRecognizer::loadParakeetEngineForSession(std::function<void(std::shared_ptr<ParakeetEngine>)> done) {
  if (!parakeetEngine_) startLocalAIWarmup();
  if (parakeetEngine_) {
    done(parakeetEngine_);
    return;
  }
  if (parakeetBackendUnavailable_) {
    log("ParakeetEngine: backend unavailable (onnx-asr not installed)");
    done(nullptr);
    return;
  }
  log("ParakeetEngine: backend not ready at session start; loading on demand...");
  updateLocalAIWarmupStatus("Local AI loading…", true);
  ++parakeetWarmupGeneration_;
  ParakeetLoader loader = services_.makeParakeetLoader ? services_.makeParakeetLoader() : ParakeetLoader{};
  services_.tasks->detach([weak = weak_from_this(), mainQueue = services_.mainQueue, loader,
                           done = std::move(done)](const CancelToken&) {
    std::shared_ptr<ParakeetEngine> engine;
    std::string error;
    try {
      if (!loader.resolvePythonExecutable || !loader.makeEngine) throw std::runtime_error("no Local AI backend");
      engine = loader.makeEngine(loader.resolvePythonExecutable());
      engine->load();
    } catch (const std::exception& e) {
      // A failed engine goes here, never on the main queue.
      engine.reset();
      error = e.what();
    }
    mainQueue->async([weak, engine = std::move(engine), error, done]() mutable {
      if (auto self = weak.lock()) self->finishOnDemandLoad(std::move(engine), error, done);
    });
  });
}

void SpeechRecognizer::finishOnDemandLoad(std::shared_ptr<ParakeetEngine> engine,
                                          const std::string& error,
                                          const std::function<void(std::shared_ptr<ParakeetEngine>)>& done) {
  // An engine stored meanwhile stays.
  if (parakeetEngine_) {
    done(parakeetEngine_);
    return;
  }
  parakeetWarmupInProgress_ = false;
  if (!engine) {
    parakeetBackendUnavailable_ = true;
    refreshLocalAIWarmupStatus();
    updateMenuEngineReadiness();
    log("ParakeetEngine: on-demand load failed: " + error);
    done(nullptr);
    return;
  }
  parakeetEngine_ = std::move(engine);
  refreshLocalAIWarmupStatus();
  updateMenuEngineReadiness();
  log("ParakeetEngine: backend ready for session");
  done(parakeetEngine_);
}

void SpeechRecognizer::recordParakeetFinal(bool empty) {
  recentParakeetEmptyFinals_.push_back(empty);
  while (recentParakeetEmptyFinals_.size() > 5) recentParakeetEmptyFinals_.erase(recentParakeetEmptyFinals_.begin());
}

// A hold's seed if one was adopted; otherwise whatever passive pre-capture
// left in the ring.
std::vector<float> SpeechRecognizer::takeLocalAISeed() {
  if (auto seed = takePreCaptureSeed()) return std::move(seed->samples);
  return selectPreCaptureSeed().samples;
}

}  // namespace vk
