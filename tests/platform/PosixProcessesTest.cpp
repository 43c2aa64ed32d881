#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/PosixProcesses.h"

namespace vk::linux_backend {
namespace {

namespace fs = std::filesystem;

// The program's last step ends every child it started, whichever object
// holds it and whether or not the child stops when asked.
TEST(PosixProcessesTest, EndingTheChildrenEndsEveryOneStillRunning) {
  auto processes = std::make_shared<PosixProcesses>();
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"stops when asked", "echo ready; exec sleep 60"},
      {"ignores the request", "trap '' TERM; echo ready; exec sleep 60"},
  };
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = processes->spawn({"/bin/sh", {"-c", c.script}, {}}, nullptr);
    ASSERT_TRUE(spawned.child) << spawned.error;
    ASSERT_EQ(spawned.child->readLine(10).line, "ready");
    children.push_back(std::move(spawned.child));
  }
  // One run to its end on a thread of its own, as the menu's jobs run.
  char folder[] = "/tmp/vk-processes-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const fs::path started = fs::path(folder) / "started";
  auto ran = std::async(std::launch::async, [&] {
    return processes->run({"/bin/sh", {"-c", "touch '" + started.string() + "'; exec sleep 60"}, {}}, 120);
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(started));

  processes->endChildren(0.2);

  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_FALSE(children[i]->isRunning());
  }
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.get().status, 128 + SIGTERM);
  // Their owners let go of them afterwards as they always do.
  children.clear();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vk::linux_backend
