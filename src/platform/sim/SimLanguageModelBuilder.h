#pragma once

#include <memory>

#include "platform/LanguageModelBuilder.h"
#include "platform/MainQueue.h"

namespace vk::sim {

// Records what it is asked to build and answers after a set (virtual) time,
// with success or with the error a test sets. Writes no files.
class SimLanguageModelBuilder : public LanguageModelBuilder {
 public:
  explicit SimLanguageModelBuilder(std::shared_ptr<MainQueue> mainQueue) : mainQueue_(std::move(mainQueue)) {}

  struct ExportCall {
    std::vector<PhraseCount> phrases;
    std::string locale, identifier, version;
    std::filesystem::path file;
  };
  struct PrepareCall {
    std::filesystem::path file;
    std::string clientIdentifier;
  };

  void exportData(std::vector<PhraseCount> phrases, std::string locale, std::string identifier, std::string version,
                  std::filesystem::path file, Completion done) override;
  void prepare(std::filesystem::path file, std::string clientIdentifier, Completion done) override;

  std::vector<ExportCall> exports;
  std::vector<PrepareCall> prepares;
  // Applied to the calls made after they are set.
  double exportSeconds = 0;
  double prepareSeconds = 0;
  std::optional<LanguageModelError> exportError;
  std::optional<LanguageModelError> prepareError;

 private:
  std::shared_ptr<MainQueue> mainQueue_;
};

}  // namespace vk::sim
