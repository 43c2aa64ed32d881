/*
 * Takes a locale identifier apart with ICU and names its language in English. The name is looked
 * up from the extracted language code alone, so the region has no influence on it. ICU failures
 * and absent parts both come back as none.
 */
#include "platform/Locale.h"

#include <unicode/uloc.h>

#include "platform/Unicode.h"

namespace vk {

std::optional<std::string> Locale::languageCode() const {
  char language[ULOC_LANG_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uloc_getLanguage(identifier_.c_str(), language, ULOC_LANG_CAPACITY, &status);
  // A length equal to the capacity is only a warning to ICU, though no room was left for the
  // terminator, so it is rejected here explicitly.
  if (U_FAILURE(status) || length <= 0 || length >= ULOC_LANG_CAPACITY) return std::nullopt;
  std::string code(language, static_cast<size_t>(length));
  // Both are placeholders for no particular language.
  if (code == "und" || code == "root") return std::nullopt;
  return code;
}

std::optional<std::string> Locale::regionCode() const {
  char region[ULOC_COUNTRY_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uloc_getCountry(identifier_.c_str(), region, ULOC_COUNTRY_CAPACITY, &status);
  if (U_FAILURE(status) || length <= 0 || length >= ULOC_COUNTRY_CAPACITY) return std::nullopt;
  return std::string(region, static_cast<size_t>(length));
}

std::optional<std::string> Locale::languageName() const {
  auto code = languageCode();
  if (!code) return std::nullopt;
  UChar name[64] = {};
  UErrorCode status = U_ZERO_ERROR;
  // The buffer and the returned length count UTF-16 units, not bytes.
  int32_t length = uloc_getDisplayLanguage(code->c_str(), "en", name, 64, &status);
  // ICU answers with the code itself when it knows no name for it.
  if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || length <= 0 || length >= 64) return std::nullopt;
  std::string text = unicode::toUtf8(std::u16string_view(name, static_cast<size_t>(length)));
  // Catches an echoed code that came without the warning.
  if (text == *code) return std::nullopt;
  return text;
}

}  // namespace vk
