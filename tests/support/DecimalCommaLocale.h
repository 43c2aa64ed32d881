#pragma once

#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

extern char** environ;

namespace vk::testsupport {

// Makes the locale `lang` ("de_DE.UTF-8") with localedef in `folder`, for a
// LOCPATH of the test's own (the locales package has its sources), so a test
// needs no locale installed on the machine. Whether it is there.
inline bool makeLocale(const std::string& lang, const std::filesystem::path& folder) {
  const std::string name = lang.substr(0, lang.find('.'));
  const std::string charmap = lang.substr(lang.find('.') + 1);
  const std::string target = (folder / lang).string();
  const char* argv[] = {"localedef", "-i", name.c_str(), "-f", charmap.c_str(), target.c_str(), nullptr};
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
    waitpid(pid, &status, 0);
  return std::filesystem::exists(folder / lang / "LC_CTYPE");
}

// German numbers (a decimal comma) for the calling thread while the object
// lives, as a desktop in German gives every program, from a locale made in a
// folder of the object's own.
class DecimalCommaLocale {
 public:
  DecimalCommaLocale() {
    folder_ = std::filesystem::temp_directory_path() /
              ("vk-locale-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    if (!makeLocale("de_DE.UTF-8", folder_)) return;
    // glibc looks for the locale in LOCPATH when it loads it, not later.
    const char* before = std::getenv("LOCPATH");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("LOCPATH", folder_.c_str(), 1);
    locale_ = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", nullptr);
    if (saved)
      setenv("LOCPATH", saved->c_str(), 1);
    else
      unsetenv("LOCPATH");
    if (locale_) previous_ = uselocale(locale_);
  }
  ~DecimalCommaLocale() {
    if (locale_) {
      uselocale(previous_);
      freelocale(locale_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // Whether the thread now writes 0,5 for a half.
  bool active() const {
    if (!locale_) return false;
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 0.5);
    return std::string(text) == "0,5";
  }

 private:
  std::filesystem::path folder_;
  locale_t locale_ = nullptr;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

}  // namespace vk::testsupport
