/*
 * Remembers which transcriber models this run has made sure of, so a repeated request for the same
 * kind and locale returns before the system is asked again.
 */
#include "recognition/AnalyzerAssets.h"

#include "core/Log.h"
#include "platform/Unicode.h"

namespace vk {

std::string analyzerAssetKey(TranscriberKind kind, const Locale& locale) {
  return std::string(transcriberTypeName(kind)) + "." + unicode::lowercased(locale.identifier());
}

void AnalyzerAssets::ensure(const TranscriberModule& module, const std::string& label) {
  const std::string key = analyzerAssetKey(module.kind, module.locale);
  if (has(key)) return;
  if (auto request = analysis_->assetInstallationRequest({module})) {
    log(label + ": downloading model for " + module.locale.identifier() + "...");
    request->downloadAndInstall();
  }
  // Reached only when nothing above threw, so a failed download is tried again next time.
  queue_->sync([this, &key] { keys_.insert(key); });
}

bool AnalyzerAssets::has(const std::string& key) const {
  bool known = false;
  queue_->sync([&] { known = keys_.count(key) > 0; });
  return known;
}

}  // namespace vk
