// Runs the text processor over arbitrary bytes, the first byte choosing the
// writing mode and switches: it must never crash, hang or return invalid
// UTF-8, and on short inputs its quick checks must never change the result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Defaults.h"
#include "platform/Unicode.h"
#include "textprocessing/TextProcessor+Support.h"
#include "textprocessing/TextProcessor.h"

namespace {

constexpr std::array<const char*, 5> kModes = {"general", "casual", "email", "code", "notes"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vk::MemoryDefaults defaults;
  static const std::vector<vk::VoiceSnippet> snippets = {
      {"00000000-0000-4000-8000-000000000001", "sig", "Best, Ann"},
      {"00000000-0000-4000-8000-000000000002", "Stra\u00DFe", "quote caps on x unquote"},
  };
  static const vk::TextProcessor processor(defaults, [] { return snippets; });
  if (size == 0) return 0;
  using Setting = vk::TextProcessor::Setting;
  const uint8_t choice = data[0];
  defaults.set(vk::TextProcessor::contextModeKey, kModes[choice % kModes.size()]);
  defaults.set(vk::TextProcessor::settingKey(Setting::autoCorrection), (choice & 0x08) == 0);
  defaults.set(vk::TextProcessor::settingKey(Setting::fillerRemoval), (choice & 0x10) == 0);
  defaults.set(vk::TextProcessor::settingKey(Setting::numberedLists), (choice & 0x20) == 0);
  defaults.set(vk::TextProcessor::settingKey(Setting::voiceSnippets), (choice & 0x40) == 0);

  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string out = processor.process(input);
  if (!vk::unicode::isValidUtf8(out)) __builtin_trap();
  if (input.size() <= 256) {
    vk::textpasses::setQuickChecksEnabled(false);
    const std::string plain = processor.process(input);
    vk::textpasses::setQuickChecksEnabled(true);
    if (plain != out) __builtin_trap();
  }
  return 0;
}
