#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/Published.h"
#include "textprocessing/AppProfile.h"
#include "textprocessing/SessionRecord.h"
#include "textprocessing/VocabularyTerm.h"
#include "textprocessing/VoiceSnippet.h"

namespace vk {

// What the recogniser and its finaliser do with the user's stores, and
// nothing more: the stores implement these, and a test can stand in for one
// with a few lines. Main thread only, like the stores.

// Each lower-cased term text with the position of the last term written that way.
using LowercasedTermIndex = std::unordered_map<std::string, size_t>;

// The lower-cased texts of all terms, as a set.
class LowercasedTermSet {
 public:
  explicit LowercasedTermSet(const LowercasedTermIndex& index) : index_(&index) {}
  size_t count(const std::string& lowered) const { return index_->count(lowered); }
  size_t size() const { return index_->size(); }

 private:
  const LowercasedTermIndex* index_;
};

// The custom vocabulary: read for hints and the language model, counted and
// taught by dictations.
class Vocabulary {
 public:
  virtual ~Vocabulary() = default;
  virtual const std::vector<VocabularyTerm>& vocabularyTerms() const = 0;
  // The terms as they are now, for reading on another thread.
  virtual std::shared_ptr<const std::vector<VocabularyTerm>> termsSnapshot() const = 0;
  virtual std::vector<std::string> terms() const = 0;
  virtual LowercasedTermSet lowercasedSet() const = 0;
  virtual std::vector<std::string> topTerms(const std::optional<std::string>& bundleID, int limit) const = 0;
  // Changes whenever terms are added, removed or read anew, not when their
  // counts change: what is worked out from the terms (the ranking a model is
  // built from) is worked out once per such change.
  virtual uint64_t termsRevision() const = 0;
  virtual void recordUsage(const std::string& text, const std::optional<std::string>& bundleID) = 0;
  virtual bool learnTerm(const std::string& candidate, const std::optional<std::string>& bundleID) = 0;
  // Reads the files again when they changed.
  virtual void load() = 0;
  // One event when a load on another thread has brought its terms in.
  virtual const Subject<std::monostate>& loadedSubject() const = 0;
};

// The voice snippets the text processor expands.
class SnippetLookup {
 public:
  virtual ~SnippetLookup() = default;
  virtual const std::vector<VoiceSnippet>& snippets() const = 0;
};

// The history each finished dictation is appended to.
class SessionHistory {
 public:
  virtual ~SessionHistory() = default;
  virtual void add(SessionRecord record) = 0;
  // Puts `record` in place of the one with its id, keeping that one's place and
  // corrections; appends it when there is none.
  virtual void replace(SessionRecord record) = 0;
  virtual void attachCorrections(std::vector<CorrectionRecord> corrections) = 0;
};

// The application profiles and the auto-learning switch.
class AppProfileLookup {
 public:
  virtual ~AppProfileLookup() = default;
  virtual std::optional<AppProfile> profile(const std::string& bundleID) const = 0;
  virtual bool isAutoLearnEnabled() const = 0;
};

}  // namespace vk
