/*
 * Obtains a private Python runtime, builds a virtual environment from a given interpreter, and
 * deletes both again. Installing the runtime runs in a fixed order: probe what is on disk,
 * download to a partial file, check the digest, unpack, then probe the result before reporting its
 * path. That path can then be handed to the environment step, which rebuilds its folder from
 * scratch. Failures come back as a status or flag together with the log text gathered so far. The
 * methods are const and keep nothing in memory between calls, so what carries over is the files
 * under the managed directory.
 */
#include "localai/ManagedPython.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/Sha256.h"
#include "platform/Unicode.h"

namespace vk {

namespace {


// Both checks follow symbolic links, so a linked interpreter is judged by its target. The
// regular-file test is needed because directories usually carry the execute bit too. A missing
// path or a failed lookup gives false.
bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Joins log lines with line feeds; a text that starts with one is glued on as it is.
class LogLines {
 public:
  // Adding "a", "b" and "\nc" gives "a\nb\nc", with no blank line before the last. The size test
  // comes first because front() on an empty string is undefined.
  void add(const std::string& line) {
    if (!text_.empty() && !(line.size() > 0 && line.front() == '\n')) text_ += '\n';
    text_ += line;
  }
  // Trimming only decides whether there is anything to add; the text itself goes in with its
  // whitespace intact.
  void addIfAny(const std::string& line) {
    if (!unicode::trimmed(line).empty()) add(line);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

ManagedPython::Result failure(const LogLines& log) { return {1, std::nullopt, log.text()}; }


// The callback may be empty, and calling an empty std::function would throw.
void report(const ManagedPython::Progress& progress, const std::string& text) {
  if (progress) progress(text);
}

}  // namespace

// python_ is built from the member services_, since the parameter has been moved from by then.
// This relies on services_ being declared before python_ in the class.
ManagedPython::ManagedPython(ManagedPythonServices services)
    : services_(std::move(services)), python_(services_.python) {}

// Without an injected remover, a path that does not exist is no error and gives the empty success
// text, so a folder can be cleared without testing for it first.
std::string ManagedPython::removeAll(const std::filesystem::path& path) const {
  std::error_code ec;
  if (services_.removeTree)
    ec = services_.removeTree(path);
  else
    std::filesystem::remove_all(path, ec);
  return ec ? ec.message() : std::string();
}

std::filesystem::path ManagedPython::runtimeFolder() const {
  return services_.python.managedDirectory / "Runtime" / ManagedPythonServices::runtimeVersionTag;
}
std::filesystem::path ManagedPython::archivePath() const {
  return services_.python.managedDirectory / "Runtime" / ManagedPythonServices::runtimeArchiveName;
}
// The suffix must match the one downloadRuntimeArchive appends to its destination, or this would
// point away from the file a resumed download uses.
std::filesystem::path ManagedPython::partialArchivePath() const {
  return archivePath().string() + ".partial";
}
std::filesystem::path ManagedPython::environmentFolder() const { return services_.python.managedDirectory / ".venv"; }

// Returns status 0 with the interpreter path, or status 1 with no path and a log that says which
// step stopped it. An early failure, before the download starts, returns its own message instead
// of the collected log.
ManagedPython::Result ManagedPython::ensureManagedRuntime(const Progress& progress) const {
  LogLines log;
  const std::filesystem::path interpreter = python_.managedRuntimeInterpreter();
  std::error_code ec;
  // A runtime that can be run and reports a supported version is reused without touching the
  // network. One that runs but fails the probe is deleted, and a failed deletion ends the call.
  if (isExecutableFile(interpreter)) {
    auto probe = python_.probe(interpreter.string());
    if (probe.version && probe.version->isSupported()) {
      report(progress, "Python ready");
      return {0, interpreter.string(),
              "Using managed Python runtime at " + interpreter.string() + " (Python " + probe.version->text() + ")"};
    }
    if (std::string error = removeAll(runtimeFolder()); !error.empty())
      return {1, std::nullopt, "Failed to remove invalid managed Python runtime: " + error};
    log.add("Removed invalid managed Python runtime at " + runtimeFolder().string());
  }
  std::filesystem::create_directories(services_.python.managedDirectory / "Runtime", ec);
  if (ec) return {1, std::nullopt, "Failed to create managed runtime directory: " + ec.message()};
  // Drops a finished archive left by an earlier run. The partial file has a different name and
  // survives, so its download can still be resumed.
  std::filesystem::remove(archivePath(), ec);

  report(progress, "Python 0%");
  log.add(std::string("Downloading managed Python runtime ") + ManagedPythonServices::runtimeVersionTag);
  Step download = downloadRuntimeArchive(services_.runtimeURL, archivePath(), progress);
  log.addIfAny(download.message);
  if (download.failed) return failure(log);

  // Nothing from the download is used before its digest matches; a wrong
  // file is removed so the next attempt fetches it anew.
  std::string readError;
  auto digest = sha256HexOfFile(archivePath(), &readError);
  if (!digest) {
    std::filesystem::remove(archivePath(), ec);
    log.add("\nFailed to verify managed Python runtime checksum: " + readError);
    return failure(log);
  }
  // Both digests are lowercased because hexadecimal text may come in either case.
  if (unicode::lowercased(*digest) != unicode::lowercased(services_.runtimeSha256)) {
    std::filesystem::remove(archivePath(), ec);
    log.add("\nManaged Python runtime checksum mismatch.");
    return failure(log);
  }
  report(progress, "Verifying Python");
  log.add("Verified managed Python runtime checksum");

  // A folder whose interpreter was missing or not executable skipped the removal further up, so
  // leftovers are cleared here before unpacking.
  removeAll(runtimeFolder());
  std::filesystem::create_directories(runtimeFolder(), ec);
  if (ec) {
    std::filesystem::remove(archivePath(), ec);
    log.add("\nFailed to prepare managed Python runtime directory: " + ec.message());
    return failure(log);
  }
  report(progress, "Extracting Python");
  Step extraction = extractRuntimeArchive(archivePath(), runtimeFolder());
  log.addIfAny(extraction.message);
  // The archive goes whether or not unpacking worked; from here on the unpacked folder alone
  // matters.
  std::filesystem::remove(archivePath(), ec);
  if (extraction.failed) {
    // A half-unpacked runtime is never left to be mistaken for one.
    removeAll(runtimeFolder());
    return failure(log);
  }
  // The interpreter path comes from python_ while the archive decides the layout, so a successful
  // extraction does not yet prove that the two agree.
  if (!isExecutableFile(interpreter)) {
    removeAll(runtimeFolder());
    log.add("\nManaged Python runtime executable was not found at " + interpreter.string());
    return failure(log);
  }
  // A file with the execute bit may still fail to start or report an unsupported version, so it
  // has to be run once before its path is handed out.
  auto probe = python_.probe(interpreter.string());
  if (!probe.version || !probe.version->isSupported()) {
    removeAll(runtimeFolder());
    log.add("\nManaged Python runtime probe failed: " +
            (probe.version ? probe.version->text() : ParakeetPython::probeFailureReason(probe)));
    return failure(log);
  }
  report(progress, "Python ready");
  log.add("Installed managed Python runtime at " + runtimeFolder().string() + " (Python " + probe.version->text() + ")");
  return {0, interpreter.string(), log.text()};
}

// Fetches into a sibling partial file and renames it once complete, so the destination name does
// not appear for a half-finished download. The digest check is left to the caller.
ManagedPython::Step ManagedPython::downloadRuntimeArchive(const std::string& url,
                                                          const std::filesystem::path& destination,
                                                          const Progress& progress) const {
  DownloadRequest request;
  request.url = url;
  request.connectTimeoutSeconds = services_.connectTimeoutSeconds;
  request.totalTimeoutSeconds = services_.downloadTimeoutSeconds;
  // Matches no real percentage, so the first computed value is reported even when it is 0.
  int lastPercent = -1;
  // Captures locals by reference, so it must not be called after this method returns.
  request.progress = [&](int64_t received, int64_t total) {
    // Without a known total there is no percentage to compute, and the division below would be by
    // zero.
    if (total <= 0 || received <= 0) return;
    // Rounds to the nearest whole number: of 1000 bytes, 4 received is 0.4 and gives 0, while 5 is
    // 0.5 and gives 1. The clamp keeps the text within 100 should more arrive than was announced.
    int percent = static_cast<int>(std::lround(100.0 * static_cast<double>(received) / static_cast<double>(total)));
    percent = std::clamp(percent, 0, 100);
    // Data arrives in many small pieces; passing on just the changes spares the listener repeated
    // identical texts.
    if (percent == lastPercent) return;
    lastPercent = percent;
    report(progress, "Python " + std::to_string(percent) + "%");
  };
  // An interrupted download goes on from where it stopped.
  const std::filesystem::path partial = destination.string() + ".partial";
  DownloadOutcome out = services_.downloads->fetchToFile(request, partial, true);
  std::error_code ec;
  using S = DownloadOutcome::Status;
  if (!out.ok()) {
    // Only a broken connection leaves something worth resuming.
    if (out.status != S::transportError) std::filesystem::remove(partial, ec);
    if (out.status == S::httpError)
      return {true, "Managed Python runtime download returned HTTP " + std::to_string(out.httpStatus) + "."};
    if (out.status == S::fileError) return {true, "Failed to store managed Python runtime: " + out.error};
    return {true, "Failed to download managed Python runtime: " + out.error};
  }
  std::filesystem::remove(destination, ec);
  // The rename overwrites whatever the removal above left in ec, so the test below judges the
  // rename alone.
  std::filesystem::rename(partial, destination, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return {true, "Failed to store managed Python runtime: " + ec.message()};
  }
  return {false, "Downloaded managed Python runtime to " + destination.string()};
}


// A failure may leave some files in the folder; ensureManagedRuntime deletes them.
ManagedPython::Step ManagedPython::extractRuntimeArchive(const std::filesystem::path& archive,
                                                         const std::filesystem::path& folder) const {
  ArchiveExtraction extraction = extractTarGz(archive, folder, services_.archiveLimits);
  if (!extraction.ok) return {true, "Failed to extract managed Python runtime: " + extraction.error};
  return {false, "Extracted managed Python runtime into " + folder.string()};
}

// An existing environment is not reused: it is deleted and built anew, along with any packages in
// it. A failure after creation leaves the new folder in place, and the next call clears it.
ManagedPython::Result ManagedPython::createManagedEnvironment(const std::string& python) const {
  LogLines log;
  std::error_code ec;
  std::filesystem::create_directories(services_.python.managedDirectory, ec);
  if (ec) return {1, std::nullopt, "Failed to create managed Python directory: " + ec.message()};
  const std::filesystem::path venv = environmentFolder();
  // symlink_status looks at the link itself, so a dangling link at this path also counts as
  // present and is removed before venv runs.
  if (std::filesystem::exists(std::filesystem::symlink_status(venv, ec))) {
    if (std::string error = removeAll(venv); !error.empty()) {
      log.add("\nFailed to reset managed Python environment: " + error);
      return failure(log);
    }
    log.add("Removed existing managed Python environment at " + venv.string());
  }
  const std::vector<std::string> arguments{"-m", "venv", venv.string()};
  log.add("$ " + python + " -m venv " + venv.string());
  ParakeetPython::RunResult run = python_.runPython(python, arguments, services_.environmentSeconds);
  log.addIfAny(run.output);
  // Passes on the child's own status instead of 1, so the caller can tell how the command ended.
  if (run.status != 0) return {run.status, std::nullopt, log.text()};
  const std::filesystem::path interpreter = python_.managedEnvironmentInterpreter();
  if (!isExecutableFile(interpreter)) {
    log.add("Managed Python executable was not created at " + interpreter.string());
    return failure(log);
  }
  auto probe = python_.probe(interpreter.string());
  if (!probe.version || !probe.version->isSupported()) {
    log.add("Managed Python probe failed for " + interpreter.string());
    log.addIfAny(probe.probeLog);
    return failure(log);
  }
  log.add("Created managed Python environment at " + venv.string() + " using " + python + " (Python " +
          probe.version->text() + ")");
  return {0, interpreter.string(), log.text()};
}

// An absent folder is a note, not an error, so a repeated removal succeeds. Failure on one folder
// does not stop the attempt on the other, and the log lists notes before errors.
ManagedPython::Removal ManagedPython::removeManagedPython() const {
  std::vector<std::string> notes, errors;
  auto removeOne = [&](const std::filesystem::path& folder, const std::string& what) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
      notes.push_back("Managed Python " + what + " was not present.");
      return;
    }
    if (std::string error = removeAll(folder); !error.empty())
      errors.push_back("Failed to remove managed Python " + what + ": " + error);
    else
      notes.push_back("Removed managed Python " + what + " at " + folder.string());
  };
  removeOne(environmentFolder(), "environment");
  // Takes the whole "Runtime" folder rather than one version's, which also clears a waiting
  // partial download.
  removeOne(services_.python.managedDirectory / "Runtime", "runtime");
  // Runs even when a removal failed, so a remembered interpreter is dropped although its folder
  // may remain.
  if (services_.forgetManagedExecutable) services_.forgetManagedExecutable();
  LogLines log;
  for (const auto& line : notes) log.add(line);
  for (const auto& line : errors) log.add(line);
  return {!errors.empty(), log.text()};
}

// Gives one path or none. The managed directory must not end in a slash: parent_path() would then
// strip just the slash, and "Models" would be looked for inside the managed folder.
std::vector<std::filesystem::path> ManagedPython::legacyModelDirectories() const {
  // "Models" sits in the application's data folder, beside "ParakeetPython".
  const std::filesystem::path folder =
      services_.python.managedDirectory.parent_path() / "Models" / legacyModelFolderName;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return {};
  return {folder};
}

// Carries on after a failure, so each folder found ends up in exactly one of the two lists.
LegacyModelRemoval ManagedPython::removeLegacyModelDirectories() const {
  LegacyModelRemoval removal;
  for (const auto& folder : legacyModelDirectories()) {
    if (std::string error = removeAll(folder); !error.empty())
      removal.failures.push_back("Failed to remove " + folder.filename().string() + ": " + error);
    else
      removal.removed.push_back(folder);
  }
  return removal;
}

}  // namespace vk
