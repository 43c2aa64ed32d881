#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <thread>
#include <vector>

#include "DesktopTestSupport.h"
#include "platform/linux/SessionBus.h"

namespace vk::linux_backend {
namespace {

using namespace std::chrono_literals;

// Runs `call` on a thread of its own: whether it returned within `limit`.
// One that never returns is left behind, holding only what it shares.
bool returnsWithin(std::chrono::milliseconds limit, std::function<void()> call) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([call = std::move(call), done] {
    call();
    done->set_value();
  }).detach();
  return returned.wait_for(limit) == std::future_status::ready;
}

class SessionBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started here";
  }

  testsupport::SessionBus daemon;
};

// A job whose peer has gone throws on the bus thread; the caller waiting for
// it must still hear that it ran.
TEST_F(SessionBusTest, AWaitForAJobThatThrowsEnds) {
  auto bus = SessionBus::connect(daemon.address(), std::nullopt);
  ASSERT_TRUE(bus);
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto throwing = [ran](sdbus::IConnection&) {
    ++*ran;
    throw sdbus::Error("org.example.Gone", "the peer went away");
  };
  EXPECT_TRUE(returnsWithin(15s, [bus, throwing] { bus->sync(throwing); })) << "still waiting for a job that threw";
  EXPECT_EQ(*ran, 1);
  EXPECT_TRUE(bus->sync(throwing, 5.0));
  EXPECT_EQ(*ran, 2);
}

// The flush at quit: a thread held by a peer that does not answer makes the
// bounded wait give up, and the job still runs, on what it owns, once the
// thread is free. A bus that has gone holds nothing.
TEST_F(SessionBusTest, ABoundedSyncGivesUpOnAHeldThreadAndItsJobRunsLater) {
  const struct {
    const char* name;
    bool threadHeld, busGone, runsInTime;
  } cases[] = {
      {"idle thread", false, false, true},
      {"thread held by a job", true, false, false},
      {"bus gone", false, true, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto daemonOfItsOwn = std::make_unique<testsupport::SessionBus>();
    auto bus = SessionBus::connect(daemonOfItsOwn->address(), std::nullopt);
    ASSERT_TRUE(bus);
    std::promise<void> release;
    if (test.threadHeld)
      bus->post([held = release.get_future().share()](sdbus::IConnection&) { held.wait_for(30s); });
    if (test.busGone) daemonOfItsOwn.reset();
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto inTime = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(returnsWithin(15s, [bus, ran, inTime] {
      *inTime = bus->sync([ran](sdbus::IConnection&) { ++*ran; }, 0.2);
    })) << "the bounded wait did not end";
    EXPECT_EQ(*inTime, test.runsInTime);
    EXPECT_EQ(*ran, test.runsInTime ? 1 : 0);
    release.set_value();
    bus->sync([](sdbus::IConnection&) {});
    EXPECT_EQ(*ran, 1);
  }
}

// Copies of the program that start at the same moment all ask for its name:
// the bus gives it to exactly one, the others learn that it is taken, and it
// is free again once its owner has gone. No bus is not a taken name.
TEST_F(SessionBusTest, OfConnectionsAskingForOneNameAtOnceExactlyOneGetsIt) {
  constexpr const char* name = "com.example.OnlyOnce";
  constexpr int contenders = 6;
  std::vector<SessionBus::Named> results(contenders);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < contenders; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      results[i] = SessionBus::connectOwning(daemon.address(), name);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  int owners = 0, refused = 0;
  for (const auto& result : results) {
    owners += result.bus != nullptr;
    refused += result.nameTaken;
    EXPECT_NE(result.bus != nullptr, result.nameTaken);
  }
  EXPECT_EQ(owners, 1);
  EXPECT_EQ(refused, contenders - 1);

  results.clear();
  EXPECT_TRUE(SessionBus::connectOwning(daemon.address(), name).bus) << "the name went with its owner";
  testsupport::ScopedVariable nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  const auto noBus = SessionBus::connectOwning(std::nullopt, name);
  EXPECT_FALSE(noBus.bus);
  EXPECT_FALSE(noBus.nameTaken);
}

}  // namespace
}  // namespace vk::linux_backend
