// Arbitrary bytes as "app_profiles.json"; every listed application finds a profile.
#include "StoreFuzz.h"
#include "textprocessing/AppProfileStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = vk::fuzzing::storeFrom<vk::AppProfileStore>(vk::fuzzing::bytesOf(data, size),
                                                            vk::fuzzing::storeBench().desktop.defaults);
  // Any profile found will do, not necessarily the one being walked, so an application listed
  // under two profiles passes.
  for (const auto& profile : store->profiles())
    for (const auto& bundleID : profile.bundleIDs)
      if (!store->profile(bundleID)) __builtin_trap();
  // Checks the profiles the store holds after loading, not the raw input.
  vk::fuzzing::checkRoundTrip(vk::AppProfileStore::format(), store->profiles());
  return 0;
}
