#include "TerminationSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>

#include "core/Log.h"

namespace vk {

namespace {

bool ignoredAtStart(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  // Ctrl-C, and a closed terminal or a logout: ended as cleanly as by Quit.
  // Whoever started us with one ignored (nohup, a script's background job)
  // wants it ignored: waiting for it would take it in all the same.
  for (int signal : {SIGINT, SIGHUP})
    if (!ignoredAtStart(signal)) sigaddset(&signals_, signal);
  // Taken by our thread, never by whichever thread a signal would interrupt.
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  thread_ = std::thread([this] { wait(); });
}

void TerminationSignals::stop() {
  if (!thread_.joinable()) return;
  Phase phase = phase_.exchange(Phase::ended);
  // Wake the thread if it still waits for a signal.
  if (phase == Phase::starting || phase == Phase::running) pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

bool TerminationSignals::startupFinished(std::function<void(std::function<void()>)> post,
                                         std::function<void()> terminate) {
  // Set before the phase changes: the thread reads them only after it.
  post_ = std::move(post);
  terminate_ = std::move(terminate);
  Phase expected = Phase::starting;
  if (phase_.compare_exchange_strong(expected, Phase::running)) return false;
  expected = Phase::requested;
  if (phase_.compare_exchange_strong(expected, Phase::takenByStartup)) return true;
  // Too late: the waiting thread is ending the process.
  for (;;) pause();
}

void TerminationSignals::wait() {
  int received = 0;
  sigwait(&signals_, &received);
  Phase expected = Phase::starting;
  if (phase_.compare_exchange_strong(expected, Phase::requested)) {
    const char* name = received == SIGINT ? "SIGINT" : received == SIGHUP ? "SIGHUP" : "SIGTERM";
    log(std::string(name) + " during start-up: ending once it is done");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(startupGraceSeconds);
    while (phase_ == Phase::requested && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    expected = Phase::requested;
    if (phase_.compare_exchange_strong(expected, Phase::abandoned)) _exit(0);
    return;
  }
  if (expected == Phase::running) post_(terminate_);
}

}  // namespace vk
