/*
 * Runs whole update checks with real HTTP transfers, from the request to the parsed release. Each
 * case serves a document or names a failing address, makes a new feed and checker, and spins the
 * main queue until the result callback fires. Found, up-to-date and failed results are told apart,
 * and failures also by their error text.
 */
#include <gtest/gtest.h>

#include "menubar/UpdateChecker.h"
#include "platform/linux/AppcastUpdateFeed.h"
#include "platform/linux/CurlDownloads.h"
#include "platform/linux/EventLoop.h"
#include "platform/sim/SimDesktop.h"
#include "support/LoopbackHttpServer.h"

// The checker over the real feed reader and libcurl, against feeds served by
// an HTTP server of the test's own on the loopback interface.

namespace vk::testsupport {
namespace {

using linux_backend::AppcastUpdateFeed;

// The channel and the item each have a link, and only the item's ends in the version. The expected
// release page therefore shows that the item's link was used.
std::string appcast(const std::string& version) {
  return R"(<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">)"
         "<channel><link>https://vantrelkesto.com/</link><item><link>https://vantrelkesto.com/" +
         version + "</link><enclosure url=\"https://vantrelkesto.com/a.deb\" sparkle:shortVersionString=\"" + version +
         "\"/></item></channel></rss>";
}

class UpdateFeedLoopback : public ::testing::Test {
 protected:
  // One check of the feed at `url` by a checker running version 1.2.
  std::optional<UpdateCheckResult> check(const std::string& url) {
    auto feed = std::make_shared<AppcastUpdateFeed>(url, std::make_shared<linux_backend::CurlDownloads>(),
                                                    std::make_shared<linux_backend::ThreadTaskRunner>(), mainQueue);
    auto checker = FeedUpdateChecker::create(feed, mainQueue, "1.2");
    std::optional<UpdateCheckResult> result;
    checker->onCheckFinished = [&](const UpdateCheckResult& r) { result = r; };
    checker->checkInBackground();
    // The callback writes to a local variable, so the loop is run here until it is set. If no
    // answer comes in time, the result stays empty and the caller's ASSERT reports it.
    mainQueue->runUntil(60, [&] { return result.has_value(); });
    return result;
  }

  // Must stay declared before the server, which is constructed from this folder's root and
  // destroyed before it.
  sim::TemporaryFolders folders;
  LoopbackHttpServer server{folders.root()};
  std::shared_ptr<linux_backend::LoopMainQueue> mainQueue = std::make_shared<linux_backend::LoopMainQueue>();
};

TEST_F(UpdateFeedLoopback, FeedsServedOverHttp) {
  using Status = UpdateCheckResult::Status;
  server.serve("newer.xml", appcast("1.3"));
  server.serve("same.xml", appcast("1.2"));
  server.serve("older.xml", appcast("1.1.9"));
  // Unclosed tags make this a parse error, whereas the page below parses but has no release in it,
  // and each has its own message.
  server.serve("malformed.xml", "<rss><channel><item><sparkle:version>1.3");
  server.serve("page.html", "<html><body>Moved</body></html>");
  const struct {
    std::string url;
    Status status;
    std::string error;
  } cases[] = {
      {server.url("newer.xml"), Status::found, ""},
      {server.url("same.xml"), Status::upToDate, ""},
      {server.url("older.xml"), Status::upToDate, ""},
      {server.url("malformed.xml"), Status::failed, "the feed is not well-formed XML"},
      {server.url("page.html"), Status::failed, "the feed lists no release"},
      {server.url("newer.xml?status=404"), Status::failed, "the feed answered HTTP 404"},
      {server.url("missing.xml"), Status::failed, "the feed answered HTTP 404"},
      // Nothing listens on port 1 of the loopback interface.
      {"http://127.0.0.1:1/appcast.xml", Status::failed, "the feed could not be reached"},
  };
  for (const auto& c : cases) {
    const auto result = check(c.url);
    ASSERT_TRUE(result) << c.url << ": no answer";
    EXPECT_EQ(result->status, c.status) << c.url;
    // Compares only the start of the error, so details may follow the expected text.
    EXPECT_EQ(result->error.rfind(c.error, 0), 0u) << c.url << ": " << result->error;
    if (c.status == Status::found) {
      ASSERT_TRUE(result->update);
      EXPECT_EQ(result->update->version, "1.3");
      EXPECT_EQ(result->update->currentVersion, "1.2");
      EXPECT_EQ(result->update->releasePage, "https://vantrelkesto.com/1.3");
    }
  }
}

}  // namespace
}  // namespace vk::testsupport
