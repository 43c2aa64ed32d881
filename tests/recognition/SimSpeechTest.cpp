/*
 * Drives simulated speech recognisers by hand: the test delivers texts, errors and endings itself
 * and checks what the callbacks receive. Callbacks are queued on the desktop's virtual main queue,
 * so results show up only once runUntilIdle has run. The classic recogniser reports through one
 * handler per task, while the analyzer has separate callbacks for starting, reading and
 * finalising. Further tests cover which objects the simulators keep and how model assets are
 * requested.
 */
#include <gtest/gtest.h>

#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimSpeech.h"

namespace vk {
namespace {

TEST(SimSpeechTest, ClassicResultsArriveOnTheMainQueueUntilCancelled) {
  sim::SimDesktop desktop;
  sim::SimClassicSpeech speech(desktop.time);
  // Two different refusals follow: de_DE gets no recognizer at all, while fr_FR gets one that
  // reports itself unavailable. The list is written with a hyphen, yet it matches the locale made
  // with an underscore.
  speech.unavailableLocales = {"fr-FR"};
  EXPECT_EQ(speech.makeRecognizer(Locale("de_DE")), nullptr);
  EXPECT_FALSE(speech.makeRecognizer(Locale("fr_FR"))->isAvailable());
  auto recognizer = speech.makeRecognizer(Locale("en_US"));
  ASSERT_TRUE(recognizer && recognizer->isAvailable());

  auto request = std::make_shared<ClassicRecognitionRequest>();
  std::vector<std::string> texts;
  std::vector<std::string> errors;
  // The handler captures the local vectors by reference, so the queue must run while they are in
  // scope.
  auto task = recognizer->recognitionTask(request, [&](const auto& result, const auto& error) {
    if (result) texts.push_back(result->bestTranscription.formattedString + (result->isFinal ? " (final)" : ""));
    if (error) errors.push_back(error->localizedDescription());
  });
  ASSERT_EQ(speech.lastTask(), task);
  speech.lastTask()->deliverText("hello", false);
  speech.lastTask()->deliverText("hello there", true);
  // An error sent after a final result is still passed on; it is cancelling that silences the
  // task.
  speech.lastTask()->fail(SystemError("sim", 203, "No speech detected"));
  EXPECT_TRUE(texts.empty()) << "nothing before the main queue runs";
  desktop.time->runUntilIdle();
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "hello there (final)"}));
  EXPECT_EQ(errors, std::vector<std::string>{"No speech detected"});
  EXPECT_EQ(speech.lastTask()->request(), request);

  task->cancel();
  // After the cancel even a final text is dropped, so the count stays at 2.
  speech.lastTask()->deliverText("late", true);
  desktop.time->runUntilIdle();
  EXPECT_EQ(texts.size(), 2u);
}

// A long run of dictations keeps only what is still in use.
TEST(SimSpeechTest, DroppingFinishedTasksAndAnalyzersKeepsThoseStillHeld) {
  sim::SimDesktop desktop;
  sim::SimClassicSpeech speech(desktop.time);
  auto recognizer = speech.makeRecognizer(Locale("en_US"));
  auto handler = [](const auto&, const auto&) {};
  auto kept = recognizer->recognitionTask(std::make_shared<ClassicRecognitionRequest>(), handler);
  // The returned task is discarded, leaving the simulator as its only holder. That makes it the
  // one dropFinished removes, while the task in kept survives.
  recognizer->recognitionTask(std::make_shared<ClassicRecognitionRequest>(), handler);
  ASSERT_EQ(speech.tasks().size(), 2u);
  speech.dropFinished();
  ASSERT_EQ(speech.tasks().size(), 1u);
  EXPECT_EQ(speech.tasks().front(), kept);

  sim::SimSpeechAnalysis analysis(desktop.time);
  auto analyzer = analysis.makeAnalyzer(TranscriberModule{});
  // Not held by the test either, so after the drop lastAnalyzer returns the earlier analyzer.
  analysis.makeAnalyzer(TranscriberModule{});
  analysis.dropFinished();
  ASSERT_EQ(analysis.analyzers().size(), 1u);
  EXPECT_EQ(analysis.lastAnalyzer(), analyzer);
}

TEST(SimSpeechTest, AnalyzerResultsInOrderAndFinalisationAfterTheLastResult) {
  sim::SimDesktop desktop;
  sim::SimSpeechAnalysis analysis(desktop.time);
  TranscriberModule module;
  module.transcriptionConfidence = true;
  auto analyzer = std::static_pointer_cast<sim::SimSpeechAnalyzer>(analysis.makeAnalyzer(module));
  auto input = std::make_shared<AudioBufferStream>();
  std::vector<std::string> events;
  analyzer->start(input, [&](const auto& error) { events.push_back(error ? "start failed" : "started"); });
  // Delivered before any reader is attached. The text is held until readResults is called and
  // still comes first among the results.
  analyzer->deliverText("one", false);
  analyzer->readResults(
      [&](const TranscriberResult& r) {
        events.push_back(r.text.characters() + (r.isFinal ? " (final)" : ""));
        return true;
      },
      [&](const auto& error) { events.push_back(error ? "ended with error" : "ended"); });
  // Set up before finalising, which hands these results to the reader ahead of its own completion.
  // That is why the final text precedes "finalized" in the expected order.
  analyzer->finalResults.push_back({{{{"one two", 0.8}}}, true, {}});
  analyzer->finalizeAndFinishThroughEndOfInput([&](const auto&) { events.push_back("finalized"); });
  analyzer->endResults();
  desktop.time->runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"started", "one", "one two (final)", "finalized", "ended"}));
  // The test never finishes the stream itself; finalising through the end of input leaves it
  // finished.
  EXPECT_TRUE(input->isFinished());
}

TEST(SimSpeechTest, AReaderThatStopsGetsNothingMore) {
  sim::SimDesktop desktop;
  sim::SimSpeechAnalysis analysis(desktop.time);
  auto analyzer = std::static_pointer_cast<sim::SimSpeechAnalyzer>(analysis.makeAnalyzer(TranscriberModule{}));
  int seen = 0;
  bool ended = false;
  // Returning false stops the reading: "a" makes seen 1 and goes on, "b" makes it 2 and stops. "c"
  // is never handed over, and the end callback stays silent although endResults is called.
  analyzer->readResults([&](const TranscriberResult&) { return ++seen < 2; }, [&](const auto&) { ended = true; });
  for (const char* t : {"a", "b", "c"}) analyzer->deliverText(t, false);
  analyzer->endResults();
  desktop.time->runUntilIdle();
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(ended);
}

TEST(SimSpeechTest, AssetsAndFormats) {
  sim::SimDesktop desktop;
  sim::SimSpeechAnalysis analysis(desktop.time);
  TranscriberModule module;
  // A null request means there is nothing to install, which is the starting state here.
  EXPECT_EQ(analysis.assetInstallationRequest({module}), nullptr);
  analysis.assets[TranscriberKind::dictation] = sim::SimSpeechAnalysis::Assets::needDownload;
  auto request = analysis.assetInstallationRequest({module});
  ASSERT_TRUE(request);
  // Downloading also changes the stored asset state, so the same question asked again gets null
  // instead of a second request.
  request->downloadAndInstall();
  EXPECT_EQ(analysis.downloads, 1);
  EXPECT_EQ(analysis.assetInstallationRequest({module}), nullptr) << "installed once downloaded";
  // Here asking for the request already throws, before any download could begin.
  analysis.assets[TranscriberKind::dictation] = sim::SimSpeechAnalysis::Assets::requestFails;
  EXPECT_THROW(analysis.assetInstallationRequest({module}), SystemError);
  analysis.bestFormats[TranscriberKind::dictation] = std::nullopt;
  EXPECT_EQ(analysis.bestAvailableAudioFormat({module}), std::nullopt);
}

}  // namespace
}  // namespace vk
