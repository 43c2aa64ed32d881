/*
 * Maps voice snippets to and from JSON and swaps the stored list as a whole. format() gives the
 * base store both conversions, whose keys must agree, and replaceSnippets cuts the new list to the
 * limit before persist().
 */
#include "textprocessing/SnippetStore.h"

namespace vk {

namespace {

VoiceSnippet decodeSnippet(const ReadJson& element) {
  using namespace storejson;
  const ReadJson& o = object(element);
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

const StoreFormat<VoiceSnippet>& SnippetStore::format() {
  static const StoreFormat<VoiceSnippet> format{
      "snippets.json", "SnippetStore:",
      StoreTexts{"SnippetStore: loaded ", " snippets", "SnippetStore: load failed: ", "SnippetStore: save failed: "},
      decodeSnippet, encodeSnippet};
  return format;
}

SnippetStore::SnippetStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
                           std::shared_ptr<const Clock> clock, double persistDebounce, StoreLoad when)
    : JsonRecordStore(format(), folder, std::move(diskWriteQueue), std::move(clock), persistDebounce) {
  // Runs once the base is fully constructed; otherwise the list is not loaded here.
  if (when == StoreLoad::now) load();
}

void SnippetStore::replaceSnippets(std::vector<VoiceSnippet> snippets) {
  // Cuts from the back: of 53 snippets the last 3 go, whereas the session history drops from the
  // front.
  if (snippets.size() > maxSnippets) snippets.resize(maxSnippets);
  records() = std::move(snippets);
  persist();
}

}  // namespace vk
