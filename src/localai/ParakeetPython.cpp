/*
 * Searches for a usable Python interpreter by running candidates as child processes. An ordered
 * candidate list is probed for versions, cut down to the supported ones, sorted newest first, and
 * then tried with the import until one exits with 0. Probes run one after another and their
 * results are not kept, so each search starts the processes again and blocks its caller
 * throughout. A chosen interpreter leaves through the storeExecutable callback, while the
 * remembered one in the services stays as it was at construction.
 */
#include "localai/ParakeetPython.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "platform/NumberFormat.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

// Made per call, not static: a probe's thread may still run while the
// program's statics are destroyed at exit.
std::vector<std::string> versionProbeArguments() {
  return {"-c", "import sys; print(f'{sys.version_info[0]}.{sys.version_info[1]}.{sys.version_info[2]}')"};
}
std::vector<std::string> importProbeArguments() { return {"-c", "import onnx_asr"}; }

bool isExecutableFile(const std::string& path) {
  std::error_code ec;
  // Directories can carry the execute bit too, hence the check for a regular file. That check
  // follows symbolic links, so a linked python3 in a virtual environment counts; the error-code
  // form gives false instead of throwing.
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The list of candidates with the addition rule: trimmed, non-empty, paths
// only when an executable file is there, each text once.
class CandidateList {
 public:
  void add(const std::optional<std::string>& value) {
    if (!value) return;
    std::string v = unicode::trimmed(*value);
    if (v.empty()) return;
    // A bare name such as python3 has no slash and is kept unchecked, since only /usr/bin/env can
    // tell where it lies.
    if (v.find('/') != std::string::npos && !isExecutableFile(v)) return;
    // The first mention keeps its place, so a path named by an early source is not moved back by a
    // later one. Only the text is compared: two links to one interpreter are both probed.
    if (std::find(list_.begin(), list_.end(), v) != list_.end()) return;
    list_.push_back(std::move(v));
  }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
};

}  // namespace

std::optional<ParakeetPython::PythonVersion> ParakeetPython::PythonVersion::parse(const std::string& text) {
  std::vector<int> numbers;
  for (const auto& piece : unicode::split(unicode::trimmed(text), '.')) {
    if (piece.empty()) continue;
    int value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Pieces that are not wholly a number are skipped: "3.12.0rc1" leaves 3 and 12 and gives
    // 3.12.0, while "Python 3.11" leaves only 11 and gives none.
    if (ec != std::errc() || end != piece.data() + piece.size()) continue;
    numbers.push_back(value);
  }
  if (numbers.size() < 2) return std::nullopt;
  return PythonVersion{numbers[0], numbers[1], numbers.size() > 2 ? numbers[2] : 0};
}

std::string ParakeetPython::PythonVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

ParakeetPython::ParakeetPython(ParakeetPythonServices services) : services_(std::move(services)) {}

ProcessCommand ParakeetPython::commandFor(const std::string& executable, const std::vector<std::string>& arguments) {
  ProcessCommand command;
  if (executable.find('/') != std::string::npos) {
    command.executable = executable;
  } else {
    // The name becomes the first argument of env: python3 with -c runs as "/usr/bin/env python3 -c
    // ...". A name not on the PATH then shows as a failing exit status.
    command.executable = "/usr/bin/env";
    command.arguments.push_back(executable);
  }
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  return command;
}

ParakeetPython::RunResult ParakeetPython::runPython(const std::string& executable,
                                                    const std::vector<std::string>& arguments,
                                                    double timeoutSeconds) const {
  ProcessCommand command = commandFor(executable, arguments);
  command.environment.emplace_back("PYTHONUTF8", "1");
  Processes::Ran ran = services_.processes->run(command, timeoutSeconds);
  RunResult result;
  result.status = ran.status;
  // Output that is not valid UTF-8 is dropped as a whole, so later steps and logs see an empty
  // text.
  result.output = unicode::isValidUtf8(ran.output) ? unicode::trimmed(ran.output) : std::string();
  if (ran.timedOut) {
    // Callers take status 0 as success, so a run that timed out must not keep it.
    result.status = ran.status == 0 ? 1 : ran.status;
    result.output = "timed out after " + formatShortest(timeoutSeconds) + "s" +
                    (result.output.empty() ? "" : ": " + result.output);
  }
  return result;
}

std::filesystem::path ParakeetPython::managedEnvironmentInterpreter() const {
  return services_.managedDirectory / ".venv" / "bin" / "python3";
}

std::filesystem::path ParakeetPython::managedRuntimeInterpreter() const {
  return services_.managedDirectory / "Runtime" / "3.11.11+20250212" / "python" / "bin" / "python3";
}

std::vector<std::string> ParakeetPython::candidateExecutables() const {
  const Environment& env = *services_.environment;
  // The order of the additions settles ties only: probeCandidates puts newer versions first, so an
  // override naming 3.11 still comes after a 3.12 found further down, but ahead of another
  // interpreter of its own version.
  CandidateList list;
  list.add(env.get(overrideVariable));
  list.add(managedEnvironmentInterpreter().string());
  list.add(managedRuntimeInterpreter().string());
  list.add(services_.rememberedExecutable);
  // A blank prefix would turn into the relative path bin/python3, which depends on the current
  // folder; the test for an empty HOME below prevents the same.
  if (auto conda = env.get("CONDA_PREFIX"); conda && !unicode::isBlank(*conda))
    list.add((std::filesystem::path(unicode::trimmed(*conda)) / "bin" / "python3").string());
  const std::optional<std::string> home = env.get("HOME");
  if (home && !home->empty()) {
    for (const char* dir : {"anaconda3", "miniconda3", "micromamba"})
      list.add((std::filesystem::path(*home) / dir / "bin" / "python3").string());
  }
  // Folders that hold interpreters here: PATH, then the usual prefixes.
  std::vector<std::string> folders;
  if (auto path = env.get("PATH"))
    for (auto& dir : unicode::split(*path, ':'))
      if (!dir.empty() && dir.front() == '/') folders.push_back(dir);
  for (const char* dir : {"/usr/local/bin", "/usr/bin"}) folders.push_back(dir);
  if (home && !home->empty()) {
    folders.push_back((std::filesystem::path(*home) / ".local" / "bin").string());
    folders.push_back((std::filesystem::path(*home) / ".pyenv" / "shims").string());
  }
  for (const auto& dir : folders) {
    list.add((std::filesystem::path(dir) / "python3").string());
    // Tries python3.20 down to python3.10 in each folder; names without an executable file are
    // dropped by the list and cost no process. The lower end matches isSupported, so the two must
    // change together.
    for (int minor = 20; minor >= 10; --minor)
      list.add((std::filesystem::path(dir) / ("python3." + std::to_string(minor))).string());
  }
  // Having no slash, this name is accepted without a file check, so the list is never empty.
  list.add(std::string("python3"));
  return list.take();
}

std::vector<ParakeetPython::CandidateProbe> ParakeetPython::probeAll() const {
  std::vector<CandidateProbe> probes;
  // Strictly one after another: ten candidates that all hang cost ten times versionProbeSeconds.
  for (const auto& executable : candidateExecutables()) probes.push_back(probe(executable));
  return probes;
}

ParakeetPython::CandidateProbe ParakeetPython::probe(const std::string& executable) const {
  RunResult r = runPython(executable, versionProbeArguments(), services_.versionProbeSeconds);
  CandidateProbe probe{executable, std::nullopt, r.output};
  // The version stays empty both when the run failed and when its output held no version; probeLog
  // keeps the output for probeFailureReason in either case.
  if (r.status == 0) probe.version = PythonVersion::parse(r.output);
  return probe;
}

std::vector<ParakeetPython::CandidateProbe> ParakeetPython::probeCandidates() const {
  std::vector<CandidateProbe> probes = probeAll();
  // Must come before the sort, whose comparison reads the version without checking that there is
  // one.
  std::erase_if(probes, [](const CandidateProbe& p) { return !p.version || !p.version->isSupported(); });
  // Stable, so candidates found as A 3.11.4, B 3.12.1, C 3.11.4 come out as B, A, C.
  std::stable_sort(probes.begin(), probes.end(),
                   [](const CandidateProbe& a, const CandidateProbe& b) { return *a.version > *b.version; });
  return probes;
}

std::vector<ParakeetPython::CandidateProbe> ParakeetPython::localRuntimeProbes() const {
  std::vector<CandidateProbe> probes = probeCandidates();
  const std::string venv = managedEnvironmentInterpreter().string();
  const std::string runtime = managedRuntimeInterpreter().string();
  // Comparing text is enough because candidateExecutables takes these two paths from the same
  // functions.
  std::erase_if(probes, [&](const CandidateProbe& p) { return p.executable == venv || p.executable == runtime; });
  return probes;
}

std::vector<std::string> ParakeetPython::skippedCandidateReport() const {
  std::vector<std::string> lines;
  // Starts from probeAll because probeCandidates has already removed the entries this report is
  // about.
  for (const auto& probe : probeAll()) {
    if (!probe.version)
      lines.push_back("Skipping " + probe.executable + ": " + probeFailureReason(probe));
    else if (!probe.version->isSupported())
      lines.push_back("Skipping " + probe.executable + ": Python " + probe.version->text() +
                      " is unsupported; requires Python 3.10+.");
  }
  return lines;
}

std::string ParakeetPython::probeFailureReason(const CandidateProbe& probe) {
  std::string log = unicode::trimmed(probe.probeLog);
  if (log.empty()) return "failed to probe interpreter version";
  std::string lower = unicode::lowercased(log);
  for (const char* marker : {"xcode license", "xcode and apple sdks license", "active developer path", "command line tools"})
    if (lower.find(marker) != std::string::npos)
      return "macOS developer tools are not available; this is not a customer Python runtime";
  return log;
}

std::optional<std::string> ParakeetPython::findBackendExecutable() const {
  for (const auto& probe : probeCandidates()) {
    // Only the exit status counts. The first success is the newest interpreter that has the
    // package, and each failure before it may take up to importProbeSeconds.
    if (runPython(probe.executable, importProbeArguments(), services_.importProbeSeconds).status == 0) {
      rememberExecutable(probe.executable);
      return probe.executable;
    }
  }
  return std::nullopt;
}

std::string ParakeetPython::resolvePythonExecutable() const {
  if (auto backend = findBackendExecutable()) return *backend;
  // Runs the version probes a second time. An interpreter chosen here has passed only the version
  // check; its import has just failed.
  auto probes = probeCandidates();
  if (!probes.empty()) {
    rememberExecutable(probes.front().executable);
    return probes.front().executable;
  }
  // Nothing was found to work, so this fallback is not remembered.
  return "python3";
}

void ParakeetPython::rememberExecutable(const std::string& executable) const {
  std::string v = unicode::trimmed(executable);
  if (v.empty()) return;
  // The same rule as CandidateList::add, so a stored value would pass as a candidate when it is
  // read back.
  if (v.find('/') != std::string::npos && !isExecutableFile(v)) return;
  // Calling an empty std::function throws, so services without this callback simply store nothing.
  if (services_.storeExecutable) services_.storeExecutable(v);
}

void ParakeetPython::forgetManagedExecutable(Defaults& defaults, const std::filesystem::path& managedDirectory) {
  auto stored = defaults.string(executableKey);
  if (!stored) return;
  std::string managed = managedDirectory.string();
  while (managed.size() > 1 && managed.back() == '/') managed.pop_back();
  if (stored->rfind(managed, 0) == 0) defaults.remove(executableKey);
}

ParakeetPythonServices makeParakeetPythonServices(std::shared_ptr<Processes> processes,
                                                  std::shared_ptr<const Environment> environment,
                                                  std::shared_ptr<Defaults> defaults,
                                                  std::shared_ptr<MainQueue> mainQueue,
                                                  std::filesystem::path managedDirectory) {
  ParakeetPythonServices s;
  s.processes = std::move(processes);
  s.environment = std::move(environment);
  s.rememberedExecutable = defaults->string(ParakeetPython::executableKey);
  // The shared pointers are captured by value, so the settings and the queue outlive this call.
  // The callback returns before the value is written.
  s.storeExecutable = [defaults, mainQueue](const std::string& executable) {
    mainQueue->async([defaults, executable] { defaults->set(ParakeetPython::executableKey, executable); });
  };
  s.managedDirectory = std::move(managedDirectory);
  return s;
}

}  // namespace vk
