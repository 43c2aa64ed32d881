#include "platform/linux/FileLanguageModelBuilder.h"

#include <nlohmann/json.hpp>

#include <set>
#include <unordered_set>

#include "platform/FileIO.h"
#include "platform/Unicode.h"
#include "platform/linux/FlitePronunciations.h"

namespace vk::linux_backend {

namespace {

// How many of the words left unpronounced the log line names.
constexpr size_t namedUnpronounceable = 5;

std::string unpronounceableLine(const std::vector<std::string>& words) {
  std::string line = "CLM: no pronunciation for " + std::to_string(words.size()) + " words, left out:";
  for (size_t i = 0; i < words.size() && i < namedUnpronounceable; ++i) line += " '" + words[i] + "'";
  if (words.size() > namedUnpronounceable) line += " ...";
  return line;
}

void finish(const std::shared_ptr<MainQueue>& mainQueue, LanguageModelBuilder::Completion done,
            std::optional<LanguageModelError> error) {
  mainQueue->async([done = std::move(done), error = std::move(error)] { done(error); });
}

}  // namespace

std::unordered_set<std::string> dictionaryWords(const std::filesystem::path& dictionary) {
  std::unordered_set<std::string> words;
  const FileContents contents = readWholeFile(dictionary);
  if (contents.status != ReadStatus::ok) return words;
  std::string_view text = contents.bytes;
  words.reserve(text.size() / 24);
  while (!text.empty()) {
    const size_t lineEnd = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, lineEnd);
    text.remove_prefix(std::min(lineEnd + 1, text.size()));
    const size_t wordEnd = std::min(line.find_first_of(" \t"), line.size());
    if (auto word = dictionaryWord(line.substr(0, wordEnd))) words.insert(std::move(*word));
  }
  return words;
}

std::string encodePhraseCountFile(const PhraseCountFile& model) {
  nlohmann::json phrases = nlohmann::json::array();
  for (const PhraseCount& p : model.phrases) phrases.push_back({{"phrase", p.phrase}, {"count", p.count}});
  nlohmann::json object = {{"format", phraseCountFormat},
                           {"identifier", model.identifier},
                           {"version", model.version},
                           {"locale", model.locale},
                           {"phrases", std::move(phrases)}};
  if (!model.pronunciations.empty()) {
    nlohmann::json& words = object["pronunciations"] = nlohmann::json::array();
    for (const WordPronunciation& w : model.pronunciations)
      words.push_back({{"word", w.word}, {"spelling", w.spelling}, {"phones", w.phones}});
  }
  // A term with a broken byte must not cost the whole model.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PhraseCountFile> readPhraseCountFile(const std::filesystem::path& path, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<PhraseCountFile> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const FileContents contents = readWholeFile(path);
  if (contents.status == ReadStatus::missing) return fail("no model file at " + path.string());
  if (contents.status != ReadStatus::ok) return fail(contents.error);
  try {
    const nlohmann::json object = nlohmann::json::parse(contents.bytes);
    if (object.at("format").get<std::string>() != phraseCountFormat) return fail("not a phrase-count model");
    PhraseCountFile model;
    model.identifier = object.at("identifier").get<std::string>();
    model.version = object.at("version").get<std::string>();
    model.locale = object.at("locale").get<std::string>();
    for (const auto& entry : object.at("phrases"))
      model.phrases.push_back({entry.at("phrase").get<std::string>(), entry.at("count").get<int64_t>()});
    if (object.contains("pronunciations")) {
      for (const auto& entry : object.at("pronunciations"))
        model.pronunciations.push_back({entry.at("word").get<std::string>(), entry.at("spelling").get<std::string>(),
                                        entry.at("phones").get<std::string>()});
    }
    return model;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("malformed model file: ") + e.what());
  }
}

std::vector<WordPronunciation> missingPronunciations(const std::vector<PhraseCount>& phrases,
                                                     const std::unordered_set<std::string>& known,
                                                     std::vector<std::string>& unpronounceable) {
  std::vector<WordPronunciation> found;
  std::set<std::string> seen;
  for (const PhraseCount& phrase : phrases) {
    for (auto& written : phraseWords(phrase.phrase)) {
      std::string word = unicode::lowercased(written);
      if (known.count(word) || !seen.insert(word).second) continue;
      if (auto phones = FlitePronunciations::pronunciation(written))
        found.push_back({std::move(word), std::move(written), std::move(*phones)});
      else
        unpronounceable.push_back(std::move(written));
    }
  }
  return found;
}

FileLanguageModelBuilder::FileLanguageModelBuilder(std::shared_ptr<MainQueue> mainQueue, QueueFactory& queues,
                                                   std::filesystem::path dictionary,
                                                   std::function<void(const std::string&)> log)
    : mainQueue_(std::move(mainQueue)),
      queue_(queues.makeSerialQueue("com.vantrelkesto.VantrelKesto.languageModel")),
      dictionary_(std::make_shared<Dictionary>(Dictionary{std::move(dictionary), std::nullopt})),
      log_(std::move(log)) {}

void FileLanguageModelBuilder::exportData(std::vector<PhraseCount> phrases, std::string locale, std::string identifier,
                                          std::string version, std::filesystem::path file, Completion done) {
  PhraseCountFile model{std::move(locale), std::move(identifier), std::move(version), std::move(phrases), {}};
  queue_->async([mainQueue = mainQueue_, dictionary = dictionary_, model = std::move(model), file = std::move(file),
                 done = std::move(done)] {
    std::string why;
    std::optional<LanguageModelError> error;
    if (!writeFileAtomically(file, encodePhraseCountFile(model), &why)) error = LanguageModelError{why};
    finish(mainQueue, done, std::move(error));
    // Read while the preparation that follows an export is on its way. Not at
    // launch: with no vocabulary nothing needs the word set, and it is ten
    // megabytes held for nothing and freed at exit.
    dictionary->load();
  });
}

void FileLanguageModelBuilder::prepare(std::filesystem::path file, std::string /*clientIdentifier*/, Completion done) {
  queue_->async([mainQueue = mainQueue_, dictionary = dictionary_, log = log_, file = std::move(file),
                 done = std::move(done)] {
    std::string why;
    std::optional<LanguageModelError> error;
    std::vector<std::string> unpronounceable;
    if (auto model = readPhraseCountFile(file, &why)) {
      dictionary->load();
      auto pronunciations = missingPronunciations(model->phrases, *dictionary->words, unpronounceable);
      if (pronunciations != model->pronunciations) {
        model->pronunciations = std::move(pronunciations);
        if (!writeFileAtomically(file, encodePhraseCountFile(*model), &why)) error = LanguageModelError{why};
      }
    } else {
      error = LanguageModelError{why};
    }
    if (log && !unpronounceable.empty())
      mainQueue->async([log, line = unpronounceableLine(unpronounceable)] { log(line); });
    finish(mainQueue, done, std::move(error));
  });
}

}  // namespace vk::linux_backend
