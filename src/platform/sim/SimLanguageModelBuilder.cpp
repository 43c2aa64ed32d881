/*
 * Each request is recorded as soon as it is made and answered later by a main-queue job, so a test
 * can inspect the call before its completion runs.
 */
#include "platform/sim/SimLanguageModelBuilder.h"

namespace vk::sim {

void SimLanguageModelBuilder::exportData(std::vector<PhraseCount> phrases, std::string locale, std::string identifier,
                                         std::string version, std::filesystem::path file, Completion done) {
  exports.push_back({std::move(phrases), std::move(locale), std::move(identifier), std::move(version), std::move(file)});
  // The error is copied now, so changing `exportError` later leaves this answer as it was.
  mainQueue_->postAfter(exportSeconds, [done = std::move(done), error = exportError] { done(error); });
}

void SimLanguageModelBuilder::prepare(std::filesystem::path file, std::string clientIdentifier, Completion done) {
  prepares.push_back({std::move(file), std::move(clientIdentifier)});
  mainQueue_->postAfter(prepareSeconds, [done = std::move(done), error = prepareError] { done(error); });
}

}  // namespace vk::sim
