#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "textprocessing/JsonRecordStore.h"

namespace vk {

// Extra vocabulary and an optional writing mode for a group of applications.
struct AppProfile {
  std::string id;  // canonical upper-case UUID
  std::string name;
  std::vector<std::string> bundleIDs;
  std::vector<std::string> additionalTerms;
  std::optional<std::string> contextMode;  // a ContextMode raw value as entered; none: the global mode

  bool operator==(const AppProfile&) const = default;
};

// The application profiles in "app_profiles.json", and the switch for
// learning vocabulary automatically. Main thread only.
class AppProfileStore : public JsonRecordStore<AppProfile> {
 public:
  static constexpr size_t maxProfiles = 10;
  static const StoreFormat<AppProfile>& format();

  AppProfileStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
                  std::shared_ptr<const Clock> clock, std::shared_ptr<const Defaults> defaults,
                  double persistDebounce = defaultPersistDebounce, StoreLoad when = StoreLoad::now);

  const std::vector<AppProfile>& profiles() const { return records(); }
  // The first profile listing the identifier (exact, case-sensitive).
  std::optional<AppProfile> profile(const std::string& bundleID) const;
  // Keeps the first ten.
  void replaceProfiles(std::vector<AppProfile> profiles);
  // "appProfile.autoLearn", read on every call; on unless stored as false.
  bool isAutoLearnEnabled() const;

 private:
  std::shared_ptr<const Defaults> defaults_;
};

}  // namespace vk
