#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace vk {

// Takes SIGINT, SIGTERM and SIGHUP on a thread of its own from the first line of the
// program on, so that a slow or stuck start-up can still be stopped. SIGINT
// and SIGHUP ignored when the program starts (under nohup) stay ignored.
//
// Until start-up has built the application, the main thread belongs to it: a
// request is left for start-up to take when it is done, and it then ends the
// program through the normal termination path. If start-up has not taken it
// within a bound (a load that runs long, a file that never answers), the
// process ends there and then with status 0: every file is written
// atomically, so nothing is left half-written, and nothing the user made in
// this run is lost because nothing could be made yet. Once the main loop runs,
// a request becomes a job on the main queue.
class TerminationSignals {
 public:
  static constexpr double startupGraceSeconds = 2.0;

  // Blocks the signals in the calling thread (so in every thread started
  // later) and starts the waiting thread: call before any other thread exists.
  TerminationSignals();
  ~TerminationSignals() { stop(); }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Start-up is done. True when a request came meanwhile: the caller then
  // ends the program instead of running it. Otherwise later requests call
  // `post(terminate)`, from the waiting thread.
  bool startupFinished(std::function<void(std::function<void()>)> post, std::function<void()> terminate);
  // Stops waiting, once whatever a request would reach is going away; a
  // request that comes later stays pending until the process exits.
  void stop();

 private:
  enum class Phase { starting, requested, takenByStartup, abandoned, running, ended };
  void wait();

  sigset_t signals_{};
  std::atomic<Phase> phase_{Phase::starting};
  std::function<void(std::function<void()>)> post_;
  std::function<void()> terminate_;
  std::thread thread_;
};

}  // namespace vk
