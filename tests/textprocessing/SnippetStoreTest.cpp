/*
 * Checks how the snippet store limits and saves its list. Replacing the list keeps at most the
 * first fifty snippets, both in memory and in snippets.json, while loading a file applies no such
 * limit. Stores built later over the same folder show what was really written.
 */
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
    // Cuts the expected list from the end, as the store must: of 51 snippets, number 51 is
    // dropped, whereas the session history drops its oldest.
    snippets.resize(c.kept);
    EXPECT_EQ(store.snippets(), snippets);
    store.flush();
    EXPECT_EQ(makeStore().snippets(), snippets);
  }
}

TEST_F(SnippetStoreTest, AnEmptyReplacementWritesAnEmptyArray) {
  auto store = makeStore();
  // Starts from two snippets, so the empty list has something to replace.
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
  // Inserts before the last character, which must be the closing bracket of the array; a newline
  // after it would break the JSON.
  file.insert(file.size() - 1, R"(,{"id":"00000000-0000-4000-8000-000000000099","trigger":"t","body":"b"})");
  writeFile("snippets.json", file);
  EXPECT_EQ(makeStore().snippets().size(), 51u);
}

}  // namespace
}  // namespace vk
