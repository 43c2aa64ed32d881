#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Defaults.h"
#include "platform/Environment.h"
#include "platform/MainQueue.h"
#include "platform/Processes.h"

namespace vk {

// What the interpreter search runs on. Every probe has a time limit, so a
// candidate that hangs costs at most that long; the search blocks its caller
// and is only ever run off the main thread.
struct ParakeetPythonServices {
  std::shared_ptr<Processes> processes;
  std::shared_ptr<const Environment> environment;
  // The remembered interpreter ("parakeet.pythonExecutable") as read on the
  // main thread when the search was set up; settings live on the main thread.
  std::optional<std::string> rememberedExecutable;
  // Stores a usable interpreter in that setting; may be called on any thread.
  std::function<void(const std::string& executable)> storeExecutable;
  // The managed runtime's folder: "ParakeetPython" in the application's data folder.
  std::filesystem::path managedDirectory;
  double versionProbeSeconds = 10;
  // Importing the recognition package loads its native libraries; a cold disk is slow.
  double importProbeSeconds = 60;
};

// Finds a Python 3.10+ interpreter that can import the recognition package,
// and remembers the one that works.
class ParakeetPython {
 public:
  static constexpr const char* executableKey = "parakeet.pythonExecutable";
  static constexpr const char* overrideVariable = "VANTREL_KESTO_PARAKEET_PYTHON";

  struct PythonVersion {
    int major = 0, minor = 0, patch = 0;
    // "3.11" gives 3.11.0; fewer than two numbers give none.
    static std::optional<PythonVersion> parse(const std::string& text);
    bool isSupported() const { return *this >= PythonVersion{3, 10, 0}; }
    std::string text() const;
    auto operator<=>(const PythonVersion&) const = default;
  };
  struct CandidateProbe {
    std::string executable;
    std::optional<PythonVersion> version;
    std::string probeLog;
  };
  struct RunResult {
    int status = 1;
    std::string output;  // standard output and error, trimmed
  };

  explicit ParakeetPython(ParakeetPythonServices services);

  // A path runs as it is, a bare name through /usr/bin/env; with
  // PYTHONUTF8=1 and the time limit.
  RunResult runPython(const std::string& executable, const std::vector<std::string>& arguments,
                      double timeoutSeconds) const;
  std::vector<std::string> candidateExecutables() const;
  // Asks one interpreter for its version.
  CandidateProbe probe(const std::string& executable) const;
  // Supported candidates, newest version first; equal versions keep list order.
  std::vector<CandidateProbe> probeCandidates() const;
  // As above without the two managed interpreters.
  std::vector<CandidateProbe> localRuntimeProbes() const;
  std::vector<std::string> skippedCandidateReport() const;
  static std::string probeFailureReason(const CandidateProbe& probe);
  // The best interpreter that imports the recognition package; remembered.
  std::optional<std::string> findBackendExecutable() const;
  // That, else the best supported interpreter (remembered), else "python3".
  std::string resolvePythonExecutable() const;
  void rememberExecutable(const std::string& executable) const;
  // Main thread: drops the remembered interpreter when it lies in the managed folder.
  static void forgetManagedExecutable(Defaults& defaults, const std::filesystem::path& managedDirectory);

  std::filesystem::path managedEnvironmentInterpreter() const;
  std::filesystem::path managedRuntimeInterpreter() const;
  // The program and arguments that run `executable` with `arguments`.
  static ProcessCommand commandFor(const std::string& executable, const std::vector<std::string>& arguments);

 private:
  std::vector<CandidateProbe> probeAll() const;
  ParakeetPythonServices services_;
};

// Services for a search started on the main thread and run anywhere: the
// setting is read now and written back through the main queue.
ParakeetPythonServices makeParakeetPythonServices(std::shared_ptr<Processes> processes,
                                                  std::shared_ptr<const Environment> environment,
                                                  std::shared_ptr<Defaults> defaults,
                                                  std::shared_ptr<MainQueue> mainQueue,
                                                  std::filesystem::path managedDirectory);

}  // namespace vk
