/*
 * Declares a capped snippet list that is read through the SnippetLookup interface and replaced as
 * a whole, with loading and saving left to the base store.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "platform/Clock.h"
#include "textprocessing/JsonRecordStore.h"
#include "textprocessing/StoreInterfaces.h"
#include "textprocessing/VoiceSnippet.h"

namespace vk {

// The user's voice snippets in "snippets.json". Main thread only.
class SnippetStore : public JsonRecordStore<VoiceSnippet>, public SnippetLookup {
 public:
  static constexpr size_t maxSnippets = 50;
  static const StoreFormat<VoiceSnippet>& format();

  SnippetStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
               std::shared_ptr<const Clock> clock, double persistDebounce = defaultPersistDebounce, StoreLoad when = StoreLoad::now);

  // Refers to the live list, not a copy: replaceSnippets changes what it shows and invalidates
  // iterators and element references into it.
  const std::vector<VoiceSnippet>& snippets() const override { return records(); }
  // Keeps the first 50.
  void replaceSnippets(std::vector<VoiceSnippet> snippets);
};

}  // namespace vk
