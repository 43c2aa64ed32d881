// Whole Local AI dictations on the simulated desktop: the real engine, its
// interpreter search and its protocol, with a scripted child in place of the
// Python process that answers from the audio it is sent.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "DictationHarness.h"
#include "localai/ParakeetLoader.h"
#include "platform/sim/SimProcesses.h"

namespace vk::testsupport {
namespace {


// The samples of one request's WAV file.
std::vector<int16_t> samplesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return out;
}

class LocalAIDictation : public DictationHarness {
 public:
  LocalAIDictation() {
    processes->onRun = [](const ProcessCommand& c) -> std::optional<Processes::Ran> {
      Processes::Ran ran;
      ran.status = 0;
      if (c.arguments.back() != "import onnx_asr") ran.output = "3.11.2\n";
      return ran;
    };
    processes->onSpawn = [this](const ProcessCommand&) -> std::optional<sim::SimProcesses::Script> {
      sim::SimProcesses::Script script;
      script.respond = [this](const std::string& line) {
        sim::SimProcesses::Reply reply;
        auto request = nlohmann::json::parse(line);
        if (request.contains("model")) {
          reply.lines.push_back(R"({"status": "ready"})");
          return reply;
        }
        const auto samples = samplesOf(request["audio_path"]);
        requestSizes.push_back(samples.size());
        const bool loud = std::any_of(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) > 3000; });
        // A model hearing nothing tends to invent a sign-off.
        reply.lines.push_back(nlohmann::json{{"id", request["id"]}, {"text", loud ? spoken : "Thank you."}}.dump());
        return reply;
      };
      return script;
    };
    parakeetLoader = [this] {
      return makeParakeetLoader({processes, desktop.time, desktop.time, desktop.environment, desktop.defaults,
                                 desktop.folders->applicationSupport(), desktop.folders->temporary(),
                                 std::filesystem::path(VK_SOURCE_DIR) / "resources", {}});
    };
    recognizer().setEngine(SpeechEngine::parakeetTDT);
    desktop.time->runUntilIdle();
  }

  std::shared_ptr<sim::SimProcesses> processes = std::make_shared<sim::SimProcesses>();
  std::string spoken = "um deploy the build to production";
  std::vector<size_t> requestSizes;
};

TEST(LocalAIDictationEndToEndTest, KeyDownToInsertionWithThePreCapturedStart) {
  LocalAIDictation h;
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: warmed up").size(), 1u);
  auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
  // What is said before the hold threshold waits in the ring and seeds the engine.
  h.press();
  for (int i = 0; i < 24; ++i) h.hear();
  h.advance(KeyMonitor::holdThresholdSeconds);
  ASSERT_TRUE(h.listening());
  EXPECT_EQ(h.linesStartingWith("PreCapture: seed strategy=anchored samples=4104").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: seeded pre-capture 4104 samples (0.26s) + startup preroll 8000 samples").size(), 1u);
  for (int i = 0; i < 20; ++i) h.hear();
  h.release();
  h.advance(DictationCoordinator::hotkeyStopTailSeconds);
  ASSERT_FALSE(h.listening());
  h.advance(1.0);

  EXPECT_EQ(notes->focusedField->text(), "deploy the build to production");
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0].engine, "parakeetTDT");
  // The final inference heard the preroll, the seed and all 20 buffers (171 samples each at 48 kHz).
  ASSERT_FALSE(h.requestSizes.empty());
  EXPECT_EQ(h.requestSizes.back(), 8000u + 24u * 171u + 20u * 171u);
  EXPECT_EQ(h.processes->spawned.size(), 1u);
}

// The model's text comes from another process: a NUL, a bell or an escape in
// it is typed into no field and kept in no history.
TEST(LocalAIDictationEndToEndTest, ControlCharactersOfATranscriptNeverReachTheField) {
  LocalAIDictation h;
  h.spoken = std::string("deploy\0 the\a build\x1b to production", 33);
  auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
  h.holdToTalk();
  ASSERT_TRUE(h.listening());
  for (int i = 0; i < 20; ++i) h.hear();
  h.release();
  h.advance(DictationCoordinator::hotkeyStopTailSeconds);
  h.advance(1.0);

  EXPECT_EQ(notes->focusedField->text(), "deploy the build to production");
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0].pastedText, "deploy the build to production");
}

TEST(LocalAIDictationEndToEndTest, ASilentCaptureInsertsNothingOfWhatTheModelInvents) {
  LocalAIDictation h;
  auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
  h.holdToTalk();
  ASSERT_TRUE(h.listening());
  for (int i = 0; i < 20; ++i) h.hear(false);
  h.release();
  h.advance(DictationCoordinator::hotkeyStopTailSeconds);
  h.advance(1.0);

  EXPECT_EQ(notes->focusedField->text(), "");
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: discarded hallucination on silent capture (phrase='Thank you.' "
                                "captureActive=true residual='")
                .size(),
            1u);
}

}  // namespace
}  // namespace vk::testsupport
