#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/LanguageModelBuilder.h"
#include "platform/MainQueue.h"
#include "platform/linux/PocketsphinxDecoder.h"

namespace vk::linux_backend {

// A custom language model as the Linux recogniser backend reads it: one JSON
// object, written compactly with its keys in alphabetical order,
//   {"format":"vantrel-kesto-phrase-counts","identifier":"com.vantrelkesto.vocabulary","locale":"en_US",
//    "phrases":[{"count":275,"phrase":"Kubernetes"}, ...],"version":"1.0"}
// with the phrases in training order. Preparing adds, when there are any,
//   "pronunciations":[{"phones":"K AH B ER N IY T S","spelling":"Kubernetes","word":"kubernetes"}, ...]
// for the words of the phrases that the decoder's dictionary lacks.
struct PhraseCountFile {
  std::string locale, identifier, version;
  std::vector<PhraseCount> phrases;
  std::vector<WordPronunciation> pronunciations;
};

inline constexpr const char* phraseCountFormat = "vantrel-kesto-phrase-counts";

std::string encodePhraseCountFile(const PhraseCountFile& model);
// None, with the reason in `error`, when the file is missing, unreadable or not
// such an object.
std::optional<PhraseCountFile> readPhraseCountFile(const std::filesystem::path& path, std::string* error = nullptr);

// The lower-case words of a pocketsphinx dictionary file ("word(2)" is another
// way to say "word"); none when it cannot be read, so that every word gets a
// pronunciation and the decoder keeps those it knows.
std::unordered_set<std::string> dictionaryWords(const std::filesystem::path& dictionary);

// The words of the phrases that are not `known`, each once, with flite's
// pronunciation, in the order of the phrases; the words it cannot say go to
// `unpronounceable`. Any thread.
std::vector<WordPronunciation> missingPronunciations(const std::vector<PhraseCount>& phrases,
                                                     const std::unordered_set<std::string>& known,
                                                     std::vector<std::string>& unpronounceable);

// Writes the phrase counts to the file on its own serial queue; preparing
// reads the file back whole and adds how the words the decoder lacks sound.
// `log` gets, on the main queue, the line about words left unpronounced.
class FileLanguageModelBuilder : public LanguageModelBuilder {
 public:
  FileLanguageModelBuilder(std::shared_ptr<MainQueue> mainQueue, QueueFactory& queues,
                           std::filesystem::path dictionary = PocketsphinxModelPaths::usEnglish().dictionary,
                           std::function<void(const std::string&)> log = {});

  void exportData(std::vector<PhraseCount> phrases, std::string locale, std::string identifier, std::string version,
                  std::filesystem::path file, Completion done) override;
  void prepare(std::filesystem::path file, std::string clientIdentifier, Completion done) override;

 private:
  std::shared_ptr<MainQueue> mainQueue_;
  // The builder's queue only.
  struct Dictionary {
    std::filesystem::path path;
    std::optional<std::unordered_set<std::string>> words;
    // Read once: it is the same file all along.
    void load() {
      if (!words) words = dictionaryWords(path);
    }
  };

  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<Dictionary> dictionary_;
  std::function<void(const std::string&)> log_;
};

}  // namespace vk::linux_backend
