// Arbitrary bytes as "vocabulary_v2.json", or (first byte odd) as the legacy
// "vocabulary.json" that is migrated; the terms are then ranked and used.
#include <algorithm>

#include "StoreFuzz.h"
#include "textprocessing/VocabularyStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& bench = vk::fuzzing::storeBench();
  bench.place((data[0] & 1) ? "vocabulary.json" : "vocabulary_v2.json", vk::fuzzing::bytesOf(data + 1, size - 1));
  vk::VocabularyStore store(bench.folder(), bench.queue, bench.desktop.time);
  if (store.lowercasedSet().size() > store.vocabularyTerms().size()) __builtin_trap();
  const auto top = store.topTerms(std::string("com.example.app"), 100);
  if (top.size() > std::min<size_t>(100, store.vocabularyTerms().size())) __builtin_trap();
  vk::fuzzing::checkRoundTrip(vk::VocabularyStore::format(), store.vocabularyTerms());
  // A migrated list is written by its own encoder: it must match the format's.
  if (vk::VocabularyStore::encodeTerms(store.vocabularyTerms()) !=
      vk::encodeRecords(store.vocabularyTerms(), vk::VocabularyStore::format().encode))
    __builtin_trap();
  store.recordUsage("a kesto dictation", std::string("com.example.app"));
  return 0;
}
