/*
 * Ties the preview's recognisers to the session's tap and takes them apart again. Attaching puts
 * the tap's half into the shared sink under its lock; stopping and destruction both clear that
 * half first, then end the classic request and task.
 */
#include "recognition/preview/PreviewSidecar.h"

#include <utility>

namespace vk {

PreviewSidecar::~PreviewSidecar() {
  detachTap();
  if (resultsTask_) resultsTask_->cancel();
  endClassic();
}

void PreviewSidecar::attachAnalyzer(std::shared_ptr<SpeechAnalyzer> analyzer, const TranscriberModule& module,
                                    std::shared_ptr<AudioBufferStream> input, const AudioFormat& format,
                                    std::shared_ptr<BufferConverter> converter, CancelToken results) {
  analyzer_ = std::move(analyzer);
  transcriber_ = module;
  sink_->with([&](SessionTapSink::State& state) {
    state.previewSidecar.input = std::move(input);
    state.previewSidecar.format = format;
    state.previewSidecar.converter = std::move(converter);
  });
  active_ = true;
  used_ = true;
  resultsTask_ = std::move(results);
}

void PreviewSidecar::attachClassicRequest(std::shared_ptr<ClassicRecognitionRequest> request) {
  // Copied before the move below, which leaves the parameter empty.
  classicRequest_ = request;
  sink_->with([&request](SessionTapSink::State& state) { state.previewSidecar.classicRequest = std::move(request); });
}

std::shared_ptr<SpeechAnalyzer> PreviewSidecar::stop() {
  active_ = false;
  detachTap();
  endClassic();
  // Handing the analyzer out leaves none here, so a second stop returns null.
  return std::exchange(analyzer_, nullptr);
}

// The analyzer's input ends once the tap can no longer reach it.
void PreviewSidecar::detachTap() {
  // The whole tap state is swapped out under the lock, and the input is finished after it is
  // released. A repeated call finds no input and does nothing.
  auto input = sink_->with([](SessionTapSink::State& state) {
    return std::exchange(state.previewSidecar, PreviewSidecarTap{}).input;
  });
  if (input) input->finish();
}

void PreviewSidecar::endClassic() {
  if (classicRequest_) classicRequest_->endAudio();
  if (classicTask_) classicTask_->cancel();
  classicRequest_.reset();
  classicTask_.reset();
}

}  // namespace vk
