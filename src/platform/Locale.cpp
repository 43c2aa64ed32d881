#include "platform/Locale.h"

#include <unicode/uloc.h>

namespace vk {

std::optional<std::string> Locale::languageCode() const {
  char language[ULOC_LANG_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uloc_getLanguage(identifier_.c_str(), language, ULOC_LANG_CAPACITY, &status);
  if (U_FAILURE(status) || length <= 0 || length >= ULOC_LANG_CAPACITY) return std::nullopt;
  std::string code(language, static_cast<size_t>(length));
  if (code == "und" || code == "root") return std::nullopt;
  return code;
}

}  // namespace vk
