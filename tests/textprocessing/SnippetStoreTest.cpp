#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StoreTestSupport.h"
#include "textprocessing/SnippetStore.h"

namespace vk {
namespace {

class SnippetStoreTest : public testing::StoreTest {
 protected:
  SnippetStore makeStore() { return SnippetStore(folder(), queue, desktop.time); }

  static std::vector<VoiceSnippet> numbered(int count) {
    std::vector<VoiceSnippet> out;
    for (int n = 1; n <= count; ++n) {
      out.push_back({testing::testUuid(n), "trigger " + std::to_string(n), "body " + std::to_string(n)});
    }
    return out;
  }
};

const std::vector<VoiceSnippet> kGoldenSnippets = {
    {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "my address", "12 Harbour Lane\nKesto"},
    {"00000000-0000-4000-8000-000000000002", "sign off", "— Vantrel \"K\" ✓"},
};

TEST_F(SnippetStoreTest, WritesTheGoldenFile) {
  auto store = makeStore();
  store.replaceSnippets(kGoldenSnippets);
  store.flush();
  EXPECT_EQ(readFile("snippets.json"), golden("snippets.json"));
}

TEST_F(SnippetStoreTest, ReadsTheGoldenFile) {
  writeFile("snippets.json", golden("snippets.json"));
  EXPECT_EQ(makeStore().snippets(), kGoldenSnippets);
  EXPECT_TRUE(logs.contains("SnippetStore: loaded 2 snippets"));
}

TEST_F(SnippetStoreTest, DecodingIsStrictAboutRequiredKeysOnly) {
  struct Case {
    const char* name;
    const char* file;
    bool loads;
  } cases[] = {
      {"unknown keys are ignored", R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","trigger":"t","body":"b","x":[1]}])",
       true},
      {"an id in lower case", R"([{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","trigger":"t","body":"b"}])", true},
      {"no body", R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","trigger":"t"}])", false},
      {"an id that is no UUID", R"([{"id":"6F9619FF","trigger":"t","body":"b"}])", false},
      {"a number as trigger", R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","trigger":1,"body":"b"}])", false},
      {"an object instead of an array", R"({"snippets":[]})", false},
      {"an element that is no object", R"(["t"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    writeFile("snippets.json", c.file);
    auto store = makeStore();
    EXPECT_EQ(store.snippets().size(), c.loads ? 1u : 0u);
    if (c.loads) {
      EXPECT_EQ(store.snippets()[0].id, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    }
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].rfind(c.loads ? "SnippetStore: loaded 1 snippets" : "SnippetStore: load failed: ", 0),
              0u);
  }
}

TEST_F(SnippetStoreTest, ReplacementKeepsTheFirstFifty) {
  struct Case {
    int given;
    size_t kept;
  } cases[] = {{0, 0}, {1, 1}, {50, 50}, {51, 50}, {60, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto store = makeStore();
    auto snippets = numbered(c.given);
    store.replaceSnippets(snippets);
    snippets.resize(c.kept);
    EXPECT_EQ(store.snippets(), snippets);
    store.flush();
    EXPECT_EQ(makeStore().snippets(), snippets);
  }
}

TEST_F(SnippetStoreTest, AnEmptyReplacementWritesAnEmptyArray) {
  auto store = makeStore();
  store.replaceSnippets(numbered(2));
  store.replaceSnippets({});
  store.flush();
  EXPECT_EQ(readFile("snippets.json"), "[]");
}

TEST_F(SnippetStoreTest, AFileOverTheCapLoadsWhole) {
  auto store = makeStore();
  store.replaceSnippets(numbered(50));
  store.flush();
  // Appending by hand: the cap belongs to the editor's replacement only.
  std::string file = readFile("snippets.json");
  file.insert(file.size() - 1, R"(,{"id":"00000000-0000-4000-8000-000000000099","trigger":"t","body":"b"})");
  writeFile("snippets.json", file);
  EXPECT_EQ(makeStore().snippets().size(), 51u);
}

}  // namespace
}  // namespace vk
