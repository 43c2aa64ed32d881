// Arbitrary bytes as "snippets.json".
#include "StoreFuzz.h"
#include "textprocessing/SnippetStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // storeFrom clears the shared folder before writing the input, so files left by an earlier input
  // are removed first.
  auto store = vk::fuzzing::storeFrom<vk::SnippetStore>(vk::fuzzing::bytesOf(data, size));
  vk::fuzzing::checkRoundTrip(vk::SnippetStore::format(), store->snippets());
  return 0;
}
