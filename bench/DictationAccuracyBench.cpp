// The program's hearing end to end: recordings of human read speech
// (pocketsphinx's own test recordings) played into the real program through a
// private sound server's null sink while Right Alt is held on a private X
// display, with the default engine. For each dictation the text handed to
// insertion (the debug log's last "finalizePaste" line), what each of the two decoders
// heard live (the debug log's "Dual FINAL" line), and a bare decoder on the
// audio the sound server carried during the dictation (recorded from the same
// sink) and on the file itself; the word error rates over all recordings.
// Target: the inserted text no worse than the better live decoder.

#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <fstream>
#include <regex>

#include "desktop/DesktopProgram.h"
#include "SpeechSamples.h"
#include "platform/WordErrorRate.h"
#include "platform/linux/PocketsphinxDecoder.h"

namespace {

using namespace vk;
using namespace vk::testsupport;
using namespace vk::linux_backend;


std::string decoded(SpeechDecoder& decoder, const PCMBuffer& speech) {
  std::vector<int16_t> samples(speech.frameLength());
  for (uint32_t i = 0; i < speech.frameLength(); ++i)
    samples[i] = static_cast<int16_t>(std::clamp(speech.floatChannelData(0)[i], -1.0f, 1.0f) * 32767);
  decoder.begin({});
  decoder.process(samples.data(), samples.size());
  std::string text;
  for (const auto& word : decoder.finish(0).words) text += (text.empty() ? "" : " ") + word.text;
  return text;
}

// The program on the desktop of ProgramOnTheDesktop, outside a test.
class Desk : public ProgramOnTheDesktop {
 public:
  void TestBody() override {}
  std::string diagnostics() const { return home ? home->diagnostics() : ""; }
  std::string ready() {
    if (!testDisplay()) return "no Xvfb";
    if (!sound.running()) return "no sound server: " + sound.failure();
    if (bus.address().empty()) return "no session bus";
    home = std::make_unique<ProgramHome>(folders.root(), bus.address(), sound.address(), sound.folder());
    if (!writeDictationSettings()) return "cannot write the settings";
    if (!launchProgram() || !waitFor(60, [&] { return home->logged("Pre-warm complete: "); }))
      return "the program did not start" + home->diagnostics();
    if (!keyMonitorListens()) return "the key monitor does not listen";
    x = X11Connection::open(*testDisplay());
    return x ? "" : "no X connection";
  }

  struct Dictation {
    std::string inserted, primary, classic;
    std::shared_ptr<PCMBuffer> carried;
  };
  std::optional<Dictation> dictate(const std::shared_ptr<PCMBuffer>& speech, int index) {
    const size_t before = occurrences("finalizePaste: '");
    const fs::path carriedFile = home->root / ("carried-" + std::to_string(index) + ".wav");
    // What the sink carries, as a 16 kHz recording of its monitor.
    ChildProcess recorder({"/usr/bin/parec", "--server=" + sound.address(), "--device=vk_test.monitor",
                           "--rate=16000", "--channels=1", "--format=s16le", "--file-format=wav",
                           carriedFile.string()},
                          home->root / "parec.out");
    HeldKey rightAlt(*x, XK_Alt_R);
    if (!rightAlt.down()) return std::nullopt;
    const size_t activeBefore = occurrences("Audio capture active");
    if (!waitFor(10, [&] { return occurrences("Audio capture active") > activeBefore; })) return std::nullopt;
    if (!speak(speech)) return std::nullopt;
    rightAlt.release();
    // The text handed to insertion, empty or not, ends the dictation.
    if (!waitFor(60, [&] { return occurrences("finalizePaste: '") > before; })) return std::nullopt;
    recorder.stop(5);
    Dictation d;
    const std::string log = fileText(home->logFile());
    const std::regex pasteLine("finalizePaste: '([^\n]*)'\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), pasteLine); it != std::sregex_iterator(); ++it)
      d.inserted = (*it)[1];
    const std::regex finalLine("Dual FINAL \\| Primary: '([^']*)' \\| Secondary: '([^']*)'");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), finalLine); it != std::sregex_iterator(); ++it)
      d.primary = (*it)[1], d.classic = (*it)[2];
    try {
      d.carried = readWavFile(carriedFile);
    } catch (const std::exception&) {
    }
    return d;
  }

 private:
  size_t occurrences(const std::string& line) const {
    const std::string log = fileText(home->logFile());
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }
  std::shared_ptr<X11Connection> x;
};

void BM_DictatedReadSpeechWordErrorRate(benchmark::State& state) {
  const auto all = benchsupport::readSpeechRecordings();
  if (all.empty() || !PocketsphinxModelPaths::usEnglish().present()) {
    state.SkipWithError("needs pocketsphinx-testdata and pocketsphinx-en-us");
    return;
  }
  PocketsphinxDecoderFactory decoders;
  auto bare = decoders.makeDecoder();
  struct Errors {
    double inserted = 0, primary = 0, classic = 0, carried = 0, file = 0;
  } errors;
  double words = 0;
  for (auto _ : state) {
    Desk desk;
    if (auto failure = desk.ready(); !failure.empty()) return state.SkipWithError(failure.c_str());
    int index = 0;
    for (const auto& recording : all) {
      auto speech = readWavFile(recording.file);
      auto d = desk.dictate(speech, index++);
      if (!d) return state.SkipWithError(("a dictation failed" + desk.diagnostics()).c_str());
      const double count = static_cast<double>(lowercaseWords(recording.reference).size());
      auto rate = [&](const std::string& text) { return wordErrorRate(recording.reference, spokenWords(text)) * count; };
      errors.inserted += rate(d->inserted);
      errors.primary += rate(d->primary);
      errors.classic += rate(d->classic);
      errors.carried += d->carried ? rate(decoded(*bare, *d->carried)) : count;
      errors.file += rate(decoded(*bare, *speech));
      words += count;
      std::fprintf(stderr, "%s\n  inserted: %s\n  primary:  %s\n  classic:  %s\n", recording.reference.c_str(),
                   d->inserted.c_str(), d->primary.c_str(), d->classic.c_str());
    }
  }
  state.counters["words"] = words;
  state.counters["wer_inserted"] = errors.inserted / words;
  state.counters["wer_primary_live"] = errors.primary / words;
  state.counters["wer_classic_live"] = errors.classic / words;
  state.counters["wer_bare_on_carried_audio"] = errors.carried / words;
  state.counters["wer_bare_on_file"] = errors.file / words;
}
BENCHMARK(BM_DictatedReadSpeechWordErrorRate)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
