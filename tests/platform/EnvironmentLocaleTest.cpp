/*
 * Runs a table of variable sets through EnvironmentLocaleSource, by way of a MapEnvironment, and
 * compares the resulting identifier. Encodings and modifiers are cut off, so "de_DE.UTF-8" gives
 * "de_DE".
 */
#include <gtest/gtest.h>

#include "platform/linux/InertBackends.h"

namespace vk {
namespace {

TEST(EnvironmentLocaleTest, TheFirstSetVariableNamesTheLocale) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    const char* identifier;
  };
  // An empty LC_ALL lets LANG decide, but "POSIX" counts as set: it ends the search and gives
  // "en_US", not LANG's "de_DE".
  const Case cases[] = {
      {"nothing set", {}, "en_US"},
      {"LANG with an encoding", {{"LANG", "de_DE.UTF-8"}}, "de_DE"},
      {"a modifier", {{"LANG", "ca_ES@valencia"}}, "ca_ES"},
      {"LC_ALL before LANG", {{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "fr_FR"},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}}, "it_IT"},
      {"an empty LC_ALL is skipped", {{"LC_ALL", ""}, {"LANG", "nl_NL.UTF-8"}}, "nl_NL"},
      {"the C locale", {{"LANG", "C.UTF-8"}}, "en_US"},
      {"POSIX wins over LANG but means the default", {{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "en_US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnvironment environment(c.variables);
    EXPECT_EQ(linux_backend::EnvironmentLocaleSource(environment).current().identifier(), c.identifier);
  }
}

}  // namespace
}  // namespace vk
