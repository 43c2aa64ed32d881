#include "textprocessing/AppProfileStore.h"

#include <algorithm>

namespace vk {

namespace {

const StoreTexts& profileTexts() {
  static const StoreTexts texts{"AppProfileStore: loaded ", " profiles", "AppProfileStore: load failed: ",
                                "AppProfileStore: save failed: "};
  return texts;
}

AppProfile decodeProfile(const StoreJson& element) {
  using namespace storejson;
  const StoreJson& o = object(element);
  AppProfile p;
  p.id = requiredUuid(o, "id");
  p.name = requiredString(o, "name");
  p.bundleIDs = requiredStrings(o, "bundleIDs");
  p.additionalTerms = requiredStrings(o, "additionalTerms");
  p.contextMode = optionalString(o, "contextMode");
  return p;
}

StoreJson encodeProfile(const AppProfile& p) {
  StoreJson o = StoreJson::object();
  o["id"] = storejson::canonicalUuid(p.id).value_or(p.id);
  o["name"] = p.name;
  o["bundleIDs"] = p.bundleIDs;
  o["additionalTerms"] = p.additionalTerms;
  storejson::putOptional(o, "contextMode", p.contextMode);
  return o;
}

}  // namespace

AppProfileStore::AppProfileStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
                                 std::shared_ptr<const Clock> clock, std::shared_ptr<const Defaults> defaults,
                                 double persistDebounce)
    : defaults_(std::move(defaults)),
      file_(folder, "app_profiles.json", "AppProfileStore:", profileTexts(), std::move(diskWriteQueue),
            persistDebounce, std::move(clock)) {
  load();
}

std::optional<AppProfile> AppProfileStore::profile(const std::string& bundleID) const {
  for (const auto& p : profiles_) {
    if (std::find(p.bundleIDs.begin(), p.bundleIDs.end(), bundleID) != p.bundleIDs.end()) return p;
  }
  return std::nullopt;
}

void AppProfileStore::replaceProfiles(std::vector<AppProfile> profiles) {
  if (profiles.size() > maxProfiles) profiles.resize(maxProfiles);
  profiles_ = std::move(profiles);
  file_.persistRecords(profiles_, encodeProfile);
}

bool AppProfileStore::isAutoLearnEnabled() const { return defaults_->optionalBool("appProfile.autoLearn").value_or(true); }

void AppProfileStore::load() {
  profiles_ = file_.loadRecords(decodeProfile).value_or(std::vector<AppProfile>{});
}

}  // namespace vk
