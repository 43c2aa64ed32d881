#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vk {

// One training phrase of a custom language model and its weight.
struct PhraseCount {
  std::string phrase;
  int64_t count = 0;
  bool operator==(const PhraseCount&) const = default;
};

struct LanguageModelError {
  std::string description;
  bool operator==(const LanguageModelError&) const = default;
};

// What a recogniser needs to use a prepared custom language model.
struct LanguageModelConfiguration {
  std::filesystem::path languageModel;
  bool operator==(const LanguageModelConfiguration&) const = default;
};

// Builds custom language models for the speech recognisers. Both steps are
// slow and run in the background; each completion is called exactly once, on
// the main queue, with the error or none on success.
class LanguageModelBuilder {
 public:
  using Completion = std::function<void(std::optional<LanguageModelError>)>;
  virtual ~LanguageModelBuilder() = default;
  // Writes the training data to `file`, replacing it atomically.
  virtual void exportData(std::vector<PhraseCount> phrases, std::string locale, std::string identifier,
                          std::string version, std::filesystem::path file, Completion done) = 0;
  // Makes the exported model at `file` ready for use by `clientIdentifier`.
  virtual void prepare(std::filesystem::path file, std::string clientIdentifier, Completion done) = 0;
};

}  // namespace vk
