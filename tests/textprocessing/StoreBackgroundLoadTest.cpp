/*
 * Checks stores that read their file in the background while already in use. The fixture builds a
 * store, starts its load and returns before the result arrives; running the simulated time until
 * idle completes it. Between those two points the tests add records, learn terms, flush or drop
 * the store, then check that nothing from the file or from the meantime is lost.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "StoreTestSupport.h"

namespace vk {
namespace {

using testing::goldenSessions;
using testing::goldenVocabulary;
using Strings = std::vector<std::string>;

class StoreBackgroundLoadTest : public testing::StoreTest {
 protected:
  // Extra holds the constructor arguments a store takes between the clock and the save delay, such
  // as the defaults of AppProfileStore; the other stores pass none.
  template <typename Store, typename... Extra>
  std::shared_ptr<Store> loadingStore(Extra... extra) {
    auto store = std::make_shared<Store>(folder(), queue, desktop.time, extra..., Store::defaultPersistDebounce,
                                         StoreLoad::inBackground);
    // A separate step after construction, because the load is given the shared pointer and not
    // just the object.
    Store::loadInBackground(store, *desktop.time, desktop.time);
    return store;
  }
  static Strings texts(const VocabularyStore& store) { return store.terms(); }
  static Strings pasted(const SessionStore& store) {
    Strings out;
    for (const auto& record : store.sessions()) out.push_back(record.pastedText);
    return out;
  }
};

TEST_F(StoreBackgroundLoadTest, TheStoreIsEmptyUntilTheReadCompletesOnTheMainQueue) {
  writeFile("vocabulary_v2.json", golden("vocabulary_v2.json"));
  auto store = loadingStore<VocabularyStore>();
  int loaded = 0;
  Subscription subscription = store->loadedSubject().subscribe([&](const auto&) { ++loaded; });
  EXPECT_TRUE(store->isLoading());
  EXPECT_TRUE(store->vocabularyTerms().empty());
  store->load();  // an engine change meanwhile waits for the same load
  EXPECT_TRUE(store->vocabularyTerms().empty());
  EXPECT_EQ(loaded, 0);
  desktop.time->runUntilIdle();
  EXPECT_FALSE(store->isLoading());
  // Exactly one notice, although load() was called a second time while the read was pending.
  EXPECT_EQ(loaded, 1) << "the custom language model waits for this to be prepared with the terms";
  EXPECT_EQ(store->vocabularyTerms(), goldenVocabulary());
  // The lowercased lookup set must be filled by the background load too, not only the list of
  // terms.
  EXPECT_EQ(store->lowercasedSet().count("kubernetes"), 1u);
}

// A save while the file is still being read would replace it with only the
// new records: it waits, and the new records follow the loaded ones.
TEST_F(StoreBackgroundLoadTest, ChangesDuringTheLoadAreKeptAndSavedOnlyAfterIt) {
  writeFile("sessions.json", golden("sessions.json"));
  auto store = loadingStore<SessionStore>();
  // A copy of a golden record with its own id, so that it counts as a new dictation.
  SessionRecord record = goldenSessions()[1];
  record.id = testing::testUuid(9);
  record.pastedText = "dictated during start-up";
  store->add(record);
  // Even an explicit flush must not write yet: the file still has to equal the golden one.
  store->flush();
  EXPECT_EQ(readFile("sessions.json"), golden("sessions.json"));

  desktop.time->runUntilIdle();
  EXPECT_EQ(pasted(*store), (Strings{"Ship the Kesto build.", "hello", "dictated during start-up"}));
  store->flush();
  SessionStore reread(folder(), queue, desktop.time);
  // The flush after the load writes the merged list, loaded records first, and a fresh store must
  // read the same.
  EXPECT_EQ(pasted(reread), pasted(*store));
}

TEST_F(StoreBackgroundLoadTest, TermsLearnedDuringTheLoadFollowTheLoadedOnesUnlessKnown) {
  writeFile("vocabulary_v2.json", golden("vocabulary_v2.json"));
  auto store = loadingStore<VocabularyStore>();
  // Accepted because the list is still empty at this point. When the file arrives, its
  // "Kubernetes" wins by a comparison that ignores case, and the learned spelling is dropped.
  ASSERT_TRUE(store->learnTerm("kubernetes", std::nullopt));  // known once the file is in
  ASSERT_TRUE(store->learnTerm("Ansible", std::nullopt));
  desktop.time->runUntilIdle();
  EXPECT_EQ(texts(*store), (Strings{"Vantrel Kesto", "Kubernetes", "Ansible"}));
  store->flush();
  EXPECT_EQ(texts(VocabularyStore(folder(), queue, desktop.time)), texts(*store));
}

TEST_F(StoreBackgroundLoadTest, TheLegacyListIsMigratedAndWrittenAfterTheLoad) {
  // Only the old list exists, a plain array of strings, so the load has to take the migration
  // path.
  writeFile("vocabulary.json", R"(["Kesto","Vantrel"])");
  auto store = loadingStore<VocabularyStore>();
  desktop.time->runUntilIdle();
  EXPECT_EQ(texts(*store), (Strings{"Kesto", "Vantrel"}));
  EXPECT_TRUE(logs.contains("VocabularyStore: migrated 2 terms from v1 to v2"));
  store->flush();
  EXPECT_TRUE(fileExists("vocabulary_v2.json"));
  // Migration writes the new file beside the old one and leaves the old one as it was.
  EXPECT_EQ(readFile("vocabulary.json"), R"(["Kesto","Vantrel"])");
}

// The reader writes the migrated list as it read it; a term learned while it
// read must not be lost from the file.
TEST_F(StoreBackgroundLoadTest, ATermLearnedDuringTheMigrationIsWrittenWithIt) {
  writeFile("vocabulary.json", R"(["Kesto","Vantrel"])");
  auto store = loadingStore<VocabularyStore>();
  ASSERT_TRUE(store->learnTerm("Ansible", std::nullopt));
  desktop.time->runUntilIdle();
  EXPECT_EQ(texts(*store), (Strings{"Kesto", "Vantrel", "Ansible"}));
  store->flush();
  // Read back from disk, since the list in memory could be right while the file lacks the learned
  // term.
  EXPECT_EQ(texts(VocabularyStore(folder(), queue, desktop.time)), texts(*store));
}

TEST_F(StoreBackgroundLoadTest, AnUnreadableFileIsStillKeptAsideBeforeTheFirstSave) {
  writeFile("app_profiles.json", "{not json");
  auto store = loadingStore<AppProfileStore>(desktop.defaults);
  desktop.time->runUntilIdle();
  EXPECT_TRUE(store->profiles().empty());
  // The file is broken, so the list starts empty; saving new profiles must first put the
  // unreadable file aside, leaving exactly one such copy.
  store->replaceProfiles(testing::goldenProfiles());
  store->flush();
  EXPECT_EQ(keptAside("app_profiles.json").size(), 1u);
}

TEST_F(StoreBackgroundLoadTest, AStoreGoneBeforeItsReadEndsTakesNothing) {
  writeFile("snippets.json", golden("snippets.json"));
  // Drops the test's only pointer while the read is still pending, so the completion has to cope
  // with a store that may be gone.
  loadingStore<SnippetStore>().reset();
  desktop.time->runUntilIdle();
  EXPECT_EQ(readFile("snippets.json"), golden("snippets.json"));
}

}  // namespace
}  // namespace vk
