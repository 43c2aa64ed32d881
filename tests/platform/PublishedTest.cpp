/*
 * Checks who is called when a value is published or sent: a new subscriber hears the current value
 * at once, and a receiver whose subscription is cancelled or destroyed hears nothing more.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Published.h"

namespace vk {
namespace {

TEST(PublishedTest, SubscriberGetsCurrentValueThenChangesUntilCancelled) {
  Published<std::string> text("idle");
  std::vector<std::string> seen;
  auto sub = text.subscribe([&](const std::string& v) { seen.push_back(v); });
  text = "Listening…";
  sub.cancel();
  text = "done";
  EXPECT_EQ(seen, (std::vector<std::string>{"idle", "Listening…"}));
  EXPECT_EQ(text.value(), "done");
}

TEST(PublishedTest, SubjectDropsReceiverWhoseSubscriptionIsGone) {
  Subject<int> subject;
  int a = 0, b = 0;
  auto keep = subject.subscribe([&](int v) { a += v; });
  { auto gone = subject.subscribe([&](int v) { b += v; }); }
  subject.send(2);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 0);
}

TEST(PublishedTest, ReceiverMayCancelAnotherDuringSend) {
  Subject<int> subject;
  Subscription second;
  int secondCalls = 0;
  // The first receiver runs before the second and cancels it mid-send, so the second must be
  // skipped in that same round.
  auto first = subject.subscribe([&](int) { second.cancel(); });
  second = subject.subscribe([&](int) { ++secondCalls; });
  subject.send(1);
  EXPECT_EQ(secondCalls, 0);
  EXPECT_EQ(subject.subscriberCount(), 1u);
}

}  // namespace
}  // namespace vk
