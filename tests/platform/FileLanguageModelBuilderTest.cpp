#include "platform/linux/FileLanguageModelBuilder.h"

#include <gtest/gtest.h>

#include "platform/FileIO.h"
#include "platform/sim/SimDesktop.h"

namespace vk::linux_backend {
namespace {

class FileLanguageModelBuilderTest : public ::testing::Test {
 protected:
  // Runs the builder's queue and the completion it posts back.
  std::optional<LanguageModelError> exportNow(std::vector<PhraseCount> phrases, const std::filesystem::path& file) {
    std::optional<std::optional<LanguageModelError>> result;
    builder.exportData(std::move(phrases), "en_US", "com.vantrelkesto.vocabulary", "1.0", file,
                       [&](std::optional<LanguageModelError> error) { result = error; });
    EXPECT_FALSE(result) << "answers later, on the main queue";
    desktop.time->runUntilIdle();
    EXPECT_TRUE(result);
    return result.value_or(LanguageModelError{"no answer"});
  }
  std::optional<LanguageModelError> prepareNow(const std::filesystem::path& file) {
    std::optional<std::optional<LanguageModelError>> result;
    builder.prepare(file, "com.vantrelkesto.VantrelKesto", [&](std::optional<LanguageModelError> error) { result = error; });
    desktop.time->runUntilIdle();
    EXPECT_TRUE(result);
    return result.value_or(LanguageModelError{"no answer"});
  }

  sim::SimDesktop desktop;
  FileLanguageModelBuilder builder{desktop.time, *desktop.time};
  std::filesystem::path file = desktop.folders->applicationSupport() / "CustomLanguageModel" / "custom_model-1.bin";
};

TEST_F(FileLanguageModelBuilderTest, ExportWritesTheDocumentedFormatAndPrepareReadsItBack) {
  ASSERT_EQ(exportNow({{"Kubernetes", 275}, {"Helm", 100}}, file), std::nullopt);
  EXPECT_EQ(readWholeFile(file).bytes,
            R"({"format":"vantrel-kesto-phrase-counts","identifier":"com.vantrelkesto.vocabulary","locale":"en_US",)"
            R"("phrases":[{"count":275,"phrase":"Kubernetes"},{"count":100,"phrase":"Helm"}],"version":"1.0"})");
  EXPECT_EQ(prepareNow(file), std::nullopt);

  const auto model = readPhraseCountFile(file);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->locale, "en_US");
  EXPECT_EQ(model->identifier, "com.vantrelkesto.vocabulary");
  EXPECT_EQ(model->version, "1.0");
  EXPECT_EQ(model->phrases, (std::vector<PhraseCount>{{"Kubernetes", 275}, {"Helm", 100}}));
}

TEST_F(FileLanguageModelBuilderTest, ABrokenByteInATermDoesNotCostTheModel) {
  ASSERT_EQ(exportNow({{std::string("caf\xc3", 4), 50}}, file), std::nullopt);
  const auto model = readPhraseCountFile(file);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->phrases.at(0).phrase, "caf\xef\xbf\xbd");
}

TEST_F(FileLanguageModelBuilderTest, FailuresAreReportedNotThrown) {
  // A folder where the file should be: the export cannot replace it.
  std::filesystem::create_directories(file);
  EXPECT_NE(exportNow({{"Helm", 100}}, file), std::nullopt);
  std::filesystem::remove(file);

  EXPECT_NE(prepareNow(file), std::nullopt) << "missing";
  const char* broken[] = {"", "not json", "[]", R"({"format":"other"})",
                          R"({"format":"vantrel-kesto-phrase-counts","identifier":"x","version":"1.0","locale":"en"})",
                          (R"({"format":"vantrel-kesto-phrase-counts","identifier":"x","version":"1.0","locale":"en",)"
                           R"("phrases":[{"phrase":"a","count":"many"}]})")};
  for (const char* bytes : broken) {
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(writeFileAtomically(file, bytes));
    EXPECT_NE(prepareNow(file), std::nullopt);
  }
}

}  // namespace
}  // namespace vk::linux_backend
