#pragma once

#include <memory>
#include <optional>

#include "platform/AudioBufferStream.h"
#include "platform/ClassicSpeech.h"
#include "platform/MainQueue.h"
#include "platform/SpeechAnalysis.h"
#include "recognition/SessionTapSink.h"

namespace vk {

// The live preview sidecar of one session: a second analyzer that hears the
// microphone beside the session's engine and drives the preview, or, where
// no analyzer can run, a classic recogniser as a Local AI session's live
// preview. It owns what it runs; dropping it ends its inputs, its results
// task and its classic request. The tap's side of it is in the session's
// sink, under the sink's lock, and only this object sets and clears it.
// Main thread only.
class PreviewSidecar {
 public:
  explicit PreviewSidecar(std::shared_ptr<SessionTapSink> sink) : sink_(std::move(sink)) {}
  ~PreviewSidecar();
  PreviewSidecar(const PreviewSidecar&) = delete;
  PreviewSidecar& operator=(const PreviewSidecar&) = delete;

  // The analyzer hears the tap from now on, converted to `format`; its
  // results are read by the task `results` cancels.
  void attachAnalyzer(std::shared_ptr<SpeechAnalyzer> analyzer, const TranscriberModule& module,
                      std::shared_ptr<AudioBufferStream> input, const AudioFormat& format,
                      std::shared_ptr<BufferConverter> converter, CancelToken results);
  // The classic live preview hears the tap from now on; its task, made on
  // the request, follows.
  void attachClassicRequest(std::shared_ptr<ClassicRecognitionRequest> request);
  void attachClassicTask(std::shared_ptr<ClassicRecognitionTask> task) { classicTask_ = std::move(task); }

  // The analyzer is running and hears the tap.
  bool isActive() const { return active_; }
  // The analyzer ran in this session, even if it has stopped since.
  bool wasUsed() const { return used_; }
  bool hasClassicPreview() const { return classicRequest_ != nullptr; }

  // Capture has ended: the inputs end and the classic preview goes; the
  // analyzer is handed back to finish its last words, whose results are
  // still read.
  std::shared_ptr<SpeechAnalyzer> stop();

 private:
  void detachTap();
  void endClassic();

  const std::shared_ptr<SessionTapSink> sink_;
  std::shared_ptr<SpeechAnalyzer> analyzer_;
  std::optional<TranscriberModule> transcriber_;
  std::optional<CancelToken> resultsTask_;
  std::shared_ptr<ClassicRecognitionRequest> classicRequest_;
  std::shared_ptr<ClassicRecognitionTask> classicTask_;
  bool active_ = false;
  bool used_ = false;
};

}  // namespace vk
