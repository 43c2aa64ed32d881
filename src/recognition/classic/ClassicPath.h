#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/ClassicSpeech.h"
#include "recognition/EnginePath.h"
#include "recognition/classic/ClassicContext.h"

namespace vk {

// The classic recogniser on the microphone tap: a session of the classic
// engine, an analyzer session that fell back to it, or a Dual session without
// its analyzer. Dropping the path ends its recognition request and task.
// Main thread only, except the tap block.
class ClassicPath final : public EnginePath, public std::enable_shared_from_this<ClassicPath> {
 public:
  static std::shared_ptr<ClassicPath> create(std::unique_ptr<ClassicContext> context);
  ~ClassicPath() override;

  void start() override;
  void stop() override;
  void releaseRecognizers() override;

 private:
  explicit ClassicPath(std::unique_ptr<ClassicContext> context) : context_(std::move(context)) {}
  ClassicContext& ctx() const { return *context_; }
  void handleResult(const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error);
  // Runs `job` on the next turn of the main queue while the session is current.
  template <typename Job>
  void onMain(Job job);

  const std::unique_ptr<ClassicContext> context_;
  std::shared_ptr<ClassicRecognitionRequest> request_;
  std::shared_ptr<ClassicRecognitionTask> task_;
};

}  // namespace vk
