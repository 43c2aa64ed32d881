// The program's hearing end to end: recordings of human read speech
// (pocketsphinx's own test recordings) played into the real program through a
// private sound server's null sink while Right Alt is held on a private X
// display, with the default engine, into the field of the desktop tests'
// window. For each dictation the text handed to insertion (the debug log's
// last "finalizePaste" line), the final text of each of the two decoders that
// the Dual decision chose between (the history's "primaryTextRaw" and
// "classicTextRaw", read once the program has ended), what each had heard
// when the key was released (the debug log's "Dual FINAL" line, before their
// last pass), and a bare decoder on the audio the sound server carried during
// the dictation (recorded from the same sink) and on the file itself; the word
// error rates over all recordings. Also the time from the stop (the end of the
// 0.3 s tail) to the primary's final, as the program logs it.
// Target: the inserted text no worse than the better decoder's final text.
//
// And what the user waits for: from the key release to the text in the field,
// with Dual and with one decoder, at rest and with every core loaded
// (BM_KeyReleaseToTextInField). Reported, no target.

#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "BareAnalyzer.h"
#include "FieldWatch.h"
#include "desktop/DesktopProgram.h"
#include "SpeechSamples.h"
#include "platform/Unicode.h"
#include "platform/WordErrorRate.h"
#include "platform/linux/PocketsphinxDecoder.h"

namespace {

using namespace vk;
using namespace vk::testsupport;
using namespace vk::linux_backend;
using Instant = std::chrono::steady_clock::time_point;

// The text between `opening` and `closing` on the last line of `log` that has
// them; none when no line does.
std::optional<std::string> lastQuoted(const std::string& log, const std::string& opening, const std::string& closing) {
  std::optional<std::string> found;
  for (size_t at = log.find(opening); at != std::string::npos; at = log.find(opening, at + 1)) {
    const size_t start = at + opening.size();
    const size_t end = log.find(closing, start);
    const size_t lineEnd = log.find('\n', start);
    if (end != std::string::npos && end <= lineEnd) found = log.substr(start, end - start);
  }
  return found;
}

// A decoder carries its estimate of the channel from one utterance to the
// next, which moved the file's figure by several words from run to run when
// one decoder heard everything. Here a fresh decoder hears the speech twice
// and the second hearing counts: it has settled on this voice and channel, as
// the program's decoders have after a dictation or two.
std::string decoded(SpeechDecoderFactory& decoders, const PCMBuffer& speech) {
  auto decoder = decoders.makeDecoder();
  std::vector<int16_t> samples(speech.frameLength());
  for (uint32_t i = 0; i < speech.frameLength(); ++i)
    samples[i] = static_cast<int16_t>(std::clamp(speech.floatChannelData(0)[i], -1.0f, 1.0f) * 32767);
  std::string text;
  for (int hearing = 0; hearing < 2; ++hearing) {
    decoder->begin({});
    decoder->process(samples.data(), samples.size());
    text.clear();
    for (const auto& word : decoder->finish(0).words) text += (text.empty() ? "" : " ") + word.text;
  }
  return text;
}

// The test programs end their private display when their tests are over;
// outside a test nothing would, and each run left an Xvfb behind: ended here,
// found among this process's children.
struct PrivateDisplayEnd {
  // Starts the display if need be, so that it outlives this.
  const bool started = testDisplay().has_value();
  ~PrivateDisplayEnd() {
    if (!started) return;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, name, state;
      pid_t parent = 0;
      // "pid (name) state ppid": the name has no spaces here.
      if (!(stat >> pid >> name >> state >> parent) || parent != ::getpid() || name != "(Xvfb)") continue;
      ::kill(std::stoi(pid), SIGTERM);
      ::waitpid(std::stoi(pid), nullptr, 0);
    }
  }
};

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
    x = X11Connection::open(*testDisplay());
    if (!x) return "no X connection";
    const fs::path fieldFile = home->root / "field.txt";
    if (!showTargetWindow(*x, fieldFile)) return "the target window did not appear: " + targetWindowOutput();
    field = std::make_unique<benchsupport::FieldWatch>(fieldFile);
    if (!field->watching()) return "cannot watch the target window's field";
    if (!launchProgram() || !waitFor(60, [&] { return home->logged("Pre-warm complete: "); }))
      return "the program did not start" + home->diagnostics();
    if (!keyMonitorListens()) return "the key monitor does not listen";
    return "";
  }

  struct Dictation {
    std::string inserted, primaryAtStop, classicAtStop;
    std::shared_ptr<PCMBuffer> carried;
    // From the stop to the primary's final; none when the first result after the stop was not final.
    std::optional<double> stopToPrimaryFinalMs;
    // From the test's key-up to the field holding the inserted text; none when nothing was inserted.
    std::optional<double> releaseToFieldMs;
    // The program's own latency lines: from the stop to the start of the
    // finalisation, and from there to the insertion done.
    std::optional<double> stopToFinalizeMs, finalizeToInsertedMs;
    // How much later than the primary's final the classic recogniser's came
    // (negative when it came first); none when either came only after the
    // text went in. And from the primary's final to the start of the
    // finalisation: what the decision waited for the classic final.
    std::optional<double> primaryToClassicFinalMs, primaryFinalToFinalizeMs;
    // The text went in before a decoder's final, which came later for the record.
    bool pastedBeforeFinals = false;
  };
  struct Finals {
    std::string pasted, primary, classic;
  };
  // Ends the program, which saves its history, and reads each dictation's
  // record from it, oldest first.
  std::vector<Finals> endAndReadHistory() {
    if (app) app->stop(10);
    std::vector<Finals> finals;
    auto records = nlohmann::json::parse(fileText(home->support / "sessions.json"), nullptr, false);
    if (!records.is_array()) return finals;
    auto text = [](const nlohmann::json& record, const char* key) {
      auto it = record.find(key);
      return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& record : records)
      if (record.is_object())
        finals.push_back({text(record, "pastedText"), text(record, "primaryTextRaw"), text(record, "classicTextRaw")});
    return finals;
  }
  std::optional<Dictation> dictate(const std::shared_ptr<PCMBuffer>& speech, int index) {
    const size_t before = occurrences("finalizePaste: '");
    const size_t logBefore = fileText(home->logFile()).size();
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
    const size_t completeBefore = occurrences("Latency [finalize complete]");
    const std::string fieldBefore = field->text();
    const Instant released = std::chrono::steady_clock::now();
    rightAlt.release();
    // The text handed to insertion, empty or not, ends the dictation.
    if (!waitFor(60, [&] { return occurrences("finalizePaste: '") > before; })) return std::nullopt;
    Dictation d;
    d.inserted = lastQuoted(logSince(logBefore), "finalizePaste: '", "'\n").value_or("");
    if (!unicode::isBlank(d.inserted)) {
      // Spacing and capitals aside, the field ends with the text once it is in.
      const auto bare = [](const std::string& text) {
        std::string letters = unicode::lowercased(spokenWords(text));
        std::erase(letters, ' ');
        return letters;
      };
      const std::string inserted = bare(d.inserted), had = bare(fieldBefore);
      std::optional<Instant> arrived;
      waitFor(10, [&] {
        arrived = field->firstSince(released, [&](const std::string& text) {
          const std::string now = bare(text);
          return now.size() > had.size() && now.ends_with(inserted);
        });
        return arrived && occurrences("Latency [finalize complete]") > completeBefore;
      });
      if (arrived) d.releaseToFieldMs = std::chrono::duration<double, std::milli>(*arrived - released).count();
    }
    recorder.stop(5);
    // This dictation's lines only: an earlier one's must not stand in for a line missing here.
    const std::string log = logSince(logBefore);
    d.primaryAtStop = lastQuoted(log, "Dual FINAL | Primary: '", "' | Secondary: '").value_or("");
    d.classicAtStop = lastQuoted(log, "' | Secondary: '", "'\n").value_or("");
    if (auto ms = lastQuoted(log, "DUAL_RESULT_AFTER_STOP_PRIMARY ", " isFinal=true\n")) {
      const size_t at = ms->find("sinceStopMs=");
      if (at != std::string::npos) d.stopToPrimaryFinalMs = std::atof(ms->c_str() + at + 12);
    }
    if (auto latency = lastQuoted(log, "Latency [finalize begin session=", "ms\n")) {
      if (const size_t at = latency->find("] +"); at != std::string::npos)
        d.stopToFinalizeMs = std::atof(latency->c_str() + at + 3);
    }
    if (auto latency = lastQuoted(log, "Latency [finalize insertion completed] +", "ms\n"))
      d.finalizeToInsertedMs = std::atof(latency->c_str());
    const auto primaryFinal = finalSinceStopMs(log, "DUAL_RESULT_EVENT_PRIMARY ");
    const auto classicFinal = finalSinceStopMs(log, "DUAL_RESULT_EVENT_CLASSIC ");
    if (primaryFinal && classicFinal) d.primaryToClassicFinalMs = *classicFinal - *primaryFinal;
    if (primaryFinal && d.stopToFinalizeMs) d.primaryFinalToFinalizeMs = *d.stopToFinalizeMs - *primaryFinal;
    // A decoder still at work after the text went in (for the record) takes
    // the CPU from what runs next: its end is waited for, as the program's
    // own wait for it is bounded.
    if (auto pending = lastQuoted(log, "Dual: pasting before the decoders' finals session=", "\n")) {
      d.pastedBeforeFinals = true;
      const std::string session = pending->substr(0, pending->find(' '));
      // Not pending, or its late final logged.
      auto came = [&](const std::string& since, const std::string& side, const std::string& line) {
        return pending->find(side + "Pending=true") == std::string::npos ||
               since.find(line + " session=" + session + " ") != std::string::npos;
      };
      waitFor(35, [&] {
        const std::string since = logSince(logBefore);
        return since.find("Dual: the late final of session " + session + " did not come") != std::string::npos ||
               (came(since, "classic", "DUAL_LATE_FINAL_CLASSIC") && came(since, "primary", "DUAL_LATE_FINAL_PRIMARY"));
      });
    }
    try {
      d.carried = readWavFile(carriedFile);
    } catch (const std::exception&) {
    }
    return d;
  }

 private:
  // When, after the stop, the last final result with that event line came.
  static std::optional<double> finalSinceStopMs(const std::string& log, const std::string& event) {
    const auto line = lastQuoted(log, event, "\n");
    if (!line || line->find(" isFinal=true ") == std::string::npos) return std::nullopt;
    const size_t at = line->find("sinceStopMs=");
    if (at == std::string::npos) return std::nullopt;
    return std::atof(line->c_str() + at + 12);
  }
  std::string logSince(size_t offset) const {
    const std::string all = fileText(home->logFile());
    return all.substr(std::min(offset, all.size()));
  }
  size_t occurrences(const std::string& line) const {
    const std::string log = fileText(home->logFile());
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }
  // The program writes how long its stop and finalisation took.
  ScopedVariable latencyLines{"VANTREL_KESTO_RUNTIME_LATENCY_LOGGING", "1"};
  std::shared_ptr<X11Connection> x;
  std::unique_ptr<benchsupport::FieldWatch> field;
};

void BM_DictatedReadSpeechWordErrorRate(benchmark::State& state) {
  const auto all = benchsupport::readSpeechRecordings();
  if (all.empty() || !PocketsphinxModelPaths::usEnglish().present()) {
    state.SkipWithError("needs pocketsphinx-testdata and pocketsphinx-en-us");
    return;
  }
  PocketsphinxDecoderFactory bare;
  struct Errors {
    double inserted = 0, primary = 0, classic = 0, primaryAtStop = 0, classicAtStop = 0, carried = 0, file = 0;
  } errors;
  double words = 0, finalMsTotal = 0, finalMsWorst = 0, timed = 0;
  static PrivateDisplayEnd displayEnd;
  for (auto _ : state) {
    Desk desk;
    if (auto failure = desk.ready(); !failure.empty()) return state.SkipWithError(failure.c_str());
    std::vector<Desk::Dictation> dictations;
    for (const auto& recording : all) {
      auto d = desk.dictate(readWavFile(recording.file), static_cast<int>(dictations.size()));
      if (!d) return state.SkipWithError(("a dictation failed" + desk.diagnostics()).c_str());
      dictations.push_back(std::move(*d));
    }
    // Only dictations that inserted something leave a record.
    const auto history = desk.endAndReadHistory();
    size_t next = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      const auto& recording = all[i];
      const auto& d = dictations[i];
      Desk::Finals finals;
      if (!d.inserted.empty() && next < history.size()) finals = history[next++];
      if (finals.pasted != d.inserted)
        std::fprintf(stderr, "history out of step: '%s' for '%s'\n", finals.pasted.c_str(), d.inserted.c_str());
      const double count = static_cast<double>(lowercaseWords(recording.reference).size());
      auto rate = [&](const std::string& text) { return wordErrorRate(recording.reference, spokenWords(text)) * count; };
      errors.inserted += rate(d.inserted);
      errors.primary += rate(finals.primary);
      errors.classic += rate(finals.classic);
      errors.primaryAtStop += rate(d.primaryAtStop);
      errors.classicAtStop += rate(d.classicAtStop);
      errors.carried += d.carried ? rate(decoded(bare, *d.carried)) : count;
      errors.file += rate(decoded(bare, *readWavFile(recording.file)));
      words += count;
      if (d.stopToPrimaryFinalMs) {
        finalMsTotal += *d.stopToPrimaryFinalMs;
        finalMsWorst = std::max(finalMsWorst, *d.stopToPrimaryFinalMs);
        ++timed;
      }
      std::fprintf(stderr,
                   "%s\n  inserted:        %s\n  primary final:   %s\n  classic final:   %s\n"
                   "  primary at stop: %s\n  classic at stop: %s\n",
                   recording.reference.c_str(), d.inserted.c_str(), finals.primary.c_str(), finals.classic.c_str(),
                   d.primaryAtStop.c_str(), d.classicAtStop.c_str());
    }
  }
  state.counters["words"] = words;
  state.counters["wer_inserted"] = errors.inserted / words;
  state.counters["wer_primary_final"] = errors.primary / words;
  state.counters["wer_classic_final"] = errors.classic / words;
  state.counters["wer_primary_at_stop"] = errors.primaryAtStop / words;
  state.counters["wer_classic_at_stop"] = errors.classicAtStop / words;
  state.counters["wer_bare_on_carried_audio"] = errors.carried / words;
  state.counters["wer_bare_on_file"] = errors.file / words;
  state.counters["stop_to_primary_final_ms_mean"] = timed > 0 ? finalMsTotal / timed : 0;
  state.counters["stop_to_primary_final_ms_worst"] = finalMsWorst;
  state.counters["timed_dictations"] = timed;
}
BENCHMARK(BM_DictatedReadSpeechWordErrorRate)->Iterations(1)->Unit(benchmark::kSecond);

// Every core this process may use (as nproc counts them) kept busy by
// stress-ng while the object lives.
class EveryCoreLoaded {
 public:
  EveryCoreLoaded()
      : workers_(usableCores()),
        stress_({"/usr/bin/stress-ng", "--cpu", std::to_string(workers_), "--quiet"}, "/dev/null") {}
  bool running() { return stress_.running(); }
  int workers() const { return workers_; }

 private:
  static int usableCores() {
    cpu_set_t cores;
    return sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
  }
  const int workers_;
  ChildProcess stress_;
};

// The machine's load average over the last minute.
double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

// The median, 90th percentile (nearest rank) and worst of `values` as
// counters `name`_median, `name`_p90 and `name`_worst, with how many there
// were as `name`_count: a wait that was never timed (no log line for it)
// shows as a count of 0, not as a wait of 0 ms.
void reportWaits(benchmark::State& state, const std::string& name, std::vector<double> values) {
  state.counters[name + "_count"] = static_cast<double>(values.size());
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  state.counters[name + "_median"] = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  state.counters[name + "_p90"] = values[(values.size() * 9 + 9) / 10 - 1];
  state.counters[name + "_worst"] = values.back();
}

// What the user waits for: from the key release (the test's XTest key-up) to
// the dictated text in the field of a real window (the desktop tests' Qt
// window, which writes its field's whole text to a file after each change:
// the moment the version holding the text appears), for each read-speech
// recording dictated through the real program with its default engine, Dual.
// Its own latency lines split the wait: the stop at the end of the 0.3 s tail
// to the primary's final (timed only when the first primary result after the
// stop is the final one) and to the start of the finalisation (the decision),
// and the finalisation to the insertion done; how much later than the
// primary's final the classic recogniser's came (counted only when both came
// before the text went in), and how long after the primary's final the
// finalisation began, which is what the decision waited for the classic one.
//
// When the text went in before a decoder's final (the classic recogniser
// gives way to the primary on a busy CPU), that final, which the program
// still takes for the record, is waited for before anything else runs
// (dual_pasted_before_finals counts such dictations).
//
// One decoder in the same run, after each dictation: the program offers no
// engine with one recogniser (a stored "classic" loads as Dual, and Local AI
// is another recogniser that needs a Python model), so a bare analyzer, as
// the program makes it, hears the same recording handed straight to it at a
// microphone's pace, then the 0.3 s tail: from the end of the speech to its
// final, with no capture, decision, text pipeline or insertion.
//
// Argument 1 runs it all with stress-ng on every core. Medians and worst
// cases over two rounds of the recordings, with the load average over the
// last minute at the start and at the end.
void BM_KeyReleaseToTextInField(benchmark::State& state) {
  const bool loaded = state.range(0) == 1;
  const auto all = benchsupport::readSpeechRecordings();
  if (all.empty() || !PocketsphinxModelPaths::usEnglish().present()) {
    state.SkipWithError("needs pocketsphinx-testdata and pocketsphinx-en-us");
    return;
  }
  constexpr int rounds = 2;
  constexpr double tailSeconds = 0.3;
  benchsupport::BareAnalyzer oneDecoder;
  static PrivateDisplayEnd displayEnd;
  std::vector<double> field, stopToPrimary, stopToFinalize, finalizeToInserted, primaryToClassic, primaryToFinalize,
      oneFinal, oneAfterTail;
  double loadAtStart = 0, dictations = 0, pastedBeforeFinals = 0;
  int workers = 0;
  for (auto _ : state) {
    Desk desk;
    std::optional<EveryCoreLoaded> load;
    if (loaded) {
      load.emplace();
      // Its workers running before the program starts, as on a busy machine.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      if (!load->running()) return state.SkipWithError("stress-ng did not run");
      workers = load->workers();
    }
    loadAtStart = loadAverage();
    if (auto failure = desk.ready(); !failure.empty()) return state.SkipWithError(failure.c_str());
    for (int round = 0; round < rounds; ++round) {
      for (const auto& recording : all) {
        const auto speech = readWavFile(recording.file);
        auto d = desk.dictate(speech, static_cast<int>(dictations++));
        if (!d) return state.SkipWithError(("a dictation failed" + desk.diagnostics()).c_str());
        if (d->releaseToFieldMs) field.push_back(*d->releaseToFieldMs);
        if (d->pastedBeforeFinals) ++pastedBeforeFinals;
        if (d->stopToPrimaryFinalMs) stopToPrimary.push_back(*d->stopToPrimaryFinalMs);
        if (d->stopToFinalizeMs) stopToFinalize.push_back(*d->stopToFinalizeMs);
        if (d->finalizeToInsertedMs) finalizeToInserted.push_back(*d->finalizeToInsertedMs);
        if (d->primaryToClassicFinalMs) primaryToClassic.push_back(*d->primaryToClassicFinalMs);
        if (d->primaryFinalToFinalizeMs) primaryToFinalize.push_back(*d->primaryFinalToFinalizeMs);
        const auto wait = oneDecoder.dictate(benchsupport::tapBuffers(*speech),
                                             benchsupport::tapBuffers(*benchsupport::silence(speech->format(), tailSeconds)),
                                             512 / speech->format().sampleRate);
        if (!wait) return state.SkipWithError("the bare decoder gave no final result");
        oneFinal.push_back(1000 * wait->afterSpeech);
        oneAfterTail.push_back(1000 * wait->afterTail);
      }
    }
  }
  state.SetLabel(loaded ? "every core loaded" : "at rest");
  state.counters["load_1min_start"] = loadAtStart;
  state.counters["load_1min_end"] = loadAverage();
  state.counters["stress_workers"] = workers;
  state.counters["dictations"] = dictations;
  state.counters["dual_pasted_before_finals"] = pastedBeforeFinals;
  reportWaits(state, "dual_release_to_field_ms", field);
  reportWaits(state, "dual_stop_to_primary_final_ms", stopToPrimary);
  reportWaits(state, "dual_stop_to_finalize_ms", stopToFinalize);
  reportWaits(state, "dual_finalize_to_inserted_ms", finalizeToInserted);
  reportWaits(state, "dual_primary_final_to_classic_final_ms", primaryToClassic);
  reportWaits(state, "dual_primary_final_to_finalize_ms", primaryToFinalize);
  reportWaits(state, "one_decoder_release_to_final_ms", oneFinal);
  reportWaits(state, "one_decoder_tail_end_to_final_ms", oneAfterTail);
}
BENCHMARK(BM_KeyReleaseToTextInField)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
