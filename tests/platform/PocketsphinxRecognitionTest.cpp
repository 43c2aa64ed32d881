#include <gtest/gtest.h>

#include <unistd.h>

#include <samplerate.h>
#include <sphinxbase/err.h>

#include <cstdio>
#include <random>

#include <filesystem>

#include "FakeSpeechDecoder.h"
#include "PulseTestServer.h"
#include "WordErrorRate.h"
#include "platform/WavFile.h"
#include "support/AudioSignals.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/FileLanguageModelBuilder.h"
#include "platform/linux/PocketsphinxSpeech.h"

namespace vk::linux_backend {
namespace {

constexpr const char* sentence = "please send the report to the team by friday new paragraph thank you";

TEST(WordErrorRateTest, CountsSubstitutionsInsertionsAndDeletionsOverTheReference) {
  struct Case {
    const char* reference;
    const char* hypothesis;
    double rate;
  };
  const Case cases[] = {
      {"send the report", "Send the  report", 0.0},
      {"send the report", "send a report", 1.0 / 3},
      {"send the report", "send report", 1.0 / 3},
      {"send the report", "please send the report now", 2.0 / 3},
      {"send the report", "", 1.0},
      {"", "", 0.0},
      {"", "noise", 1.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(testsupport::wordErrorRate(c.reference, c.hypothesis), c.rate) << c.hypothesis;
}

// The real decoder on flite's speech, results on a real main loop.
class PocketsphinxRecognitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PocketsphinxModelPaths::usEnglish().present()) GTEST_FAIL() << "the pocketsphinx-en-us model is missing";
    folder_ = std::filesystem::temp_directory_path() / ("vk-pocketsphinx-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    ASSERT_TRUE(testsupport::synthesizeSpeech(sentence, folder_ / "speech.wav")) << "flite could not speak";
    recording_ = readWavFile(folder_ / "speech.wav");
    ASSERT_TRUE(recording_);
    ASSERT_EQ(recording_->format().sampleRate, 16000);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The classic recogniser's final text for a whole recording.
  std::string recogniseClassic(ClassicRecognizer& recognizer, const PCMBuffer& recording, ClassicRequestOptions options) {
    auto request = std::make_shared<ClassicRecognitionRequest>();
    request->options = std::move(options);
    request->options.shouldReportPartialResults = false;
    std::optional<std::string> heard;
    auto task = recognizer.recognitionTask(
        request, [&](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>&) {
          if (result && result->isFinal) heard = result->bestTranscription.formattedString;
        });
    for (const auto& buffer : vk::testing::int16TapBuffers(recording)) request->append(buffer);
    request->endAudio();
    main->runUntil(30, [&] { return heard.has_value(); });
    return heard.value_or("(nothing)");
  }

  // A custom model of `phrases` as the manager prepares it, in `file`.
  void prepareModel(std::vector<PhraseCount> phrases, const std::filesystem::path& file) {
    FileLanguageModelBuilder builder(main, queues);
    int steps = 0;
    builder.exportData(std::move(phrases), "en-US", "com.vantrelkesto.vocabulary", "1.0", file,
                       [&](std::optional<LanguageModelError> error) {
                         EXPECT_FALSE(error);
                         builder.prepare(file, "com.vantrelkesto.VantrelKesto", [&](std::optional<LanguageModelError> error) {
                           EXPECT_FALSE(error);
                           ++steps;
                         });
                       });
    ASSERT_TRUE(main->runUntil(30, [&] { return steps == 1; }));
  }

  std::shared_ptr<LoopMainQueue> main = std::make_shared<LoopMainQueue>();
  ThreadQueueFactory queues;
  std::shared_ptr<PocketsphinxEngine> engine =
      PocketsphinxEngine::create([] { return std::make_shared<PocketsphinxDecoderFactory>(); }, queues);
  std::filesystem::path folder_;
  std::shared_ptr<PCMBuffer> recording_;
};

TEST_F(PocketsphinxRecognitionTest, AnalyzerTranscribesARecordingWithVolatileResultsAndRatedWords) {
  PocketsphinxSpeechAnalysis analysis(main, engine);
  TranscriberModule module;
  module.volatileResults = true;
  module.transcriptionConfidence = true;
  auto analyzer = analysis.makeAnalyzer(module);
  auto input = std::make_shared<AudioBufferStream>();
  std::vector<std::string> order;
  std::optional<TranscriberResult> final;
  int volatileBeforeFinal = 0;
  bool done = false;
  analyzer->start(input, [&](const std::optional<SystemError>& error) { order.push_back(error ? "start failed" : "started"); });
  analyzer->readResults(
      [&](const TranscriberResult& result) {
        if (result.isFinal)
          final = result;
        else if (!final)
          ++volatileBeforeFinal;
        return true;
      },
      [&](const std::optional<SystemError>& error) { order.push_back(error ? error->what() : "ended"); });
  // As from a microphone: a few tap buffers at a time, each batch decoded before the next.
  auto buffers = vk::testing::int16TapBuffers(*recording_);
  for (size_t i = 0; i < buffers.size(); ++i) {
    input->append(buffers[i]);
    if (i % 8 == 7) engine->queue()->sync([] {});
  }
  analyzer->finalizeAndFinishThroughEndOfInput([&](const std::optional<SystemError>& error) {
    order.push_back(error ? "finalize failed" : "finalized");
    done = true;
  });
  ASSERT_TRUE(main->runUntil(30, [&] { return done; }));

  EXPECT_EQ(order, (std::vector<std::string>{"started", "ended", "finalized"}));
  ASSERT_TRUE(final.has_value());
  EXPECT_GT(volatileBeforeFinal, 0);
  const std::string heard = final->text.characters();
  EXPECT_LE(testsupport::wordErrorRate(sentence, heard), 0.25) << heard;
  for (const auto& run : final->text.runs) {
    ASSERT_TRUE(run.transcriptionConfidence.has_value()) << run.text;
    EXPECT_GT(*run.transcriptionConfidence, 0.0) << run.text;
    EXPECT_LE(*run.transcriptionConfidence, 1.0) << run.text;
  }
}

// The user's words tip a close call their way: without them the decoder hears
// "thank you the meeting" as something else.
TEST_F(PocketsphinxRecognitionTest, ContextualStringsBiasTheClassicRecognizerTowardTheirWords) {
  const std::string spoken = "thank you the meeting moved to tuesday afternoon";
  ASSERT_TRUE(testsupport::synthesizeSpeech(spoken, folder_ / "meeting.wav"));
  auto recording = readWavFile(folder_ / "meeting.wav");
  PocketsphinxClassicSpeech classic(main, engine);
  auto recognizer = classic.makeRecognizer(Locale("en-US"));
  auto recognise = [&](std::vector<std::string> contextualStrings) {
    ClassicRequestOptions options;
    options.contextualStrings = std::move(contextualStrings);
    return recogniseClassic(*recognizer, *recording, std::move(options));
  };
  const std::string biased = recognise({"Thank you", "Meeting notes", "Kubernetes"});
  const std::string plain = recognise({});
  EXPECT_LT(testsupport::wordErrorRate(spoken, biased), testsupport::wordErrorRate(spoken, plain))
      << "plain: " << plain << "\nbiased: " << biased;
}

// Ordinary words of the user's vocabulary that were not said must not be
// heard all the same: each gets only a bounded share however few they are.
// These are words the decoder put in place of what these recordings say while
// every word the user wanted weighed as much as a common one.
TEST_F(PocketsphinxRecognitionTest, WordsOfTheVocabularyThatWereNotSaidAreNotHeard) {
  const std::vector<std::string> vocabulary = {"Unknowingly", "Beals",   "Les",   "Canty", "Astred",
                                               "Explodes",    "Ottilie", "Tietz", "Zany"};
  PocketsphinxClassicSpeech classic(main, engine);
  auto recognizer = classic.makeRecognizer(Locale("en-US"));
  const auto librivox = std::filesystem::path("/usr/share/pocketsphinx/test/data/librivox");
  std::vector<std::shared_ptr<PCMBuffer>> recordings = {
      readWavFile(librivox / "sense_and_sensibility_01_austen_64kb-0870.wav"),
      readWavFile(librivox / "sense_and_sensibility_01_austen_64kb-0890.wav"), recording_};
  ASSERT_TRUE(testsupport::synthesizeSpeech("can you check whether the new version of the program works on your computer",
                                            folder_ / "computer.wav"));
  recordings.push_back(readWavFile(folder_ / "computer.wav"));
  for (const auto& recording : recordings) {
    ASSERT_TRUE(recording);
    ClassicRequestOptions options;
    options.contextualStrings = vocabulary;
    const std::string heard = recogniseClassic(*recognizer, *recording, std::move(options));
    for (const auto& word : testsupport::lowercaseWords(heard))
      for (const auto& term : vocabulary) EXPECT_NE(word, testsupport::lowercaseWords(term).front()) << heard;
  }
}

// Names the dictionary lacks come out of a custom model spelled the user's
// way; without the model the decoder cannot say them at all.
TEST_F(PocketsphinxRecognitionTest, ACustomModelTeachesTheClassicRecognizerTheUsersOwnWords) {
  const std::string spoken = "we moved the cluster to kubernetes and the dashboards to grafana";
  ASSERT_TRUE(testsupport::synthesizeSpeech(spoken, folder_ / "names.wav"));
  auto recording = readWavFile(folder_ / "names.wav");
  ASSERT_TRUE(recording);
  PocketsphinxClassicSpeech classic(main, engine);
  auto recognizer = classic.makeRecognizer(Locale("en-US"));
  auto recognise = [&](std::optional<LanguageModelConfiguration> model) {
    ClassicRequestOptions options;
    options.customizedLanguageModel = std::move(model);
    return recogniseClassic(*recognizer, *recording, std::move(options));
  };
  // First, while the decoders have never heard of the names.
  const std::string plain = recognise(std::nullopt);
  EXPECT_EQ(plain.find("ubernetes"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("rafana"), std::string::npos) << plain;

  const auto file = folder_ / "custom_model-0000000000000000.bin";
  prepareModel({{"Kubernetes", 75}, {"Grafana", 75}}, file);

  const std::string taught = recognise(LanguageModelConfiguration{file});
  EXPECT_NE(taught.find("Kubernetes"), std::string::npos) << taught;
  EXPECT_NE(taught.find("Grafana"), std::string::npos) << taught;

  // Dropped from the vocabulary, they are gone from the decoder too.
  const std::string forgotten = recognise(std::nullopt);
  EXPECT_EQ(forgotten.find("ubernetes"), std::string::npos) << forgotten;
  EXPECT_EQ(forgotten.find("rafana"), std::string::npos) << forgotten;
}

// Made-up terms of the user's own, for a store of `count` terms.
std::vector<std::string> madeUpTerms(size_t count) {
  const char* starts[] = {"Bra", "Zel", "Quo", "Mir", "Dav", "Tor", "Lun", "Fen"};
  const char* ends[] = {"vex", "dari", "zum", "plix", "tova", "rinth", "quell", "bosk"};
  std::vector<std::string> terms;
  for (size_t i = 0; terms.size() < count; ++i) terms.push_back(std::string(starts[i % 8]) + ends[(i / 8) % 8]);
  return terms;
}

// Each of the user's words the dictionary lacks went into the language model
// the decoders share too, numbered past the model's own words, and the
// model's bigram tables took such a number, heard before another word, for
// one of theirs and looked it up far outside themselves: with a store of a
// few names and made-up words the classic recogniser crashed in the tree
// search, mostly at the second dictation (where the stray reads landed in
// memory of the process, they went unseen). Stores of the user's terms, typed
// in and unused, as a Dual session's classic recogniser gets them (the custom
// model and the terms as contextual strings), two dictations each: both
// heard, the name spelled the user's way, and the shared model as it was read.
TEST_F(PocketsphinxRecognitionTest, StoresOfNamesAndMadeUpWordsAreHeardDictationAfterDictation) {
  auto decoders = std::make_shared<PocketsphinxDecoderFactory>();
  // Its one queue needs one model.
  auto decoding = PocketsphinxEngine::create([decoders] { return decoders; }, queues);
  decoding->warmUp();
  size_t modelWords = 0;
  decoding->queue()->sync([&] { modelWords = decoders->languageModelWords(); });
  ASSERT_GT(modelWords, 0u);
  const std::vector<std::string> names = {"Kubernetes", "Cafe Rouge", "Jon Smith", "Grafana", "Breton",
                                          "Frieda",     "Meeting Rooms", "Bifore", "Lunchly", "Playz"};
  const std::vector<std::string> dictations = {"we had lunch at cafe rouge with jon smith",
                                               "deploy it on kubernetes today please"};
  struct Store {
    const char* name;
    size_t madeUp;  // made-up terms after the names
  };
  for (const Store store : {Store{"ten terms", 0}, Store{"fifty terms", 40}}) {
    std::vector<std::string> terms = names;
    for (auto& term : madeUpTerms(store.madeUp)) terms.push_back(std::move(term));
    std::vector<PhraseCount> phrases;
    for (const auto& term : terms) phrases.push_back({term, 75});
    const auto file = folder_ / (std::string("custom_model-") + (store.madeUp ? "1" : "0") + "000000000000000.bin");
    prepareModel(std::move(phrases), file);
    PocketsphinxClassicSpeech classic(main, decoding);
    auto recognizer = classic.makeRecognizer(Locale("en-US"));
    std::vector<std::string> heard;
    for (size_t i = 0; i < dictations.size(); ++i) {
      ASSERT_TRUE(testsupport::synthesizeSpeech(dictations[i], folder_ / "dictation.wav"));
      auto recording = readWavFile(folder_ / "dictation.wav");
      ASSERT_TRUE(recording);
      ClassicRequestOptions options;
      options.contextualStrings = terms;
      options.customizedLanguageModel = LanguageModelConfiguration{file};
      heard.push_back(recogniseClassic(*recognizer, *recording, std::move(options)));
      std::printf("%s, dictation %zu: %s\n", store.name, i + 1, heard.back().c_str());
      EXPECT_NE(heard.back(), "(nothing)") << store.name;
      EXPECT_FALSE(heard.back().empty()) << store.name;
    }
    EXPECT_NE(heard.back().find("Kubernetes"), std::string::npos) << store.name << ": " << heard.back();
    size_t words = 0;
    decoding->queue()->sync([&] { words = decoders->languageModelWords(); });
    EXPECT_EQ(words, modelWords) << store.name;
  }
}

// Real decoders whose use is watched: a factory notes when two threads are in
// it or its decoders at once. The first decoder it makes holds its first audio
// until another decoder is being made, and that making waits for it: both are
// inside at the same time.
class WatchedDecoders {
 public:
  DecoderFactoryMaker maker() {
    return [this] {
      std::lock_guard lock(mutex_);
      return factories_.emplace_back(std::make_shared<Factory>(*this));
    };
  }
  // Whether a factory was ever used by two threads at once.
  bool anyShared() const {
    std::lock_guard lock(mutex_);
    return std::any_of(factories_.begin(), factories_.end(), [](const auto& f) { return f->shared; });
  }
  size_t factories() const {
    std::lock_guard lock(mutex_);
    return factories_.size();
  }
  bool heldUntilTheNextWasMade() const { return overlap_.met(); }

 private:
  struct Factory : SpeechDecoderFactory {
    explicit Factory(WatchedDecoders& watch) : watch(watch) {}
    bool isAvailable() const override { return real.isAvailable(); }
    std::unique_ptr<SpeechDecoder> makeDecoder() override {
      Inside inside(*this);
      const bool first = watch.made_.fetch_add(1) == 0;
      if (!first && !watch.metOnce_.exchange(true)) watch.overlap_.arrive();
      return std::make_unique<Decoder>(*this, real.makeDecoder(), first);
    }
    WatchedDecoders& watch;
    PocketsphinxDecoderFactory real;
    std::mutex mutex;
    int inside = 0;
    bool shared = false;
  };
  struct Inside {
    explicit Inside(Factory& factory) : factory(factory) {
      std::lock_guard lock(factory.mutex);
      if (factory.inside++ > 0) factory.shared = true;
    }
    ~Inside() {
      std::lock_guard lock(factory.mutex);
      --factory.inside;
    }
    Factory& factory;
  };
  struct Decoder : SpeechDecoder {
    Decoder(Factory& factory, std::unique_ptr<SpeechDecoder> real, bool first)
        : factory(factory), real(std::move(real)), holds(first) {}
    ~Decoder() override {
      Inside inside(factory);
      real.reset();
    }
    void useVocabulary(const std::vector<WordPronunciation>& words) override {
      Inside inside(factory);
      real->useVocabulary(words);
    }
    void begin(const std::vector<std::string>& hotWords) override {
      Inside inside(factory);
      real->begin(hotWords);
    }
    void process(const int16_t* samples, size_t count) override {
      Inside inside(factory);
      if (std::exchange(holds, false)) factory.watch.overlap_.arrive();
      real->process(samples, count);
    }
    std::vector<DecodedWord> partial() override {
      Inside inside(factory);
      return real->partial();
    }
    DecodedUtterance finish(size_t alternatives) override {
      Inside inside(factory);
      return real->finish(alternatives);
    }
    void abandon() override {
      Inside inside(factory);
      real->abandon();
    }
    Factory& factory;
    std::unique_ptr<SpeechDecoder> real;
    bool holds;
  };

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Factory>> factories_;
  std::atomic<int> made_{0};
  std::atomic<bool> metOnce_{false};
  testsupport::Rendezvous overlap_{std::chrono::seconds(60)};
};

// Both ordinary threads: how much the background queue gives way has nothing
// to do with what is shared, and a busy machine could keep it waiting minutes.
struct EvenQueues : QueueFactory {
  std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override {
    return std::make_shared<ThreadSerialQueue>(label);
  }
};

// The classic recogniser without the user's words decodes on the engine's
// background queue, and the next dictation's, with the user's words, on its
// ordinary queue while the other is still behind its audio. Decoders of one
// language model on the two threads at once crashed in the trie's scoring
// (pocketsphinx writes caches and word tables in the model it shares): a
// decoder loaded, a long recording decoded in the background, and meanwhile
// a decoder made and dictations with the user's words taught to it. No
// factory is used by two threads at once, and every decoder hears its words.
TEST_F(PocketsphinxRecognitionTest, TheTwoQueuesDecodeAtOnceWithoutSharingALanguageModel) {
  const auto file = folder_ / "custom_model-0000000000000000.bin";
  prepareModel({{"Kubernetes", 75}, {"Grafana", 75}}, file);
  const std::string spoken = "deploy it on kubernetes today please";
  ASSERT_TRUE(testsupport::synthesizeSpeech(spoken, folder_ / "words.wav"));
  auto withWords = readWavFile(folder_ / "words.wav");
  ASSERT_TRUE(withWords);
  const auto librivox = std::filesystem::path("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-");
  const std::string read = "and mister john dashwood had then leisure to consider how much there might be prudently in "
                           "his power to do for them had he married a more a amiable woman he might have been made "
                           "still more respectable than he was";
  std::vector<std::shared_ptr<const PCMBuffer>> long_;
  for (const char* name : {"0870", "0920"}) {
    auto recording = readWavFile(librivox.string() + name + ".wav");
    ASSERT_TRUE(recording);
    for (auto& buffer : vk::testing::int16TapBuffers(*recording)) long_.push_back(buffer);
  }

  EvenQueues queues;
  WatchedDecoders watch;
  auto decoding = PocketsphinxEngine::create(watch.maker(), queues);
  decoding->warmUp();
  decoding->queue()->sync([] {});
  ASSERT_EQ(decoding->decoderCount(), 1u);
  PocketsphinxClassicSpeech classic(main, decoding);
  auto recognizer = classic.makeRecognizer(Locale("en-US"));

  auto request = std::make_shared<ClassicRecognitionRequest>();
  request->options.shouldReportPartialResults = false;
  request->options.givesWayToAnotherRecognizer = true;
  std::optional<std::string> readBack;
  auto task = recognizer->recognitionTask(
      request, [&](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error) {
        if (error) readBack = std::string("error: ") + error->what();
        if (result && result->isFinal) readBack = result->bestTranscription.formattedString;
      });
  for (const auto& buffer : long_) request->append(buffer);
  request->endAudio();

  std::vector<std::string> heard;
  for (int i = 0; i < 2; ++i) {
    ClassicRequestOptions options;
    options.contextualStrings = {"Kubernetes", "Grafana"};
    options.customizedLanguageModel = LanguageModelConfiguration{file};
    heard.push_back(recogniseClassic(*recognizer, *withWords, std::move(options)));
  }
  ASSERT_TRUE(main->runUntil(300, [&] { return readBack.has_value(); }));

  EXPECT_TRUE(watch.heldUntilTheNextWasMade());
  EXPECT_FALSE(watch.anyShared()) << "two threads were in one language model at once";
  EXPECT_EQ(watch.factories(), 2u);
  EXPECT_EQ(decoding->decoderCount(), 2u);
  for (const auto& text : heard) EXPECT_NE(text.find("Kubernetes"), std::string::npos) << text;
  EXPECT_LE(testsupport::wordErrorRate(read, *readBack), 0.5) << *readBack;
}

// Read speech as the sound server hands it over: 44.1 kHz, both channels the
// same, in the tap's 512-frame buffers.
std::vector<std::shared_ptr<const PCMBuffer>> capturedTapBuffers(const std::vector<float>& speech) {
  std::vector<float> up(static_cast<size_t>(static_cast<double>(speech.size()) * 44100.0 / 16000) + 64);
  SRC_DATA data{};
  data.data_in = speech.data();
  data.input_frames = static_cast<long>(speech.size());
  data.data_out = up.data();
  data.output_frames = static_cast<long>(up.size());
  data.src_ratio = 44100.0 / 16000;
  src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
  up.resize(static_cast<size_t>(data.output_frames_gen));
  std::vector<std::shared_ptr<const PCMBuffer>> buffers;
  for (size_t start = 0; start + 512 <= up.size(); start += 512) {
    auto buffer = PCMBuffer::make(AudioFormat::float32(44100, 2), 512);
    buffer->setFrameLength(512);
    for (uint32_t channel = 0; channel < 2; ++channel)
      std::copy(up.begin() + static_cast<long>(start), up.begin() + static_cast<long>(start + 512),
                buffer->floatChannelData(channel));
    buffers.push_back(buffer);
  }
  return buffers;
}

// The classic recogniser's final is the lattice pass over what it heard; the
// partial shown at the stop is the tree search over the same audio. The
// lattice keeps only a few word ends per frame and now and then found no path
// at all, mostly when the key went up on a word: the final came without a
// word. Recordings of read speech, the key released at their end, after some
// hiss, or on the last word: the final keeps as many words as the partial at
// the stop showed, but for the last one, which the stop may have cut short.
TEST_F(PocketsphinxRecognitionTest, TheClassicFinalKeepsTheWordsItsPartialHadAtTheStop) {
  struct Stop {
    const char* name;
    size_t cut, hiss;  // samples left out at the end, of hiss added after
  };
  PocketsphinxClassicSpeech classic(main, engine);
  auto recognizer = classic.makeRecognizer(Locale("en-US"));
  std::mt19937 random(5);
  std::normal_distribution<float> hiss(0, 0.003f);
  // pocketsphinx's own test recordings of read speech.
  for (const char* name : {"0870", "0880", "0890", "0920", "0930"}) {
    for (const Stop stop : {Stop{"at the end", 0, 0}, Stop{"after some hiss", 0, 8000}, Stop{"on the last word", 4800, 0}}) {
      const auto recording =
          readWavFile("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-" +
                      std::string(name) + ".wav");
      ASSERT_TRUE(recording);
      const float* samples = recording->floatChannelData(0);
      std::vector<float> heard(samples, samples + recording->frameLength());
      heard.resize(heard.size() - stop.cut);
      for (size_t i = 0; i < stop.hiss; ++i) heard.push_back(hiss(random));
      auto request = std::make_shared<ClassicRecognitionRequest>();
      request->options.shouldReportPartialResults = true;
      std::string partial;
      std::optional<std::string> final;
      auto task = recognizer->recognitionTask(
          request, [&](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>&) {
            if (result) (result->isFinal ? final.emplace() : partial) = result->bestTranscription.formattedString;
          });
      // As from a microphone: each buffer decoded before the next.
      for (const auto& buffer : capturedTapBuffers(heard)) {
        request->append(buffer);
        engine->queue()->sync([] {});
      }
      main->runUntil(0.2, [] { return false; });
      request->endAudio();
      ASSERT_TRUE(main->runUntil(30, [&] { return final.has_value(); }));
      EXPECT_GE(testsupport::lowercaseWords(*final).size() + 1, testsupport::lowercaseWords(partial).size())
          << name << ", " << stop.name << "\npartial: " << partial << "\nfinal:   " << *final;
    }
  }
}

// Dictation's settings keep the lattice pass, whose posteriors the words'
// confidences are (checked above); a setting pocketsphinx does not know is a
// configuration error, not a decoder with the setting ignored.
TEST(PocketsphinxSearchSettingsTest, AnUnknownSettingIsAConfigurationError) {
  if (!PocketsphinxModelPaths::usEnglish().present()) GTEST_FAIL() << "the pocketsphinx-en-us model is missing";
  PocketsphinxDecoderFactory factory(PocketsphinxModelPaths::usEnglish(), {{{"-no-such-setting", "1"}}});
  EXPECT_THROW(factory.makeDecoder(), SystemError);
}

// A Dual session's two engines load their decoders on two threads, often
// while the other decodes (the classic recogniser's first session starts
// beside the warm analyzer). The library logs through one stream for the
// whole process, and a decoder that was given a log file closed that stream
// and opened its own: the other thread's log lines went to a closed stream,
// and two loads at once closed one twice, which broke the heap or hung the
// program. Loading a decoder must leave the stream alone.
TEST(PocketsphinxDecoderFactoryTest, LoadingADecoderLeavesTheStreamAnotherDecoderLogsToAlone) {
  if (!PocketsphinxModelPaths::usEnglish().present()) GTEST_FAIL() << "the pocketsphinx-en-us model is missing";
  const std::vector<int16_t> quiet(16000, 0);
  PocketsphinxDecoderFactory classic, analyzer;
  auto working = analyzer.makeDecoder();
  working->begin({});
  working->process(quiet.data(), quiet.size());
  FILE* const stream = err_get_logfp();
  auto loaded = classic.makeDecoder();
  EXPECT_EQ(err_get_logfp(), stream);
  working->process(quiet.data(), quiet.size());
  working->finish(1);
}

}  // namespace
}  // namespace vk::linux_backend
