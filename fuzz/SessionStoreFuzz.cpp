// Arbitrary bytes as "sessions.json".
#include "StoreFuzz.h"
#include "textprocessing/SessionStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = vk::fuzzing::storeFrom<vk::SessionStore>(vk::fuzzing::bytesOf(data, size));
  // What the store kept from the input is saved and reread, so input yielding no sessions still
  // checks an empty list.
  vk::fuzzing::checkRoundTrip(vk::SessionStore::format(), store->sessions());
  return 0;
}
