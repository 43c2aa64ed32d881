/*
 * Turns application profiles into JSON and back, and answers which profile covers a given
 * application. The format object carries the file name, the log texts and the two converters to
 * the base store, whose record vector the lookup reads and the replacement overwrites. A
 * replacement is cut to the limit first and only then handed on for persisting. The auto-learn
 * switch does not live among the records: it comes from the shared defaults.
 */
#include "textprocessing/AppProfileStore.h"

#include <algorithm>

namespace vk {

namespace {

AppProfile decodeProfile(const ReadJson& element) {
  using namespace storejson;
  const ReadJson& o = object(element);
  AppProfile p;
  p.id = requiredUuid(o, "id");
  p.name = requiredString(o, "name");
  p.bundleIDs = requiredStrings(o, "bundleIDs");
  p.additionalTerms = requiredStrings(o, "additionalTerms");
  p.contextMode = optionalString(o, "contextMode");
  return p;
}

// An id for which canonicalUuid gives no result is written as it stands, so the record keeps its
// id.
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

// A function-local static, so the base constructor can already use it while the store itself is
// still being built.
const StoreFormat<AppProfile>& AppProfileStore::format() {
  static const StoreFormat<AppProfile> format{"app_profiles.json", "AppProfileStore:",
                                              StoreTexts{"AppProfileStore: loaded ", " profiles",
                                                         "AppProfileStore: load failed: ",
                                                         "AppProfileStore: save failed: "},
                                              decodeProfile, encodeProfile};
  return format;
}

AppProfileStore::AppProfileStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
                                 std::shared_ptr<const Clock> clock, std::shared_ptr<const Defaults> defaults,
                                 double persistDebounce, StoreLoad when)
    : JsonRecordStore(format(), folder, std::move(diskWriteQueue), std::move(clock), persistDebounce),
      defaults_(std::move(defaults)) {
  // Runs in the body, after defaults_ is set. With another StoreLoad value this constructor loads
  // nothing.
  if (when == StoreLoad::now) load();
}

// Returns a copy, so a later replaceProfiles cannot invalidate it. An identifier listed in the
// second and fifth profile yields the second.
std::optional<AppProfile> AppProfileStore::profile(const std::string& bundleID) const {
  for (const auto& p : profiles()) {
    if (std::find(p.bundleIDs.begin(), p.bundleIDs.end(), bundleID) != p.bundleIDs.end()) return p;
  }
  return std::nullopt;
}

void AppProfileStore::replaceProfiles(std::vector<AppProfile> profiles) {
  // Twelve profiles lose the last two here, before anything is stored.
  if (profiles.size() > maxProfiles) profiles.resize(maxProfiles);
  records() = std::move(profiles);
  persist();
}

bool AppProfileStore::isAutoLearnEnabled() const { return defaults_->optionalBool("appProfile.autoLearn").value_or(true); }

}  // namespace vk
