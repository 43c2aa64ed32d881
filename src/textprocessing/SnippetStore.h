#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "platform/Clock.h"
#include "textprocessing/JsonStoreFile.h"
#include "textprocessing/VoiceSnippet.h"

namespace vk {

// The user's voice snippets in "snippets.json". Main thread only.
class SnippetStore {
 public:
  static constexpr size_t maxSnippets = 50;

  SnippetStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
               std::shared_ptr<const Clock> clock, double persistDebounce = 0.15);

  const std::vector<VoiceSnippet>& snippets() const { return snippets_; }
  // Keeps the first 50.
  void replaceSnippets(std::vector<VoiceSnippet> snippets);

  void load();
  void flush() { file_.flush(); }
  const std::string& persistKey() const { return file_.persistKey(); }

 private:
  std::vector<VoiceSnippet> snippets_;
  JsonStoreFile file_;
};

}  // namespace vk
