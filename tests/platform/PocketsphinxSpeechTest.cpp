/*
 * Drives PocketSphinx recognition through fake decoders and checks the order in which results,
 * errors and completions come back. Audio goes into a request or an input stream, is decoded on a
 * queue, and returns through handlers. The fixture tests write what they hear into strings or
 * lists, so one comparison covers content, order and count. They run on a virtual clock, where
 * posted work waits until the test lets it run; the last two tests use real threads, because they
 * are about which thread lets go of the engine and whether two decoders overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <utility>

#include "FakeSpeechDecoder.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/PocketsphinxSpeech.h"

namespace vk::linux_backend {
namespace {


// The recognisers and analyzers over a decoder that hears one word per 7000
// samples, everything on the virtual clock.
class PocketsphinxSpeechTest : public testsupport::FakeDecodingTest {
 protected:
  // Both front ends take the same engine, so a change to the fake decoder's record or availability
  // reaches either of them.
  PocketsphinxClassicSpeech classic{time, engine};
  PocketsphinxSpeechAnalysis analysis{time, engine};
};

// Locale ids match whatever their case and separator, yet the recognizer keeps the id it was asked
// for. A language without its region is not enough: "en" gets no recognizer.
TEST_F(PocketsphinxSpeechTest, OnlyUSEnglishHasARecognizerAndItWarmsTheModel) {
  EXPECT_EQ(classic.supportedLocales(), std::vector<Locale>{Locale("en-US")});
  time->runUntilIdle();
  EXPECT_EQ(decoders->made, 0) << "asking which locales loads no model";
  for (const char* id : {"en-US", "en_US", "EN-us"}) {
    auto recognizer = classic.makeRecognizer(Locale(id));
    ASSERT_TRUE(recognizer) << id;
    EXPECT_TRUE(recognizer->isAvailable());
    EXPECT_EQ(recognizer->locale(), Locale(id));
  }
  for (const char* id : {"en-GB", "de_DE", "en", ""}) EXPECT_FALSE(classic.makeRecognizer(Locale(id))) << id;
  time->runUntilIdle();
  // Three recognizers were made above and one decoder: they share the engine's model rather than
  // loading one each.
  EXPECT_EQ(decoders->made, 1);

  // Without a model en-US still gets a recognizer object, so callers must ask isAvailable() and
  // not just test the pointer. The list of locales does become empty.
  decoders->available = false;
  EXPECT_FALSE(classic.makeRecognizer(Locale("en-US"))->isAvailable());
  EXPECT_TRUE(classic.supportedLocales().empty());
}

// Runs each mix of partial results and failed final pass through one recognizer, then cancels a
// task between the end of its audio and its final result.
TEST_F(PocketsphinxSpeechTest, ClassicResultsReachTheHandlerOnTheMainQueueUntilCancelled) {
  auto recognizer = classic.makeRecognizer(Locale("en-US"));
  struct Case {
    bool partials;
    bool finalWithoutWords;  // the final pass finds no path through what was heard
    std::string expected;
  };
  const Case cases[] = {
      {true, false, "word0/0 (partial)|word0/0 word1/0 (partial)|word0/0.75 word1/0.75 (final)|"},
      {false, false, "word0/0.75 word1/0.75 (final)|"},
      // The last partial's words stand in, unrated.
      {true, true, "word0/0 (partial)|word0/0 word1/0 (partial)|word0/0 word1/0 (final)|"},
      {false, true, " (final)|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The record belongs to the shared decoder factory, so the setting outlives this round and has
    // to be set anew in each one.
    decoders->record->finalWithoutWords = c.finalWithoutWords;
    auto request = std::make_shared<ClassicRecognitionRequest>();
    request->options.shouldReportPartialResults = c.partials;
    std::string heard;
    auto task = recognizer->recognitionTask(
        request, [&](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error) {
          EXPECT_TRUE(time->isMainThread());
          // No error may come in any of these cases, not even when the final pass finds no words:
          // that is an empty final result.
          EXPECT_FALSE(error);
          if (!result) return;
          std::string words;
          for (const auto& s : result->bestTranscription.segments) {
            char confidence[16];
            std::snprintf(confidence, sizeof confidence, "%g", s.confidence);
            // Gives entries such as "word0/0.75"; %g drops trailing zeros, so an unrated word
            // reads "word0/0".
            words += (words.empty() ? "" : " ") + s.substring + "/" + confidence;
          }
          EXPECT_EQ(result->bestTranscription.formattedString.size() > 0, !result->bestTranscription.segments.empty());
          heard += words + (result->isFinal ? " (final)|" : " (partial)|");
        });
    // At 16 kHz each step is 4800 samples. The totals 4800, 9600, 14400 and 19200 hold 0, 1, 2 and
    // 2 words of 7000 samples, hence two partials from four steps: a step that adds no word
    // reports nothing.
    for (int step = 0; step < 4; ++step) {
      speak(*request->audio(), 0.3);
    }
    request->endAudio();
    time->runUntilIdle();
    EXPECT_EQ(heard, c.expected);
  }
  decoders->record->finalWithoutWords = false;

  // A cancelled task says nothing more: no final result for the audio it had.
  auto request = std::make_shared<ClassicRecognitionRequest>();
  int calls = 0;
  auto task = recognizer->recognitionTask(
      request, [&](const std::optional<ClassicRecognitionResult>&, const std::optional<SystemError>&) { ++calls; });
  // 0.6 s is 9600 samples, enough for one word and so for one partial, which has already arrived
  // when speak returns.
  speak(*request->audio(), 0.6);
  EXPECT_EQ(calls, 1);
  request->endAudio();
  // Cancelled after endAudio but before the clock runs again, so the final result is still
  // outstanding at this point. Cancelling earlier would not test that case.
  task->cancel();
  time->runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(task->isCancelled());
}

// Whether the classic recogniser has decoded all it was given: not while
// audio waits for the decoder, and once the audio has ended not before its
// final (its last pass included) or its error has reached the handler.
TEST_F(PocketsphinxSpeechTest, AClassicTaskSaysWhetherItHasDecodedAllItsAudio) {
  auto recognizer = classic.makeRecognizer(Locale("en-US"));
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the decoder fails on the last audio" : "the final comes");
    auto request = std::make_shared<ClassicRecognitionRequest>();
    // Declared ahead of the call because the handler captures it by reference and asks the task
    // itself; the handler first runs once the clock does, when the assignment is done.
    std::shared_ptr<ClassicRecognitionTask> task;
    std::vector<bool> atTheAnswer;
    task = recognizer->recognitionTask(
        request, [&](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error) {
          // Records the state as seen inside the handler: the task must already count as finished
          // when its answer is being delivered, not only afterwards.
          if (error || (result && result->isFinal)) atTheAnswer.push_back(task->hasDecodedAllAudio());
        });
    EXPECT_TRUE(task->hasDecodedAllAudio()) << "nothing given yet";
    uint64_t position = 0;
    // appendTone only queues the audio and leaves the clock alone, so the next check sees the
    // buffer still waiting.
    testsupport::appendTone(*request->audio(), AudioFormat::float32(48000, 1), 0.5, position);
    EXPECT_FALSE(task->hasDecodedAllAudio()) << "audio waits for the decoder";
    time->runUntilIdle();
    EXPECT_TRUE(task->hasDecodedAllAudio()) << "all of it decoded";

    std::vector<bool> duringTheLastPass;
    decoders->record->duringFinish = [&] { duringTheLastPass.push_back(task->hasDecodedAllAudio()); };
    if (fails) {
      // A buffer at 10 Hz is one the recogniser cannot decode, which makes the task end with an
      // error in place of a final result.
      auto odd = PCMBuffer::make(AudioFormat::float32(10, 1), 16);
      odd->setFrameLength(16);
      request->append(odd);
    }
    request->endAudio();
    EXPECT_FALSE(task->hasDecodedAllAudio()) << "the audio ended, the answer not handed over";
    time->runUntilIdle();
    // The hook captures this round's locals by reference, so it must be gone before they are.
    decoders->record->duringFinish = nullptr;
    // After an error the last pass is not run at all, so the hook records nothing; otherwise it
    // runs once, with the task still unfinished.
    EXPECT_EQ(duringTheLastPass, fails ? std::vector<bool>{} : std::vector<bool>{false});
    EXPECT_EQ(atTheAnswer, std::vector<bool>{true});
    EXPECT_TRUE(task->hasDecodedAllAudio());
  }
}

// A missing model does not make recognitionTask throw or return early with an error: the handler
// gets exactly one error, and no result, once the queues run.
TEST_F(PocketsphinxSpeechTest, AClassicTaskWithoutAModelReportsAnError) {
  decoders->available = false;
  auto recognizer = classic.makeRecognizer(Locale("en-US"));
  auto request = std::make_shared<ClassicRecognitionRequest>();
  std::vector<std::string> errors;
  auto task = recognizer->recognitionTask(
      request, [&](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error) {
        EXPECT_FALSE(result);
        if (error) errors.push_back(error->domain());
      });
  time->runUntilIdle();
  EXPECT_EQ(errors, std::vector<std::string>{"pocketsphinx"});
}

// A format is offered only when every module asked for can be served, so one French module spoils
// the English one, and no modules give no format. A null installation request means there is
// nothing to install; a locale or model that cannot be had throws instead.
TEST_F(PocketsphinxSpeechTest, AnalysisOffersUSEnglishAt16kHzMonoFromTheInstalledModel) {
  TranscriberModule english;
  TranscriberModule french;
  french.locale = Locale("fr-FR");
  EXPECT_EQ(analysis.supportedLocales(TranscriberKind::dictation), std::vector<Locale>{Locale("en-US")});
  EXPECT_EQ(analysis.bestAvailableAudioFormat({english}), AudioFormat::int16(16000, 1));
  EXPECT_FALSE(analysis.bestAvailableAudioFormat({english, french}));
  EXPECT_FALSE(analysis.bestAvailableAudioFormat({}));
  EXPECT_EQ(analysis.assetInstallationRequest({english}), nullptr);
  EXPECT_THROW(analysis.assetInstallationRequest({french}), SystemError);

  decoders->available = false;
  EXPECT_TRUE(analysis.supportedLocales(TranscriberKind::speech).empty());
  EXPECT_FALSE(analysis.bestAvailableAudioFormat({english}));
  EXPECT_THROW(analysis.assetInstallationRequest({english}), SystemError);
}

// Logs start, results, end of sequence and finalize into one list, so that a test can compare
// their relative order as a single string.
class AnalyzerSequenceTest : public PocketsphinxSpeechTest {
 protected:
  std::shared_ptr<SpeechAnalyzer> startAnalyzer(TranscriberModule module, std::shared_ptr<AudioBufferStream> input) {
    auto analyzer = analysis.makeAnalyzer(module);
    analyzer->start(input, [this](const std::optional<SystemError>& error) {
      events.push_back(error ? "start failed" : "started");
    });
    return analyzer;
  }
  // stopAfter counts every logged event, "started" included, not just results. The default of 100
  // is beyond what these tests log, so such a reader never stops by itself.
  void read(SpeechAnalyzer& analyzer, size_t stopAfter = 100) {
    analyzer.readResults(
        [this, stopAfter](const TranscriberResult& r) {
          std::string text = r.text.characters();
          // to_string gives "0.750000", cut to "0.75". Volatile results are logged without a
          // confidence.
          if (r.isFinal && !r.text.runs.empty() && r.text.runs.front().transcriptionConfidence)
            text += " @" + std::to_string(*r.text.runs.front().transcriptionConfidence).substr(0, 4);
          events.push_back((r.isFinal ? "final " : "volatile ") + text +
                           (r.alternatives.empty() ? "" : " +" + std::to_string(r.alternatives.size())));
          // Returning false tells the analyzer that this reader wants no more.
          return events.size() < stopAfter;
        },
        [this](const std::optional<SystemError>& error) { events.push_back(error ? "ended with error" : "ended"); });
  }
  std::string joined() const {
    std::string all;
    for (const auto& e : events) all += e + "|";
    return all;
  }
  std::vector<std::string> events;
};

TEST_F(AnalyzerSequenceTest, ResultsWaitForTheReaderAndTheFinalizeCompletionFollowsTheFinal) {
  // Asked for, yet no alternatives: the decoder's other readings are near-ties
  // that a Dual session would pick by their look and insert worse text. A
  // final pass that finds no path ends with the last volatile result's words.
  const std::pair<bool, const char*> cases[] = {
      {false, "started|volatile word0|volatile word0 word1|final word0 word1 @0.75|ended|finalized|"},
      {true, "started|volatile word0|volatile word0 word1|final word0 word1 @0.00|ended|finalized|"},
  };
  for (const auto& [finalWithoutWords, expected] : cases) {
    SCOPED_TRACE(expected);
    events.clear();
    decoders->record->finalWithoutWords = finalWithoutWords;
    TranscriberModule module;
    module.volatileResults = true;
    module.transcriptionConfidence = true;
    module.alternativeTranscriptions = true;
    auto input = std::make_shared<AudioBufferStream>();
    auto analyzer = startAnalyzer(module, input);
    for (int step = 0; step < 4; ++step) speak(*input, 0.3);
    // The audio has been spoken and two words could be told, but results are kept back until
    // somebody reads.
    EXPECT_EQ(joined(), "started|");

    analyzer->finalizeAndFinishThroughEndOfInput([this](const std::optional<SystemError>& error) {
      events.push_back(error ? "finalize failed" : "finalized");
    });
    time->runUntilIdle();
    // Finalizing is held up as well: its completion waits for the final result to be read and so
    // cannot overtake it.
    EXPECT_EQ(joined(), "started|");  // nobody reads yet
    read(*analyzer);
    time->runUntilIdle();
    EXPECT_EQ(joined(), expected);
  }
}

TEST_F(AnalyzerSequenceTest, AReaderThatStopsHearsNothingMoreButFinalizeStillCompletes) {
  TranscriberModule module;
  module.volatileResults = true;
  auto input = std::make_shared<AudioBufferStream>();
  auto analyzer = startAnalyzer(module, input);
  // "started" is the first event and "volatile word0" the second, where 2 < 2 is false and the
  // reader stops. The second word, the final and the "ended" call are then dropped.
  read(*analyzer, 2);
  for (int step = 0; step < 4; ++step) speak(*input, 0.3);
  analyzer->finalizeAndFinishThroughEndOfInput([this](const std::optional<SystemError>&) { events.push_back("finalized"); });
  time->runUntilIdle();
  EXPECT_EQ(joined(), "started|volatile word0|finalized|");
}

// A failure shows in all three places: the start or the audio fails, the reader's sequence ends
// with an error, and a later finalize reports failure instead of waiting.
TEST_F(AnalyzerSequenceTest, StartFailsForAnotherLocaleAndErrorsEndTheSequence) {
  TranscriberModule french;
  french.locale = Locale("fr-FR");
  auto input = std::make_shared<AudioBufferStream>();
  auto analyzer = startAnalyzer(french, input);
  read(*analyzer);
  analyzer->finalizeAndFinishThroughEndOfInput([this](const std::optional<SystemError>& error) {
    events.push_back(error ? "finalize failed" : "finalized");
  });
  time->runUntilIdle();
  EXPECT_EQ(joined(), "start failed|ended with error|finalize failed|");

  events.clear();
  TranscriberModule english;
  auto audio = std::make_shared<AudioBufferStream>();
  auto broken = startAnalyzer(english, audio);
  read(*broken);
  auto odd = PCMBuffer::make(AudioFormat::float32(10, 1), 16);
  odd->setFrameLength(16);
  audio->append(odd);
  // Lets the bad buffer fail before finalize is asked for, so the test covers finalizing an
  // analyzer that has already ended.
  time->runUntilIdle();
  broken->finalizeAndFinishThroughEndOfInput([this](const std::optional<SystemError>& error) {
    events.push_back(error ? "finalize failed" : "finalized");
  });
  time->runUntilIdle();
  EXPECT_EQ(joined(), "started|ended with error|finalize failed|");
}

// A main queue that, the first time another thread posts to it, holds that
// thread until the test has let go of `watched`.
class GatedMainQueue : public LoopMainQueue {
 public:
  // Weak, so that watching the task does not itself keep it alive.
  std::weak_ptr<ClassicRecognitionTask> watched;
  std::promise<void> posting;

  void async(Job job) override {
    // The thread is tested first, so a post from the main thread does not use up the gate. The
    // exchange lets one thread through once; a second set_value on the promise would throw.
    if (!isMainThread() && !gated_.exchange(true)) {
      // Counted before the test is told: after set_value it may drop its reference at once, and a
      // count taken then would already be the lower one.
      const long owners = watched.use_count();
      posting.set_value();
      testsupport::waitUntilLetGo(watched, owners);
    }
    LoopMainQueue::async(std::move(job));
  }

 private:
  std::atomic<bool> gated_{false};
};

// The task's result callback runs on the decoding thread. Were it to hold the
// task there, a task let go of meanwhile would end on that thread and take
// the engine, whose queue cannot wait for its own thread, with it.
TEST(PocketsphinxClassicLifetimeTest, ATaskLetGoOfWhileItsResultIsPostedLeavesTheEngineToItsOwner) {
  testsupport::WatchedQueueFactory queues;
  auto engine = PocketsphinxEngine::create(testsupport::sameFactory(std::make_shared<testsupport::FakeDecoderFactory>()), queues);
  std::weak_ptr<PocketsphinxEngine> watchedEngine = engine;
  auto main = std::make_shared<GatedMainQueue>();
  auto classic = std::make_unique<PocketsphinxClassicSpeech>(main, engine);
  auto recognizer = classic->makeRecognizer(Locale("en-US"));
  auto request = std::make_shared<ClassicRecognitionRequest>();
  auto task = recognizer->recognitionTask(request, nullptr);
  // Set before any audio is given, so that the decoding thread finds the task to watch when it
  // posts the first result.
  main->watched = task;
  uint64_t position = 0;
  // Enough for a partial result with words however the decoding thread batches the audio.
  testsupport::appendTone(*request->audio(), AudioFormat::float32(16000, 1), 1.5, position);
  // From here the decoding thread stands inside async, in the middle of handing over a result.
  main->posting.get_future().wait();

  // Dropping the task opens the gate, so the decoding thread runs on while the test lets go of the
  // other owners. The engine goes last, to make this thread the one that ends it.
  task.reset();
  recognizer.reset();
  classic.reset();
  engine.reset();
  testsupport::waitUntilLetGo(watchedEngine, 1);
  EXPECT_TRUE(watchedEngine.expired());
  EXPECT_FALSE(*queues.diedOnItsOwnThread);
}

// The two recognisers of a Dual session, made as the program makes them, hear
// the same audio: each decoder decodes while the other does, and each ends its
// utterance while the other ends its own.
TEST(PocketsphinxRecognitionPairTest, TheClassicRecognizerAndTheAnalyzerDecodeSideBySide) {
  ThreadQueueFactory queues;
  auto main = std::make_shared<LoopMainQueue>();
  // Declared before the recognition, and so destroyed after it: decoding threads may call into
  // these until the recognition is gone.
  testsupport::Rendezvous decoding, finishing;
  std::vector<std::shared_ptr<testsupport::FakeDecoderFactory>> factories;
  // The callback runs once for each recogniser. Separate factories give each its own decoder,
  // without which the two could not overlap.
  auto recognition = PocketsphinxRecognition::create(main, queues, [&] {
    auto factory = std::make_shared<testsupport::FakeDecoderFactory>();
    // The first buffers each decoder hears.
    factory->record->duringProcess = [&decoding, first = std::make_shared<bool>(true)] {
      // The flag sits behind a shared pointer so that copies of the hook share it. Only the first
      // buffer arrives at the meeting point; later ones pass straight through.
      if (std::exchange(*first, false)) decoding.arrive();
    };
    factory->record->duringFinish = [&finishing] { finishing.arrive(); };
    factories.push_back(factory);
    return factory;
  });
  ASSERT_EQ(factories.size(), 2u);

  auto request = std::make_shared<ClassicRecognitionRequest>();
  bool classicFinal = false, primaryFinal = false;
  auto task = recognition.classic->makeRecognizer(Locale("en-US"))->recognitionTask(
      request, [&](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>&) {
        if (result && result->isFinal) classicFinal = true;
      });
  auto input = std::make_shared<AudioBufferStream>();
  auto analyzer = recognition.analysis->makeAnalyzer(TranscriberModule{});
  analyzer->start(input, nullptr);
  analyzer->readResults(
      [&](const TranscriberResult& result) {
        if (result.isFinal) primaryFinal = true;
        return true;
      },
      nullptr);
  uint64_t position = 0;
  // 20 buffers of 1600 samples are 32000 samples, or 2 s, enough for four words. Both recognisers
  // get the very same buffer objects.
  for (int i = 0; i < 20; ++i) {
    auto buffer = testsupport::toneBuffer(AudioFormat::float32(16000, 1), 1600, position);
    request->append(buffer);
    input->append(buffer);
  }
  // Both ends are asked for before the main queue runs, so neither recogniser has to finish before
  // the other can begin its last pass.
  request->endAudio();
  analyzer->finalizeAndFinishThroughEndOfInput(nullptr);
  EXPECT_TRUE(main->runUntil(10, [&] { return classicFinal && primaryFinal; }));
  EXPECT_TRUE(decoding.met()) << "one decoder waited for the other";
  EXPECT_TRUE(finishing.met()) << "the ends of the utterances ran one after the other";
  EXPECT_EQ(factories[0]->made, 1);
  EXPECT_EQ(factories[1]->made, 1);
}

}  // namespace
}  // namespace vk::linux_backend
