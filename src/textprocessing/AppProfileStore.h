#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "textprocessing/AppProfile.h"
#include "textprocessing/JsonRecordStore.h"
#include "textprocessing/StoreInterfaces.h"

namespace vk {

// The application profiles in "app_profiles.json", and the switch for
// learning vocabulary automatically. Main thread only.
class AppProfileStore : public JsonRecordStore<AppProfile>, public AppProfileLookup {
 public:
  static constexpr size_t maxProfiles = 10;
  static const StoreFormat<AppProfile>& format();

  AppProfileStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
                  std::shared_ptr<const Clock> clock, std::shared_ptr<const Defaults> defaults,
                  double persistDebounce = defaultPersistDebounce, StoreLoad when = StoreLoad::now);

  const std::vector<AppProfile>& profiles() const { return records(); }
  // The first profile listing the identifier (exact, case-sensitive).
  std::optional<AppProfile> profile(const std::string& bundleID) const override;
  // Keeps the first ten.
  void replaceProfiles(std::vector<AppProfile> profiles);
  // "appProfile.autoLearn", read on every call; on unless stored as false.
  bool isAutoLearnEnabled() const override;

 private:
  std::shared_ptr<const Defaults> defaults_;
};

}  // namespace vk
