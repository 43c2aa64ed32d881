/*
 * Picks the locale once, at construction, from the first non-empty variable; "C" or "POSIX" there
 * ends the search and leaves "en_US".
 */
#include "platform/linux/InertBackends.h"

namespace vk::linux_backend {

EnvironmentLocaleSource::EnvironmentLocaleSource(const Environment& environment) : identifier_("en_US") {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = environment.get(name);
    if (!value || value->empty()) continue;
    std::string id = value->substr(0, value->find_first_of(".@"));
    if (!id.empty() && id != "C" && id != "POSIX") identifier_ = id;
    return;
  }
}

}  // namespace vk::linux_backend
