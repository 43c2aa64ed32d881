#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "localai/ParakeetEngine.h"
#include "localai/PythonParakeetEngine.h"
#include "platform/Defaults.h"
#include "platform/Environment.h"
#include "platform/MainQueue.h"
#include "platform/Processes.h"

namespace vk {

// How the recogniser gets a Local AI engine. Made on the main thread (the
// settings are read then); its operations block and run off the main thread.
struct ParakeetLoader {
  // The interpreter that imports the recognition package, remembered; none when no candidate can.
  std::function<std::optional<std::string>()> findBackendExecutable;
  // That, else the best supported interpreter, else "python3".
  std::function<std::string()> resolvePythonExecutable;
  // An unloaded engine over the interpreter.
  std::function<std::shared_ptr<ParakeetEngine>(const std::string& python)> makeEngine;
};

// What the program's loader is built from.
struct ParakeetLoaderServices {
  std::shared_ptr<Processes> processes;
  std::shared_ptr<QueueFactory> queues;
  std::shared_ptr<MainQueue> mainQueue;
  std::shared_ptr<const Environment> environment;
  std::shared_ptr<Defaults> defaults;
  // The application's data folder ("Vantrel Kesto"): the managed runtime lives in it.
  std::filesystem::path applicationSupport;
  std::filesystem::path temporaryDirectory;
  std::filesystem::path resources;
  ParakeetEngineLimits limits;
};

// Main thread: a loader over the Python child of `parakeet_server.py`.
ParakeetLoader makeParakeetLoader(const ParakeetLoaderServices& services);

}  // namespace vk
