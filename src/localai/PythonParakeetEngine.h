#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "localai/ParakeetEngine.h"
#include "platform/Defaults.h"
#include "platform/Environment.h"
#include "platform/MainQueue.h"
#include "platform/Processes.h"

namespace vk {

// How long the engine waits on its child.
struct ParakeetEngineLimits {
  double readySeconds = 300;  // model load and warm-up
  double replySeconds = 30;   // one transcription
  double writeSeconds = 5;    // one request line into the child's input
  double stopGraceSeconds = 2;  // between asking the child to stop and killing it
  // The reader looks at the child (and at a release of the engine) this often.
  double pollSliceSeconds = 0.5;
};

struct ParakeetEngineServices {
  std::shared_ptr<Processes> processes;
  std::shared_ptr<QueueFactory> queues;
  std::shared_ptr<MainQueue> mainQueue;
  // Where each inference's private folder is made.
  std::filesystem::path temporaryDirectory;
  // The interpreter (a path, or a bare name run through /usr/bin/env).
  std::string pythonExecutable;
  // The server script's text, passed whole after "-c".
  std::string serverScript;
  std::string modelName;
  // The PATH the child inherits, before our additions.
  std::optional<std::string> path;
  // Further variables for the child (the tests' stand-in module path).
  std::vector<std::pair<std::string, std::string>> childEnvironment;
  ParakeetEngineLimits limits;
};

// The Parakeet engine over one persistent Python child speaking JSON lines.
// Made and released on the main thread; `load` runs off it. Inference runs on
// the engine's serial queue; results come back on the main queue.
class PythonParakeetEngine final : public ParakeetEngine {
 public:
  static constexpr const char* modelVariable = "VANTREL_KESTO_PARAKEET_MODEL";
  static constexpr const char* modelKey = "parakeet.model";
  static constexpr const char* defaultModel = "nemo-parakeet-tdt-0.6b-v2";
  // Main thread: the model name from the environment, else the setting, else the default.
  static std::string resolveModelName(const Environment& environment, const Defaults& defaults);
  // The server script shipped in the resources folder; empty when unreadable.
  static std::string readServerScript(const std::filesystem::path& resources);

  explicit PythonParakeetEngine(ParakeetEngineServices services);
  ~PythonParakeetEngine() override;
  PythonParakeetEngine(const PythonParakeetEngine&) = delete;
  PythonParakeetEngine& operator=(const PythonParakeetEngine&) = delete;

  void load() override;
  bool isLoaded() const override;
  void reset(std::vector<float> seedSamples) override;
  void appendAudio(std::span<const float> samples) override;
  size_t appendCallCount() const override;
  void schedulePartialInference() override;
  void setOnPartialResult(TextHandler handler) override;
  void setOnFinalResult(TextHandler handler) override;
  void finalize() override;
  bool finalInferencePending() const override;
  const std::string& pythonExecutable() const;

 private:
  struct Core;
  void queueInference(std::vector<float> samples, bool isFinal, uint64_t id, uint64_t generation);

  std::shared_ptr<Core> core_;
  std::shared_ptr<SerialQueue> inferenceQueue_;
};

}  // namespace vk
