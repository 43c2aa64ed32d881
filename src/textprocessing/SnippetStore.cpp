#include "textprocessing/SnippetStore.h"

namespace vk {

namespace {

const StoreTexts& snippetTexts() {
  static const StoreTexts texts{"SnippetStore: loaded ", " snippets", "SnippetStore: load failed: ",
                                "SnippetStore: save failed: "};
  return texts;
}

VoiceSnippet decodeSnippet(const StoreJson& element) {
  using namespace storejson;
  const StoreJson& o = object(element);
  return VoiceSnippet{requiredUuid(o, "id"), requiredString(o, "trigger"), requiredString(o, "body")};
}

StoreJson encodeSnippet(const VoiceSnippet& s) {
  StoreJson o = StoreJson::object();
  o["id"] = storejson::canonicalUuid(s.id).value_or(s.id);
  o["trigger"] = s.trigger;
  o["body"] = s.body;
  return o;
}

}  // namespace

SnippetStore::SnippetStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
                           std::shared_ptr<const Clock> clock, double persistDebounce)
    : file_(folder, "snippets.json", "SnippetStore:", snippetTexts(), std::move(diskWriteQueue), persistDebounce,
            std::move(clock)) {
  load();
}

void SnippetStore::replaceSnippets(std::vector<VoiceSnippet> snippets) {
  if (snippets.size() > maxSnippets) snippets.resize(maxSnippets);
  snippets_ = std::move(snippets);
  file_.persistRecords(snippets_, encodeSnippet);
}

void SnippetStore::load() {
  snippets_ = file_.loadRecords(decodeSnippet).value_or(std::vector<VoiceSnippet>{});
}

}  // namespace vk
