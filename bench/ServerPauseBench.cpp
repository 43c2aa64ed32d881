// How long the X server stops answering other clients while the program types
// Live Output drafts with the trigger key held through XTest (xdotool, a VNC
// server, an on-screen keyboard): the keyboard lifts that key around each of
// its keys with the server held. A second client makes a round trip every
// 10 ms on a private display and reports the longest pauses it saw while a
// child types drafts as the program does (each word typed, then deleted with
// Backspace, again and again). Run it as it is, and pinned beside a load, e.g.
//   stress-ng --cpu 4 --timeout 60s & taskset -c 0,1 ... (both on cores 0,1)
// Reported, no target.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/DesktopTestSupport.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/XTestKeyboard.h"

namespace {

using namespace vk;
using namespace vk::linux_backend;
using Clock = std::chrono::steady_clock;

constexpr unsigned rightAltKeycode = 108;

// Types drafts until killed, as the program's Live Output does without IBus.
[[noreturn]] void typeDrafts(const std::string& display) {
  auto keyboard = XTestKeyboard::create(X11Connection::open(display), std::make_shared<LoopMainQueue>(),
                                        std::make_shared<SyntheticKeyLedger>());
  const std::u16string words[] = {u"we ", u"can ", u"review ", u"the ", u"budget "};
  while (keyboard) {
    for (const auto& word : words) {
      keyboard->makeKeyPress(keyCode::a)->post(keyFlag::none, word);
      for (size_t i = 0; i < word.size(); ++i) keyboard->makeKeyPress(keyCode::deleteKey)->post(keyFlag::none);
    }
  }
  _exit(1);
}

void BM_ServerPauseWhileDraftsAreTyped(benchmark::State& state) {
  const auto& display = testsupport::testDisplay();
  if (!display) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  auto user = X11Connection::open(*display);
  auto prober = X11Connection::open(*display);
  // A window that takes the typed keys.
  Window window = XCreateSimpleWindow(user->display(), user->root(), 0, 0, 100, 100, 0, 0, 0);
  XMapWindow(user->display(), window);
  XSync(user->display(), x11::no);
  XSetInputFocus(user->display(), window, RevertToParent, CurrentTime);
  XTestFakeKeyEvent(user->display(), rightAltKeycode, x11::yes, CurrentTime);
  XSync(user->display(), x11::no);
  const pid_t typist = fork();
  if (typist == 0) typeDrafts(*display);

  std::vector<double> pauses;
  for (auto _ : state) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      const auto before = Clock::now();
      XSync(prober->display(), x11::no);
      pauses.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  kill(typist, SIGKILL);
  waitpid(typist, nullptr, 0);
  // The typist may have left any key down.
  char keys[32] = {};
  XQueryKeymap(user->display(), keys);
  for (unsigned keycode = 0; keycode < 256; ++keycode)
    if (keys[keycode / 8] & (1 << (keycode % 8))) XTestFakeKeyEvent(user->display(), keycode, x11::no, CurrentTime);
  XDestroyWindow(user->display(), window);
  XSync(user->display(), x11::no);

  std::sort(pauses.begin(), pauses.end());
  auto quantile = [&](double q) { return pauses[static_cast<size_t>(q * static_cast<double>(pauses.size() - 1))]; };
  state.counters["round_trips"] = static_cast<double>(pauses.size());
  state.counters["median_ms"] = quantile(0.5);
  state.counters["p99_ms"] = quantile(0.99);
  state.counters["max_ms"] = pauses.back();
  state.counters["over_50ms"] =
      static_cast<double>(std::count_if(pauses.begin(), pauses.end(), [](double p) { return p > 50; }));
}
BENCHMARK(BM_ServerPauseWhileDraftsAreTyped)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
