/*
 * Runs one recording session through the speech analyzer, from microphone buffer to text. The tap
 * converts buffers on the audio thread and appends them to a stream the analyzer reads, while
 * results come back on the main thread through the results reader. Without a ready analyzer the
 * start goes through a cold start, which leads back to the normal start or on to the classic path.
 * Stopping closes the stream, asks the analyzer to finish, and then finalises or arms a safety
 * timer. The two threads meet in the telemetry, behind its lock, and in the session's sink.
 */
#include "recognition/analyzer/SpeechAnalyzerPath.h"

#include <cstdio>
#include <tuple>
#include <utility>

#include "core/Log.h"
#include "platform/AudioBufferStream.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/RecognitionSession.h"
#include "recognition/RecognizerTextHelpers.h"

namespace vk {

namespace {

std::string n(long long value) { return std::to_string(value); }
std::string rate(double value) { return formatFixed(value, 1); }
std::string level(double value) { return formatFixed(value, 5); }
std::string stopLevel(double value) { return formatFixed(value, 4); }
std::string formatName(const AudioFormat& format) { return commonFormatName(format.commonFormat); }
size_t trimmedLength(const std::string& text) { return unicode::graphemeCount(unicode::trimmed(text)); }

// Milliseconds since a mark: 0 when the clock reads earlier, -1 without a mark.
long long sinceMs(uint64_t now, std::optional<uint64_t> mark) {
  if (!mark) return -1;
  return now < *mark ? 0 : static_cast<long long>((now - *mark) / 1'000'000);
}

// What the tap block holds: never the path or the session.
struct AnalyzerTap {
  std::shared_ptr<const TapServices> services;
  std::shared_ptr<SessionTapSink> sink;
  std::shared_ptr<AnalyzerTelemetry> telemetry;
  AudioFormat target;
  std::shared_ptr<BufferConverter> converter;
  // The same stream object the path keeps. The path can finish it while the tap still holds it.
  std::shared_ptr<AudioBufferStream> input;
};

// Audio thread. Writes only the session's sink and the analyzer's input;
// logs and levels hop to the main queue.
void feedAnalyzerTap(const AnalyzerTap& tap, const PCMBuffer& buffer) {
  SessionTapSink& sink = *tap.sink;
  const TapServices& services = *tap.services;
  // A buffer of a session that has ended changes nothing.
  if (!sink.isOpen()) return;
  const std::string session = n(sink.session());
  const WallTime wall = sink.clock().now();
  // Stamped before the level is measured and the audio converted, so a buffer that later fails to
  // convert still shows that the microphone delivers.
  sink.with([wall](SessionTapSink::State& state) { state.lastTapBufferTime = wall; });
  services.signalCaptureBecameActive("SA");
  const CaptureLevel in = services.processCaptureLevel(buffer);
  const uint64_t t = sink.clock().uptimeNanoseconds();
  // The count, the first-speech flag and the start are read under one lock, so the values in a log
  // line belong together. Logging waits until the lock is released.
  const auto [tapCount, firstSpeech, start] = tap.telemetry->with([&](SpeechAnalyzerSessionTelemetry& telemetry) {
    const bool first = telemetry.recordTap(t, in.rms, in.peak);
    return std::make_tuple(telemetry.tapCount, first, telemetry.sessionStartUptime);
  });
  const AudioFormat& mic = buffer.format();
  if (tapCount == 1)
    services.log("SA_TAP_FIRST session=" + session + " inputFrames=" + n(buffer.frameLength()) + " micSR=" +
                 rate(mic.sampleRate) + " micCh=" + n(mic.channelCount));
  if (firstSpeech)
    services.log("SA_SPEECH_FIRST session=" + session + " tapCount=" + n(tapCount) + " sinceStartMs=" +
                 n(sinceMs(t, start)) + " rms=" + level(in.rms) + " peak=" + level(in.peak));

  std::shared_ptr<PCMBuffer> out;
  try {
    // The buffer is already counted as a tap but not yet as a yield. A failure returns before the
    // yield is recorded, so conversion errors show up as a gap between the two counts.
    out = tap.converter->convert(buffer, tap.target);
  } catch (const SystemError& error) {
    services.log("SA_BUFFER_CONVERSION_ERROR session=" + session + " tapCount=" + n(tapCount) +
                 " inputFrames=" + n(buffer.frameLength()) + " micSR=" + rate(mic.sampleRate) +
                 " analyzerSR=" + rate(tap.target.sampleRate) + " error=" + error.localizedDescription());
    return;
  }
  const BufferLevel outLevel = measureBufferLevel(*out);
  // An empty output is only logged; it still goes to the analyzer and counts as a yield.
  if (out->frameLength() == 0)
    services.log("SA_YIELD_ZERO_FRAMES session=" + session + " tapCount=" + n(tapCount) + " inputFrames=" +
                 n(buffer.frameLength()) + " outputFormat=" + formatName(out->format()) +
                 " outputInterleaved=" + formatBool(out->format().interleaved));
  tap.input->append(out);
  // Looked up for each buffer, so a sidecar that comes or goes during the session is noticed
  // without reinstalling the tap.
  if (auto sidecar = sink.with([](const SessionTapSink::State& s) { return s.previewSidecar.input; })) {
    try {
      // The sidecar gets the converted audio as a copy of its own, because the analyzer's stream
      // already holds the original. A failed copy costs only the sidecar this buffer.
      sidecar->append(copyPCMBuffer(*out));
    } catch (const SystemError& error) {
      services.log("Preview sidecar: buffer copy error in SA tap: " + error.localizedDescription(), true);
    }
  }

  // A second clock reading, so the yield's time includes the conversion that the tap's time does
  // not.
  const uint64_t u = sink.clock().uptimeNanoseconds();
  const auto telemetry = tap.telemetry->with([&](SpeechAnalyzerSessionTelemetry& t) {
    const bool first = t.recordYield(u, outLevel.rms, outLevel.peak);
    // Returns a copy of the counts, so the long log lines below are built without holding the lock
    // the main thread also needs.
    return std::make_pair(t, first);
  });
  const auto& [record, firstYieldSpeech] = telemetry;
  if (record.yieldCount == 1)
    services.log("SA_YIELD_FIRST session=" + session + " tapCount=" + n(tapCount) + " inputFrames=" +
                 n(buffer.frameLength()) + " outputFrames=" + n(out->frameLength()) + " sinceStartMs=" +
                 n(sinceMs(u, start)) + " outputFormat=" + formatName(out->format()) +
                 " outputInterleaved=" + formatBool(out->format().interleaved) + " inputRMS=" + level(in.rms) +
                 " outputRMS=" + level(outLevel.rms) + " inputPeak=" + level(in.peak) +
                 " outputPeak=" + level(outLevel.peak));
  if (firstYieldSpeech) {
    services.log("SA_YIELD_SPEECH_FIRST session=" + session + " yieldCount=" + n(record.yieldCount) +
                 " sinceStartMs=" + n(sinceMs(u, start)) + " firstYieldSpeechSinceStartMs=" +
                 n(millisecondsSince(record.firstYieldSpeechUptime, record.sessionStartUptime)) +
                 " outputRMS=" + level(outLevel.rms) + " outputPeak=" + level(outLevel.peak));
    // Skips the heartbeat for this buffer. If the first speech is yielded at tap 64, the next
    // heartbeat comes at tap 128.
    return;
  }
  if (tapCount % 64 == 0)
    services.log("SA_TAP_HEARTBEAT session=" + session + " tapCount=" + n(tapCount) + " speechFrames=" +
                 n(record.speechFrameCount) + " yields=" + n(record.yieldCount) + " yieldSpeechFrames=" +
                 n(record.yieldSpeechFrameCount) + " avgRMS=" + level(record.levels.averageRMS()) +
                 " avgYieldRMS=" + level(record.yieldLevels.averageRMS()) + " maxRMS=" + level(record.levels.maxRMS) +
                 " maxPeak=" + level(record.levels.maxPeak) + " maxYieldRMS=" + level(record.yieldLevels.maxRMS) +
                 " maxYieldPeak=" + level(record.yieldLevels.maxPeak));
}

TranscriberModule sessionModule(AnalyzerContext& c) {
  const Locale locale = c.locale();
  TranscriberModule module;
  module.locale = locale;
  // Volatile results are the partials, which feed the preview, the live drafts and the spoken stop
  // command while listening.
  module.volatileResults = true;
  module.transcriptionConfidence = true;
  if (!c.isDictation()) {
    // The speech module leaves here, without a custom language hint, punctuation options or
    // alternatives. The results reader collects no alternatives for this kind either.
    module.kind = TranscriberKind::speech;
    log("SA: using the speech transcriber (confidence)");
    return module;
  }
  module.kind = TranscriberKind::dictation;
  if (c.customLanguageHintEnabled()) {
    // When the hint is enabled but no model is available, the module simply goes on without one.
    if (auto model = c.customLanguageModel(locale, "Dictation transcriber")) {
      module.customizedLanguage = *model;
      log("Dictation transcriber: using the custom language hint (experimental)");
    }
  } else {
    log("Dictation transcriber: custom language hint disabled for stability");
  }
  module.punctuation = module.emoji = module.etiquetteReplacements = true;
  module.alternativeTranscriptions = true;
  module.audioTimeRange = true;
  log("SA: using the dictation transcriber (punctuation+emoji+etiquette+confidence+timeRange)");
  return module;
}

}  // namespace

std::shared_ptr<SpeechAnalyzerPath> SpeechAnalyzerPath::create(std::unique_ptr<AnalyzerContext> context) {
  // The path has to be owned by a shared pointer, since the cold start takes a weak reference to
  // it through `weak_from_this`.
  return std::shared_ptr<SpeechAnalyzerPath>(new SpeechAnalyzerPath(std::move(context)));
}

SpeechAnalyzerPath::~SpeechAnalyzerPath() { endAnalyzer(); }

void SpeechAnalyzerPath::endAnalyzer() {
  // The installed tap may hold its own share of the stream, so dropping the pointer alone would
  // not end the input; it has to be finished first. The final reset leaves nothing to finish or
  // cancel, which makes a second call, such as the destructor's after a release, harmless.
  if (analyzer_.input) analyzer_.input->finish();
  if (analyzer_.resultsTask) analyzer_.resultsTask->cancel();
  analyzer_ = AnalyzerStream{};
}

void SpeechAnalyzerPath::releaseRecognizers() {
  // The fallback is released but its pointer stays, so a later stop is still passed on to it.
  if (fallback_) fallback_->releaseRecognizers();
  endAnalyzer();
}

void SpeechAnalyzerPath::start() {
  // Marked before the route is chosen, so the times in the logs include the wait for a cold start.
  // When that leads to the normal start, the mark is already set.
  telemetry_->markStart(ctx().startUptime());
  if (ctx().analyzerReady())
    startPrewarmed();
  else
    startCold();
}

void SpeechAnalyzerPath::startPrewarmed() {
  if (!ctx().isCurrent()) return;
  const auto target = ctx().analyzerFormat();
  const auto converter = ctx().bufferConverter();
  // Being ready does not guarantee both values here, so a missing one sends the session through
  // the cold start instead.
  if (!target || !converter) {
    log("SA pre-warmed state invalid, falling back to cold start");
    startCold();
    return;
  }
  const TranscriberModule module = sessionModule(ctx());
  analyzer_.transcriber = module;
  analyzer_.analyzer = ctx().makeAnalyzer(module);
  // Made before the tap, whose block takes its own share of this stream.
  analyzer_.input = std::make_shared<AudioBufferStream>();

  std::shared_ptr<AudioEngine> engine = ctx().audioEngine();
  const AudioFormat mic = engine->inputFormat(0);
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(engine.get()));
  log("SA_START_BEGIN session=" + n(ctx().session()) + " locale=" + module.locale.identifier() +
      " micSR=" + rate(mic.sampleRate) + " micCh=" + n(mic.channelCount) + " analyzerSR=" + rate(target->sampleRate) +
      " analyzerCh=" + n(target->channelCount) + " analyzerFormat=" + formatName(*target) +
      " analyzerInterleaved=" + formatBool(target->interleaved) + " enginePtr=" + address);

  if (ctx().isDictation()) ctx().startPreviewSidecar();

  // The tap is in place before the engine starts, so the first audio is not lost. The block
  // captures shared parts and a copy of the format, not the path, so audio still arriving cannot
  // keep the path alive.
  ctx().installTap(mic, [tap = AnalyzerTap{ctx().tapServices(), ctx().tapSink(), telemetry_, *target, converter, analyzer_.input}](
                            const std::shared_ptr<const PCMBuffer>& buffer) { feedAnalyzerTap(tap, *buffer); });

  // Without a running engine there is nothing to analyse: no startup probe is armed, no results
  // are read and the analyzer is not started.
  if (!ctx().startCaptureEngine(*engine, true, [](const SystemError& error) {
        log("SA engine start failed: " + error.localizedDescription() + ", resetting engine");
      }))
    return;
  ctx().armStartupProbe();
  // The reader is attached before the analyzer starts, so its first result already has somewhere
  // to go.
  readAnalyzerResults(analyzer_, ctx().resultsContext(telemetry_));
  // The outcome is only logged, on the main queue. The callback holds the queue and not the path,
  // so it may come after the path is gone.
  analyzer_.analyzer->start(analyzer_.input, [mainQueue = ctx().mainQueue()](const std::optional<SystemError>& error) {
    mainQueue->async([error] {
      if (error)
        log("SA start error: " + error->localizedDescription());
      else
        log("Speech transcriber started (pre-warmed)");
    });
  });
}

// What the cold start finds is kept for later sessions whatever becomes of
// this one; an analyzer that cannot start leaves the session to the classic
// recogniser.
void SpeechAnalyzerPath::startCold() {
  // Held weakly, so a slow cold start does not keep an abandoned path alive.
  ctx().coldStart([weak = weak_from_this()](AnalyzerColdStart outcome) {
    auto self = weak.lock();
    // A session stopped meanwhile starts no capture: the microphone may be a newer session's.
    if (!self || !self->ctx().isListening()) return;
    // A missing format and a failure are treated alike: both hand the session to the classic path.
    if (outcome == AnalyzerColdStart::ready)
      self->startPrewarmed();
    else
      self->startClassicFallback();
  });
}

void SpeechAnalyzerPath::startClassicFallback() {
  fallback_ = ctx().makeClassicPath();
  // The local share keeps the fallback alive for the whole call, even if the start leads to this
  // path being destroyed.
  std::shared_ptr<EnginePath> fallback = fallback_;
  fallback->start();
}

void SpeechAnalyzerPath::stop() {
  // Once a fallback exists it owns the session, so the stop is its alone and none of the analyzer
  // steps below run.
  if (std::shared_ptr<EnginePath> fallback = fallback_) {
    fallback->stop();
    return;
  }
  const std::shared_ptr<SessionTapSink> sink = ctx().tapSink();
  // Copied as a number for the callback below, which may run after this path has gone.
  const uint64_t session = ctx().session();
  const auto t = telemetry_->snapshot();
  const uint64_t now = sink->clock().uptimeNanoseconds();
  log("SA_STOP_BEGIN session=" + n(session) + " tapCount=" + n(t.tapCount) + " speechFrames=" + n(t.speechFrameCount) +
      " yields=" + n(t.yieldCount) + " results=" + n(t.resultCount) +
      " lastTapAgeMs=" + n(millisecondsSince(now, t.lastTapUptime)) +
      " firstYieldSinceStartMs=" + n(millisecondsSince(t.firstYieldUptime, t.sessionStartUptime)) +
      " firstResultSinceStartMs=" + n(millisecondsSince(t.firstResultUptime, t.sessionStartUptime)) +
      " avgRMS=" + stopLevel(t.levels.averageRMS()) + " maxRMS=" + stopLevel(t.levels.maxRMS) +
      " maxPeak=" + stopLevel(t.levels.maxPeak) + " textChars=" + n(trimmedLength(ctx().transcribedText())) +
      " stopRequested=" + formatBool(ctx().stopRequested()));
  // The analyzer drains what the tap gave it.
  if (analyzer_.input) {
    analyzer_.input->finish();
    // Only the input ends here. The results task is left running, so the final that the analyzer
    // still owes can arrive and end the session.
    analyzer_.input.reset();
  }
  // The callback logs the counts as they stand when the analyzer is done, so results that came
  // after the stop are included. It shares the telemetry instead of holding the path.
  ctx().finalizeAnalyzer(analyzer_.analyzer, [telemetry = telemetry_, session](const std::optional<SystemError>& error) {
    if (error) {
      log("Speech transcriber finalize error: " + error->localizedDescription());
      return;
    }
    const auto t = telemetry->snapshot();
    log("Speech transcriber finalized session=" + n(session) + " tapCount=" + n(t.tapCount) + " yields=" + n(t.yieldCount) +
        " results=" + n(t.resultCount));
  });
  // When the session has already finalised, there is nothing left for a timer to guard.
  if (ctx().hasFinalized()) return;
  // The speech module's text is used at once if there is any, and its late final then reaches the
  // reader's branch for finalised sessions. Dictation, or a session with blank text, waits for the
  // final instead, with the timer as its limit.
  if (!ctx().isDictation() && !unicode::isBlank(ctx().transcribedText())) {
    log("SA stop: finalizing immediately from existing transcript");
    ctx().finalizeNow();
    return;
  }
  // The condition covers the log line only; the timer below is armed either way.
  if (ctx().isCurrent()) {
    // A fresh snapshot, since the counts may have moved on since the one taken at the top.
    const auto armed = telemetry_->snapshot();
    log("SA_SAFETY_ARM session=" + n(session) + " timeout=" + formatFixed(ctx().safetyTimeout(), 2) +
        " textChars=" + n(trimmedLength(ctx().transcribedText())) + " tapCount=" + n(armed.tapCount) +
        " speechFrames=" + n(armed.speechFrameCount) + " yields=" + n(armed.yieldCount) +
        " results=" + n(armed.resultCount));
  }
  ctx().armSafetyTimer();
}

void SpeechAnalyzerPath::noteSafetyTimeout() {
  // Only records how far the session got; it neither finalises nor changes any state.
  const auto t = telemetry_->snapshot();
  log("SA_SAFETY_FIRE session=" + n(ctx().session()) + " tapCount=" + n(t.tapCount) + " speechFrames=" +
      n(t.speechFrameCount) + " yields=" + n(t.yieldCount) + " results=" + n(t.resultCount) +
      " textChars=" + n(trimmedLength(ctx().transcribedText())));
}

void SpeechAnalyzerPath::noteStartupProbe(uint64_t now) {
  // The counts show where the flow stands: taps without yields point to the conversion, yields
  // without results to the analyzer, and no taps at all to the microphone side. The time is -1
  // when no start was marked.
  const auto t = telemetry_->snapshot();
  log("SA_WATCHDOG_FIRE session=" + n(ctx().session()) + " t=" + n(sinceMs(now, t.sessionStartUptime)) +
      " tapCount=" + n(t.tapCount) + " speechFrames=" + n(t.speechFrameCount) + " yields=" + n(t.yieldCount) +
      " results=" + n(t.resultCount) + " lastTapAgeMs=" + n(millisecondsSince(now, t.lastTapUptime)) +
      " firstYieldSinceStartMs=" + n(millisecondsSince(t.firstYieldUptime, t.sessionStartUptime)) +
      " firstResultSinceStartMs=" + n(millisecondsSince(t.firstResultUptime, t.sessionStartUptime)));
}

}  // namespace vk
