#include "platform/linux/PocketsphinxSpeech.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include "platform/Unicode.h"

namespace vk::linux_backend {

namespace {

constexpr const char* errorDomain = "pocketsphinx";

SystemError unsupportedLocale(const Locale& locale) {
  return SystemError(errorDomain, 6, "no speech model for locale " + locale.identifier());
}

SystemError missingModel() {
  return SystemError(errorDomain, 1, "the pocketsphinx-en-us speech model is not installed");
}

ClassicRecognitionResult classicResult(const DecodingUpdate& update) {
  ClassicRecognitionResult result;
  result.isFinal = update.isFinal;
  std::string& text = result.bestTranscription.formattedString;
  for (const auto& word : update.words) {
    if (!text.empty()) text += ' ';
    text += word.text;
    // Like the platform's recogniser, only a final result rates its words.
    result.bestTranscription.segments.push_back({word.text, update.isFinal ? word.confidence : 0.0f});
  }
  return result;
}

TranscriberResult transcriberResult(const DecodingUpdate& update, bool withConfidence) {
  TranscriberResult result;
  result.isFinal = update.isFinal;
  for (const auto& word : update.words) {
    AttributedRun run;
    run.text = result.text.runs.empty() ? word.text : " " + word.text;
    if (withConfidence && update.isFinal) run.transcriptionConfidence = word.confidence;
    result.text.runs.push_back(std::move(run));
  }
  for (const auto& reading : update.alternatives) result.alternatives.push_back(AttributedText{{{reading, std::nullopt}}});
  return result;
}

// Decoding queue: updates as they come, but for a final without words after
// partials with words. That is not silence: the lattice pass at the end keeps
// only a few word ends per frame and now and then finds no path through what
// the search heard (mostly when the key goes up on a word). The words the
// last partial showed stand in for it, unrated.
std::function<void(const DecodingUpdate&)> keepingLastPartial(std::function<void(const DecodingUpdate&)> onUpdate) {
  return [onUpdate = std::move(onUpdate), last = std::vector<DecodedWord>()](const DecodingUpdate& update) mutable {
    if (!update.isFinal) last = update.words;
    if (!update.isFinal || !update.words.empty() || last.empty()) return onUpdate(update);
    DecodingUpdate standIn = update;
    standIn.words = std::move(last);
    onUpdate(standIn);
  };
}

// MARK: classic

class PocketsphinxClassicTask : public ClassicRecognitionTask,
                                public std::enable_shared_from_this<PocketsphinxClassicTask> {
 public:
  PocketsphinxClassicTask(std::shared_ptr<MainQueue> mainQueue, ClassicResultHandler handler,
                          std::shared_ptr<ClassicRecognizer> recognizer)
      : mainQueue_(std::move(mainQueue)), handler_(std::move(handler)), recognizer_(std::move(recognizer)) {}

  void cancel() override {
    cancelled_ = true;
    if (session_) session_->cancel();
  }
  bool isCancelled() const override { return cancelled_; }
  uint64_t decodedSampleCount() const override { return session_ ? session_->decodedSamples() : 0; }
  bool isPreparing() const override { return session_ && session_->isPreparing(); }
  // After the end of the audio the last pass over the utterance still
  // decodes: only the final it ends with holds every word.
  bool hasDecodedAllAudio() const override {
    if (!session_) return true;
    if (audio_->isFinished()) return finalHandedOver_;
    return session_->isCaughtUp();
  }
  double undecodedAudioSeconds() const override { return session_ ? session_->undecodedSeconds() : 0; }

  void run(PocketsphinxEngine& engine, const ClassicRecognitionRequest& request,
           std::shared_ptr<AudioBufferStream> audio) {
    audio_ = audio;
    DecodingOptions options;
    options.partialResults = request.options.shouldReportPartialResults;
    options.hotWordPhrases = request.options.contextualStrings;
    if (request.options.customizedLanguageModel) options.phraseModel = request.options.customizedLanguageModel->languageModel;
    options.background = request.options.givesWayToAnotherRecognizer;
    // The callbacks run on the decoding queue and never hold the task there:
    // its last owner might let go of it meanwhile, and with it the engine.
    std::weak_ptr<PocketsphinxClassicTask> weak = weak_from_this();
    DecodingCallbacks callbacks;
    callbacks.onUpdate = keepingLastPartial([weak, main = mainQueue_](const DecodingUpdate& update) {
      post(*main, weak, classicResult(update), std::nullopt);
    });
    callbacks.onError = [weak, main = mainQueue_](const SystemError& error) { post(*main, weak, std::nullopt, error); };
    session_ = engine.decode(std::move(audio), std::move(options), std::move(callbacks));
  }

 private:
  // The handler runs on the main queue, unless cancelled by then.
  static void post(MainQueue& main, std::weak_ptr<PocketsphinxClassicTask> weak,
                   std::optional<ClassicRecognitionResult> result, std::optional<SystemError> error) {
    main.async([weak = std::move(weak), result = std::move(result), error = std::move(error)] {
      auto self = weak.lock();
      if (!self || self->cancelled_ || !self->handler_) return;
      if (error || (result && result->isFinal)) self->finalHandedOver_ = true;
      self->handler_(result, error);
    });
  }

  std::shared_ptr<MainQueue> mainQueue_;
  ClassicResultHandler handler_;
  std::shared_ptr<ClassicRecognizer> recognizer_;  // a task keeps its recogniser alive
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<AudioBufferStream> audio_;
  std::shared_ptr<DecodingSession> session_;
  // Main thread.
  bool finalHandedOver_ = false;
};

class PocketsphinxClassicRecognizer : public ClassicRecognizer,
                                      public std::enable_shared_from_this<PocketsphinxClassicRecognizer> {
 public:
  PocketsphinxClassicRecognizer(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<PocketsphinxEngine> engine,
                                Locale locale)
      : mainQueue_(std::move(mainQueue)), engine_(std::move(engine)), locale_(std::move(locale)) {}

  const Locale& locale() const override { return locale_; }
  bool isAvailable() const override { return engine_->isAvailable(); }

  std::shared_ptr<ClassicRecognitionTask> recognitionTask(std::shared_ptr<ClassicRecognitionRequest> request,
                                                          ClassicResultHandler handler) override {
    auto task = std::make_shared<PocketsphinxClassicTask>(mainQueue_, std::move(handler), shared_from_this());
    if (request) task->run(*engine_, *request, request->audio());
    return task;
  }

 private:
  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<PocketsphinxEngine> engine_;
  Locale locale_;
};

// MARK: analyzer

class PocketsphinxAnalyzer : public SpeechAnalyzer, public std::enable_shared_from_this<PocketsphinxAnalyzer> {
 public:
  PocketsphinxAnalyzer(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<PocketsphinxEngine> engine,
                       TranscriberModule module)
      : mainQueue_(std::move(mainQueue)), engine_(std::move(engine)), module_(std::move(module)) {}

  const TranscriberModule& module() const override { return module_; }
  uint64_t decodedSampleCount() const override { return session_ ? session_->decodedSamples() : 0; }
  bool isPreparing() const override { return session_ && session_->isPreparing(); }

  void start(std::shared_ptr<AudioBufferStream> input, SpeechCompletion started) override {
    std::optional<SystemError> error;
    if (!isPocketsphinxLocale(module_.locale))
      error = unsupportedLocale(module_.locale);
    else if (!engine_->isAvailable())
      error = missingModel();
    else if (session_ || !input)
      error = SystemError(errorDomain, 7, "the analyzer has already started or has no input");
    // Posted ahead of the decoding, so no result can overtake the start.
    mainQueue_->async([started = std::move(started), error] {
      if (started) started(error);
    });
    if (!error) return begin(std::move(input));
    // An analyzer that never decodes ends its results with the reason.
    if (session_) return;
    std::weak_ptr<PocketsphinxAnalyzer> weak = weak_from_this();
    mainQueue_->async([weak, error] {
      if (auto self = weak.lock(); self && !self->decodingEnded_) self->decodingDone(error);
    });
  }

  void finalizeAndFinishThroughEndOfInput(SpeechCompletion done) override {
    std::weak_ptr<PocketsphinxAnalyzer> weak = weak_from_this();
    if (input_) input_->finish();
    mainQueue_->async([weak, done = std::move(done)] {
      auto self = weak.lock();
      if (!self) return;
      // Without a decoding there is nothing to finish; otherwise the completion
      // follows the final result.
      if (self->decodingEnded_ || !self->session_)
        self->enqueue(Entry{std::nullopt, done, self->endError_, false});
      else
        self->waitingFinalizes_.push_back(done);
    });
  }

  void readResults(std::function<bool(const TranscriberResult&)> onResult, SpeechCompletion ended) override {
    std::weak_ptr<PocketsphinxAnalyzer> weak = weak_from_this();
    mainQueue_->async([weak, onResult = std::move(onResult), ended = std::move(ended)] {
      auto self = weak.lock();
      if (!self) return;
      self->onResult_ = onResult;
      self->ended_ = ended;
      self->schedulePump();
    });
  }

 private:
  // One step of the result sequence: a result, the end of the sequence, or a
  // finalize completion.
  struct Entry {
    std::optional<TranscriberResult> result;
    SpeechCompletion completion;
    std::optional<SystemError> error;
    bool endsSequence = false;
  };

  void begin(std::shared_ptr<AudioBufferStream> input) {
    input_ = input;
    DecodingOptions options;
    options.partialResults = module_.volatileResults;
    // No other readings, even when the module asks: pocketsphinx's n-best are
    // near-ties of the same path a word or two apart, and the Dual session
    // picks among alternatives by how the words read, not by how they sound.
    // On read speech that pick made the inserted text worse than either
    // decoder's own; it also saves the n-best search at the end.
    if (module_.customizedLanguage) options.phraseModel = module_.customizedLanguage->languageModel;
    std::weak_ptr<PocketsphinxAnalyzer> weak = weak_from_this();
    const bool withConfidence = module_.transcriptionConfidence;
    DecodingCallbacks callbacks;
    callbacks.onUpdate = keepingLastPartial([weak, main = mainQueue_, withConfidence](const DecodingUpdate& update) {
      main->async([weak, result = transcriberResult(update, withConfidence), isFinal = update.isFinal] {
        auto self = weak.lock();
        if (!self) return;
        self->enqueue(Entry{result, nullptr, std::nullopt, false});
        if (isFinal) self->decodingDone(std::nullopt);
      });
    });
    callbacks.onError = [weak, main = mainQueue_](const SystemError& error) {
      main->async([weak, error] {
        if (auto self = weak.lock()) self->decodingDone(error);
      });
    };
    session_ = engine_->decode(std::move(input), std::move(options), std::move(callbacks));
  }

  // Main queue: the decoding is over; the sequence ends after what it delivered.
  void decodingDone(std::optional<SystemError> error) {
    decodingEnded_ = true;
    endError_ = error;
    enqueue(Entry{std::nullopt, nullptr, error, true});
    for (auto& done : waitingFinalizes_) enqueue(Entry{std::nullopt, std::move(done), error, false});
    waitingFinalizes_.clear();
  }

  void enqueue(Entry entry) {
    entries_.push_back(std::move(entry));
    schedulePump();
  }

  void schedulePump() {
    if (pumpScheduled_ || entries_.empty()) return;
    pumpScheduled_ = true;
    std::weak_ptr<PocketsphinxAnalyzer> weak = weak_from_this();
    mainQueue_->async([weak] {
      if (auto self = weak.lock()) self->pump();
    });
  }

  // Main queue, one entry per job: the handler returns before the next result
  // is handed over. Results and the end wait for a reader; completions wait
  // only for what is ahead of them.
  void pump() {
    pumpScheduled_ = false;
    if (entries_.empty()) return;
    Entry& head = entries_.front();
    const bool readerGone = sequenceOver_;
    if ((head.result || head.endsSequence) && !onResult_ && !readerGone) return;
    Entry entry = std::move(head);
    entries_.pop_front();
    if (entry.result) {
      if (!readerGone && !onResult_(*entry.result)) sequenceOver_ = true;
    } else if (entry.endsSequence) {
      if (!readerGone && ended_) ended_(entry.error);
      sequenceOver_ = true;
    } else if (entry.completion) {
      entry.completion(entry.error);
    }
    schedulePump();
  }

  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<PocketsphinxEngine> engine_;
  TranscriberModule module_;
  std::shared_ptr<AudioBufferStream> input_;
  std::shared_ptr<DecodingSession> session_;
  // Main queue.
  std::function<bool(const TranscriberResult&)> onResult_;
  SpeechCompletion ended_;
  std::deque<Entry> entries_;
  std::vector<SpeechCompletion> waitingFinalizes_;
  std::optional<SystemError> endError_;
  bool decodingEnded_ = false;
  bool sequenceOver_ = false;
  bool pumpScheduled_ = false;
};

}  // namespace

bool isPocketsphinxLocale(const Locale& locale) {
  std::string id = unicode::lowercased(locale.identifier());
  std::replace(id.begin(), id.end(), '_', '-');
  return id == "en-us";
}

PocketsphinxClassicSpeech::PocketsphinxClassicSpeech(std::shared_ptr<MainQueue> mainQueue,
                                                     std::shared_ptr<PocketsphinxEngine> engine)
    : mainQueue_(std::move(mainQueue)), engine_(std::move(engine)) {}

std::shared_ptr<ClassicRecognizer> PocketsphinxClassicSpeech::makeRecognizer(const Locale& locale) {
  if (!isPocketsphinxLocale(locale)) return nullptr;
  engine_->warmUp();
  return std::make_shared<PocketsphinxClassicRecognizer>(mainQueue_, engine_, locale);
}

std::vector<Locale> PocketsphinxClassicSpeech::supportedLocales() {
  if (!engine_->isAvailable()) return {};
  return {Locale("en-US")};
}

PocketsphinxSpeechAnalysis::PocketsphinxSpeechAnalysis(std::shared_ptr<MainQueue> mainQueue,
                                                       std::shared_ptr<PocketsphinxEngine> engine)
    : mainQueue_(std::move(mainQueue)), engine_(std::move(engine)) {}

std::vector<Locale> PocketsphinxSpeechAnalysis::supportedLocales(TranscriberKind) {
  if (!engine_->isAvailable()) return {};
  return {Locale("en-US")};
}

std::optional<AudioFormat> PocketsphinxSpeechAnalysis::bestAvailableAudioFormat(
    const std::vector<TranscriberModule>& modules) {
  if (modules.empty() || !engine_->isAvailable()) return std::nullopt;
  for (const auto& module : modules)
    if (!isPocketsphinxLocale(module.locale)) return std::nullopt;
  return AudioFormat::int16(DecoderAudioFeed::decoderSampleRate, 1);
}

std::shared_ptr<AssetInstallationRequest> PocketsphinxSpeechAnalysis::assetInstallationRequest(
    const std::vector<TranscriberModule>& modules) {
  for (const auto& module : modules)
    if (!isPocketsphinxLocale(module.locale)) throw unsupportedLocale(module.locale);
  if (!engine_->isAvailable()) throw missingModel();
  // Asked ahead of a session: a good moment to load the analyzer's model. The
  // classic recogniser loads its own when one is first made, at the first key
  // press of a Dual dictation, so an idle program holds one model.
  engine_->warmUp();
  return nullptr;
}

std::shared_ptr<SpeechAnalyzer> PocketsphinxSpeechAnalysis::makeAnalyzer(const TranscriberModule& module) {
  return std::make_shared<PocketsphinxAnalyzer>(mainQueue_, engine_, module);
}

PocketsphinxRecognition PocketsphinxRecognition::create(
    std::shared_ptr<MainQueue> mainQueue, QueueFactory& queues,
    const DecoderFactoryMaker& makeDecoders, std::shared_ptr<AudioConverterFactory> converters) {
  const std::string label = PocketsphinxEngine::queueLabel;
  auto classicEngine = PocketsphinxEngine::create(makeDecoders, queues, converters, label + ".classic");
  auto analyzerEngine = PocketsphinxEngine::create(makeDecoders, queues, converters, label + ".analyzer");
  return {std::make_shared<PocketsphinxClassicSpeech>(mainQueue, std::move(classicEngine)),
          std::make_shared<PocketsphinxSpeechAnalysis>(mainQueue, std::move(analyzerEngine))};
}

}  // namespace vk::linux_backend
