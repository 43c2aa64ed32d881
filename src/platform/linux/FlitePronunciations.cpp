#include "platform/linux/FlitePronunciations.h"

// flite's headers declare C functions without saying so.
extern "C" {
#include <flite/cst_lexicon.h>
#include <flite/cst_val.h>
// Its CMU lexicon; Debian installs no header for it.
cst_lexicon* cmu_lex_init(void);
}

#include <mutex>
#include <vector>

#include "platform/linux/PocketsphinxDecoder.h"

namespace vk::linux_backend {

namespace {

// Longer "words" are pasted hashes and the like, not something anyone says.
constexpr size_t maxLetters = 40;

// flite's phone ("ax0", "er1") as the decoder's ("AH", "ER"); none for a
// phone the decoder lacks.
std::optional<std::string> decoderPhone(std::string_view flitePhone) {
  while (!flitePhone.empty() && flitePhone.back() >= '0' && flitePhone.back() <= '9') flitePhone.remove_suffix(1);
  std::string phone;
  for (char c : flitePhone) phone += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (phone == "AX") phone = "AH";  // the schwa is an unstressed AH in the CMU dictionary
  if (!isDecoderPhone(phone)) return std::nullopt;
  return phone;
}

// flite keeps global state and is not thread-safe; its lexicon is made once.
std::mutex& fliteMutex() {
  static std::mutex mutex;
  return mutex;
}

// The phones of a part of a word made of a to z only.
std::optional<std::vector<std::string>> lookUp(const std::string& letters) {
  std::lock_guard lock(fliteMutex());
  static cst_lexicon* lexicon = cmu_lex_init();
  cst_val* phones = lex_lookup(lexicon, letters.c_str(), nullptr, nullptr);
  std::optional<std::vector<std::string>> out;
  if (phones) out.emplace();
  for (const cst_val* p = phones; p && out; p = val_cdr(p)) {
    auto phone = decoderPhone(val_string(val_car(p)));
    if (phone)
      out->push_back(std::move(*phone));
    else
      out.reset();
  }
  if (phones) delete_val(phones);
  if (out && out->empty()) out.reset();
  return out;
}

}  // namespace

std::optional<std::string> FlitePronunciations::pronunciation(std::string_view word) {
  // Parts between hyphens, lower-cased, apostrophes dropped: flite's rules
  // know a to z and nothing else.
  std::vector<std::string> parts(1);
  size_t letters = 0;
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') {
      parts.back() += c;
      ++letters;
    } else if (c == '-') {
      if (parts.back().empty()) return std::nullopt;
      parts.emplace_back();
    } else if (c != '\'') {
      return std::nullopt;
    }
  }
  if (parts.back().empty() || letters > maxLetters) return std::nullopt;
  std::string pronunciation;
  for (const auto& part : parts) {
    auto phones = lookUp(part);
    if (!phones) return std::nullopt;
    for (const auto& phone : *phones) {
      if (!pronunciation.empty()) pronunciation += ' ';
      pronunciation += phone;
    }
  }
  return pronunciation;
}

}  // namespace vk::linux_backend
