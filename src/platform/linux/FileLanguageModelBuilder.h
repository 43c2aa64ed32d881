#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/LanguageModelBuilder.h"
#include "platform/MainQueue.h"

namespace vk::linux_backend {

// A custom language model as the Linux recogniser backend reads it: one JSON
// object, written compactly with its keys in alphabetical order,
//   {"format":"vantrel-kesto-phrase-counts","identifier":"com.vantrelkesto.vocabulary","locale":"en_US",
//    "phrases":[{"count":275,"phrase":"Kubernetes"}, ...],"version":"1.0"}
// with the phrases in training order.
struct PhraseCountFile {
  std::string locale, identifier, version;
  std::vector<PhraseCount> phrases;
};

inline constexpr const char* phraseCountFormat = "vantrel-kesto-phrase-counts";

std::string encodePhraseCountFile(const PhraseCountFile& model);
// None, with the reason in `error`, when the file is missing, unreadable or not
// such an object.
std::optional<PhraseCountFile> readPhraseCountFile(const std::filesystem::path& path, std::string* error = nullptr);

// Writes the phrase counts to the file on its own serial queue; preparing
// checks that the file reads back whole.
class FileLanguageModelBuilder : public LanguageModelBuilder {
 public:
  FileLanguageModelBuilder(std::shared_ptr<MainQueue> mainQueue, QueueFactory& queues);

  void exportData(std::vector<PhraseCount> phrases, std::string locale, std::string identifier, std::string version,
                  std::filesystem::path file, Completion done) override;
  void prepare(std::filesystem::path file, std::string clientIdentifier, Completion done) override;

 private:
  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace vk::linux_backend
