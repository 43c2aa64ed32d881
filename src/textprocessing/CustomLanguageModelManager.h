#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/LanguageModelBuilder.h"
#include "textprocessing/CustomLanguageModel.h"
#include "textprocessing/VocabularyTerm.h"

namespace vk {

// en_US → en-us: how recognition locales are compared and keyed.
std::string normalizedLocaleIdentifier(std::string_view locale);

// Builds a custom language model from the vocabulary (and the target
// application's profile terms) for the classic recogniser, and keeps the
// prepared configuration with the locale it was built for. Main thread only;
// create with std::make_shared.
class CustomLanguageModelManager : public CustomLanguageModel,
                                   public std::enable_shared_from_this<CustomLanguageModelManager> {
 public:
  static constexpr const char* modelIdentifier = "com.vantrelkesto.vocabulary";
  static constexpr const char* modelVersion = "1.0";
  static constexpr const char* clientIdentifier = "com.vantrelkesto.VantrelKesto";
  // The most terms a model is built from. The store keeps every term of a
  // long legacy list, but a model of millions of them takes minutes and
  // gigabytes to prepare and would never be ready for a session.
  static constexpr size_t maxModelTerms = 1000;

  CustomLanguageModelManager(std::shared_ptr<LanguageModelBuilder> builder, std::filesystem::path modelDir);

  // "CustomLanguageModel" in the application's folder, created when missing.
  static std::filesystem::path defaultModelDir(const Folders& folders);

  void prepare(const std::vector<VocabularyTerm>& terms, const std::optional<std::string>& bundleID,
               const std::vector<std::string>& profileTerms, const std::string& locale,
               std::function<void()> done = {}) override;
  const State& state() const override { return state_; }
  // The ready model's configuration when it was built for `locale`.
  std::optional<LanguageModelConfiguration> configuration(const std::string& locale) const;
  const std::filesystem::path& modelDir() const { return modelDir_; }

  // What decides whether the model must be built again: locale, application
  // and term texts, not usage counts.
  static std::string vocabularyHash(const std::vector<VocabularyTerm>& terms,
                                    const std::vector<std::string>& profileTerms,
                                    const std::optional<std::string>& bundleID, const std::string& locale);
  // What a model is built from: the profile terms (the first `limit`), then,
  // up to `limit` in all, the vocabulary terms, those the user typed in
  // (manual) before learned ones, each of the highest training weight, the
  // latest use breaking ties, then the stored order; both in their order.
  // The finalisation looks through the same terms.
  struct ModelTerms {
    std::vector<VocabularyTerm> terms;
    std::vector<std::string> profileTerms;
  };
  static ModelTerms modelTerms(const std::vector<VocabularyTerm>& terms, const std::optional<std::string>& bundleID,
                               const std::vector<std::string>& profileTerms, size_t limit = maxModelTerms);
  // Says when a model leaves out terms for the bound.
  static void logModelBound(size_t modelSize, size_t totalTerms);
  // The training data: vocabulary terms weighted by use, then profile terms.
  static std::vector<PhraseCount> phraseCounts(const std::vector<VocabularyTerm>& terms,
                                               const std::optional<std::string>& bundleID,
                                               const std::vector<std::string>& profileTerms);

 private:
  struct Preparation {
    std::string hash;
    std::string localeIdentifier;
    std::filesystem::path file;
    std::vector<std::function<void()>> waiters;
  };

  static int64_t trainingWeight(const VocabularyTerm& term, const std::optional<std::string>& bundleID);
  void exported(const std::shared_ptr<Preparation>& preparation, const std::optional<LanguageModelError>& error);
  void prepared(const std::shared_ptr<Preparation>& preparation, const std::optional<LanguageModelError>& error);
  // Whether a preparation may still set the state: only the newest one may.
  bool isCurrent(const std::shared_ptr<Preparation>& preparation) const;
  void fail(const std::shared_ptr<Preparation>& preparation, const LanguageModelError& error);
  void finish(const std::shared_ptr<Preparation>& preparation);
  void removeModelFilesExcept(const std::filesystem::path& keep) const;
  static void runWaiters(Preparation& preparation);

  std::shared_ptr<LanguageModelBuilder> builder_;
  State state_;
  std::filesystem::path modelDir_;
  std::shared_ptr<Preparation> inFlight_;
  std::optional<std::string> readyHash_;
};

}  // namespace vk
