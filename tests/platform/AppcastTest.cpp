/*
 * Runs parseAppcast over two tables of feeds held as strings. The first table expects an empty
 * error and an exact list of releases in feed order. The second expects no releases and an error
 * that begins with a given text. feed() wraps a case's items in a complete channel, so a case
 * spells out just the part it is about.
 */
#include <gtest/gtest.h>

#include "platform/linux/Appcast.h"

namespace vk::linux_backend {
namespace {

// The channel link is more than filler: an item without a link of its own is expected to come back
// with this one.
std::string feed(const std::string& items, const std::string& channelLink = "https://vantrelkesto.com/") {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>Vantrel Kesto</title><link>)" +
         channelLink + "</link>" + items + "</channel></rss>";
}

TEST(Appcast, ReleasesInFeedOrder) {
  const struct {
    const char* name;
    std::string xml;
    std::vector<FeedRelease> releases;
  } cases[] = {
      {"short version element and item link",
       feed("<item><title>1.3</title><link>https://vantrelkesto.com/1.3</link><sparkle:version>130</sparkle:version>"
            "<sparkle:shortVersionString>1.3</sparkle:shortVersionString></item>"),
       {{"1.3", "https://vantrelkesto.com/1.3"}}},
      {"enclosure attributes, channel link",
       feed(R"(<item><enclosure url="https://x/a.deb" sparkle:version="7" sparkle:shortVersionString="1.4.1"/></item>)"),
       {{"1.4.1", "https://vantrelkesto.com/"}}},
      {"version only",
       feed("<item><sparkle:version>2.0</sparkle:version></item><item><title>no version</title></item>"
            "<item><sparkle:version> 1.9 </sparkle:version></item>"),
       {{"2.0", "https://vantrelkesto.com/"}, {"1.9", "https://vantrelkesto.com/"}}},
  };
  // In the first case the short version 1.3 wins over the build number 130. In the last, the item
  // without a version is dropped and " 1.9 " loses its spaces.
  for (const auto& c : cases) {
    const FeedResult result = parseAppcast(c.xml);
    EXPECT_EQ(result.error, "") << c.name;
    EXPECT_EQ(result.releases, c.releases) << c.name;
  }
}

TEST(Appcast, BadFeedsSayWhy) {
  // Three elements are open before the loop adds maxAppcastDepth more, so the limit is passed.
  // Nothing is ever closed, so the depth error has to come before the parser can complain of a
  // truncated document.
  std::string deep = "<rss><channel><item>";
  for (size_t i = 0; i < maxAppcastDepth; ++i) deep += "<a>";
  const struct {
    const char* name;
    std::string xml;
    const char* error;
  } cases[] = {
      {"not XML", "this is not a feed", "the feed is not well-formed XML"},
      {"cut short", feed("<item><sparkle:version>1.3</sparkle:version>").substr(0, 150), "the feed is not well-formed"},
      {"an HTML page", "<html><body><p>Not found</p></body></html>", "the feed lists no release"},
      {"no items", feed(""), "the feed lists no release"},
      {"empty", "", "the feed is not well-formed XML"},
      {"nested too deep", deep, "the feed nests deeper than"},
  };
  for (const auto& c : cases) {
    const FeedResult result = parseAppcast(c.xml);
    EXPECT_TRUE(result.releases.empty()) << c.name;
    // rfind with position 0 matches at the start only, so this is a prefix test and the rest of
    // the message may vary.
    EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << c.name << ": " << result.error;
  }
}

}  // namespace
}  // namespace vk::linux_backend
