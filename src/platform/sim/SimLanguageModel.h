#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/LanguageModel.h"
#include "platform/MainQueue.h"

namespace vk::sim {

// A language model that answers from a script. Every answer arrives through
// the main queue after its scripted delay, so tests drive it on VirtualTime.
class SimLanguageModel : public LanguageModel, public std::enable_shared_from_this<SimLanguageModel> {
 public:
  struct Reply {
    enum class Kind { text, error, never };
    Kind kind = Kind::text;
    std::string value;  // the content, or the error description
    double delay = 0;

    static Reply answer(std::string content, double delay = 0) { return {Kind::text, std::move(content), delay}; }
    static Reply failure(std::string description, double delay = 0) {
      return {Kind::error, std::move(description), delay};
    }
    // A model that never answers: only a time limit ends the wait.
    static Reply hang() { return {Kind::never, {}, 0}; }
  };

  struct Request {
    std::string instructions;
    std::string prompt;
    LanguageModelGenerationOptions options;
    CancelToken cancel;
    bool answered = false;
  };

  static std::shared_ptr<SimLanguageModel> create(std::shared_ptr<MainQueue> queue);

  LanguageModelAvailability availability() const override { return availabilityValue; }
  std::shared_ptr<LanguageModelSession> makeSession(const std::string& instructions) override;

  // Scripted replies, used in order; when they run out `responder` answers,
  // and without one the request fails with "no scripted reply".
  void script(Reply reply) { replies_.push_back(std::move(reply)); }
  std::function<Reply(const Request&)> responder;

  LanguageModelAvailability availabilityValue = LanguageModelAvailability::ready();
  std::vector<Request> requests;
  int sessionsOpened = 0;

  // Used by the sessions.
  void respond(const std::string& instructions, const std::string& prompt,
               const LanguageModelGenerationOptions& options, const CancelToken& cancel,
               LanguageModelSession::Completion completion);

 private:
  explicit SimLanguageModel(std::shared_ptr<MainQueue> queue) : queue_(std::move(queue)) {}
  Reply nextReply(const Request& request);

  std::shared_ptr<MainQueue> queue_;
  std::deque<Reply> replies_;
};

}  // namespace vk::sim
