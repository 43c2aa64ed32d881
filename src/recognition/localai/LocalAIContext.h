#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "localai/ParakeetEngine.h"
#include "platform/AudioConverter.h"
#include "recognition/EngineContext.h"

namespace vk {

// What a Local AI path reaches besides what every path does: the recogniser's
// loaded engine (it outlives sessions), the pre-capture ring and the live
// drafts' start gate. Main thread only.
class LocalAIContext : public EngineContext {
 public:
  // Hands the loaded engine to `done` on the main queue, loading one off the
  // main thread when there is none; none when none can be had. `done` may run
  // before this returns.
  virtual void loadEngine(std::function<void(std::shared_ptr<ParakeetEngine>)> done) = 0;
  // Whether the session's final came out empty: the recycle looks at the last ones.
  virtual void recordFinal(bool empty) = 0;
  virtual std::shared_ptr<AudioConverterFactory> audioConverters() const = 0;

  // The pre-capture ring.
  struct PreCaptureState {
    bool running = false;
    bool primed = false;
    bool enginePrePrepared = false;
  };
  virtual PreCaptureState preCapture() const = 0;
  // The hold's engine is started now: it is prepared no more.
  virtual void clearEnginePrePrepared() = 0;
  virtual void stopPreCapture() = 0;
  // A hold's seed if one was adopted, else what passive pre-capture left in
  // the ring (16 kHz mono).
  virtual std::vector<float> takeSeed() = 0;

  // Holds the live drafts back for a moment.
  virtual void armLiveUpdateStartGate() = 0;
};

}  // namespace vk
