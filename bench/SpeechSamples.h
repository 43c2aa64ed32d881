#pragma once

// flite's speech for the recogniser's benchmarks.

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioBuffer.h"
#include "platform/AudioBufferStream.h"
#include "platform/SpeechAnalysis.h"
#include "platform/WavFile.h"

extern char** environ;

namespace vk::benchsupport {

// Dictation-like sentences, for flite to speak.
inline const char* const dictationSentences[] = {
    "please send the report to the team by friday new paragraph thank you",
    "the meeting moved to tuesday afternoon so we can review the budget together",
    "i think we should call the customer tomorrow morning and ask about the delivery",
    "remember to buy milk bread and eggs on the way home tonight",
    "can you check whether the new version of the program works on your computer",
    "we will need three more people for the project starting next month",
};

// `text` in one of flite's voices ("slt", "kal", "kal16", "awb", "rms"), at
// the voice's own rate; none when flite cannot speak.
inline std::shared_ptr<PCMBuffer> synthesize(const std::string& text, const std::string& voice = "slt") {
  static std::atomic<int> serial{0};
  const auto file = std::filesystem::temp_directory_path() /
                    ("vk-bench-speech-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".wav");
  const std::string path = file.string();
  const char* argv[] = {"flite", "-voice", voice.c_str(), "-t", text.c_str(), "-o", path.c_str(), nullptr};
  pid_t pid = 0;
  int status = 0;
  std::shared_ptr<PCMBuffer> buffer;
  if (posix_spawnp(&pid, "flite", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 &&
      waitpid(pid, &status, 0) == pid && status == 0) {
    try {
      buffer = readWavFile(file);
    } catch (const std::exception&) {
    }
  }
  std::filesystem::remove(file);
  return buffer;
}

// `seconds` of silence in the recording's format.
inline std::shared_ptr<PCMBuffer> silence(const AudioFormat& format, double seconds) {
  const auto frames = static_cast<uint32_t>(seconds * format.sampleRate);
  auto buffer = PCMBuffer::make(format, frames);
  buffer->setFrameLength(frames);
  std::fill(buffer->floatChannelData(0), buffer->floatChannelData(0) + frames, 0.0f);
  return buffer;
}

// The recording cut into 512-frame tap buffers, as the audio engine delivers it.
inline std::vector<std::shared_ptr<const PCMBuffer>> tapBuffers(const PCMBuffer& speech) {
  std::vector<std::shared_ptr<const PCMBuffer>> buffers;
  const float* samples = speech.floatChannelData(0);
  for (uint32_t start = 0; start < speech.frameLength(); start += 512) {
    const uint32_t frames = std::min<uint32_t>(512, speech.frameLength() - start);
    auto buffer = PCMBuffer::make(speech.format(), frames);
    buffer->setFrameLength(frames);
    std::copy(samples + start, samples + start + frames, buffer->floatChannelData(0));
    buffers.push_back(buffer);
  }
  return buffers;
}

// Recordings of human read speech with what is said in them: pocketsphinx's
// own test recordings (16 kHz mono), listed as "<s> words </s> (name)".
struct ReadSpeech {
  std::string reference;
  std::filesystem::path file;
};
inline std::vector<ReadSpeech> readSpeechRecordings(
    const std::filesystem::path& folder = "/usr/share/pocketsphinx/test/data/librivox") {
  std::vector<ReadSpeech> found;
  std::ifstream lines(folder / "transcription");
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.rfind('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string words = line.substr(0, open);
    for (const std::string mark : {"<s>", "</s>"})
      if (size_t at = words.find(mark); at != std::string::npos) words.erase(at, mark.size());
    found.push_back({words, folder / (line.substr(open + 1, close - open - 1) + ".wav")});
  }
  return found;
}

// CPU time of every thread of this process so far.
inline double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Hands the buffers over at the pace a microphone delivers them, one every
// `bufferSeconds`, turning the main loop meanwhile.
template <typename MainLoop>
void feedInRealTime(MainLoop& main, const std::vector<std::shared_ptr<const PCMBuffer>>& buffers, double bufferSeconds,
                    const std::function<void(const std::shared_ptr<const PCMBuffer>&)>& append) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(bufferSeconds * static_cast<double>(i + 1)));
    main.runUntil(std::chrono::duration<double>(due - std::chrono::steady_clock::now()).count(), [] { return false; });
    append(buffers[i]);
  }
}

// Runs this program again with `variable`=`value` added to its environment
// and returns what it printed; none when it could not run or failed. A
// benchmark measures memory in such a fresh process, so that nothing reuses
// memory an earlier measurement allocated and gave back.
inline std::optional<std::string> runSelfWith(const std::string& variable, const std::string& value) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> environment{variable + "=" + value};
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  const bool spawned = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string output;
  char chunk[256];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (!spawned || waitpid(pid, &status, 0) != pid || status != 0) return std::nullopt;
  return output;
}

// Starts the analyzer on `input` and reads its results: the flag it gives
// turns true with a final result or the end of the results, whichever comes first.
inline std::shared_ptr<const bool> startAnalyzer(SpeechAnalyzer& analyzer, std::shared_ptr<AudioBufferStream> input) {
  auto finalHeard = std::make_shared<bool>(false);
  analyzer.start(std::move(input), nullptr);
  analyzer.readResults(
      [finalHeard](const TranscriberResult& result) {
        if (result.isFinal) *finalHeard = true;
        return true;
      },
      [finalHeard](const std::optional<SystemError>&) { *finalHeard = true; });
  return finalHeard;
}

}  // namespace vk::benchsupport
