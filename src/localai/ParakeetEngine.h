#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vk {

// The Local AI engine: one persistent child process running the speech model,
// fed 16 kHz mono samples. Releasing it stops the child and closes its pipes.
class ParakeetEngine {
 public:
  using TextHandler = std::function<void(const std::string& text)>;

  virtual ~ParakeetEngine() = default;

  // Starts the child and waits (up to the engine's own limit) until it reports
  // ready; throws when it cannot. Blocks the calling thread: never call it on
  // the main thread.
  virtual void load() = 0;
  virtual bool isLoaded() const = 0;
  // A new session: the buffer becomes the seed and the partial bookkeeping
  // starts over. Results of inferences queued before the reset are dropped.
  virtual void reset(std::vector<float> seedSamples) = 0;
  // From the tap thread: appends under the engine's buffer lock, counts the
  // append and queues a partial inference when the buffer has grown enough.
  virtual void appendAudio(std::span<const float> samples) = 0;
  virtual size_t appendCallCount() const = 0;
  // Queues a partial inference when the buffer has grown enough.
  virtual void schedulePartialInference() = 0;
  // Called on the main queue with each partial text and with the final text
  // (empty when inference failed or the engine is not loaded).
  virtual void setOnPartialResult(TextHandler handler) = 0;
  virtual void setOnFinalResult(TextHandler handler) = 0;
  // Queues the final inference of the whole session buffer.
  virtual void finalize() = 0;
  // True while a final inference is queued or running.
  virtual bool finalInferencePending() const = 0;
};

}  // namespace vk
