/*
 * Installs the onnx-asr Python package with a speech model, and removes it again, by running
 * Python commands one after another. Installing settles on an interpreter, builds a managed
 * environment from it, and from there on runs pip, a test import and the model download inside
 * that environment. Removal deletes the managed Python first, then uninstalls the package from
 * local interpreters that can import it. Both return a status, 0 for success, with a text for the
 * user; a step that fails for good ends the install with the log gathered so far.
 */
#include "localai/LocalAIRecipes.h"

#include <vector>

#include "platform/Unicode.h"

namespace vk {

// Run with `-c`, so `sys.argv[1]` is the first argument after the script. The install recipe
// passes the model name alone, which takes the branch without a path. The re-raised error is left
// uncaught: Python then exits with a nonzero status, which the recipe tests, and prints the
// traceback.
const char* const localAIPrefetchScript = R"PY(import sys, traceback
import onnx_asr
name = sys.argv[1]
path = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
try:
    if path:
        onnx_asr.load_model(name, path=path, providers=["CPUExecutionProvider"])
    else:
        onnx_asr.load_model(name, providers=["CPUExecutionProvider"])
except Exception:
    raise RuntimeError("load_model failed: " + traceback.format_exc())
print("Model ready: " + name)
)PY";

namespace {

// Made per call, not static: a recipe's thread may still run while the
// program's statics are destroyed at exit.
std::vector<std::string> upgradePipArguments() { return {"-m", "pip", "install", "--upgrade", "pip"}; }
std::vector<std::string> installArguments() { return {"-m", "pip", "install", "--upgrade", "onnx-asr[cpu,hub]"}; }
// Serves two checks: that an install works, and whether a local interpreter has the package at
// all. Only the exit status answers.
std::vector<std::string> importArguments() { return {"-c", "import onnx_asr"}; }
std::vector<std::string> uninstallArguments() { return {"-m", "pip", "uninstall", "-y", "onnx-asr"}; }
constexpr const char* notInstalledText = "Package was not installed in known Python environments.";

class RecipeLog {
 public:
  void add(const std::string& line) { lines_.push_back(line); }
  void addIfAny(const std::string& line) {
    if (!unicode::trimmed(line).empty()) add(line);
  }
  // Joins with plain spaces and no quoting, so the line is for reading: "$ python -m pip uninstall
  // -y onnx-asr".
  void addCommand(const std::string& python, const std::vector<std::string>& arguments) {
    std::string line = "$ " + python;
    for (const auto& a : arguments) line += " " + a;
    add(line);
  }
  std::string text() const {
    std::string out;
    // The break goes before each entry but the first: "a" and "b" give "a\nb", with none at the
    // end.
    for (size_t i = 0; i < lines_.size(); ++i) out += (i ? "\n" : "") + lines_[i];
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

void report(const std::function<void(const std::string&)>& progress, const std::string& text) {
  if (progress) progress(text);
}

}  // namespace

LocalAIRecipeResult runLocalAIInstallRecipe(const LocalAIRecipeServices& services,
                                            const std::function<void(const std::string&)>& progress) {
  ManagedPython managed(services.managed);
  const ParakeetPython& python = managed.python();
  RecipeLog log;
  for (const auto& line : python.skippedCandidateReport()) log.add(line);
  report(progress, "Preparing Python");
  ManagedPython::Result runtime = managed.ensureManagedRuntime(progress);
  log.addIfAny(runtime.log);
  std::string interpreter;
  // A zero status alone is not enough; without a path there is nothing to run, and the local
  // interpreters are tried instead.
  if (runtime.status == 0 && runtime.executable) {
    interpreter = *runtime.executable;
  } else {
    auto probes = python.localRuntimeProbes();
    if (probes.empty()) {
      log.add("No usable Python 3.10+ runtime was found. Vantrel Kesto could not download its managed Python "
              "runtime and no local Python was available.");
      return {1, log.text()};
    }
    interpreter = probes.front().executable;
    log.add("Falling back to local Python runtime " + interpreter + " (Python " + probes.front().version->text() + ")");
    report(progress, "Using local Python");
  }

  report(progress, "Creating venv");
  ManagedPython::Result environment = managed.createManagedEnvironment(interpreter);
  log.addIfAny(environment.log);
  if (environment.status != 0) return {environment.status, log.text()};
  // The status is 0 here, so passing it on would report success without an environment.
  if (!environment.executable) return {1, log.text()};
  const std::string venv = *environment.executable;

  report(progress, "Updating pip");
  log.addCommand(venv, upgradePipArguments());
  // The exit status is not looked at: a failed pip upgrade does not end the recipe, and the
  // package install below decides.
  log.addIfAny(python.runPython(venv, upgradePipArguments(), services.pipSeconds).output);

  report(progress, "Installing packages");
  log.addCommand(venv, installArguments());
  auto install = python.runPython(venv, installArguments(), services.pipSeconds);
  log.addIfAny(install.output);
  if (install.status != 0) return {1, log.text()};

  // pip can succeed and the package still fail to load, so it is imported once before the model
  // download.
  auto imported = python.runPython(venv, importArguments(), services.importSeconds);
  if (imported.status != 0) {
    log.addIfAny(imported.output);
    return {1, log.text()};
  }

  report(progress, "Downloading model");
  log.add("Prefetching model " + services.modelName);
  auto prefetch =
      python.runPython(venv, {"-c", localAIPrefetchScript, services.modelName}, services.prefetchSeconds);
  log.addIfAny(prefetch.output);
  if (prefetch.status != 0) return {1, log.text()};

  // Reached only after the import and the download succeeded, so a failed install leaves the
  // remembered interpreter as it was.
  python.rememberExecutable(venv);
  return {0, log.text()};
}

LocalAIRecipeResult runLocalAIRemovalRecipe(const LocalAIRecipeServices& services) {
  ManagedPython managed(services.managed);
  const ParakeetPython& python = managed.python();
  ManagedPython::Removal removal = managed.removeManagedPython();
  // Done early only when the removal had no errors and no backend is found elsewhere; otherwise
  // the local interpreters are gone through.
  if (!removal.hadErrors && !python.findBackendExecutable()) return {0, removal.log};

  RecipeLog log;
  log.add(removal.log);
  // A managed folder we could not remove is a failed removal, whatever the local interpreters say.
  const int removalStatus = removal.hadErrors ? 1 : 0;
  auto probes = python.localRuntimeProbes();
  bool anyHadIt = false;
  for (const auto& probe : probes) {
    // A failed import, whatever its cause, counts as not having the package, and nothing is logged
    // for it.
    if (python.runPython(probe.executable, importArguments(), services.importSeconds).status != 0) continue;
    anyHadIt = true;
    log.addCommand(probe.executable, uninstallArguments());
    log.addIfAny(python.runPython(probe.executable, uninstallArguments(), services.pipSeconds).output);
  }
  if (!anyHadIt) {
    if (removalStatus != 0) return {removalStatus, log.text()};
    return {0, notInstalledText};
  }
  // Searching again decides, not pip's exit codes. A backend still found gives 1; with none left,
  // an earlier removal error still gives 1.
  const bool stillThere = python.findBackendExecutable().has_value();
  return {stillThere ? 1 : removalStatus, log.text()};
}

}  // namespace vk
