#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Authorization.h"
#include "platform/ClassicSpeech.h"
#include "platform/Locale.h"
#include "platform/MainQueue.h"
#include "platform/SpeechAnalysis.h"

namespace vk::sim {

// The user's locale, set by the test.
class SimLocaleSource : public LocaleSource {
 public:
  explicit SimLocaleSource(std::string identifier = "en_US") : current_(std::move(identifier)) {}
  Locale current() const override;
  void setCurrent(std::string identifier);

 private:
  mutable std::mutex mutex_;
  std::string current_;
};

// Answers at once with the scripted status, on the caller's thread.
class SimAuthorization : public Authorization {
 public:
  SpeechAuthorizationStatus speechStatus = SpeechAuthorizationStatus::authorized;
  bool microphoneGranted = true;
  int speechRequests = 0;
  int microphoneRequests = 0;

  void requestSpeechRecognition(std::function<void(SpeechAuthorizationStatus)> answer) override;
  void requestMicrophoneAccess(std::function<void(bool)> answer) override;
};

// MARK: classic recogniser

class SimClassicTask : public ClassicRecognitionTask, public std::enable_shared_from_this<SimClassicTask> {
 public:
  SimClassicTask(std::shared_ptr<MainQueue> main, Locale locale, std::shared_ptr<ClassicRecognitionRequest> request,
                 ClassicResultHandler handler);
  void cancel() override { cancelled_ = true; }
  bool isCancelled() const override { return cancelled_; }
  uint64_t decodedSampleCount() const override { return decodedSamples; }
  bool isPreparing() const override { return preparing; }
  bool hasDecodedAllAudio() const override { return !lagging; }
  double undecodedAudioSeconds() const override { return lagging ? undecodedSeconds : 0; }
  // Scripted: what the recogniser reports as decoded so far, and whether it
  // is still getting ready.
  uint64_t decodedSamples = 0;
  bool preparing = false;
  // Scripted: the recogniser is behind the audio it was given. Handing over
  // its final result or an error ends that: by then it has decoded it all.
  bool lagging = false;
  // Scripted: how far behind its audio a lagging recogniser is, in seconds;
  // none while it runs its last pass.
  double undecodedSeconds = 0;

  // Scripted results, delivered through the main queue as the platform does.
  void deliver(ClassicRecognitionResult result);
  // A result whose formatted text is `text` and whose segments are its words.
  void deliverText(const std::string& text, bool isFinal);
  // A result the platform had already under way when the task was cancelled:
  // it still reaches the handler.
  void deliverTextAfterCancel(const std::string& text, bool isFinal);
  void fail(SystemError error);

  const Locale& locale() const { return locale_; }
  const std::shared_ptr<ClassicRecognitionRequest>& request() const { return request_; }

 private:
  std::shared_ptr<MainQueue> main_;
  Locale locale_;
  std::shared_ptr<ClassicRecognitionRequest> request_;
  std::shared_ptr<ClassicResultHandler> handler_;
  bool cancelled_ = false;

  void post(ClassicRecognitionResult result);
};

// Recognisers exist for the listed locales (compared by normalised identifier:
// en_US is en-us); those listed as unavailable exist but report themselves
// unavailable, and are not among the supported ones.
class SimClassicSpeech : public ClassicSpeech {
 public:
  explicit SimClassicSpeech(std::shared_ptr<MainQueue> main) : main_(std::move(main)) {}

  std::set<std::string> availableLocales{"en-US"};
  std::set<std::string> unavailableLocales;

  std::shared_ptr<ClassicRecognizer> makeRecognizer(const Locale& locale) override;
  std::vector<Locale> supportedLocales() override;

  const std::vector<std::shared_ptr<SimClassicTask>>& tasks() const { return tasks_; }
  std::shared_ptr<SimClassicTask> lastTask() const { return tasks_.empty() ? nullptr : tasks_.back(); }
  // Every locale a recogniser was asked for, in order.
  const std::vector<std::string>& requestedLocales() const { return requested_; }
  // Forgets the tasks that nobody but this record holds any more, so that a
  // long run of dictations keeps only those still in use.
  void dropFinished();

 private:
  friend class SimClassicRecognizer;
  std::shared_ptr<MainQueue> main_;
  std::vector<std::shared_ptr<SimClassicTask>> tasks_;
  std::vector<std::string> requested_;
};

// MARK: analyzer

class SimSpeechAnalyzer : public SpeechAnalyzer, public std::enable_shared_from_this<SimSpeechAnalyzer> {
 public:
  SimSpeechAnalyzer(std::shared_ptr<MainQueue> main, TranscriberModule module)
      : main_(std::move(main)), module_(std::move(module)) {}

  const TranscriberModule& module() const override { return module_; }
  void start(std::shared_ptr<AudioBufferStream> input, SpeechCompletion started) override;
  void finalizeAndFinishThroughEndOfInput(SpeechCompletion done) override;
  void readResults(std::function<bool(const TranscriberResult&)> onResult, SpeechCompletion ended) override;
  uint64_t decodedSampleCount() const override { return decodedSamples; }
  bool isPreparing() const override { return preparing; }

  // Scripted behaviour.
  // What the analyzer reports as decoded so far, and whether it is still getting ready.
  uint64_t decodedSamples = 0;
  bool preparing = false;
  std::optional<SystemError> startError;
  std::optional<SystemError> finalizeError;
  // Results given to `finalize...` that arrive before its completion.
  std::vector<TranscriberResult> finalResults;

  // Queues a result for the reader (delivered on the main queue, one per job, in order).
  void deliver(TranscriberResult result);
  void deliverText(const std::string& text, bool isFinal);
  // Ends the result sequence, with an error or none.
  void endResults(std::optional<SystemError> error = std::nullopt);

  const std::shared_ptr<AudioBufferStream>& input() const { return input_; }
  bool started() const { return startedCalled_; }
  bool finalized() const { return finalized_; }

 private:
  // In order: results wait for a reader; completions run when reached.
  struct Entry {
    std::optional<TranscriberResult> result;
    SpeechCompletion completion;
    std::optional<SystemError> error;
    bool endsResults = false;
  };
  void enqueue(Entry entry);
  void schedulePump();
  void pump();

  std::shared_ptr<MainQueue> main_;
  TranscriberModule module_;
  std::shared_ptr<AudioBufferStream> input_;
  bool startedCalled_ = false;
  bool finalized_ = false;
  std::function<bool(const TranscriberResult&)> onResult_;
  SpeechCompletion ended_;
  std::vector<Entry> pending_;
  bool readerStopped_ = false;
  bool pumpScheduled_ = false;
};

class SimAssetInstallationRequest : public AssetInstallationRequest {
 public:
  SimAssetInstallationRequest(std::optional<SystemError> error, std::function<void()> onDownload)
      : error_(std::move(error)), onDownload_(std::move(onDownload)) {}
  void downloadAndInstall() override;

 private:
  std::optional<SystemError> error_;
  std::function<void()> onDownload_;
};

// Scripted analyzer framework: a best format per module kind, installed or
// missing assets, supported locales; records the analyzers it made.
class SimSpeechAnalysis : public SpeechAnalysis {
 public:
  explicit SimSpeechAnalysis(std::shared_ptr<MainQueue> main);

  std::map<TranscriberKind, std::optional<AudioFormat>> bestFormats;
  std::map<TranscriberKind, std::vector<Locale>> locales;
  // Asset state per module kind.
  enum class Assets { installed, needDownload, requestFails, downloadFails };
  std::map<TranscriberKind, Assets> assets;

  std::vector<Locale> supportedLocales(TranscriberKind kind) override;
  std::optional<AudioFormat> bestAvailableAudioFormat(const std::vector<TranscriberModule>& modules) override;
  std::shared_ptr<AssetInstallationRequest> assetInstallationRequest(const std::vector<TranscriberModule>& modules) override;
  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const TranscriberModule& module) override;

  int formatQueries = 0;
  int assetQueries = 0;
  int downloads = 0;
  const std::vector<std::shared_ptr<SimSpeechAnalyzer>>& analyzers() const { return analyzers_; }
  std::shared_ptr<SimSpeechAnalyzer> lastAnalyzer() const { return analyzers_.empty() ? nullptr : analyzers_.back(); }
  // Forgets the analyzers that nobody but this record holds any more.
  void dropFinished();

 private:
  std::shared_ptr<MainQueue> main_;
  std::vector<std::shared_ptr<SimSpeechAnalyzer>> analyzers_;
};

}  // namespace vk::sim
