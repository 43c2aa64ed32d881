#include "platform/linux/FileLanguageModelBuilder.h"

#include <nlohmann/json.hpp>

#include "platform/FileIO.h"

namespace vk::linux_backend {

namespace {

void finish(const std::shared_ptr<MainQueue>& mainQueue, LanguageModelBuilder::Completion done,
            std::optional<LanguageModelError> error) {
  mainQueue->async([done = std::move(done), error = std::move(error)] { done(error); });
}

}  // namespace

std::string encodePhraseCountFile(const PhraseCountFile& model) {
  nlohmann::json phrases = nlohmann::json::array();
  for (const PhraseCount& p : model.phrases) phrases.push_back({{"phrase", p.phrase}, {"count", p.count}});
  const nlohmann::json object = {{"format", phraseCountFormat},
                                 {"identifier", model.identifier},
                                 {"version", model.version},
                                 {"locale", model.locale},
                                 {"phrases", std::move(phrases)}};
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
    return model;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("malformed model file: ") + e.what());
  }
}

FileLanguageModelBuilder::FileLanguageModelBuilder(std::shared_ptr<MainQueue> mainQueue, QueueFactory& queues)
    : mainQueue_(std::move(mainQueue)), queue_(queues.makeSerialQueue("com.vantrelkesto.VantrelKesto.languageModel")) {}

void FileLanguageModelBuilder::exportData(std::vector<PhraseCount> phrases, std::string locale, std::string identifier,
                                          std::string version, std::filesystem::path file, Completion done) {
  PhraseCountFile model{std::move(locale), std::move(identifier), std::move(version), std::move(phrases)};
  queue_->async([mainQueue = mainQueue_, model = std::move(model), file = std::move(file), done = std::move(done)] {
    std::string why;
    std::optional<LanguageModelError> error;
    if (!writeFileAtomically(file, encodePhraseCountFile(model), &why)) error = LanguageModelError{why};
    finish(mainQueue, done, std::move(error));
  });
}

void FileLanguageModelBuilder::prepare(std::filesystem::path file, std::string /*clientIdentifier*/, Completion done) {
  queue_->async([mainQueue = mainQueue_, file = std::move(file), done = std::move(done)] {
    std::string why;
    std::optional<LanguageModelError> error;
    if (!readPhraseCountFile(file, &why)) error = LanguageModelError{why};
    finish(mainQueue, done, std::move(error));
  });
}

}  // namespace vk::linux_backend
