#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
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

// The input method's owner never reads its output: a child that writes more
// to its standard error than a pipe holds still runs on, and every line
// reaches the handler.
TEST(PosixProcessesTest, StandardErrorIsReadWithoutReadingTheOutput) {
  auto processes = std::make_shared<PosixProcesses>();
  char folder[] = "/tmp/vk-processes-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const fs::path done = fs::path(folder) / "done";
  std::atomic<size_t> lines{0};
  std::atomic<bool> allAlike{true};
  const std::string line(99, 'x');
  auto spawned = processes->spawn(
      {"/bin/sh", {"-c", "i=0; while [ $i -lt 3000 ]; do echo " + line + " >&2; i=$((i+1)); done; touch '" +
                             done.string() + "'; exec sleep 60"},
       {}},
      [&](std::string_view got) {
        if (got != line) allAlike = false;
        ++lines;
      });
  ASSERT_TRUE(spawned.child) << spawned.error;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!fs::exists(done) || lines < 3000) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(done)) << "the child stopped at a full pipe after " << lines << " lines";
  EXPECT_EQ(lines, 3000u);
  EXPECT_TRUE(allAlike);
  spawned.child.reset();
  fs::remove_all(folder);
}

// A descendant that outlives the child keeps its standard error open: letting
// go of the child does not wait for the descendant.
TEST(PosixProcessesTest, AnOrphanHoldingStandardErrorDoesNotHoldTheOwner) {
  auto processes = std::make_shared<PosixProcesses>();
  auto spawned = processes->spawn(
      {"/bin/sh", {"-c", "sleep 60 >/dev/null & echo $!; exec sleep 60"}, {}}, [](std::string_view) {});
  ASSERT_TRUE(spawned.child) << spawned.error;
  const auto orphan = spawned.child->readLine(10);
  ASSERT_EQ(orphan.status, ChildProcess::ReadStatus::line);
  auto dropped = std::async(std::launch::async, [child = std::move(spawned.child)]() mutable { child.reset(); });
  EXPECT_EQ(dropped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ::kill(std::stoi(orphan.line), SIGKILL);
}

}  // namespace
}  // namespace vk::linux_backend
