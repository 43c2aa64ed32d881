/*
 * Tests feed in speech results by hand, and the code hands them to the app's handlers through the
 * main queue. A classic task queues one job for each result or error. An analyzer instead puts
 * results, completions and the end marker into one pending list, which a pump empties one entry
 * per job, so they keep their order and wait for a reader where they need one. Authorization
 * requests are the exception: they answer before the call returns.
 */
#include "platform/sim/SimSpeech.h"

#include <algorithm>

namespace vk::sim {

namespace {

// en_US and en-US name the same recogniser.
std::string key(const std::string& identifier) {
  // "en_US" and "en-US" both become "en-us".
  std::string k = identifier;
  for (char& c : k) {
    if (c == '_') c = '-';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return k;
}

bool listed(const std::set<std::string>& set, const Locale& locale) {
  return std::any_of(set.begin(), set.end(), [&](const std::string& s) { return key(s) == key(locale.identifier()); });
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it must be cleared before it is used
      // again. Since empty words are skipped, runs of spaces add nothing.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

Locale SimLocaleSource::current() const {
  std::lock_guard lock(mutex_);
  return Locale(current_);
}

void SimLocaleSource::setCurrent(std::string identifier) {
  std::lock_guard lock(mutex_);
  current_ = std::move(identifier);
}

void SimAuthorization::requestSpeechRecognition(std::function<void(SpeechAuthorizationStatus)> answer) {
  ++speechRequests;
  if (answer) answer(speechStatus);
}

void SimAuthorization::requestMicrophoneAccess(std::function<void(bool)> answer) {
  ++microphoneRequests;
  if (answer) answer(microphoneGranted);
}

// MARK: classic

class SimClassicRecognizer : public ClassicRecognizer {
 public:
  SimClassicRecognizer(SimClassicSpeech& owner, Locale locale, bool available)
      : owner_(owner), locale_(std::move(locale)), available_(available) {}
  const Locale& locale() const override { return locale_; }
  bool isAvailable() const override { return available_; }
  std::shared_ptr<ClassicRecognitionTask> recognitionTask(std::shared_ptr<ClassicRecognitionRequest> request,
                                                          ClassicResultHandler handler) override {
    auto task = std::make_shared<SimClassicTask>(owner_.main_, locale_, std::move(request), std::move(handler));
    // The owner's list keeps the task alive until `dropFinished` finds that nobody else holds it.
    owner_.tasks_.push_back(task);
    return task;
  }

 private:
  // A plain reference, so the `SimClassicSpeech` must outlive its recognizers.
  SimClassicSpeech& owner_;
  Locale locale_;
  bool available_;
};

void SimClassicSpeech::dropFinished() {
  // A use count of 1 means that only this list still holds the task. Queued jobs hold it weakly
  // and so do not keep it here.
  std::erase_if(tasks_, [](const auto& task) { return task.use_count() == 1; });
}

std::shared_ptr<ClassicRecognizer> SimClassicSpeech::makeRecognizer(const Locale& locale) {
  requested_.push_back(locale.identifier());
  // This list is checked first, so a locale in both lists is available. One only in the second
  // gets a recognizer that reports itself unavailable, and one in neither gets null.
  if (listed(availableLocales, locale)) return std::make_shared<SimClassicRecognizer>(*this, locale, true);
  if (listed(unavailableLocales, locale)) return std::make_shared<SimClassicRecognizer>(*this, locale, false);
  return nullptr;
}

std::vector<Locale> SimClassicSpeech::supportedLocales() {
  std::vector<Locale> locales;
  for (const auto& identifier : availableLocales) locales.emplace_back(identifier);
  return locales;
}

SimClassicTask::SimClassicTask(std::shared_ptr<MainQueue> main, Locale locale,
                               std::shared_ptr<ClassicRecognitionRequest> request, ClassicResultHandler handler)
    : main_(std::move(main)),
      locale_(std::move(locale)),
      request_(std::move(request)),
      handler_(std::make_shared<ClassicResultHandler>(std::move(handler))) {}

void SimClassicTask::deliver(ClassicRecognitionResult result) {
  // The flag is tested when the result is handed in and not again in the job, so this check does
  // not stop a result queued before the cancel.
  if (!cancelled_) post(std::move(result));
}

void SimClassicTask::post(ClassicRecognitionResult result) {
  // The job shares the handler but holds the task weakly, so a queued result can still be handed
  // over after the task is gone.
  main_->async([handler = handler_, weak = weak_from_this(), result = std::move(result)] {
    // Cleared before the handler runs, so the handler already sees the task as caught up.
    if (auto self = weak.lock(); self && result.isFinal) self->lagging = false;
    if (*handler) (*handler)(result, std::nullopt);
  });
}

namespace {
ClassicRecognitionResult textResult(const std::string& text, bool isFinal) {
  ClassicRecognitionResult result;
  result.isFinal = isFinal;
  result.bestTranscription.formattedString = text;
  for (auto& w : words(text)) result.bestTranscription.segments.push_back({w, 0.9f});
  return result;
}
}  // namespace

void SimClassicTask::deliverText(const std::string& text, bool isFinal) { deliver(textResult(text, isFinal)); }

// Goes straight to `post`, past the cancelled check, to play a result that arrives late.
void SimClassicTask::deliverTextAfterCancel(const std::string& text, bool isFinal) { post(textResult(text, isFinal)); }

void SimClassicTask::fail(SystemError error) {
  if (cancelled_) return;
  main_->async([handler = handler_, weak = weak_from_this(), error = std::move(error)] {
    // An error ends the lag just as a final result does.
    if (auto self = weak.lock()) self->lagging = false;
    if (*handler) (*handler)(std::nullopt, error);
  });
}

// MARK: analyzer

void SimSpeechAnalyzer::start(std::shared_ptr<AudioBufferStream> input, SpeechCompletion started) {
  input_ = std::move(input);
  startedCalled_ = true;
  main_->async([started = std::move(started), error = startError] {
    if (started) started(error);
  });
}

void SimSpeechAnalyzer::finalizeAndFinishThroughEndOfInput(SpeechCompletion done) {
  finalized_ = true;
  if (input_) input_->finish();
  // The results are queued ahead of the completion, so a reader gets them before `done` runs. With
  // no reader yet, `done` waits behind them.
  for (auto& r : finalResults) deliver(r);
  finalResults.clear();
  enqueue({std::nullopt, std::move(done), finalizeError, false});
}

void SimSpeechAnalyzer::readResults(std::function<bool(const TranscriberResult&)> onResult, SpeechCompletion ended) {
  onResult_ = std::move(onResult);
  ended_ = std::move(ended);
  // Entries may have been waiting for a reader, and the pump does not reschedule itself while it
  // waits, so it has to be started again here.
  schedulePump();
}

void SimSpeechAnalyzer::deliver(TranscriberResult result) { enqueue({std::move(result), nullptr, std::nullopt, false}); }

void SimSpeechAnalyzer::deliverText(const std::string& text, bool isFinal) {
  TranscriberResult result;
  result.isFinal = isFinal;
  result.text.runs.push_back({text, module_.transcriptionConfidence ? std::optional<double>(0.9) : std::nullopt});
  deliver(std::move(result));
}

void SimSpeechAnalyzer::endResults(std::optional<SystemError> error) {
  enqueue({std::nullopt, nullptr, std::move(error), true});
}

void SimSpeechAnalyzer::enqueue(Entry entry) {
  pending_.push_back(std::move(entry));
  schedulePump();
}

void SimSpeechAnalyzer::schedulePump() {
  // At most one pump job is queued at a time, and none for an empty list.
  if (pumpScheduled_ || pending_.empty()) return;
  pumpScheduled_ = true;
  std::weak_ptr<SimSpeechAnalyzer> weak = weak_from_this();
  main_->async([weak] {
    if (auto self = weak.lock()) self->pump();
  });
}

// One entry per main-queue job, like results read one at a time.
void SimSpeechAnalyzer::pump() {
  // Reset before any callback runs, so that an entry added by a callback can schedule the next
  // job. The call at the end then finds it scheduled and does nothing.
  pumpScheduled_ = false;
  if (pending_.empty()) return;
  // This points into `pending_`, and callbacks may add entries or the erase may shift them. Each
  // branch therefore moves out what it needs and erases the entry before calling anything.
  Entry& head = pending_.front();
  if (head.result) {
    // Once the reader has declined more, results are discarded so that completions queued behind
    // them still get their turn.
    if (readerStopped_) {
      pending_.erase(pending_.begin());
    } else if (onResult_) {
      TranscriberResult result = std::move(*head.result);
      pending_.erase(pending_.begin());
      if (!onResult_(result)) readerStopped_ = true;
    } else {
      return;  // waits for a reader
    }
  } else if (head.endsResults) {
    if (!onResult_ && !readerStopped_) return;
    auto error = head.error;
    pending_.erase(pending_.begin());
    // A reader that stopped by itself is not told of the end.
    if (!readerStopped_ && ended_) ended_(error);
    // Results delivered after the end are dropped like those after a reader's refusal.
    readerStopped_ = true;
  } else {
    // Completions need no reader. With a partial result, a final one and a completion pending, a
    // willing reader takes the first two in two jobs and the completion runs in a third.
    auto completion = std::move(head.completion);
    auto error = head.error;
    pending_.erase(pending_.begin());
    if (completion) completion(error);
  }
  schedulePump();
}

void SimAssetInstallationRequest::downloadAndInstall() {
  // Runs before the error is thrown, so a failed download is counted too.
  if (onDownload_) onDownload_();
  if (error_) throw *error_;
}

SimSpeechAnalysis::SimSpeechAnalysis(std::shared_ptr<MainQueue> main) : main_(std::move(main)) {
  bestFormats[TranscriberKind::dictation] = AudioFormat::int16(16000, 1);
  bestFormats[TranscriberKind::speech] = AudioFormat::int16(16000, 1);
  locales[TranscriberKind::dictation] = {Locale("en-US"), Locale("en-GB")};
  locales[TranscriberKind::speech] = {Locale("en-US"), Locale("en-GB")};
  assets[TranscriberKind::dictation] = Assets::installed;
  assets[TranscriberKind::speech] = Assets::installed;
}

std::vector<Locale> SimSpeechAnalysis::supportedLocales(TranscriberKind kind) { return locales[kind]; }

std::optional<AudioFormat> SimSpeechAnalysis::bestAvailableAudioFormat(const std::vector<TranscriberModule>& modules) {
  ++formatQueries;
  if (modules.empty()) return std::nullopt;
  // The first module alone decides; the others are not looked at.
  return bestFormats[modules.front().kind];
}

std::shared_ptr<AssetInstallationRequest> SimSpeechAnalysis::assetInstallationRequest(
    const std::vector<TranscriberModule>& modules) {
  ++assetQueries;
  if (modules.empty()) return nullptr;
  Assets state = assets[modules.front().kind];
  // Holds a bare `this`, so the analysis must outlive the requests it gives out.
  auto onDownload = [this, kind = modules.front().kind] {
    ++downloads;
    // Only a needed download changes the state, so assets set to fail go on failing.
    if (assets[kind] == Assets::needDownload) assets[kind] = Assets::installed;
  };
  switch (state) {
    case Assets::installed: return nullptr;
    case Assets::needDownload: return std::make_shared<SimAssetInstallationRequest>(std::nullopt, onDownload);
    // Here the query itself throws, whereas `downloadFails` gives a request that throws once the
    // download is run.
    case Assets::requestFails: throw SystemError("SimSpeechAnalysis", 1, "asset inventory unavailable");
    case Assets::downloadFails:
      return std::make_shared<SimAssetInstallationRequest>(SystemError("SimSpeechAnalysis", 2, "download failed"),
                                                           onDownload);
  }
  return nullptr;
}

void SimSpeechAnalysis::dropFinished() {
  // Queued pump jobs hold the analyzer weakly, so dropping it here also drops its undelivered
  // entries.
  std::erase_if(analyzers_, [](const auto& analyzer) { return analyzer.use_count() == 1; });
}

std::shared_ptr<SpeechAnalyzer> SimSpeechAnalysis::makeAnalyzer(const TranscriberModule& module) {
  auto analyzer = std::make_shared<SimSpeechAnalyzer>(main_, module);
  analyzers_.push_back(analyzer);
  return analyzer;
}

}  // namespace vk::sim
