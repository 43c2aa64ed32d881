/*
 * Wires the loader's three operations to the program's services. Settings, server script and model
 * name are read once here, so engines made later share those values and differ just in their
 * interpreter.
 */
#include "localai/ParakeetLoader.h"

#include "localai/ParakeetPython.h"

namespace vk {

ParakeetLoader makeParakeetLoader(const ParakeetLoaderServices& services) {
  // Both lookup functions hold this same object, which keeps it alive as long as either exists and
  // lets them share what it remembers.
  auto python = std::make_shared<ParakeetPython>(makeParakeetPythonServices(
      services.processes, services.environment, services.defaults, services.mainQueue,
      services.applicationSupport / "ParakeetPython"));
  ParakeetEngineServices engine;
  engine.processes = services.processes;
  engine.queues = services.queues;
  engine.mainQueue = services.mainQueue;
  engine.temporaryDirectory = services.temporaryDirectory;
  engine.serverScript = PythonParakeetEngine::readServerScript(services.resources);
  engine.modelName = PythonParakeetEngine::resolveModelName(*services.environment, *services.defaults);
  engine.path = services.environment->get("PATH");
  engine.limits = services.limits;

  ParakeetLoader loader;
  loader.findBackendExecutable = [python] { return python->findBackendExecutable(); };
  loader.resolvePythonExecutable = [python] { return python->resolvePythonExecutable(); };
  loader.makeEngine = [engine](const std::string& executable) -> std::shared_ptr<ParakeetEngine> {
    // The captured set is const and serves later calls too, so each engine gets its own copy to
    // fill in.
    ParakeetEngineServices s = engine;
    s.pythonExecutable = executable;
    return std::make_shared<PythonParakeetEngine>(std::move(s));
  };
  return loader;
}

}  // namespace vk
