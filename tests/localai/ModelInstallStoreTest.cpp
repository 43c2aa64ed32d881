#include "localai/ModelInstallStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "LocalAITestSupport.h"
#include "platform/FileIO.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

InstalledModelRecord record(const std::string& id, int64_t size = 1234) {
  InstalledModelRecord r;
  r.modelID = id;
  r.fileName = "model.onnx";
  r.relativeFilePath = id + "/model.onnx";
  r.sizeBytes = size;
  r.sha256 = std::string(64, 'a');
  r.sourceURL = "https://models.invalid/" + id;
  r.commit = "abc123";
  parseIso8601("2026-12-14T13:33:34Z", r.installedAt);
  return r;
}

class ModelInstallStoreTest : public ::testing::Test {
 protected:
  fs::path support() const { return capture.folders.root() / "Vantrel Kesto"; }
  fs::path metadata() const { return support() / "Models" / "installed_models.json"; }
  std::vector<std::string> keptAside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(metadata().parent_path()))
      if (e.path().filename().string().find(".unreadable-") != std::string::npos) out.push_back(e.path().string());
    return out;
  }
  testsupport::LogCapture capture;
};

TEST_F(ModelInstallStoreTest, AMissingFileIsAnEmptyStoreAndMakesTheModelsFolder) {
  ModelInstallStore store(support());
  EXPECT_TRUE(store.records().empty());
  EXPECT_TRUE(fs::is_directory(support() / "Models"));
  EXPECT_TRUE(capture.log->lines().empty());
}

TEST_F(ModelInstallStoreTest, SavedRecordsAreReadBack) {
  {
    ModelInstallStore store(support());
    ASSERT_TRUE(store.save(record("parakeet-tdt")));
    ASSERT_TRUE(store.save(record("other", 99)));
  }
  ModelInstallStore again(support());
  auto records = again.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at("parakeet-tdt"), record("parakeet-tdt"));
  EXPECT_EQ(records.at("other"), record("other", 99));
  EXPECT_NE(readWholeFile(metadata()).bytes.find("\"installedAt\": \"2026-12-14T13:33:34Z\""), std::string::npos);
}

TEST_F(ModelInstallStoreTest, AnUnreadableFileIsKeptAsideAndTheStoreStartsEmpty) {
  const std::string good = ModelInstallStore::encode({{"parakeet-tdt", record("parakeet-tdt")}});
  auto without = [&](const std::string& key) {
    auto json = nlohmann::json::parse(good);
    json["parakeet-tdt"].erase(key);
    return json.dump();
  };
  auto with = [&](const std::string& key, nlohmann::json value) {
    auto json = nlohmann::json::parse(good);
    json["parakeet-tdt"][key] = std::move(value);
    return json.dump();
  };
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"parakeet-tdt\": "},
      {"an array", "[]"},
      {"a record that is no object", "{\"parakeet-tdt\": 3}"},
      {"a missing key", without("commit")},
      {"a date that is not ISO-8601", with("installedAt", "14/12/2026")},
      {"a size that is text", with("sizeBytes", "12")},
      {"a size with a fraction", with("sizeBytes", 1.5)},
      {"nesting too deep", with("commit", nlohmann::json::array({nlohmann::json::array({1})}))},
      {"a file too large", std::string(ModelInstallStore::maxMetadataBytes + 1, ' ')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(support());
    fs::create_directories(metadata().parent_path());
    ASSERT_TRUE(writeFileAtomically(metadata(), text));
    auto before = capture.log->lines().size();
    ModelInstallStore store(support());
    EXPECT_TRUE(store.records().empty());
    auto lines = capture.log->lines();
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines[before].rfind("ModelInstallStore: failed to load metadata: ", 0), 0u) << lines[before];
    auto aside = keptAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readWholeFile(aside[0]).bytes, text);
    // A later save starts a new file and leaves the kept one alone.
    ASSERT_TRUE(store.save(record("parakeet-tdt")));
    EXPECT_EQ(readWholeFile(aside[0]).bytes, text);
  }
}

TEST_F(ModelInstallStoreTest, AKillDuringAWriteLeavesAReadableFile) {
  {
    ModelInstallStore store(support());
    ASSERT_TRUE(store.save(record("parakeet-tdt")));
  }
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ModelInstallStore store(support());
      for (int64_t i = 0;; ++i) store.save(record("parakeet-tdt", i));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 15));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ModelInstallStore store(support());
    auto records = store.records();
    ASSERT_EQ(records.size(), 1u) << "round " << round;
    EXPECT_EQ(records.at("parakeet-tdt").modelID, "parakeet-tdt");
    EXPECT_TRUE(keptAside().empty());
  }
}

TEST(DownloadableModelTest, RawValuesRoundTrip) {
  EXPECT_STREQ(rawValue(DownloadableModel::parakeetTDT), "parakeet-tdt");
  EXPECT_EQ(downloadableModelFromRaw("parakeet-tdt"), DownloadableModel::parakeetTDT);
  EXPECT_EQ(downloadableModelFromRaw("whisper"), std::nullopt);
}

}  // namespace
}  // namespace vk
