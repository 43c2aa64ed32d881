#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <numbers>

#include <unistd.h>

#include "platform/FileIO.h"
#include "platform/linux/FileLanguageModelBuilder.h"
#include "platform/linux/PocketsphinxEngine.h"
#include "support/DecimalCommaLocale.h"
#include "FakeSpeechDecoder.h"

namespace vk::linux_backend {
namespace {

using testsupport::toneBuffer;
using testsupport::DecoderRecord;
using testsupport::FakeDecoder;
using testsupport::FakeDecoderFactory;
using testsupport::Rendezvous;

TEST(DecoderAudioFeedTest, DecoderRateMonoPassesThroughUnchanged) {
  DecoderAudioFeed feed(nullptr);
  uint64_t position = 0;
  auto buffer = toneBuffer(AudioFormat::int16(16000, 1), 512, position);
  std::vector<int16_t> out;
  feed.push(*buffer, out);
  feed.flush(out);
  ASSERT_EQ(out.size(), 512u);
  for (uint32_t i = 0; i < 512; ++i) EXPECT_NEAR(out[i], buffer->int16ChannelData(0)[i], 1) << i;
}

// The resampler must run on across tap buffers: restarting it at each buffer
// would put a click every 512 frames, which a decoder hears as noise.
TEST(DecoderAudioFeedTest, ResamplesAStreamOfTapBuffersAsOneSignal) {
  struct Case {
    AudioFormat format;
  };
  const Case cases[] = {{AudioFormat::float32(48000, 2)}, {AudioFormat::float32(44100, 1)}};
  for (const auto& c : cases) {
    DecoderAudioFeed feed(nullptr);
    uint64_t position = 0;
    std::vector<int16_t> out;
    for (int b = 0; b < 40; ++b) feed.push(*toneBuffer(c.format, 512, position), out);
    feed.flush(out);
    const double expectedCount = static_cast<double>(position) * 16000 / c.format.sampleRate;
    EXPECT_NEAR(static_cast<double>(out.size()), expectedCount, 4) << c.format.sampleRate;
    // Away from the two ends the output is the same tone sampled at 16 kHz.
    double worst = 0;
    for (size_t i = 64; i + 64 < out.size(); ++i) {
      const double ideal = 0.5 * 32767 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000);
      worst = std::max(worst, std::fabs(out[i] - ideal));
    }
    EXPECT_LT(worst, 0.02 * 32767) << c.format.sampleRate;
  }
}

TEST(DecoderAudioFeedTest, AFormatChangeFlushesTheOldStreamAndAnUnusableFormatThrows) {
  DecoderAudioFeed feed(nullptr);
  uint64_t position = 0;
  std::vector<int16_t> out;
  for (int b = 0; b < 3; ++b) feed.push(*toneBuffer(AudioFormat::float32(48000, 1), 480, position), out);
  uint64_t other = 0;
  feed.push(*toneBuffer(AudioFormat::int16(16000, 1), 160, other), out);
  // 1440 frames at 48 kHz are 480 samples, all of them out before the new format's 160.
  EXPECT_NEAR(static_cast<double>(out.size()), 480 + 160, 2);

  auto slow = PCMBuffer::make(AudioFormat::float32(10, 1), 16);
  ASSERT_TRUE(slow);
  slow->setFrameLength(16);
  EXPECT_THROW(feed.push(*slow, out), SystemError);
}

class PocketsphinxEngineTest : public testsupport::FakeDecodingTest {
 protected:
  struct Updates {
    std::vector<DecodingUpdate> updates;
    std::vector<std::string> errors;
    std::string texts() const {
      std::string all;
      for (const auto& u : updates) {
        all += u.isFinal ? "final:" : "partial:";
        for (const auto& w : u.words) all += " " + w.text;
        all += ";";
      }
      return all;
    }
  };

  std::shared_ptr<DecodingSession> decode(std::shared_ptr<AudioBufferStream> audio, Updates& into,
                                          DecodingOptions options = {}) {
    DecodingCallbacks callbacks;
    callbacks.onUpdate = [&into](const DecodingUpdate& u) { into.updates.push_back(u); };
    callbacks.onError = [&into](const SystemError& e) { into.errors.push_back(e.what()); };
    return engine->decode(std::move(audio), std::move(options), std::move(callbacks));
  }

  // Stereo, as a headset delivers it.
  void speak(AudioBufferStream& audio, double seconds) { FakeDecodingTest::speak(audio, seconds, 2); }
};

TEST_F(PocketsphinxEngineTest, PartialsFollowNewWordsAndTheFinalComesOnceTheAudioEnds) {
  auto audio = std::make_shared<AudioBufferStream>();
  Updates got;
  DecodingOptions options;
  options.alternatives = 2;
  auto session = decode(audio, got, options);
  for (int step = 0; step < 4; ++step) speak(*audio, 0.3);
  // A partial only when enough new audio brought new words.
  EXPECT_EQ(got.texts(), "partial: word0;partial: word0 word1;");
  EXPECT_NEAR(static_cast<double>(decoders->record->samples), 19200, 32);

  audio->finish();
  time->runUntilIdle();
  ASSERT_EQ(got.updates.size(), 3u);
  const DecodingUpdate& final = got.updates.back();
  EXPECT_TRUE(final.isFinal);
  ASSERT_EQ(final.words.size(), 2u);
  EXPECT_EQ(final.words[0].confidence, 0.75f);
  EXPECT_EQ(final.alternatives.size(), 2u);
  EXPECT_EQ(got.updates[0].words[0].confidence, 0.0f);

  // Audio after the end changes nothing.
  speak(*audio, 0.5);
  EXPECT_EQ(got.updates.size(), 3u);
  EXPECT_TRUE(got.errors.empty());
}

// A decoder working through a second of backlog shows its progress as it
// goes: whoever watches the count sees it decoding, not stalled.
TEST_F(PocketsphinxEngineTest, TheDecodedCountGrowsWhileABacklogIsDecoded) {
  auto audio = std::make_shared<AudioBufferStream>();
  Updates got;
  auto session = decode(audio, got);
  std::vector<uint64_t> seen;
  decoders->record->duringProcess = [&] { seen.push_back(session->decodedSamples()); };
  speak(*audio, 1.0);
  ASSERT_GE(seen.size(), 9u) << "one second of audio, taken in one pump";
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && seen.front() < seen.back());
  EXPECT_EQ(session->decodedSamples(), decoders->record->samples);
  EXPECT_NEAR(static_cast<double>(decoders->record->samples), 16000, 32);
}

// What the recogniser is behind by: audio appended that it has not decoded,
// in seconds whatever the tap's rate; none once it has caught up or ended.
TEST_F(PocketsphinxEngineTest, TheUndecodedAudioIsWhatTheDecoderHasNotReachedYet) {
  auto audio = std::make_shared<AudioBufferStream>();
  Updates got;
  auto session = decode(audio, got);
  uint64_t position = 0;
  testsupport::appendTone(*audio, AudioFormat::float32(48000, 2), 1.5, position);
  EXPECT_NEAR(session->undecodedSeconds(), 1.5, 0.01);
  time->runUntilIdle();
  EXPECT_NEAR(session->undecodedSeconds(), 0, 0.01);
  testsupport::appendTone(*audio, AudioFormat::float32(44100, 1), 0.5, position);
  EXPECT_NEAR(session->undecodedSeconds(), 0.5, 0.02);
  audio->finish();
  time->runUntilIdle();
  EXPECT_EQ(session->undecodedSeconds(), 0);
}

// A session on the background queue takes its decoder from the same pool.
TEST_F(PocketsphinxEngineTest, BackgroundAndOrdinarySessionsShareTheDecoders) {
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "background" : "ordinary");
    auto audio = std::make_shared<AudioBufferStream>();
    Updates got;
    DecodingOptions options;
    options.background = background;
    auto session = decode(audio, got, options);
    speak(*audio, 0.5);
    audio->finish();
    time->runUntilIdle();
    EXPECT_EQ(got.texts(), "partial: word0;final: word0;");
  }
  EXPECT_EQ(decoders->made, 1);
}

TEST_F(PocketsphinxEngineTest, WithoutPartialResultsOnlyTheFinalArrives) {
  auto audio = std::make_shared<AudioBufferStream>();
  Updates got;
  DecodingOptions options;
  options.partialResults = false;
  auto session = decode(audio, got, options);
  speak(*audio, 1.0);
  audio->finish();
  time->runUntilIdle();
  EXPECT_EQ(got.texts(), "final: word0 word1;");
}

TEST_F(PocketsphinxEngineTest, CancelledOrDroppedSessionsGiveTheirDecoderBackSilently) {
  auto audio = std::make_shared<AudioBufferStream>();
  Updates got;
  auto session = decode(audio, got);
  speak(*audio, 0.25);
  session->cancel();
  speak(*audio, 1.0);
  audio->finish();
  time->runUntilIdle();
  EXPECT_TRUE(got.updates.empty());
  EXPECT_EQ(decoders->record->abandoned, 1);

  // The next session uses the same decoder; letting go of it gives it back too.
  auto next = std::make_shared<AudioBufferStream>();
  Updates later;
  auto second = decode(next, later);
  speak(*next, 0.25);
  second.reset();
  time->runUntilIdle();
  EXPECT_EQ(decoders->record->abandoned, 2);
  EXPECT_EQ(decoders->made, 1);
  EXPECT_EQ(engine->decoderCount(), 1u);
}

TEST_F(PocketsphinxEngineTest, SessionsAtTheSameTimeEachGetADecoder) {
  auto first = std::make_shared<AudioBufferStream>(), second = std::make_shared<AudioBufferStream>();
  Updates a, b;
  auto one = decode(first, a), two = decode(second, b);
  speak(*first, 0.5);
  speak(*second, 0.5);
  first->finish();
  second->finish();
  time->runUntilIdle();
  EXPECT_EQ(decoders->made, 2);
  EXPECT_EQ(a.texts(), "partial: word0;final: word0;");
  EXPECT_EQ(b.texts(), "partial: word0;final: word0;");

  auto third = std::make_shared<AudioBufferStream>();
  Updates c;
  auto three = decode(third, c);
  third->finish();
  time->runUntilIdle();
  EXPECT_EQ(decoders->made, 2);
  EXPECT_EQ(c.texts(), "final:;");
}

TEST_F(PocketsphinxEngineTest, FailuresEndTheSessionWithOneError) {
  {
    // No model: the error comes as soon as there is work.
    decoders->available = false;
    auto audio = std::make_shared<AudioBufferStream>();
    Updates got;
    auto session = decode(audio, got);
    time->runUntilIdle();
    speak(*audio, 0.5);
    audio->finish();
    time->runUntilIdle();
    EXPECT_TRUE(got.updates.empty());
    ASSERT_EQ(got.errors.size(), 1u);
    decoders->available = true;
  }
  {
    // Audio the decoder cannot be fed.
    auto audio = std::make_shared<AudioBufferStream>();
    Updates got;
    auto session = decode(audio, got);
    auto odd = PCMBuffer::make(AudioFormat::float32(10, 1), 16);
    odd->setFrameLength(16);
    audio->append(odd);
    time->runUntilIdle();
    speak(*audio, 0.5);
    audio->finish();
    time->runUntilIdle();
    EXPECT_TRUE(got.updates.empty());
    EXPECT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(decoders->record->abandoned, 1);
  }
}

TEST_F(PocketsphinxEngineTest, HotWordsAndTheUsersWordsComeFromContextualStringsAndThePhraseModel) {
  const auto folder = std::filesystem::temp_directory_path() / ("vk-hot-words-" + std::to_string(::getpid()));
  const auto modelFile = folder / "custom_model.bin";
  const std::vector<WordPronunciation> words = {{"kubernetes", "Kubernetes", "K AH B ER N IY T S"}};
  ASSERT_TRUE(writeFileAtomically(modelFile, encodePhraseCountFile({"en_US", "com.vantrelkesto.vocabulary", "1.0",
                                                                    {{"Kubernetes cluster", 12}}, words})));

  struct Case {
    std::optional<std::filesystem::path> model;
    std::vector<std::string> expected;
    std::vector<WordPronunciation> words;
  };
  const Case cases[] = {
      {modelFile, {"send", "to", "anna", "kubernetes", "cluster"}, words},
      {folder / "missing.bin", {"send", "to", "anna"}, {}},
      {std::nullopt, {"send", "to", "anna"}, {}},
  };
  for (const auto& c : cases) {
    auto audio = std::make_shared<AudioBufferStream>();
    Updates got;
    DecodingOptions options;
    options.hotWordPhrases = {"Send to Anna,", "send"};
    options.phraseModel = c.model;
    auto session = decode(audio, got, options);
    audio->finish();
    time->runUntilIdle();
    ASSERT_FALSE(decoders->record->hotWords.empty());
    EXPECT_EQ(decoders->record->hotWords.back(), c.expected);
    // Every utterance says which words it uses, so the last session's do not linger.
    ASSERT_EQ(decoders->record->vocabularies.size(), decoders->record->hotWords.size());
    EXPECT_EQ(decoders->record->vocabularies.back(), c.words);
    EXPECT_TRUE(got.errors.empty());
  }
  std::filesystem::remove_all(folder);
}

// A session let go of while its decoding job runs ends with that job, on the
// decoding thread. It must not take the engine with it there: the engine's
// queue would have to wait for its own thread.
TEST(PocketsphinxEngineLifetimeTest, ASessionEndingOnTheDecodingThreadLeavesTheEngineToItsOwner) {
  testsupport::WatchedQueueFactory queues;
  auto decoders = std::make_shared<testsupport::FakeDecoderFactory>();
  auto engine = PocketsphinxEngine::create(testsupport::sameFactory(decoders), queues);
  std::weak_ptr<PocketsphinxEngine> watched = engine;
  std::promise<void> decoding;
  std::atomic<bool> once{false};
  decoders->record->duringProcess = [&] {
    if (once.exchange(true)) return;
    const long owners = watched.use_count();
    decoding.set_value();
    testsupport::waitUntilLetGo(watched, owners);
  };
  auto audio = std::make_shared<AudioBufferStream>();
  auto session = engine->decode(audio, {}, {});
  uint64_t position = 0;
  testsupport::appendTone(*audio, AudioFormat::float32(16000, 1), 0.1, position);
  decoding.get_future().wait();

  session.reset();
  engine.reset();
  testsupport::waitUntilLetGo(watched, 1);
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(*queues.diedOnItsOwnThread);
  // The session's decoder still ended its utterance.
  EXPECT_EQ(decoders->record->abandoned, 1);
}

// A session decoding a tenth of a second of tone on the engine's background
// queue or its ordinary one; `finals` counts its final.
std::shared_ptr<DecodingSession> decodeATone(PocketsphinxEngine& engine, bool background,
                                             std::shared_ptr<std::atomic<int>> finals) {
  auto audio = std::make_shared<AudioBufferStream>();
  uint64_t position = 0;
  testsupport::appendTone(*audio, AudioFormat::float32(16000, 1), 0.1, position);
  audio->finish();
  DecodingOptions options;
  options.background = background;
  DecodingCallbacks callbacks;
  callbacks.onUpdate = [finals = std::move(finals)](const DecodingUpdate& u) { *finals += u.isFinal ? 1 : 0; };
  return engine.decode(audio, options, std::move(callbacks));
}

// Whether `happened` came true (10 s at most).
bool cameTrue(const std::function<bool()>& happened) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!happened() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return happened();
}

// Whether `finals` reached `count` (10 s at most).
bool finalsCame(const std::atomic<int>& finals, int count) {
  return cameTrue([&] { return finals >= count; }) && finals == count;
}

// The decoders of a factory share its language model, which pocketsphinx
// writes while it makes a decoder and while one decodes: with two threads in
// it at once the tree search crashed. The engine's two queues, decoding at
// the same time, take decoders of factories of their own.
TEST(PocketsphinxEngineLifetimeTest, TheTwoQueuesNeverUseOneFactoryAtOnce) {
  // Notes when two threads are in its code at once, making a decoder or
  // decoding with one. The first audio each of its decoders hears waits
  // until the other queue decodes too.
  struct Factory : FakeDecoderFactory {
    explicit Factory(Rendezvous& decoding) {
      record->duringProcess = [this, &decoding] {
        enter();
        if (!heard.exchange(true)) decoding.arrive();
        leave();
      };
    }
    std::unique_ptr<SpeechDecoder> makeDecoder() override {
      enter();
      auto decoder = FakeDecoderFactory::makeDecoder();
      leave();
      return decoder;
    }
    void enter() {
      std::lock_guard lock(mutex);
      if (inside > 0) shared = true;
      ++inside;
    }
    void leave() {
      std::lock_guard lock(mutex);
      --inside;
    }
    std::mutex mutex;
    int inside = 0;
    bool shared = false;
    std::atomic<bool> heard{false};
  };
  ThreadQueueFactory queues;
  Rendezvous decoding;
  std::mutex made;
  std::vector<std::shared_ptr<Factory>> factories;
  auto engine = PocketsphinxEngine::create(
      [&] {
        std::lock_guard lock(made);
        return factories.emplace_back(std::make_shared<Factory>(decoding));
      },
      queues);
  auto finals = std::make_shared<std::atomic<int>>(0);
  auto inTheBackground = decodeATone(*engine, true, finals), ordinary = decodeATone(*engine, false, finals);
  EXPECT_TRUE(finalsCame(*finals, 2));
  EXPECT_TRUE(decoding.met()) << "one queue waited for the other";
  std::lock_guard lock(made);
  ASSERT_EQ(factories.size(), 2u);
  for (const auto& factory : factories) EXPECT_FALSE(factory->shared);
  EXPECT_EQ(engine->decoderCount(), 2u);
}

// Whether the thread sleeps, waiting for a lock or a condition: not running
// nor merely waiting for a CPU.
bool isAsleep(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "tid (name) state ...", where the name may hold anything.
  const auto name = line.rfind(')');
  return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

// The first key press warms a decoder up on the ordinary queue, and the
// first session of a classic recogniser that gives way starts on the
// background queue while it loads: it takes the warmed decoder rather than
// loading a second one (some 75 MB that stayed for good).
TEST(PocketsphinxEngineLifetimeTest, ASessionStartingWhileTheWarmUpLoadsTakesTheWarmedDecoder) {
  // Its background queue notes its thread as a job of it begins.
  struct Queues : ThreadQueueFactory {
    std::shared_ptr<SerialQueue> makeBackgroundSerialQueue(const std::string& label) override {
      struct Noting : ThreadSerialQueue {
        Noting(const std::string& label, std::shared_ptr<std::atomic<pid_t>> thread)
            : ThreadSerialQueue(label), thread(std::move(thread)) {}
        void async(Job job) override {
          ThreadSerialQueue::async([thread = thread, job = std::move(job)] {
            *thread = gettid();
            job();
          });
        }
        std::shared_ptr<std::atomic<pid_t>> thread;
      };
      return std::make_shared<Noting>(label, backgroundThread);
    }
    std::shared_ptr<std::atomic<pid_t>> backgroundThread = std::make_shared<std::atomic<pid_t>>(0);
  };
  // The first decoder, the warm-up's, loads until the test lets it.
  struct Factory : FakeDecoderFactory {
    std::unique_ptr<SpeechDecoder> makeDecoder() override {
      if (asked++ == 0) {
        loading.set_value();
        load.wait_for(std::chrono::seconds(10));
      }
      return FakeDecoderFactory::makeDecoder();
    }
    std::atomic<int> asked{0};
    std::promise<void> loading;
    std::shared_future<void> load;
  };
  Queues queues;
  auto decoders = std::make_shared<Factory>();
  std::promise<void> letLoad;
  decoders->load = letLoad.get_future().share();
  auto engine = PocketsphinxEngine::create(testsupport::sameFactory(decoders), queues);
  engine->warmUp();
  ASSERT_EQ(decoders->loading.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  auto finals = std::make_shared<std::atomic<int>>(0);
  auto session = decodeATone(*engine, true, finals);
  // The warm-up goes on loading until the session has chosen: it asks for a
  // decoder of its own, or it sleeps. Once its job has begun, the only place
  // it sleeps before asking is the wait for the warm-up; so a session that
  // does not wait always asks while the warm-up still loads, however slowly
  // its thread is scheduled.
  const bool chose = cameTrue([&] {
    const pid_t background = *queues.backgroundThread;
    return decoders->asked > 1 || (background != 0 && isAsleep(background));
  });
  letLoad.set_value();
  ASSERT_TRUE(chose) << "the session neither waited nor asked for a decoder";
  ASSERT_TRUE(finalsCame(*finals, 1));
  // Once the warm-up has ended, its decoder counts too.
  engine->queue()->sync([] {});
  EXPECT_EQ(decoders->asked.load(), 1);
  EXPECT_EQ(engine->decoderCount(), 1u);
}

TEST(PocketsphinxWordsTest, DictionaryWordsDropPronunciationMarksAndFillers) {
  struct Case {
    const char* decoder;
    std::optional<std::string> word;
  };
  const Case cases[] = {
      {"to(2)", "to"},        {"read(12)", "read"}, {"friday", "friday"}, {"don't", "don't"},
      {"(2)", "(2)"},         {"a()", "a()"},       {"x(2a)", "x(2a)"},   {"<s>", std::nullopt},
      {"</s>", std::nullopt}, {"<sil>", std::nullopt}, {"[NOISE]", std::nullopt}, {"+breath+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dictionaryWord(c.decoder), c.word) << c.decoder;
}

TEST(PocketsphinxWordsTest, HotWordCandidatesAreDistinctLowercaseWordsWithoutEdgePunctuation) {
  EXPECT_EQ(hotWordCandidates({"Kubernetes, Helm!", "  \"don't\"  panic ", "HELM", "Zoë’s café", "—"}),
            (std::vector<std::string>{"kubernetes", "helm", "don't", "panic", "zoë’s", "café"}));
  EXPECT_TRUE(hotWordCandidates({"", "...", "\xff\xfe"}).empty());
}

// The decoder reads the model back in any locale: a German desktop must not
// write it with decimal commas.
TEST(PocketsphinxWordsTest, UnigramArpaIsWrittenTheSameInEveryLocale) {
  const std::vector<std::pair<std::string, double>> words = {{"alpha", 0.25}, {"beta", 0.5}, {"gamma", 1.0}};
  const std::string expected =
      "\\data\\\nngram 1=3\n\n\\1-grams:\n-0.602060 alpha\n-0.301030 beta\n0.000000 gamma\n\n\\end\\\n";
  EXPECT_EQ(unigramArpa(words), expected);
  testsupport::DecimalCommaLocale german;
  ASSERT_TRUE(german.active()) << "localedef could not make de_DE (scripts/install-deps installs the locales package)";
  EXPECT_EQ(unigramArpa(words), expected);
}

TEST(PocketsphinxWordsTest, HotWordsAddABoundedShareEach) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> unigrams;
    std::vector<double> shares;
  };
  // The model's middling word has 0.001; the weight is 0.05.
  const Case cases[] = {
      {"a rare known word at most doubles", {1e-6}, {1e-6}},
      {"an unknown word gets a middling word's share", {std::nullopt}, {0.001}},
      {"a common word is held to an even share of the weight", {0.04, 0.03}, {0.025, 0.025}},
      {"many words share the weight evenly at most", std::vector<std::optional<double>>(100, std::nullopt),
       std::vector<double>(100, 0.0005)},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shares = hotWordShares(c.unigrams, 0.001, 0.05);
    ASSERT_EQ(shares.size(), c.shares.size());
    for (size_t i = 0; i < shares.size(); ++i) EXPECT_DOUBLE_EQ(shares[i], c.shares[i]);
  }
}

}  // namespace
}  // namespace vk::linux_backend
