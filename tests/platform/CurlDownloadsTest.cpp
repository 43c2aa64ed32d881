/*
 * Runs real transfers against a loopback server and checks how CurlDownloads reports them. The
 * fixture serves files from a temporary folder, and the query of a URL tells the server how to
 * misbehave, for example to cut the body short, stall or ignore a range. Tests then compare the
 * outcome's status with the bytes on disk or in memory and, for resumed downloads, with the
 * server's log of requests.
 */
#include "platform/linux/CurlDownloads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/FileIO.h"
#include "platform/sim/SimDesktop.h"
#include "support/LoopbackHttpServer.h"

namespace vk {
namespace {

using Status = DownloadOutcome::Status;

// Neighbouring letters differ and the sequence repeats only after 26, so bytes resumed at the
// wrong place show up in a comparison. An offset of 120000 is not a multiple of 26, so starting
// over from the first byte there would not match.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

std::string contents(const std::filesystem::path& p) { return readWholeFile(p).bytes; }

class CurlDownloadsTest : public ::testing::Test {
 protected:
  // The limits keep a hanging transfer from holding up the test run; the stall test passes a
  // shorter total.
  DownloadRequest request(const std::string& pathAndQuery, double totalSeconds = 20) {
    DownloadRequest r;
    r.url = server.url(pathAndQuery);
    r.connectTimeoutSeconds = 5;
    r.totalTimeoutSeconds = totalSeconds;
    return r;
  }
  std::filesystem::path file(const std::string& name) { return folders.root() / name; }

  // Must stay above server, whose initializer uses this folder: members are constructed in the
  // order they are declared.
  sim::TemporaryFolders folders;
  testsupport::LoopbackHttpServer server{folders.root()};
  linux_backend::CurlDownloads downloads;
  const std::string body = pattern(300000);
};

TEST_F(CurlDownloadsTest, FetchToFileEndsAsTheServerAnswers) {
  server.serve("a.bin", body);
  struct Case {
    const char* query;
    Status status;
    long http;
    bool wholeFile;
  } cases[] = {
      {"a.bin", Status::ok, 200, true},
      {"missing.bin", Status::httpError, 404, false},
      {"a.bin?status=503", Status::httpError, 503, false},
      {"a.bin?cut=1000", Status::transportError, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto dest = file("out.bin");
    // Without this the complete file of the first case would still be there when a later case
    // fails, and its contents would be taken for that case's result.
    std::filesystem::remove(dest);
    DownloadOutcome out = downloads.fetchToFile(request(c.query), dest, false);
    EXPECT_EQ(out.status, c.status) << out.error;
    // In the cut case the status is still 200, because the headers arrived before the body broke
    // off. The HTTP status alone does not tell whether a download is complete.
    EXPECT_EQ(out.httpStatus, c.http);
    EXPECT_EQ(out.ok(), out.error.empty());
    if (c.wholeFile) {
      EXPECT_EQ(out.bytes, static_cast<int64_t>(body.size()));
      EXPECT_EQ(contents(dest), body);
    } else {
      // An error page never lands in the file.
      EXPECT_NE(contents(dest), "not found\n");
      EXPECT_LT(contents(dest).size(), body.size());
    }
  }
}

TEST_F(CurlDownloadsTest, AnInterruptedDownloadResumesFromWhereItStopped) {
  server.serve("a.bin", body);
  auto dest = file("a.part");
  // The first run fails after 120000 bytes, and with resume on those bytes have to stay in the
  // file for the second run to build on.
  DownloadOutcome first = downloads.fetchToFile(request("a.bin?cut=120000"), dest, true);
  ASSERT_EQ(first.status, Status::transportError);
  ASSERT_EQ(contents(dest), body.substr(0, 120000));

  std::vector<std::pair<int64_t, int64_t>> progress;
  DownloadRequest again = request("a.bin");
  again.progress = [&](int64_t received, int64_t total) { progress.emplace_back(received, total); };
  DownloadOutcome second = downloads.fetchToFile(again, dest, true);
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(second.httpStatus, 206);
  // Counts the whole file of 300000 bytes, not the 180000 received this time.
  EXPECT_EQ(second.bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(contents(dest), body);
  // The log holds the path without its query, then the offset asked for, or "-" when no range was
  // sent.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/a.bin -", "/a.bin 120000"}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(static_cast<int64_t>(body.size()), static_cast<int64_t>(body.size())));
  // Progress counts the bytes already on disk, so a resumed download does not appear to start from
  // zero.
  for (const auto& [received, total] : progress) EXPECT_GE(received, 120000);
}

TEST_F(CurlDownloadsTest, AResumeTheServerCannotServeStartsTheFileOver) {
  server.serve("a.bin", body);
  struct Case {
    const char* name;
    std::string existing;
    const char* query;
  } cases[] = {
      {"server ignores the range", body.substr(0, 5000), "a.bin?norange"},
      {"file longer than the body", body + "stale tail", "a.bin"},
  };
  // In the first case the server sends the full body although a range was asked for, and appending
  // it to the 5000 bytes would spoil the file. In the second the file has 300010 bytes, so the
  // range asked for starts past the end of the body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dest = file("a.part");
    ASSERT_TRUE(writeFileAtomically(dest, c.existing));
    DownloadOutcome out = downloads.fetchToFile(request(c.query), dest, true);
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(contents(dest), body);
  }
}

TEST_F(CurlDownloadsTest, WithoutResumeAnOldFileIsReplaced) {
  server.serve("a.bin", "short");
  auto dest = file("a.bin");
  // The old file is far longer than the new one, so bytes left behind by an overwrite without
  // truncation would show after "short".
  ASSERT_TRUE(writeFileAtomically(dest, body));
  ASSERT_TRUE(downloads.fetchToFile(request("a.bin"), dest, false).ok());
  EXPECT_EQ(contents(dest), "short");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/a.bin -"});
}

TEST_F(CurlDownloadsTest, AFullDiskIsAFileErrorThatSaysSo) {
  server.serve("a.bin", body);
  // On Linux a write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
  DownloadOutcome out = downloads.fetchToFile(request("a.bin"), "/dev/full", false);
  EXPECT_EQ(out.status, Status::fileError);
  EXPECT_NE(out.error.find("No space left on device"), std::string::npos) << out.error;
}

TEST_F(CurlDownloadsTest, AMissingFolderIsAFileError) {
  server.serve("a.bin", body);
  DownloadOutcome out = downloads.fetchToFile(request("a.bin"), file("no/such/folder/a.bin"), false);
  EXPECT_EQ(out.status, Status::fileError);
  // The file is opened before the server is asked, so a path that cannot be written costs no
  // request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CurlDownloadsTest, FetchToMemoryKeepsToItsCap) {
  server.serve("feed.json", "{\"v\":1}");
  server.serve("big.bin", body);
  DownloadOutcome ok = downloads.fetchToMemory(request("feed.json"), 1024);
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.body, "{\"v\":1}");
  // The feed is exactly 7 bytes long, so the cap is inclusive.
  DownloadOutcome exact = downloads.fetchToMemory(request("feed.json"), 7);
  EXPECT_TRUE(exact.ok());
  DownloadOutcome big = downloads.fetchToMemory(request("big.bin"), 1024);
  EXPECT_EQ(big.status, Status::tooLarge);
  // A transfer over the cap hands back nothing, not the first 1024 bytes.
  EXPECT_TRUE(big.body.empty());
  DownloadOutcome missing = downloads.fetchToMemory(request("none.json"), 1024);
  EXPECT_EQ(missing.status, Status::httpError);
  EXPECT_TRUE(missing.body.empty());
}

TEST_F(CurlDownloadsTest, TransfersThatCannotFinishEndWithinTheirLimits) {
  server.serve("a.bin", body);
  // A server that stops sending is cut off by the total limit.
  DownloadOutcome stalled = downloads.fetchToMemory(request("a.bin?stall", 1), body.size());
  EXPECT_EQ(stalled.status, Status::transportError);
  EXPECT_FALSE(stalled.error.empty());

  // Nothing listens on port 1.
  DownloadRequest refused;
  refused.url = "http://127.0.0.1:1/a.bin";
  refused.connectTimeoutSeconds = 5;
  EXPECT_EQ(downloads.fetchToMemory(refused, 1024).status, Status::transportError);

  // Only http and https are spoken.
  DownloadRequest local;
  local.url = "file:///etc/hostname";
  EXPECT_EQ(downloads.fetchToMemory(local, 1024).status, Status::transportError);
}

TEST_F(CurlDownloadsTest, ACancelledTransferEndsAsCancelled) {
  server.serve("a.bin", body);
  DownloadCancellation cancellation;
  DownloadRequest r = request("a.bin?stall", 20);
  r.cancellation = &cancellation;
  // The pause gives the transfer time to reach the stall. The total limit is 20 seconds and would
  // end as transportError, so the status tells the two endings apart.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancellation.cancel();
  });
  DownloadOutcome out = downloads.fetchToFile(r, file("a.bin"), false);
  // The thread refers to cancellation, so it has to end before that variable goes out of scope.
  canceller.join();
  EXPECT_EQ(out.status, Status::cancelled);
}

}  // namespace
}  // namespace vk
