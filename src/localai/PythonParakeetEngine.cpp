/*
 * Transcribes a growing audio buffer by sending snapshots of it to a long-lived Python child and
 * handing the texts back on the main queue. Each snapshot is copied under a lock, tagged with a
 * sequence id and a session generation, and queued; the serial inference queue writes it to a WAV
 * file and exchanges one request and reply with the child. Ids drop work that newer work has
 * overtaken, and generations drop results from before a reset. A successful load must come first:
 * until then no partials are scheduled and finalize answers with an empty text. Locks are taken in
 * turn, not nested.
 */
#include "localai/PythonParakeetEngine.h"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/Log.h"
#include "core/WordHelpers.h"
#include "localai/ParakeetEngineError.h"
#include "localai/ParakeetProtocol.h"
#include "localai/ParakeetPython.h"
#include "platform/FileIO.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Kind = ParakeetEngineError::Kind;

constexpr size_t firstPartialSamples = 2400;  // 0.15 s
constexpr size_t laterPartialSamples = 4800;  // 0.3 s
constexpr double sampleRate = 16000;

ParakeetEngineError missingOutput(const std::string& detail) { return {Kind::missingOutput, detail}; }
ParakeetEngineError modelNotFound(const std::string& detail) { return {Kind::modelNotFound, detail}; }

SteadyClock::time_point deadlineAfter(double seconds) {
  // The clock counts in whole ticks, so the fractional seconds need an explicit cast.
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

double secondsUntil(SteadyClock::time_point deadline) {
  return std::chrono::duration<double>(deadline - SteadyClock::now()).count();
}

std::string seconds(size_t samples) { return formatFixed(static_cast<double>(samples) / sampleRate, 1); }

void logStderrLine(std::string_view line) {
  std::string text = parakeet_protocol::classifyStderrLine(line);
  if (!text.empty()) log("ParakeetEngine: " + text);
}

}  // namespace

// What the inference queue and the result hops use. The engine owns it; queued
// work holds it weakly, so a released engine runs nothing, and the engine,
// which owns the queue, is never let go of on it.
struct PythonParakeetEngine::Core : std::enable_shared_from_this<Core> {
  explicit Core(ParakeetEngineServices s) : services(std::move(s)) {}

  // Const, so the main thread and the inference queue can read the settings without a lock.
  const ParakeetEngineServices services;

  // Main thread only.
  TextHandler onPartialResult, onFinalResult;

  mutable std::mutex bufferLock;
  // Holds the whole session since the last reset, seed included. Snapshots copy it without
  // removing anything, so it grows until the next reset.
  std::vector<float> audioBuffer;     // guarded by bufferLock
  // The buffer's size when the last partial was scheduled; the next one is due by growth from
  // here.
  size_t lastPartialSampleCount = 0;  // guarded by bufferLock
  bool isFirstPartial = true;         // guarded by bufferLock
  size_t appendCallCount = 0;         // guarded by bufferLock
  // Which session the buffer belongs to; raised by every reset, under bufferLock.
  std::atomic<uint64_t> sessionGeneration{0};

  mutable std::mutex inferenceStateLock;
  // Because it carries on across resets, work queued in an earlier session can never share an id
  // with work of the current one.
  uint64_t inferenceSequenceID = 0;    // guarded by inferenceStateLock; never reset
  // Ids start at 1, so 0 here and in the final's field below means that none is queued.
  uint64_t latestQueuedPartialID = 0;  // guarded by inferenceStateLock
  uint64_t latestQueuedFinalID = 0;    // guarded by inferenceStateLock

  mutable std::mutex finalInferenceStateLock;
  // Raised by finalize; lowered by the latest final's delivery or by a reset.
  bool finalInferencePending = false;  // guarded by finalInferenceStateLock

  // Set by load and never cleared, even when the child dies later; the next request then starts a
  // new one.
  std::atomic<bool> loaded{false};
  // Set when the engine is released: waits on the child end within one slice.
  std::atomic<bool> closed{false};

  // Serialises starting, stopping and talking to the child.
  std::mutex processLock;
  std::unique_ptr<ChildProcess> child;  // guarded by processLock
  // Carries on across restarts, so a number is never used twice, not even with a fresh child.
  uint64_t requestCounter = 0;          // guarded by processLock

  // MARK: child process (processLock held)

  void stopPersistentProcess() {
    // Doing nothing without a child lets error paths stop it again after startPersistentProcess
    // has already done so.
    if (!child) return;
    child->terminate(services.limits.stopGraceSeconds);
    child.reset();
  }

  void startPersistentProcess() {
    // An earlier child goes first, so there is at most one at a time and a second load acts as a
    // restart.
    stopPersistentProcess();
    if (closed) throw modelNotFound("engine released");
    if (services.serverScript.empty()) throw modelNotFound("python backend failed to initialize: server script missing");
    // The script travels as an argument rather than a file. For a bare interpreter name, the PATH
    // set below also decides which one /usr/bin/env finds.
    ProcessCommand command = ParakeetPython::commandFor(services.pythonExecutable, {"-u", "-c", services.serverScript});
    command.environment = {{"PYTHONUTF8", "1"},
                           {"PYTHONUNBUFFERED", "1"},
                           {"PATH", parakeet_protocol::childPath(services.path)}};
    command.environment.insert(command.environment.end(), services.childEnvironment.begin(),
                               services.childEnvironment.end());
    Processes::Spawned spawned = services.processes->spawn(command, logStderrLine);
    if (!spawned.child) throw modelNotFound("python runtime not available: " + services.pythonExecutable);
    child = std::move(spawned.child);
    // The model name has to be the first line written: the wait for the ready line starts only
    // after it.
    if (!child->write(parakeet_protocol::modelLine(services.modelName), services.limits.writeSeconds)) {
      stopPersistentProcess();
      throw modelNotFound("python backend failed to initialize: the model name could not be sent");
    }
    ChildProcess::Read first = readPythonResponseLine(services.limits.readySeconds);
    // A child that never said ready is of no use; it goes at once.
    if (first.status != ChildProcess::ReadStatus::line) {
      stopPersistentProcess();
      throw failedRead(first.status);
    }
    if (!parakeet_protocol::isReadyLine(first.line)) {
      stopPersistentProcess();
      throw modelNotFound("python backend failed to initialize: " + parakeet_protocol::forDisplay(first.line));
    }
  }

  ParakeetEngineError failedRead(ChildProcess::ReadStatus status) const {
    switch (status) {
      case ChildProcess::ReadStatus::timedOut: return missingOutput("timeout waiting for python response");
      case ChildProcess::ReadStatus::oversized: return missingOutput("python response line too long");
      // Releasing the engine also shows up as an ended read, so the closed flag picks the wording.
      default:
        return missingOutput(closed ? "engine released" : "persistent python process exited unexpectedly");
    }
  }

  // The next line of the child's output, in slices, so a child that died or a
  // released engine is noticed within one slice.
  ChildProcess::Read readPythonResponseLine(double timeoutSeconds) {
    const auto deadline = deadlineAfter(timeoutSeconds);
    while (true) {
      // Reported as ended, so callers need no separate case for a released engine.
      if (closed || !child) return {ChildProcess::ReadStatus::ended, {}};
      const double left = secondsUntil(deadline);
      // With no time left, the result is a timeout even if a line is already waiting.
      if (left <= 0) return {ChildProcess::ReadStatus::timedOut, {}};
      // Never waits past the deadline: with 0.3 s left and a slice of 1 s, the wait is 0.3 s.
      ChildProcess::Read read = child->readLine(std::min(left, services.limits.pollSliceSeconds));
      // A timeout here ends only the slice, so the loop checks the flags and the deadline again;
      // other results go straight back.
      if (read.status != ChildProcess::ReadStatus::timedOut) return read;
    }
  }

  // One request and its reply, with a single retry on a fresh child.
  std::string transcribeWithPersistentProcess(const std::string& audioPath, bool isRetry) {
    // Also catches a child that exited between two requests, without spending the retry on it.
    if (!child || !child->isRunning()) {
      log("ParakeetEngine: persistent process not running, restarting...");
      try {
        startPersistentProcess();
      } catch (const ParakeetEngineError&) {
        // On the first attempt the start error passes through unchanged and there is no retry; a
        // failed start during the retry becomes missingOutput.
        if (!isRetry) throw;
        stopPersistentProcess();
        throw missingOutput("persistent python process failed to restart");
      }
    }
    try {
      // Any failure thrown from here leads to a restart and one retry, including an error message
      // the child itself sent back.
      return exchange(audioPath);
    } catch (const ParakeetEngineError& e) {
      // A child that failed a request may still answer it later; it is never
      // asked again, the retry included.
      stopPersistentProcess();
      if (isRetry || closed) throw;
      log(std::string("ParakeetEngine: transcribe failed, restarting process: ") + e.what());
      // The recursion goes one level deep, because a failure with isRetry set is thrown on. A
      // request is therefore sent at most twice.
      return transcribeWithPersistentProcess(audioPath, true);
    }
  }

  std::string exchange(const std::string& audioPath) {
    if (!child) throw missingOutput("persistent process stdin not available");
    const uint64_t id = ++requestCounter;
    if (!child->write(parakeet_protocol::requestLine(id, audioPath), services.limits.writeSeconds))
      throw missingOutput("persistent process stdin not available");
    // One deadline covers the whole loop, so a run of stale replies cannot extend the wait.
    const auto deadline = deadlineAfter(services.limits.replySeconds);
    while (true) {
      ChildProcess::Read read = readPythonResponseLine(std::max(0.0, secondsUntil(deadline)));
      if (read.status != ChildProcess::ReadStatus::line) throw failedRead(read.status);
      parakeet_protocol::Reply reply = parakeet_protocol::parseReply(read.line, id);
      using R = parakeet_protocol::Reply::Kind;
      switch (reply.kind) {
        case R::text: return reply.value;
        case R::error: throw missingOutput("python error: " + reply.value);
        case R::unexpected: throw missingOutput("unexpected python response: " + reply.value);
        case R::malformed: throw missingOutput("malformed python response: " + reply.value);
        case R::stale:
          log("ParakeetEngine: ignored python reply to request " + std::to_string(reply.id) + " while waiting for " +
              std::to_string(id));
          // Continues the loop, not the switch: the reply to this request may still follow on the
          // same child.
          continue;
      }
    }
  }

  // MARK: inference (inference queue)

  std::string transcribe(const std::vector<float>& samples) {
    // Nothing to hear, so the empty text comes back without a file or a request.
    if (samples.empty()) return {};
    // A failure here needs no check of its own: mkdtemp then fails as well and reports the reason.
    std::error_code ec;
    std::filesystem::create_directories(services.temporaryDirectory, ec);
    // A private folder (0700, unique name) per inference: nobody else can
    // plant or read the audio.
    std::string pattern = (services.temporaryDirectory / "vantrel-kesto-parakeet-tdt-XXXXXX").string();
    // mkdtemp writes the unique name over the X characters in place, so the path may be read from
    // the string only afterwards.
    if (!::mkdtemp(pattern.data())) throw missingOutput(std::string("temporary folder: ") + std::strerror(errno));
    const std::filesystem::path folder(pattern);
    // Removes the folder on every way out, exceptions included, but not before the exchange has
    // ended, since the child reads the file during it. The error code keeps a failed removal from
    // throwing in the destructor.
    struct RemoveFolder {
      std::filesystem::path path;
      ~RemoveFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } removeFolder{folder};
    std::optional<std::string> wav = parakeet_protocol::encodeWav(samples);
    if (!wav) throw missingOutput("audio buffer too large");
    const std::filesystem::path file = folder / "input.wav";
    std::string error;
    if (!writeFileAtomically(file, *wav, &error)) throw missingOutput("audio file: " + error);
    // Taken only once the file is written, so load and the destructor do not wait for disk work.
    std::lock_guard lock(processLock);
    return transcribeWithPersistentProcess(file.string(), false);
  }

  bool isLatestFinal(uint64_t id) const {
    std::lock_guard lock(inferenceStateLock);
    return latestQueuedFinalID == id;
  }

  void releasePending(uint64_t id) {
    // An older final must not clear the flag for a newer one: with finals 5 and 7 queued, the
    // result of 5 leaves it set. After a reset the latest id is 0 and nothing matches.
    if (!isLatestFinal(id)) return;
    std::lock_guard lock(finalInferenceStateLock);
    finalInferencePending = false;
  }

  bool isStaleBeforeWork(bool isFinal, uint64_t id) const {
    std::lock_guard lock(inferenceStateLock);
    // Only a newer final or a reset makes a final stale; later partials do not.
    if (isFinal) return id != latestQueuedFinalID;
    // A partial gives way to a later final and to a newer partial. With partial 3 and final 4
    // queued, 3 is skipped; a partial 5 queued after that final still runs.
    return (latestQueuedFinalID != 0 && latestQueuedFinalID >= id) || id != latestQueuedPartialID;
  }

  void runInference(const std::vector<float>& samples, bool isFinal, uint64_t id, uint64_t generation) {
    if (closed || isStaleBeforeWork(isFinal, id)) return;
    if (!loaded) {
      log("ParakeetEngine: backend not loaded");
      if (isFinal) {
        deliver(true, {}, generation, id);
      }
      return;
    }
    const auto started = SteadyClock::now();
    std::string text;
    try {
      text = transcribe(samples);
    } catch (const std::exception& e) {
      log(std::string("ParakeetEngine: inference error: ") + e.what());
      // A lost partial needs no answer, because the next snapshot contains the same audio again.
      if (!isFinal) return;
      if (!isLatestFinal(id)) {
        log("ParakeetEngine: discarding stale final inference " + std::to_string(id));
        return;
      }
      // A failed final still delivers an empty text, so whoever called finalize gets an answer and
      // the pending flag is cleared.
      deliver(true, {}, generation, id);
      return;
    }
    // Checked again because a newer final or a reset may have come in while the child was working.
    if (isFinal && !isLatestFinal(id)) {
      log("ParakeetEngine: discarding stale final inference " + std::to_string(id));
      return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count();
    const std::string line = std::string("ParakeetEngine: ") + (isFinal ? "final" : "partial") + " inference " +
                             std::to_string(ms) + "ms, " + std::to_string(samples.size()) + " samples -> '" +
                             firstCharacters(text, 80) + "'";
    if (isFinal)
      log(line);
    else
      verboseLog(line);
    deliver(isFinal, std::move(text), generation, id);
  }

  // Hands a text to the session it was made for, on the main queue. A text of
  // an earlier session (the buffer was reset since) reaches nobody. A final is
  // no longer pending once its handler runs, never before it is on its way.
  void deliver(bool isFinal, std::string text, uint64_t generation, uint64_t id) {
    // Weak, so a delivery still waiting in the main queue does not keep a released engine's state
    // alive.
    std::weak_ptr<Core> weak = weak_from_this();
    services.mainQueue->async([weak, isFinal, text = std::move(text), generation, id] {
      auto core = weak.lock();
      if (!core) return;
      // Comes before the handler, so a handler that asks finalInferencePending already gets false.
      if (isFinal) core->releasePending(id);
      if (generation != core->sessionGeneration.load()) {
        verboseLog(std::string("ParakeetEngine: dropped ") + (isFinal ? "final" : "partial") +
                   " result of an earlier session");
        return;
      }
      // A copy, so the handler can replace itself through the setters while it runs.
      TextHandler handler = isFinal ? core->onFinalResult : core->onPartialResult;
      if (handler) handler(text);
    });
  }
};

std::string PythonParakeetEngine::resolveModelName(const Environment& environment, const Defaults& defaults) {
  // The environment wins over the stored setting, and a value of only spaces counts as absent in
  // both.
  if (auto value = environment.get(modelVariable)) {
    std::string name = unicode::trimmed(*value);
    if (!name.empty()) return name;
  }
  if (auto value = defaults.string(modelKey)) {
    std::string name = unicode::trimmed(*value);
    if (!name.empty()) return name;
  }
  return defaultModel;
}

std::string PythonParakeetEngine::readServerScript(const std::filesystem::path& resources) {
  // Reads at most 1 MiB. A failed read gives an empty script, which startPersistentProcess refuses
  // with an error.
  FileContents contents = readWholeFile(resources / "parakeet_server.py", 1 << 20);
  return contents.status == ReadStatus::ok ? contents.bytes : std::string();
}

// The queue comes from core_->services, so core_ has to be initialised first; members are
// initialised in the order the class declares them, not in the order written here.
PythonParakeetEngine::PythonParakeetEngine(ParakeetEngineServices services)
    : core_(std::make_shared<Core>(std::move(services))),
      inferenceQueue_(core_->services.queues->makeSerialQueue("com.vantrelkesto.parakeet-tdt.inference")) {}

PythonParakeetEngine::~PythonParakeetEngine() {
  // Has to be set before the queue is released: the running inference then stops waiting and the
  // queued ones return at once. Otherwise this could wait for the full reply limit and a retry.
  core_->closed = true;
  // Lets the running inference end (within one read slice) and the queued ones pass.
  inferenceQueue_.reset();
  std::lock_guard lock(core_->processLock);
  core_->stopPersistentProcess();
}

void PythonParakeetEngine::load() {
  {
    std::lock_guard lock(core_->processLock);
    // Blocks until the child is ready or has failed. On failure it throws, and the engine is not
    // marked as loaded below.
    core_->startPersistentProcess();
  }
  core_->loaded = true;
  log("ParakeetEngine: backend ready (model=" + core_->services.modelName +
      ", python=" + core_->services.pythonExecutable + ")");
}

bool PythonParakeetEngine::isLoaded() const { return core_->loaded; }

const std::string& PythonParakeetEngine::pythonExecutable() const { return core_->services.pythonExecutable; }

void PythonParakeetEngine::reset(std::vector<float> seedSamples) {
  Core& c = *core_;
  {
    std::lock_guard lock(c.bufferLock);
    // The seed counts towards the first partial: after 2000 seed samples, 400 more are enough.
    // Resetting schedules nothing by itself.
    c.audioBuffer = std::move(seedSamples);
    c.lastPartialSampleCount = 0;
    c.isFirstPartial = true;
    c.appendCallCount = 0;
    // Raised under the same lock that replaces the buffer, so a snapshot's audio and generation
    // always belong together.
    ++c.sessionGeneration;
  }
  {
    std::lock_guard lock(c.inferenceStateLock);
    // With both ids at 0, inferences still waiting in the queue are stale. One already with the
    // child runs on, and its text is dropped by its generation.
    c.latestQueuedPartialID = 0;
    c.latestQueuedFinalID = 0;
  }
  std::lock_guard lock(c.finalInferenceStateLock);
  // A final cut off by the reset no longer matches the latest id, so releasePending would leave
  // the flag set.
  c.finalInferencePending = false;
}

void PythonParakeetEngine::appendAudio(std::span<const float> samples) {
  if (samples.empty()) return;
  {
    std::lock_guard lock(core_->bufferLock);
    core_->audioBuffer.insert(core_->audioBuffer.end(), samples.begin(), samples.end());
    ++core_->appendCallCount;
  }
  // Called after the lock is released, since it takes bufferLock itself and a std::mutex cannot be
  // locked twice by one thread.
  schedulePartialInference();
}

size_t PythonParakeetEngine::appendCallCount() const {
  std::lock_guard lock(core_->bufferLock);
  return core_->appendCallCount;
}

void PythonParakeetEngine::schedulePartialInference() {
  Core& c = *core_;
  // Audio that arrives before loading stays in the buffer and is part of the first snapshot
  // afterwards.
  if (!c.loaded) return;
  std::vector<float> snapshot;
  uint64_t generation = 0;
  size_t count = 0;
  {
    std::lock_guard lock(c.bufferLock);
    count = c.audioBuffer.size();
    const size_t needed = c.isFirstPartial ? firstPartialSamples : laterPartialSamples;
    // In chunks of 1600 samples, the first partial comes at 3200, the first size to reach 2400,
    // and the second at 8000, which is 3200 + 4800.
    if (count < c.lastPartialSampleCount + needed) return;
    c.lastPartialSampleCount = count;
    c.isFirstPartial = false;
    // The whole session is copied, not just the new part, so each partial text covers everything
    // since the reset.
    snapshot = c.audioBuffer;
    generation = c.sessionGeneration;
  }
  uint64_t id = 0;
  {
    std::lock_guard lock(c.inferenceStateLock);
    id = ++c.inferenceSequenceID;
    // Makes partials still waiting stale, so a slow child skips ahead to the newest snapshot
    // instead of working through a backlog.
    c.latestQueuedPartialID = id;
  }
  verboseLog("ParakeetEngine: scheduling partial " + std::to_string(id) + ", " + std::to_string(count) +
             " samples (" + seconds(count) + "s)");
  queueInference(std::move(snapshot), false, id, generation);
}

// Set without a lock because deliver reads the handlers on the main queue; a call from another
// thread would race with it.
void PythonParakeetEngine::setOnPartialResult(TextHandler handler) { core_->onPartialResult = std::move(handler); }

void PythonParakeetEngine::setOnFinalResult(TextHandler handler) { core_->onFinalResult = std::move(handler); }

void PythonParakeetEngine::finalize() {
  Core& c = *core_;
  if (!c.loaded) {
    log("ParakeetEngine: finalize called but backend not ready");
    TextHandler handler = c.onFinalResult;
    // Runs directly on the caller's thread, before finalize returns, unlike the usual delivery
    // through the main queue.
    if (handler) handler({});
    return;
  }
  std::vector<float> snapshot;
  size_t appends = 0;
  uint64_t generation = 0;
  {
    std::lock_guard lock(c.bufferLock);
    // The buffer is left as it is, so audio appended later still extends the same session until a
    // reset.
    snapshot = c.audioBuffer;
    appends = c.appendCallCount;
    generation = c.sessionGeneration;
  }
  log("ParakeetEngine: finalize snapshot " + std::to_string(snapshot.size()) + " samples (" + seconds(snapshot.size()) +
      "s) from " + std::to_string(appends) + " appendAudio calls");
  uint64_t id = 0;
  {
    std::lock_guard lock(c.inferenceStateLock);
    id = ++c.inferenceSequenceID;
    // From here on, partials waiting in the queue count as stale, so the final does not have to
    // wait for them to run.
    c.latestQueuedFinalID = id;
  }
  {
    std::lock_guard lock(c.finalInferenceStateLock);
    // Set before the work is queued; otherwise a quick result could clear the flag first and leave
    // it set for good.
    c.finalInferencePending = true;
  }
  queueInference(std::move(snapshot), true, id, generation);
}

bool PythonParakeetEngine::finalInferencePending() const {
  std::lock_guard lock(core_->finalInferenceStateLock);
  return core_->finalInferencePending;
}

void PythonParakeetEngine::queueInference(std::vector<float> samples, bool isFinal, uint64_t id, uint64_t generation) {
  std::weak_ptr<Core> weak = core_;
  inferenceQueue_->async([weak, samples = std::move(samples), isFinal, id, generation] {
    // The shared pointer keeps the state alive for the length of one job; once the state is gone,
    // the job does nothing.
    if (auto core = weak.lock()) core->runInference(samples, isFinal, id, generation);
  });
}

}  // namespace vk
