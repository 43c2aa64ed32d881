#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "platform/Clock.h"
#include "platform/Published.h"
#include "platform/FileIO.h"
#include "textprocessing/JsonRecordStore.h"
#include "textprocessing/StoreInterfaces.h"
#include "textprocessing/TermOccurrenceIndex.h"
#include "textprocessing/VocabularyTerm.h"

namespace vk {

// The user's custom vocabulary: typed terms and terms learned from corrections,
// with usage statistics per application. Kept in "vocabulary_v2.json"; the
// older plain list "vocabulary.json" is read (never written) for migration.
// Main thread only.
class VocabularyStore : public JsonRecordStore<VocabularyTerm>, public Vocabulary {
 public:
  static constexpr size_t maxTerms = 500;
  static const StoreFormat<VocabularyTerm>& format();
  // The legacy list: plain strings, typed in by the user. Throws when the
  // bytes are not an array of strings.
  static std::vector<VocabularyTerm> decodeLegacyList(std::string_view bytes);

  // The terms as the file holds them, byte for byte what the format's
  // encoder writes, made without a JSON tree per term.
  static std::string encodeTerms(const std::vector<VocabularyTerm>& terms);

  VocabularyStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
                  std::shared_ptr<const Clock> clock, double persistDebounce = defaultPersistDebounce, StoreLoad when = StoreLoad::now);

  const std::vector<VocabularyTerm>& vocabularyTerms() const override { return records(); }
  std::shared_ptr<const std::vector<VocabularyTerm>> termsSnapshot() const override { return snapshot(); }
  // The text of every term in stored order.
  std::vector<std::string> terms() const override;
  // Both indexes read one map from a lower-cased text to the last term
  // written that way, so a list of millions of terms is indexed once.
  using LowercasedIndex = LowercasedTermIndex;
  // From a lower-cased text to the stored text of the last term written that way.
  class LowercasedToCanonical {
   public:
    const std::string& at(const std::string& lowered) const { return (*terms_)[index_->at(lowered)].text; }
    size_t count(const std::string& lowered) const { return index_->count(lowered); }

   private:
    friend class VocabularyStore;
    LowercasedToCanonical(const LowercasedIndex& index, const std::vector<VocabularyTerm>& terms)
        : index_(&index), terms_(&terms) {}
    const LowercasedIndex* index_;
    const std::vector<VocabularyTerm>* terms_;
  };
  LowercasedTermSet lowercasedSet() const override { return LowercasedTermSet(lowercased_); }
  LowercasedToCanonical lowercasedToCanonical() const { return LowercasedToCanonical(lowercased_, records()); }

  uint64_t termsRevision() const override { return termsRevision_; }
  // At most `limit` term texts, best first for the application.
  std::vector<std::string> topTerms(const std::optional<std::string>& bundleID, int limit) const override;
  // The ranking behind topTerms, at the given time.
  static std::vector<std::string> rankedTerms(const std::vector<VocabularyTerm>& terms,
                                              const std::optional<std::string>& bundleID, int limit, WallTime now);
  static int64_t usageScore(const VocabularyTerm& term, const std::optional<std::string>& bundleID, WallTime now);

  // Counts a use of every term the dictated text contains (case-insensitively),
  // found through an index: a long list costs nothing more per dictation.
  void recordUsage(const std::string& text, const std::optional<std::string>& bundleID) override;
  // Adds a learned term; false when the candidate is too short, known or the store is full.
  bool learnTerm(const std::string& candidate, const std::optional<std::string>& bundleID) override;
  // The vocabulary editor's two lists, manual first; known terms keep their statistics.
  void replaceTerms(const std::vector<std::string>& manual, const std::vector<std::string>& learned);

  // Reads the file again (or migrates the legacy one), replacing the terms in
  // memory. Files unchanged since the last load, with no change made since,
  // are not read again: they would give the same terms.
  void load() override;
  void rebuildIndexes();

  // One event after each change by learnTerm or replaceTerms.
  Subject<std::monostate>& changeSubject() { return changeSubject_; }
  const Subject<std::monostate>& loadedSubject() const override { return loadedSubject_; }

 private:
  // The two files as they were when the terms in memory were read from them.
  struct Sources {
    FileStamp current;
    FileStamp legacy;
    bool operator==(const Sources&) const = default;
  };

  void changed();
  bool migrateLegacyFile();
  // The legacy list's terms; none (logged when it exists) when it cannot be used. Any thread.
  static std::optional<std::vector<VocabularyTerm>> readLegacyFile(const std::filesystem::path& path);
  void logMigrated() const;
  // What is derived from the term texts. Any thread.
  struct Indexes {
    // Each lower-cased text with the position of the last term written that way.
    LowercasedIndex lowercased;
    // The texts as recordUsage looks for them.
    TermOccurrenceIndex occurrences;
  };
  static Indexes indexOf(const std::vector<VocabularyTerm>& terms);
  void takeIndexes(Indexes indexes);
  Sources currentSources() const;

 protected:
  // A background load migrates the legacy list the same way.
  std::function<Loaded()> reader() const override;
  // Terms learned during a background load follow the loaded ones unless already known.
  void takeLoaded(Loaded loaded) override;

  Subject<std::monostate> changeSubject_;
  Subject<std::monostate> loadedSubject_;
  LowercasedIndex lowercased_;  // positions in the records
  TermOccurrenceIndex occurrences_;
  // What a background read indexed, taken in with its terms.
  std::shared_ptr<std::optional<Indexes>> readIndex_ = std::make_shared<std::optional<Indexes>>();
  std::filesystem::path v1FileURL_;
  std::shared_ptr<const Clock> clock_;
  std::optional<Sources> loadedFrom_;  // none once the terms changed
  uint64_t termsRevision_ = 0;
};

}  // namespace vk
