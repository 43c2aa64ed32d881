/*
 * Answers prompts from a script in place of a real model. A session only keeps its instructions
 * and a weak pointer, and passes each prompt to the model's `respond`, which records the request,
 * chooses a reply and posts the completion on the queue after the reply's delay.
 */
#include "platform/sim/SimLanguageModel.h"

namespace vk::sim {

namespace {

class SimLanguageModelSession : public LanguageModelSession {
 public:
  SimLanguageModelSession(std::weak_ptr<SimLanguageModel> model, std::string instructions)
      : model_(std::move(model)), instructions_(std::move(instructions)) {}

  void respond(const std::string& prompt, const LanguageModelGenerationOptions& options, const CancelToken& cancel,
               Completion completion) override {
    if (auto model = model_.lock()) {
      model->respond(instructions_, prompt, options, cancel, std::move(completion));
    } else {
      // Called directly, not through the queue, since the queue belongs to the model that is gone.
      completion(LanguageModelResponse::failure("The language model went away."));
    }
  }

 private:
  std::weak_ptr<SimLanguageModel> model_;
  std::string instructions_;
};

}  // namespace

std::shared_ptr<SimLanguageModel> SimLanguageModel::create(std::shared_ptr<MainQueue> queue) {
  // `make_shared` cannot reach the private constructor, hence the plain `new`.
  return std::shared_ptr<SimLanguageModel>(new SimLanguageModel(std::move(queue)));
}

std::shared_ptr<LanguageModelSession> SimLanguageModel::makeSession(const std::string& instructions) {
  ++sessionsOpened;
  return std::make_shared<SimLanguageModelSession>(weak_from_this(), instructions);
}

SimLanguageModel::Reply SimLanguageModel::nextReply(const Request& request) {
  if (!replies_.empty()) {
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  if (responder) return responder(request);
  return Reply::failure("no scripted reply");
}

void SimLanguageModel::respond(const std::string& instructions, const std::string& prompt,
                               const LanguageModelGenerationOptions& options, const CancelToken& cancel,
                               LanguageModelSession::Completion completion) {
  requests.push_back(Request{instructions, prompt, options, cancel, false});
  Reply reply = nextReply(requests.back());
  // The request stays recorded as unanswered and its completion is dropped without being called.
  if (reply.kind == Reply::Kind::never) return;
  // An index rather than a reference, because later requests may reallocate the vector before the
  // delay is over. Entries must therefore not be removed while an answer is pending.
  size_t index = requests.size() - 1;
  std::weak_ptr<SimLanguageModel> weak = weak_from_this();
  queue_->postAfter(reply.delay, [weak, index, cancel, reply, completion = std::move(completion)] {
    // Looked at when the answer is due, so cancelling during the delay suppresses the completion
    // and leaves `answered` false.
    if (cancel.isCancelled()) return;
    // Only the bookkeeping needs the model; the completion still runs if the model has gone.
    if (auto self = weak.lock()) self->requests[index].answered = true;
    completion(reply.kind == Reply::Kind::text ? LanguageModelResponse::text(reply.value)
                                               : LanguageModelResponse::failure(reply.value));
  });
}

}  // namespace vk::sim
