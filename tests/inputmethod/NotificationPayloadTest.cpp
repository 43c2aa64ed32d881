/*
 * Checks the notification payload in both directions, its limits and its typed reads, and then the
 * rules of the simulated bus that carries it. A payload is encoded to bytes and decoded again;
 * decoding either fails with an error text or drops the values it cannot represent. On the bus, an
 * observation hears only the current owner of the name it was made for, and a post waits in the
 * queue until the virtual clock runs.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/InputMethodProtocol.h"
#include "platform/NotificationCenter.h"
#include "platform/sim/SimNotificationBus.h"
#include "platform/sim/VirtualTime.h"

// The payload as it travels, and who may speak for a name on the simulated bus.

namespace vk {
namespace {

TEST(NotificationPayload, TravelsAndComesBackTheSame) {
  // The edge cases are the empty payload, an empty text and a false flag: each must come back as
  // present with that value, not as absent.
  const NotificationPayload payloads[] = {
      {},
      {{"sessionID", std::string("0")}},
      {{"sessionID", std::string("18446744073709551615")}, {"text", std::string("")}},
      {{"text", std::string("Grüße 👋 \"quoted\"\nline")}, {"awaitingFinalPolish", true}, {"liveDictation", false}},
      {{"audioLevel", 0.5}, {"sessionID", std::string("7")}},
  };
  for (const auto& payload : payloads) {
    auto back = decodeNotificationPayload(encodeNotificationPayload(payload));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, payload);
  }
}

TEST(NotificationPayload, RefusesWhatIsNoPayloadAndDropsValuesOfOtherKinds) {
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  std::string manyKeys = "{";
  // The loop runs up to and including the limit, so it makes one key more than is allowed.
  for (size_t i = 0; i <= maxNotificationPayloadKeys; ++i) manyKeys += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":1";
  manyKeys += "}";
  // Depth decides between refusing and dropping. An array directly under a key costs only that
  // key, but an object inside an object makes the whole payload invalid. In the large row the text
  // alone fills the limit, and the braces and key around it go over.
  const Case cases[] = {
      {"malformed", "{\"sessionID\":", false},
      {"an array", "[1,2]", false},
      {"a string", "\"text\"", false},
      {"nested past a value", "{\"a\":{\"b\":{}}}", false},
      {"too many keys", manyKeys, false},
      {"too large", "{\"text\":\"" + std::string(maxNotificationPayloadBytes, 'a') + "\"}", false},
      {"a nested value one level down", "{\"a\":[1],\"sessionID\":\"3\"}", true},
      {"null value", "{\"a\":null,\"sessionID\":\"3\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto payload = decodeNotificationPayload(c.bytes, &error);
    EXPECT_EQ(payload.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_FALSE(error.empty());
    }
    if (payload) {
      EXPECT_EQ(payload->count("a"), 0u) << "a value of another kind counts as absent";
      EXPECT_EQ(payloadString(*payload, "sessionID"), "3");
    }
  }
}

TEST(NotificationPayload, TypedReadsFollowTheOtherSidesNumberObjects) {
  // Numbers and flags can be read as each other: 1.0 as true, 0.0 as false, true as 1.0. Strings
  // do not convert in either direction, so a numeric session id counts as missing.
  const NotificationPayload p{{"s", std::string("1")}, {"n", 1.0}, {"z", 0.0}, {"b", true}};
  EXPECT_EQ(payloadString(p, "s"), "1");
  EXPECT_EQ(payloadString(p, "n"), std::nullopt) << "a number is no session id";
  EXPECT_EQ(payloadBool(p, "n"), true);
  EXPECT_EQ(payloadBool(p, "z"), false);
  EXPECT_EQ(payloadNumber(p, "b"), 1.0);
  EXPECT_EQ(payloadNumber(p, "s"), std::nullopt);
  EXPECT_EQ(payloadBool(p, "missing"), std::nullopt);
}

TEST(NotificationPayload, SessionNumbersTravelAsPlainDecimals) {
  EXPECT_EQ(im_protocol::sessionText(0), "0");
  // The largest 64-bit number is not exact as a double, which is why ids are sent as text.
  EXPECT_EQ(im_protocol::sessionText(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

// Three centers on one bus act as three programs. The listener observes before anybody owns the
// name, so ownership has to be judged for each post and not when the observation is made.
class SimBusTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::VirtualTime> time = sim::VirtualTime::create();
  std::shared_ptr<sim::SimNotificationBus> bus = sim::SimNotificationBus::create();
  std::shared_ptr<sim::SimNotificationCenter> listener = bus->connect(time);
  std::shared_ptr<sim::SimNotificationCenter> owner = bus->connect(time);
  std::shared_ptr<sim::SimNotificationCenter> other = bus->connect(time);
  // Declared before the observation, whose callback writes into it.
  std::vector<Notification> heard;
  NotificationObservation observation =
      listener->observe("n", "com.example.Owner", [this](const Notification& n) { heard.push_back(n); });
};

TEST_F(SimBusTest, OnlyTheCurrentOwnerOfTheNameIsHeard) {
  struct Step {
    const char* what;
    std::function<void()> act;
    std::shared_ptr<sim::SimNotificationCenter>* poster;
    bool heard;
  };
  // The steps build on each other, since ownership carries over from one to the next. The name
  // must be let go in the fifth step for the request in the last one to succeed.
  const Step steps[] = {
      {"nobody owns the name", [] {}, &owner, false},
      {"the owner", [this] { owner->requestName("com.example.Owner"); }, &owner, true},
      {"another program forging it", [] {}, &other, false},
      {"another program asking for the taken name", [this] { EXPECT_FALSE(other->requestName("com.example.Owner")); },
       &other, false},
      {"the old owner after letting go", [this] { owner->releaseName("com.example.Owner"); }, &owner, false},
      {"the new owner", [this] { other->requestName("com.example.Owner"); }, &other, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    heard.clear();
    step.act();
    (*step.poster)->post("n", {{"k", std::string("v")}});
    (*step.poster)->post("another name", {});
    EXPECT_TRUE(heard.empty()) << "delivery waits for the main queue";
    time->runUntilIdle();
    // Two posts are made in each step, but the one under another name is never counted. The
    // assertion stops the test here because the lines below read the first element.
    ASSERT_EQ(heard.size(), step.heard ? 1u : 0u);
    if (step.heard) {
      // The sender is the center's own unique name, not the name it has claimed.
      EXPECT_EQ(heard[0].sender, (*step.poster)->uniqueName());
      EXPECT_EQ(payloadString(heard[0].payload, "k"), "v");
    }
  }
}

TEST_F(SimBusTest, AStoppedObservationHearsNothingMoreNotEvenWhatWasUnderWay) {
  owner->requestName("com.example.Owner");
  owner->post("n", {});
  // The first post is already queued at this point. Cancelling has to hold back its delivery too,
  // not only later posts.
  observation.cancel();
  owner->post("n", {});
  time->runUntilIdle();
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(listener->observationCount(), 0u);
}

TEST_F(SimBusTest, AProgramThatLeavesTheBusGivesUpItsNames) {
  owner->requestName("com.example.Owner");
  // The fixture holds the only reference, so this destroys the center, and the name becomes free
  // without a call to releaseName.
  owner.reset();
  EXPECT_EQ(bus->owner("com.example.Owner"), std::nullopt);
  EXPECT_TRUE(other->requestName("com.example.Owner"));
}

}  // namespace
}  // namespace vk
