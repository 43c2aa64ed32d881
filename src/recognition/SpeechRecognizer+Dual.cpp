#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <span>
#include <string_view>

#include "core/Log.h"
#include "core/WordHelpers.h"
#include "finalization/ClassicAssistPolicy.h"
#include "finalization/DualClassicCandidatePolicy.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/AudioDeviceInfo.h"
#include "recognition/PreCaptureRing.h"
#include "recognition/RecognizerTextHelpers.h"
#include "recognition/SpeechRecognizer.h"
#include "textprocessing/CommonWords.h"

// The Dual session: the analyzer (primary) and the classic recogniser
// (secondary) on one microphone tap. Each start is a numbered attempt of the
// session; only the current attempt's tap and results count. The classic
// side's results are kept as evidence for the decision at finalisation.

namespace vk {

namespace {

std::string n(long long value) { return std::to_string(value); }
std::string rate(double value) { return formatFixed(value, 1); }
std::string level(double value) { return formatFixed(value, 5); }

std::string address(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

// Milliseconds since a mark: 0 when the clock reads earlier, -1 without a mark.
long long sinceMs(uint64_t now, std::optional<uint64_t> mark) {
  if (!mark) return -1;
  return now < *mark ? 0 : static_cast<long long>((now - *mark) / 1'000'000);
}

// As above, but a mark in the future is -1 as well.
long long sinceAttemptMs(uint64_t now, std::optional<uint64_t> mark) {
  if (!mark || now < *mark) return -1;
  return static_cast<long long>((now - *mark) / 1'000'000);
}

// Rates a hertz or more apart disagree; a fraction of a hertz is the hardware's rounding.
bool rateMismatch(double a, double b) { return std::fabs(a - b) >= 1.0; }

// Trimmed of spaces and tabs (any whitespace but line breaks).
std::string trimmedOfSpaces(std::string_view text) {
  const std::u32string scalars = unicode::toUtf32(text);
  auto isSpace = [](char32_t c) { return unicode::isWhitespace(c) && !unicode::isNewline(c); };
  size_t begin = 0, end = scalars.size();
  while (begin < end && isSpace(scalars[begin])) ++begin;
  while (end > begin && isSpace(scalars[end - 1])) --end;
  return unicode::fromUtf32(std::u32string_view(scalars).substr(begin, end - begin));
}

std::u32string lettersOf(std::string_view word) {
  std::u32string letters;
  for (char32_t c : unicode::toUtf32(word))
    if (unicode::isLetter(c)) letters.push_back(c);
  return letters;
}

// All-capital words the classic recogniser writes for ordinary speech.
constexpr std::array<std::string_view, 23> capsTriggerExceptions = {
    "ON", "OFF", "OK", "US", "TV", "UK", "ID", "AM", "PM", "IT", "OR", "NO",
    "SO", "DO", "GO", "UP", "IF", "HE", "WE", "MY", "OH", "AH", "HA"};

bool isCapsTriggerWord(std::string_view word) {
  const std::string letters = unicode::fromUtf32(lettersOf(word));
  if (unicode::graphemeCount(letters) < 2 || !isAllUppercase(letters)) return false;
  return std::find(capsTriggerExceptions.begin(), capsTriggerExceptions.end(), letters) == capsTriggerExceptions.end();
}

// The first word's letters, lower-cased: what a classic restart began with.
std::string resetHint(std::string_view text) {
  const auto words = splitOnWhitespace(text);
  if (words.empty()) return {};
  return unicode::lowercased(unicode::fromUtf32(lettersOf(words.front())));
}

std::string trimmedOfPunctuation(std::string_view word) {
  const std::u32string scalars = unicode::toUtf32(word);
  size_t begin = 0, end = scalars.size();
  while (begin < end && unicode::isPunctuation(scalars[begin])) ++begin;
  while (end > begin && unicode::isPunctuation(scalars[end - 1])) --end;
  return unicode::fromUtf32(std::u32string_view(scalars).substr(begin, end - begin));
}

// Words that may hint at the session's vocabulary: not common, not known yet.
ClassicAssistPolicy::HintWords hintWords(std::string_view text, const LowercasedTermSet& vocabulary) {
  ClassicAssistPolicy::HintWords words;
  for (std::string_view piece : splitOnWhitespace(text)) {
    std::string w = unicode::lowercased(trimmedOfPunctuation(piece));
    if (w.size() >= 2 && w.compare(w.size() - 2, 2, "'s") == 0) w.resize(w.size() - 2);
    if (unicode::graphemeCount(w) < 3) continue;
    bool hasLetter = false, allowed = true;
    for (char32_t c : unicode::toUtf32(w)) {
      hasLetter = hasLetter || unicode::isLetter(c);
      allowed = allowed && (unicode::isLetter(c) || unicode::isDecimalDigit(c) || c == U'-' || c == U'.' || c == U'_');
    }
    if (!hasLetter || !allowed || vocabulary.count(w) || commonWords().count(w)) continue;
    words.insert(std::move(w));
  }
  return words;
}

}  // namespace

// What one attempt's tap counts; used by the tap thread alone (the engine may
// copy the tap block, so the block holds them, not carries them).
struct SpeechRecognizer::DualTapCounters {
  int buffers = 0;
  int speech = 0;
  int primary = 0;
  int classic = 0;
};

// The engine the start works on and its microphone format on bus 0.
struct SpeechRecognizer::DualMicrophone {
  std::shared_ptr<AudioEngine> engine;
  AudioFormat format;
};

// Dual runs the classic recogniser alone, and pre-warms the analyzer for the
// next session, while the analyzer is not ready.
class SpeechRecognizer::DualPath final : public EnginePath {
 public:
  DualPath(SpeechRecognizer& recognizer, uint64_t session) : r_(recognizer), session_(session) {}
  void start() override {
    if (r_.analyzerReady_) {
      r_.startDualSession(session_);
      return;
    }
    log("Dual startup: analyzer not ready, falling back to classic-only session");
    if (auto profile = r_.prewarmProfile(SpeechEngine::dual)) r_.prewarmSpeechAnalyzer(*profile);
    r_.startClassicSession(session_, true);
  }
  void stop() override {
    const RecognitionSession* s = r_.current(session_);
    if (s && s->dualClassicOnlySession)
      r_.stopClassicEngine(session_);
    else
      r_.stopDualEngine(session_);
  }
  // The primary.
  AnalyzerStream* analyzerStream() override { return &analyzer_; }

 private:
  SpeechRecognizer& r_;
  const uint64_t session_;
  AnalyzerStream analyzer_;
};

std::unique_ptr<EnginePath> SpeechRecognizer::makeDualPath(uint64_t session) {
  return std::make_unique<DualPath>(*this, session);
}

// MARK: start

SpeechRecognizer::DualMicrophone SpeechRecognizer::readDualMicrophone() {
  if (!audioEngine_) audioEngine_ = services_.audioEngines->makeEngine();
  return {audioEngine_, audioEngine_->inputFormat(0)};
}

void SpeechRecognizer::startDualSession(uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s || !s->analyzerStream()) return;
  if (!analyzerFormat_ || !bufferConverter_) {
    log("Dual: pre-warmed state invalid, falling back to cold start");
    startSpeechAnalyzerColdStart(session);
    return;
  }
  // Kept alive through the settle's wait, whatever that wait runs.
  auto self = shared_from_this();
  const int attempt = ++s->dualStartupAttempt;
  const std::string tag = "session=" + n(session) + " attempt=" + n(attempt);
  beginDualAttempt(attempt);
  installDefaultDeviceListeners(session, attempt);

  // What an earlier attempt fed ends here; its late results are dropped as stale.
  AnalyzerStream& primary = *s->analyzerStream();
  if (primary.input) primary.input->finish();
  if (s->dualClassicRequest) s->dualClassicRequest->endAudio();

  const auto& pc = *preCaptureController_;
  const bool adopted = pc.preCaptureEngine && pc.preCaptureEngine->isRunning() && pc.hotkeyPreCapturePrimed;
  adoptRunningPreCaptureEngine();
  if (adopted) log("DUAL_PRECAPTURE_ADOPTED " + tag);

  // Primary.
  const Locale locale = normalizedCurrentLocale();
  TranscriberModule module;
  module.locale = locale;
  module.volatileResults = true;
  module.transcriptionConfidence = true;
  bool clmPrimary = false;
  if (dualPrimaryMode_ == DualPrimaryEngineMode::dictationTranscriber) {
    module.kind = TranscriberKind::dictation;
    if (services_.defaults->boolValue(recognizer_keys::enableDictationCustomLanguageHint)) {
      if (auto model = customLanguageModelForSession(locale, session, "Dual/Primary")) {
        module.customizedLanguage = *model;
        log("DictationTranscriber: using .customizedLanguage hint (experimental)");
        clmPrimary = true;
      }
    } else {
      log("Dual/Primary: DictationTranscriber custom language hint disabled for stability");
    }
    module.punctuation = module.emoji = module.etiquetteReplacements = true;
    module.alternativeTranscriptions = true;
    module.audioTimeRange = true;
  } else {
    module.kind = TranscriberKind::speech;
  }
  primary.transcriber = module;
  primary.analyzer = services_.speechAnalysis->makeAnalyzer(module);
  log(module.kind == TranscriberKind::dictation ? "Dual: primary engine = DictationTranscriber (confidence+timeRange)"
                                                : "Dual: primary engine = SpeechTranscriber (recovery mode)");

  // Secondary.
  bool clmSecondary = false;
  std::shared_ptr<ClassicRecognitionRequest> request;
  s->dualClassicRequest.reset();
  const auto classicLocale = resolveClassicLocale(false);
  std::shared_ptr<ClassicRecognizer> recognizer;
  if (classicLocale) recognizer = services_.classicSpeech->makeRecognizer(*classicLocale);
  if (!recognizer || !recognizer->isAvailable()) {
    log("Dual: SFSpeechRecognizer unavailable, running primary only");
  } else {
    log("Dual: secondary locale = " + classicLocale->identifier());
    request = std::make_shared<ClassicRecognitionRequest>();
    request->options.shouldReportPartialResults = true;
    request->options.requiresOnDeviceRecognition = true;
    request->options.taskHint = SpeechTaskHint::dictation;
    request->options.addsPunctuation = true;
    log("Dual: enabled punctuation on Classic secondary");
    if (auto model = customLanguageModelForSession(*classicLocale, session, "Dual/Classic")) {
      request->options.customizedLanguageModel = *model;
      log("Dual: attached custom language model to Classic");
      clmSecondary = true;
    }
    if (!vocabularyStore_->terms().empty()) {
      const auto bundleID = targetBundleIdentifier();
      request->options.contextualStrings = vocabularyStore_->topTerms(bundleID, 100);
      log("Dual: set " + n(static_cast<long long>(request->options.contextualStrings.size())) +
          " contextualStrings on Classic (targetBID=" + bundleID.value_or("nil") + ")");
    }
    s->dualClassicRequest = request;
    std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
    s->dualClassicTask = recognizer->recognitionTask(
        request, [weak, session, attempt](const std::optional<ClassicRecognitionResult>& result,
                                          const std::optional<SystemError>& error) {
          if (auto self = weak.lock()) self->handleDualClassicResult(session, attempt, result, error);
        });
    log("Dual: secondary engine = SFSpeechRecognizer");
  }

  auto input = std::make_shared<AudioBufferStream>();
  primary.input = input;

  const bool bluetooth = isDefaultInputDeviceBluetooth(*services_.audioDevices);
  if (bluetooth && adopted) log("DUAL_BT_SKIP_RESET " + tag + " reason=fresh_precapture_engine");
  if (bluetooth && !adopted) resetAudioEngine();

  DualMicrophone mic = readDualMicrophone();
  const auto inputDevice = defaultInputDeviceID(*services_.audioDevices);
  const auto outputDevice = defaultOutputDeviceID(*services_.audioDevices);
  log("DUAL_START_BEGIN " + tag + " enginePtr=" + address(mic.engine.get()) + " micSR=" + rate(mic.format.sampleRate) +
      " micCh=" + n(mic.format.channelCount) + " clmPrimary=" + formatBool(clmPrimary) +
      " clmSecondary=" + formatBool(clmSecondary) + " " +
      (inputDevice ? describeInputDevice(*services_.audioDevices, *inputDevice) : "inputDevice=unknown") + " " +
      (outputDevice ? describeOutputDevice(*services_.audioDevices, *outputDevice) : "outputDevice=unknown"));

  if (!settleDualFormat(session, attempt, bluetooth, adopted, mic)) return;
  s = current(session);

  auto& preCapture = *preCaptureController_;
  if (preCapture.adoptedPreCaptureTap.isInstalled()) preCapture.adoptedPreCaptureTap.remove();
  replayPreCaptureSeed(*input, *analyzerFormat_, *bufferConverter_, request.get(), session, attempt);

  inputTap_.remove();
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  inputTap_ = mic.engine->installTap(
      0, 512, mic.format,
      [weak, sink = s->tap(), attempt, start = s->startUptimeNanoseconds, bluetooth, counters = std::make_shared<DualTapCounters>(),
       converter = bufferConverter_, target = *analyzerFormat_, input, request](const std::shared_ptr<const PCMBuffer>& buffer) {
        handleDualTap(TapContext{weak, sink}, *buffer, attempt, start, bluetooth, *counters, *converter, target, *input,
                      request.get());
      });

  const uint64_t t0 = services_.clock->uptimeNanoseconds();
  auto latency = [this, t0] {
    return formatFixed(static_cast<double>(services_.clock->uptimeNanoseconds() - t0) / 1'000'000.0, 2);
  };
  if (!mic.engine->isRunning()) {
    mic.engine->prepare();
    try {
      mic.engine->start();
    } catch (const SystemError& error) {
      log("DUAL_START_END " + tag + " startOK=false isRunning=" + formatBool(mic.engine->isRunning()) +
          " startLatencyMs=" + latency());
      log("Dual: engine start failed: " + error.localizedDescription() + ", resetting engine");
      startupRecovery(session, SessionEngineKind::dual, "engine_start_failed");
      return;
    }
  }
  const double latencyMs = static_cast<double>(services_.clock->uptimeNanoseconds() - t0) / 1'000'000.0;
  log("DUAL_START_END " + tag + " startOK=true isRunning=" + formatBool(mic.engine->isRunning()) +
      " startLatencyMs=" + latency());
  if (latencyMs > 250) log("DUAL_START_SLOW " + tag + " startLatencyMs=" + latency());

  armStartupProbe(session, SessionEngineKind::dual, attempt, false);
  armHealthProbe(session, attempt);
  startAnalyzerResultsTask(session, attempt, false);
  auto mainQueue = services_.mainQueue;
  primary.analyzer->start(input, [mainQueue](const std::optional<SystemError>& error) {
    mainQueue->async([error] {
      if (error)
        log("Dual: SA start error: " + error->localizedDescription());
      else
        log("Dual: SpeechAnalyzer started");
    });
  });
}

bool SpeechRecognizer::settleDualFormat(uint64_t session, int attempt, bool bluetooth, bool adopted,
                                        DualMicrophone& mic) {
  const std::string tag = "session=" + n(session) + " attempt=" + n(attempt);
  const auto nominal = defaultInputNominalSampleRate(*services_.audioDevices);
  if (nominal && rateMismatch(mic.format.sampleRate, *nominal)) {
    const std::string rates = " micSR=" + rate(mic.format.sampleRate) + " inputNominalSR=" + rate(*nominal);
    log("DUAL_FORMAT_MISMATCH " + tag + rates);
    resetAudioEngine();
    mic = readDualMicrophone();
    if (!rateMismatch(mic.format.sampleRate, *nominal)) {
      log("DUAL_FORMAT_RESOLVED " + tag + " micSR=" + rate(mic.format.sampleRate));
    } else if (bluetooth) {
      // A Bluetooth route switching profiles needs a moment before its rate is right.
      services_.mainQueue->runUntil(0.2, [] { return false; });
      // A stop during the wait has turned the microphone off: it stays off.
      if (!current(session) || !isListening_.value()) {
        log("Dual: session " + n(session) + " ended during the Bluetooth settle; capture not started");
        return false;
      }
      resetAudioEngine();
      mic = readDualMicrophone();
      if (rateMismatch(mic.format.sampleRate, *nominal))
        log("DUAL_FORMAT_BT_STALE_ACCEPTED " + tag + " micSR=" + rate(mic.format.sampleRate) +
            " inputNominalSR=" + rate(*nominal));
      else
        log("DUAL_FORMAT_RESOLVED_AFTER_SETTLE " + tag + " micSR=" + rate(mic.format.sampleRate));
    } else {
      current(session)->dualFormatStaleAccepted = true;
      log("DUAL_FORMAT_OUTPUT_DEVICE_ACCEPTED " + tag + " micSR=" + rate(mic.format.sampleRate) +
          " inputNominalSR=" + rate(*nominal) + " reason=output_device_rate");
    }
    if (!bluetooth) return true;
    if (adopted)
      log("DUAL_BT_SETTLE_SKIP " + tag + " reason=fresh_precapture_engine micSR=" + rate(mic.format.sampleRate));
  } else {
    if (!bluetooth) return true;
    if (adopted) {
      log("DUAL_BT_SETTLE_SKIP " + tag + " reason=fresh_precapture_engine micSR=" + rate(mic.format.sampleRate));
    } else {
      resetAudioEngine();
      mic = readDualMicrophone();
      log("DUAL_BT_SETTLE_RESET " + tag + " postResetMicSR=" + rate(mic.format.sampleRate) +
          " enginePtr=" + address(mic.engine.get()));
    }
  }
  const auto stream = defaultInputStreamSampleRate(*services_.audioDevices);
  if (stream && rateMismatch(mic.format.sampleRate, *stream))
    log("DUAL_BT_STREAM_DIVERGENCE " + tag + " micSR=" + rate(mic.format.sampleRate) + " streamSR=" + rate(*stream) +
        " (using mic format for installTap)");
  return true;
}

// The words spoken while the trigger key was held, ahead of the live audio, to both recognisers.
void SpeechRecognizer::replayPreCaptureSeed(AudioBufferStream& continuation, const AudioFormat& analyzerFormat,
                                            BufferConverter& converter, ClassicRecognitionRequest* classicRequest,
                                            uint64_t session, int attempt) {
  const std::string tag = "session=" + n(session) + " attempt=" + n(attempt);
  const PreCaptureSeed seed = selectPreCaptureSeed();
  const char* strategy = rawName(seed.strategy);
  if (seed.samples.empty()) {
    log("DUAL_SEED_REPLAY_SKIP " + tag + " strategy=" + strategy + " reason=empty_ring");
    return;
  }
  const size_t count = seed.samples.size();
  const size_t chunk = 512;
  log("DUAL_SEED_REPLAY " + tag + " strategy=" + strategy + " samples=" + n(static_cast<long long>(count)) +
      " durationSec=" + formatFixed(static_cast<double>(count) / pre_capture::sampleRate, 2) +
      " chunks=" + n(static_cast<long long>((count + chunk - 1) / chunk)) +
      " hasClassic=" + formatBool(classicRequest != nullptr));
  int primaryYields = 0, classicAppends = 0;
  const std::span<const float> samples(seed.samples);
  for (size_t offset = 0; offset < count; offset += chunk) {
    auto buffer = makeSeedBuffer(samples.subspan(offset, std::min(chunk, count - offset)));
    if (!buffer) break;
    try {
      continuation.append(converter.convert(*buffer, analyzerFormat));
      ++primaryYields;
    } catch (const SystemError& error) {
      log("DUAL_SEED_REPLAY primary convert error: " + error.localizedDescription());
    }
    if (!classicRequest) continue;
    try {
      classicRequest->append(copyPCMBuffer(*buffer));
      ++classicAppends;
    } catch (const SystemError& error) {
      log("DUAL_SEED_REPLAY classic copy error: " + error.localizedDescription());
    }
  }
  log("DUAL_SEED_REPLAY_DONE " + tag + " primaryYields=" + n(primaryYields) + " classicAppends=" + n(classicAppends));
}

// MARK: the tap (audio thread)

// Writes only the session's sink, the analyzer's input and the classic
// request; logs and everything else hop to the main queue.
void SpeechRecognizer::handleDualTap(const TapContext& tap, const PCMBuffer& buffer, int attempt,
                                     std::optional<uint64_t> sessionStart, bool bluetoothInput, DualTapCounters& counters, BufferConverter& converter,
                                     const AudioFormat& analyzerFormat, AudioBufferStream& input,
                                     ClassicRecognitionRequest* classicRequest) {
  const auto& sink = tap.sink;
  if (!sink->isOpen()) return;
  const WallTime wall = tap.now();
  const bool current = sink->with([attempt, wall](SessionTapSink::State& state) {
    if (state.activeDualAttempt != attempt) return false;
    state.lastTapBufferTime = wall;
    return true;
  });
  // A replaced attempt's tap feeds nothing.
  if (!current) return;
  const std::string tag = "session=" + n(sink->session()) + " attempt=" + n(attempt);

  const CaptureLevel in = tap.processCaptureLevel(buffer);
  // A Bluetooth input delivers digital silence before it really listens.
  if (!bluetoothInput || in.rms > 1e-5f) tap.signalCaptureBecameActive("dual");

  const uint64_t now = sink->clock().uptimeNanoseconds();
  const auto [record, firstSpeech] = sink->with([&](SessionTapSink::State& state) {
    auto& t = state.dualAttemptTelemetry;
    const bool first = t.recordTap(now, in.rms, in.peak);
    ++state.dualTapBufferCount;
    state.dualAttemptTapBufferCount = t.tapCount;
    if (in.isSpeech) ++state.dualSpeechFrameCount;
    state.dualAttemptSpeechFrameCount = t.speechFrameCount;
    return std::make_pair(t, first);
  });
  counters.buffers = record.tapCount;
  counters.speech = record.speechFrameCount;
  if (record.tapCount == 2) {
    sink->mainQueue().async([weak = tap.recognizer, session = sink->session()] {
      auto self = weak.lock();
      if (self && self->current(session)) self->resolveDualStartupRecovery("steady_tap");
    });
  }

  const long long sinceStart = sinceMs(now, sessionStart);
  if (record.tapCount == 1)
    tap.log("DUAL_TAP_FIRST " + tag + " sinceStartMs=" + n(sinceStart) + " frameLength=" + n(buffer.frameLength()) +
            " rms=" + level(in.rms));
  if (record.tapCount == 2) {
    const long long delta = record.firstTapUptime && now >= *record.firstTapUptime
                                ? static_cast<long long>((now - *record.firstTapUptime) / 1'000'000)
                                : -1;
    tap.log("DUAL_TAP_SECOND " + tag + " sinceStartMs=" + n(sinceStart) + " deltaFromFirstMs=" + n(delta) +
            " rms=" + level(in.rms));
  }
  if (firstSpeech)
    tap.log("DUAL_SPEECH_FIRST " + tag + " sinceStartMs=" +
            n(millisecondsSince(record.firstSpeechUptime, record.attemptStartUptime)) +
            " tapIndex=" + n(record.firstSpeechTapIndex.value_or(-1)) + " rms=" + level(in.rms) +
            " peak=" + level(in.peak));

  try {
    input.append(converter.convert(buffer, analyzerFormat));
    ++counters.primary;
    sink->with([](SessionTapSink::State& state) { ++state.dualPrimaryYieldCount; });
  } catch (const SystemError& error) {
    tap.log("Dual: buffer conversion error: " + error.localizedDescription());
  }
  try {
    auto copy = copyPCMBuffer(buffer);
    if (classicRequest) {
      classicRequest->append(std::move(copy));
      ++counters.classic;
      sink->with([](SessionTapSink::State& state) { ++state.dualClassicAppendCount; });
    }
  } catch (const SystemError& error) {
    tap.log("Dual: classic buffer copy error: " + error.localizedDescription());
  }
  tap.feedPreviewSidecar(buffer, "Preview sidecar: buffer conversion error in dual tap: ", true);

  if (counters.buffers % 64 == 0)
    tap.log("DUAL_TAP_HEARTBEAT " + tag + " bufferCount=" + n(counters.buffers) + " speechFrames=" +
            n(counters.speech) + " primaryYields=" + n(counters.primary) + " classicAppends=" + n(counters.classic) +
            " avgRMS=" + level(record.levels.averageRMS()) + " maxRMS=" + level(record.levels.maxRMS) +
            " maxPeak=" + level(record.levels.maxPeak));
}

// MARK: classic results

void SpeechRecognizer::handleDualClassicResult(uint64_t session, int attempt,
                                               const std::optional<ClassicRecognitionResult>& result,
                                               const std::optional<SystemError>& error) {
  RecognitionSession* sp = current(session);
  if (!sp) return;
  RecognitionSession& s = *sp;
  const bool dual = engine_ == SpeechEngine::dual;
  const bool listening = isListening_.value();
  if (dual && s.activeDualAttempt.load() != attempt) {
    if (!s.didLogDualStaleClassicAttemptDrop) {
      s.didLogDualStaleClassicAttemptDrop = true;
      log("DUAL_RESULT_DROPPED_STALE_CLASSIC session=" + n(session) + " attempt=" + n(attempt) +
          " activeAttempt=" + n(s.activeDualAttempt.load()) + " isListening=" + formatBool(listening));
    }
    return;
  }
  if (result) {
    const std::string tag = "session=" + n(session) + " attempt=" + n(attempt);
    const bool isFinal = result->isFinal;
    const bool counted = dual && !s.dualClassicOnlySession;
    const uint64_t now = services_.clock->uptimeNanoseconds();
    const long long sinceStart = sinceMs(now, s.startUptimeNanoseconds);
    const long long sinceStop = sinceMs(now, s.stopUptimeNanoseconds);
    if (dual && !listening && !s.didLogDualLateClassicResult) {
      s.didLogDualLateClassicResult = true;
      log("DUAL_RESULT_AFTER_STOP_CLASSIC " + tag + " sinceStartMs=" + n(sinceStart) + " sinceStopMs=" +
          n(sinceStop) + " isFinal=" + formatBool(isFinal));
    }
    int idx = 0;
    std::optional<uint64_t> attemptStart;
    if (counted) {
      ++s.dualClassicResultCount;
      const auto [count, first, start] = s.tap()->with([now](SessionTapSink::State& state) {
        auto& t = state.dualAttemptTelemetry;
        const bool first = !t.firstClassicResultUptime;
        t.recordClassicResult(now);
        return std::make_tuple(t.classicResultCount, first, t.attemptStartUptime);
      });
      idx = count;
      attemptStart = start;
      s.dualAttemptClassicResultCount = idx;
      if (first && !s.didLogDualFirstClassicResult) {
        s.didLogDualFirstClassicResult = true;
        log("DUAL_RESULT_FIRST_CLASSIC " + tag + " sinceStartMs=" + n(sinceStart) +
            " sinceAttemptMs=" + n(sinceAttemptMs(now, start)) + " sinceStopMs=" + n(sinceStop) +
            " isFinal=" + formatBool(isFinal));
        resolveDualStartupRecovery("first_classic_result");
      }
    }
    s.dualClassicLastResultTime = services_.clock->now();
    if (autoStopEnabled_ && listening && !isFinal) {
      s.autoStopTimer.cancel();
      scheduleAutoStop(session);
    }

    std::string text = classicResultText(*result);
    if (!unicode::isBlank(text)) {
      s.dualClassicLastNonEmptyText = text;
    } else if (isFinal) {
      text = s.dualClassicLastNonEmptyText;
      if (!unicode::isBlank(text)) log("Dual/Classic: final text empty, reusing last non-empty secondary result");
    }
    const std::string trimmed = unicode::trimmed(text);
    if (counted && (isFinal || idx < 4 || idx % 10 == 0))
      log("DUAL_RESULT_EVENT_CLASSIC " + tag + " idx=" + n(idx) + " isFinal=" + formatBool(isFinal) +
          " textChars=" + n(static_cast<long long>(unicode::graphemeCount(trimmed))) +
          " sinceAttemptMs=" + n(sinceAttemptMs(now, attemptStart)) + " sinceStopMs=" + n(sinceStop));

    // Until the primary says something, the classic side keeps the preview alive.
    if (listening && !trimmed.empty() && !s.previewSidecarActive && s.dualAttemptPrimaryResultCount == 0) {
      std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
      services_.mainQueue->async([weak, session, text] {
        auto self = weak.lock();
        if (!self) return;
        const RecognitionSession* s = self->current(session);
        if (!s || !self->isListening_.value() || s->dualAttemptPrimaryResultCount != 0) return;
        self->setPreviewText(text);
        self->updateMenuBarText(text);
      });
      if (s.allowLiveUpdates) queueLiveUpdate(text, session);
    }

    // The classic recogniser sometimes starts its transcript over mid-utterance.
    const std::string old = s.dualClassicText;
    const size_t oldCount = unicode::graphemeCount(old);
    const size_t newCount = unicode::graphemeCount(text);
    const bool reset = oldCount >= 10 && newCount < oldCount / 2;
    if (reset) {
      const std::string hint = resetHint(text);
      if (!hint.empty()) {
        s.classicResetHints.push_back(hint);
        log("Dual/Classic: reset detected (" + n(static_cast<long long>(oldCount)) + " → " +
            n(static_cast<long long>(newCount)) + "): hint='" + hint + "'");
      }
    }
    s.dualClassicText = text;
    updateClassicSessionHints(text);
    if (reset) {
      const std::string discarded = trimmedOfSpaces(old);
      if (!discarded.empty() && discarded != s.dualClassicLastAppended) {
        std::string& stitched = s.dualClassicStitchedText;
        if (stitched.empty())
          stitched = discarded;
        else if (stitched.back() == ' ')
          stitched += discarded;
        else
          stitched += " " + discarded;
        s.dualClassicLastAppended = discarded;
      }
    }
    const std::string latest = trimmedOfSpaces(text);
    const std::string& stitched = s.dualClassicStitchedText;
    std::string candidate;
    if (latest.empty())
      candidate = stitched;
    else if (stitched.empty())
      candidate = latest;
    else
      candidate = stitched + (stitched.back() == ' ' ? "" : " ") + latest;
    const ClassicAssistPolicy policy{vocabularyStore_->terms(), s.classicSessionHintCounts, 12, 18, 24};
    if (policy.shouldReplaceBestClassicText(candidate, s.dualClassicBestText)) s.dualClassicBestText = candidate;

    const auto words = splitOnWhitespace(text);
    const auto trigger = std::find_if(words.begin(), words.end(), isCapsTriggerWord);
    if (trigger != words.end()) {
      s.dualClassicCapsHint = text;
      if (!s.cachedCapsTrigger) {
        CachedCapsTrigger cached;
        cached.word = std::string(*trigger);
        if (trigger != words.begin()) cached.beforeWord = std::string(*(trigger - 1));
        if (trigger + 1 != words.end()) cached.afterWord = std::string(*(trigger + 1));
        log("Dual/Classic: cached trigger from Classic intermediate: word='" + cached.word + "' before='" +
            cached.beforeWord.value_or("nil") + "' after='" + cached.afterWord.value_or("nil") + "'");
        s.cachedCapsTrigger = std::move(cached);
      }
    }

    verboseLog("Dual/Classic partial: '" + text + "' final=" + formatBool(isFinal));
    verboseLog("Dual COMPARE | Primary: '" + transcribedText_.value() + "' | Secondary: '" + text + "'");

    if (isFinal && !listening && !s.didFinalize && unicode::isBlank(dualPrimaryText()) && !trimmed.empty()) {
      s.dualClassicFastFinalizeTimer.cancel();
      log("Dual/Classic isFinal, finalizing immediately (primary empty)");
      const std::string best = DualClassicCandidatePolicy::classicCandidate(s.dualClassicBestText,
                                                                            s.dualClassicStitchedText, s.dualClassicText);
      s.dualClassicImmediateFinalizeText = DualClassicCandidatePolicy::resolveFinalText(
          text, best, static_cast<int>(s.classicResetHints.size()));
      s.safetyTimer.cancel();
      services_.mainQueue->async([self = shared_from_this(), session] { self->finalizePaste(session); });
    } else if (isFinal) {
      log("Dual/Classic isFinal (log only, primary drives paste)");
    }
  }
  if (error) log("Dual/Classic error: " + error->localizedDescription());
}

// Words the classic side keeps hearing become hints for choosing its best text.
void SpeechRecognizer::updateClassicSessionHints(const std::string& classicText) {
  if (!session_) return;
  const auto& vocabulary = vocabularyStore_->lowercasedSet();
  const auto classicHints = hintWords(classicText, vocabulary);
  if (classicHints.empty()) return;
  auto updated = ClassicAssistPolicy::updateSessionHints(session_->classicSessionHintCounts,
                                                         session_->classicSessionHintCandidates, classicHints,
                                                         hintWords(transcribedText_.value(), vocabulary));
  session_->classicSessionHintCounts = std::move(updated.counts);
  session_->classicSessionHintCandidates = std::move(updated.candidates);
}

}  // namespace vk
