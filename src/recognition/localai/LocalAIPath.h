#pragma once

#include <memory>
#include <string>

#include "localai/ParakeetEngine.h"
#include "recognition/EnginePath.h"
#include "recognition/localai/LocalAIContext.h"

namespace vk {

// The Local AI session: the engine it runs on (kept whatever a warm-up or a
// recycle does to the recogniser's engine meanwhile), the tap that feeds it
// 16 kHz mono audio, and what it keeps of the engine's texts. The start loads
// the engine first when none is loaded; capture begins only once it is.
// Main thread only, except the tap block.
class LocalAIPath final : public EnginePath, public std::enable_shared_from_this<LocalAIPath> {
 public:
  static std::shared_ptr<LocalAIPath> create(std::unique_ptr<LocalAIContext> context);

  void start() override;
  void stop() override;
  bool finalStillPending() const override;
  bool reinstallTap() override;

 private:
  enum class Phase { idle, loading, capturing };
  explicit LocalAIPath(std::unique_ptr<LocalAIContext> context) : context_(std::move(context)) {}
  LocalAIContext& ctx() const { return *context_; }
  void engineLoaded(uint64_t start, std::shared_ptr<ParakeetEngine> engine);
  void startCapture();
  // `feedsPreviews` is false for the tap a soft recovery puts back.
  void installTap(const AudioFormat& format, bool feedsPreviews);
  void handlePartial(const std::string& text);
  void handleFinal(const std::string& text);

  const std::unique_ptr<LocalAIContext> context_;
  std::shared_ptr<ParakeetEngine> engine_;
  Phase phase_ = Phase::idle;
  // Which start a load answers; a later start (a retry) makes an earlier load's answer stale.
  uint64_t starts_ = 0;
};

}  // namespace vk
