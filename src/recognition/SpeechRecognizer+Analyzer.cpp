/*
 * Runs microphone audio through a speech analyzer and turns its results into the session's
 * committed text. A start needs an audio format and a converter; without them the cold start
 * obtains both off the main thread and then starts again. The tap converts each buffer on the
 * audio thread and appends it to the analyzer's input. Results pass through formatting, Dual's own
 * checks and the shrinkage guard, and a final after the stop leads to finalizePaste. Callbacks
 * carry the session's id and look it up again, since a newer session may have taken its place.
 */
#include <cstdio>
#include <set>

#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/ConfidenceSummaryBuilder.h"
#include "recognition/RecognitionLocale.h"
#include "recognition/RecognizerTextHelpers.h"
#include "recognition/SpeechRecognizer.h"
#include "recognition/dual/DualPath.h"

// The standalone SpeechAnalyzer session (engines Dictation and
// SpeechTranscriber): its start from the pre-warmed format or cold, its tap,
// and the handling of every analyzer result, Dual's primary included.

namespace vk {

namespace {

std::string n(long long value) { return std::to_string(value); }
std::string rate(double value) { return formatFixed(value, 1); }
std::string level(double value) { return formatFixed(value, 5); }

// Milliseconds since a mark: 0 when the clock reads earlier, -1 without a mark.
long long sinceMs(uint64_t now, std::optional<uint64_t> mark) {
  if (!mark) return -1;
  // Unlike millisecondsSince, an earlier clock gives 0 here, so -1 in a log line can only mean
  // that the mark was never set.
  return now < *mark ? 0 : static_cast<long long>((now - *mark) / 1'000'000);
}

std::string formatName(const AudioFormat& format) { return commonFormatName(format.commonFormat); }

// Counts graphemes, so a letter built from a base and a combining accent is one character.
size_t trimmedLength(const std::string& text) { return unicode::graphemeCount(unicode::trimmed(text)); }

// Cuts on a grapheme boundary so that a log preview does not end in half a character. The size
// test takes the boundaries to include both ends: 40 characters have 41 bounds and come back whole
// for a count of 40, while 41 characters have 42 and are cut at bounds[40].
std::string firstCharacters(const std::string& text, size_t count) {
  const auto bounds = unicode::graphemeBoundaries(text);
  if (bounds.size() <= count + 1) return text;
  return text.substr(0, bounds[count]);
}

}  // namespace

// At most five distinct texts, in the order delivered. Blank ones are dropped, and texts that
// differ only in case or outer spaces count as one, the first spelling staying: "Go", "go " and
// "stop" give "Go" and "stop".
std::vector<std::string> alternativeTranscriptionTexts(const TranscriberResult& result) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& alternative : result.alternatives) {
    std::string text = unicode::trimmed(alternative.characters());
    if (text.empty() || !seen.insert(unicode::lowercased(text)).second) continue;
    out.push_back(std::move(text));
    if (out.size() == 5) break;
  }
  return out;
}

// MARK: session start

void SpeechRecognizer::startSpeechAnalyzerSession(uint64_t session) {
  // The steps below build on each other: the module and input exist before the tap that feeds
  // them, the tap is in place before the capture engine runs, and the results are being read
  // before the analyzer starts.
  RecognitionSession* s = current(session);
  if (!s || !s->analyzerStream()) return;
  // The cold start sets both members in the same callback that calls this method again, so the
  // detour does not loop.
  if (!analyzerFormat_ || !bufferConverter_) {
    log("SA pre-warmed state invalid, falling back to cold start");
    startSpeechAnalyzerColdStart(session);
    return;
  }
  const Locale locale = normalizedCurrentLocale();
  TranscriberModule module;
  module.locale = locale;
  module.volatileResults = true;
  module.transcriptionConfidence = true;
  if (engine_ == SpeechEngine::dictation) {
    module.kind = TranscriberKind::dictation;
    // The hint is opt-in, and a session for which no model comes back simply goes on without it.
    if (services_.defaults->boolValue(recognizer_keys::enableDictationCustomLanguageHint)) {
      if (auto model = customLanguageModelForSession(locale, session, "DictationTranscriber")) {
        module.customizedLanguage = *model;
        log("DictationTranscriber: using .customizedLanguage hint (experimental)");
      }
    } else {
      log("DictationTranscriber: custom language hint disabled for stability");
    }
    module.punctuation = module.emoji = module.etiquetteReplacements = true;
    module.alternativeTranscriptions = true;
    module.audioTimeRange = true;
    log("SA: using DictationTranscriber (punctuation+emoji+etiquette+confidence+timeRange)");
  } else {
    // No alternatives are requested from this module, which is why the results task collects them
    // only for the dictation kind.
    module.kind = TranscriberKind::speech;
    log("SA: using SpeechTranscriber (confidence)");
  }
  AnalyzerStream& stream = *s->analyzerStream();
  // startAnalyzerResultsTask refuses to run without the transcriber and the analyzer, and picks
  // its kind of loop from the transcriber, so both must be stored before it is called.
  stream.transcriber = module;
  stream.analyzer = services_.speechAnalysis->makeAnalyzer(module);
  stream.input = std::make_shared<AudioBufferStream>();

  if (!audioEngine_) audioEngine_ = services_.audioEngines->makeEngine();
  const AudioFormat mic = audioEngine_->inputFormat(0);
  // A reference here, but the tap's capture by value copies the format: a later change of
  // analyzerFormat_ does not reach a tap that is already installed.
  const AudioFormat& target = *analyzerFormat_;
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(audioEngine_.get()));
  log("SA_START_BEGIN session=" + n(session) + " locale=" + locale.identifier() + " micSR=" + rate(mic.sampleRate) +
      " micCh=" + n(mic.channelCount) + " analyzerSR=" + rate(target.sampleRate) + " analyzerCh=" +
      n(target.channelCount) + " analyzerFormat=" + formatName(target) +
      " analyzerInterleaved=" + formatBool(target.interleaved) + " enginePtr=" + address);

  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  // If the sidecar does not start at once, its deferred start waits for a later turn of the main
  // queue, so that it does not hold up the capture being set up here. The session's id goes along
  // because the session may be over by then.
  if (engine_ == SpeechEngine::dictation && !startPreviewSidecar(session)) {
    services_.mainQueue->async([weak, session] {
      if (auto self = weak.lock()) self->startDeferredPreviewSidecar(session);
    });
  }

  // The old tap goes first, as a bus takes only one at a time. The new one owns its converter and
  // input, so replacing bufferConverter_ for a later session does not pull the converter away
  // under the audio thread. The recogniser is held weakly, so an installed tap does not keep it
  // alive.
  inputTap_.remove();
  inputTap_ = audioEngine_->installTap(
      0, 512, mic,
      [weak, sink = s->tap(), target, converter = bufferConverter_, input = stream.input](
          const std::shared_ptr<const PCMBuffer>& buffer) { handleAnalyzerTap(weak, *buffer, sink, target, *converter, *input); });

  // When the capture does not start, neither the startup probe nor the results task is set up and
  // the analyzer is not started. The lambda here only adds the log line.
  if (!startCaptureEngine(*audioEngine_, session, SessionEngineKind::speechAnalyzer, [](const SystemError& error) {
        log("SA engine start failed: " + error.localizedDescription() + ", resetting engine");
      }))
    return;
  armStartupProbe(session, SessionEngineKind::speechAnalyzer, 0, true);
  // Reading begins before the analyzer is started, so its first result already finds a reader.
  startAnalyzerResultsTask(session, 0, true);
  auto mainQueue = services_.mainQueue;
  // The completion captures the main queue, not the recogniser, and only logs: it neither prolongs
  // the recogniser's life nor touches a session.
  stream.analyzer->start(stream.input, [mainQueue](const std::optional<SystemError>& error) {
    mainQueue->async([error] {
      if (error)
        log("SA start error: " + error->localizedDescription());
      else
        log("SpeechAnalyzer started (pre-warmed)");
    });
  });
}

void SpeechRecognizer::startSpeechAnalyzerColdStart(uint64_t session) {
  log(std::string("SA cold start (engine=") + rawValue(engine_) + ")");
  // Serves only the format query and the asset check. The standalone start builds a module of its
  // own, with confidence added and, for dictation, time ranges as well.
  TranscriberModule probe;
  probe.locale = normalizedCurrentLocale();
  probe.volatileResults = true;
  if (engine_ == SpeechEngine::dictation || engine_ == SpeechEngine::dual) {
    probe.kind = TranscriberKind::dictation;
    probe.punctuation = probe.emoji = probe.etiquetteReplacements = true;
    probe.alternativeTranscriptions = true;
  } else {
    probe.kind = TranscriberKind::speech;
  }
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services_.tasks->detach([weak, session, probe](const CancelToken&) {
    auto self = weak.lock();
    if (!self) return;
    auto mainQueue = self->services_.mainQueue;
    const auto format = self->services_.speechAnalysis->bestAvailableAudioFormat({probe});
    // Neither this failure nor the asset failure below touches the analyzer members; each returns
    // to the main queue and hands the session to its fallback.
    if (!format) {
      log("SA cold: no compatible format");
      mainQueue->async([weak, session] {
        if (auto self = weak.lock()) self->handleColdStartNoFormat(session);
      });
      return;
    }
    try {
      self->ensureAnalyzerAssets(probe, "SA cold");
    } catch (const SystemError& error) {
      log("SA cold start failed: " + error.localizedDescription());
      mainQueue->async([weak, session] {
        if (auto self = weak.lock()) self->handleColdStartFailure(session);
      });
      return;
    }
    auto converter = std::make_shared<BufferConverter>(self->services_.audioConverters);
    // Format, converter and ready flag are set in one main-queue callback, so code there cannot
    // meet the new format together with the old converter. The session is looked up only
    // afterwards.
    mainQueue->async([weak, session, format = *format, converter] {
      auto self = weak.lock();
      if (!self) return;
      // Kept like a pre-warm's, even when the session is gone by now.
      self->analyzerFormat_ = format;
      self->bufferConverter_ = converter;
      self->analyzerReady_ = true;
      self->updateMenuEngineReadiness();
      RecognitionSession* s = self->current(session);
      if (!s) return;
      // Dual starts over on its own path, which finds the analyzer ready now.
      if (self->engine_ == SpeechEngine::dual && s->enginePath)
        s->enginePath->start();
      else
        self->startSpeechAnalyzerSession(session);
    });
  });
}

void SpeechRecognizer::handleColdStartNoFormat(uint64_t session) {
  coldStartFallback(session, "SA cold: dual no compatible format; triggering dual recovery", "cold_no_compatible_format");
}

void SpeechRecognizer::handleColdStartFailure(uint64_t session) {
  coldStartFallback(session, "SA cold start: dual path failed; triggering dual recovery", "cold_start_failed");
}

// Dual goes to its startup recovery; the analyzer engines run a plain classic
// session instead. A session replaced meanwhile is left alone.
void SpeechRecognizer::coldStartFallback(uint64_t session, const std::string& dualLine, const std::string& reason) {
  // `dualLine` and `reason` serve Dual alone; for the other engines the fallback starts without
  // either.
  RecognitionSession* s = current(session);
  if (!s) return;
  if (engine_ == SpeechEngine::dual) {
    log(dualLine);
    startupRecovery(session, SessionEngineKind::dual, reason);
    return;
  }
  // Held by a copy, so the path object outlives the call even if the fallback drops the session's
  // own pointer to it.
  std::shared_ptr<EnginePath> path = s->enginePath;
  path->startClassicFallback();
}

// MARK: the tap (audio thread)

// Writes only the session's sink and the analyzer's input; logs and levels
// hop to the main queue.
void SpeechRecognizer::handleAnalyzerTap(const std::weak_ptr<SpeechRecognizer>& weak, const PCMBuffer& buffer,
                                         const std::shared_ptr<SessionTapSink>& sink, const AudioFormat& analyzerFormat,
                                         BufferConverter& converter, AudioBufferStream& input) {
  // A buffer of a session that has ended changes nothing.
  if (!sink->isOpen()) return;
  const TapContext tap{weak, sink};
  const std::string session = n(sink->session());
  const WallTime wall = tap.now();
  // Noted before any conversion, so a buffer counts as heard even when the converter then rejects
  // it.
  sink->with([wall](SessionTapSink::State& state) { state.lastTapBufferTime = wall; });
  tap.signalCaptureBecameActive("SA");
  const CaptureLevel in = tap.processCaptureLevel(buffer);
  // Telemetry runs on the uptime clock, so a change of the system time does not distort the
  // intervals.
  const uint64_t t = sink->clock().uptimeNanoseconds();
  // Counts under the lock but copies out what the log lines need, so that no string is built while
  // the main thread may be waiting for the state. The count already includes this buffer: the
  // first one reads 1.
  const auto [tapCount, firstSpeech, start] = sink->with([&](SessionTapSink::State& state) {
    auto& telemetry = state.standaloneSATelemetry;
    const bool first = telemetry.recordTap(t, in.rms, in.peak);
    return std::make_tuple(telemetry.tapCount, first, telemetry.sessionStartUptime);
  });
  const AudioFormat& mic = buffer.format();
  if (tapCount == 1)
    tap.log("SA_TAP_FIRST session=" + session + " inputFrames=" + n(buffer.frameLength()) + " micSR=" +
            rate(mic.sampleRate) + " micCh=" + n(mic.channelCount));
  if (firstSpeech)
    tap.log("SA_SPEECH_FIRST session=" + session + " tapCount=" + n(tapCount) + " sinceStartMs=" + n(sinceMs(t, start)) +
            " rms=" + level(in.rms) + " peak=" + level(in.peak));

  std::shared_ptr<PCMBuffer> out;
  try {
    out = converter.convert(buffer, analyzerFormat);
  } catch (const SystemError& error) {
    // The buffer is dropped here, counted as tapped but not as handed over. In the heartbeat line,
    // 128 taps with 127 yields therefore mean one failed conversion.
    tap.log("SA_BUFFER_CONVERSION_ERROR session=" + session + " tapCount=" + n(tapCount) +
            " inputFrames=" + n(buffer.frameLength()) + " micSR=" + rate(mic.sampleRate) +
            " analyzerSR=" + rate(analyzerFormat.sampleRate) + " error=" + error.localizedDescription());
    return;
  }
  const BufferLevel outLevel = measureBufferLevel(*out);
  // Only a log line: an empty output is still appended below and counted as a yield.
  if (out->frameLength() == 0)
    tap.log("SA_YIELD_ZERO_FRAMES session=" + session + " tapCount=" + n(tapCount) + " inputFrames=" +
            n(buffer.frameLength()) + " outputFormat=" + formatName(out->format()) +
            " outputInterleaved=" + formatBool(out->format().interleaved));
  input.append(out);
  // The pointer is copied out under the lock, because the sidecar can be set or cleared while the
  // tap runs, and the copy keeps its stream alive for the append. The sidecar gets its own copy of
  // the audio, so the two consumers share no buffer; if copying fails, only the preview misses it,
  // as the analyzer's input already has the original.
  if (auto sidecar = sink->with([](const SessionTapSink::State& s) { return s.previewSidecarInputContinuation; })) {
    try {
      sidecar->append(copyPCMBuffer(*out));
    } catch (const SystemError& error) {
      tap.log("Preview sidecar: buffer copy error in SA tap: " + error.localizedDescription(), true);
    }
  }

  // Read again, so that the yield's instants include the time spent converting. The whole record
  // is copied out together with the flag, and the lines below thus report one consistent state.
  const uint64_t u = sink->clock().uptimeNanoseconds();
  const auto telemetry = sink->with([&](SessionTapSink::State& state) {
    const bool first = state.standaloneSATelemetry.recordYield(u, outLevel.rms, outLevel.peak);
    return std::make_pair(state.standaloneSATelemetry, first);
  });
  const auto& [record, firstYieldSpeech] = telemetry;
  if (record.yieldCount == 1)
    tap.log("SA_YIELD_FIRST session=" + session + " tapCount=" + n(tapCount) + " inputFrames=" +
            n(buffer.frameLength()) + " outputFrames=" + n(out->frameLength()) + " sinceStartMs=" +
            n(sinceMs(u, start)) + " outputFormat=" + formatName(out->format()) +
            " outputInterleaved=" + formatBool(out->format().interleaved) + " inputRMS=" + level(in.rms) +
            " outputRMS=" + level(outLevel.rms) + " inputPeak=" + level(in.peak) + " outputPeak=" + level(outLevel.peak));
  if (firstYieldSpeech) {
    tap.log("SA_YIELD_SPEECH_FIRST session=" + session + " yieldCount=" + n(record.yieldCount) + " sinceStartMs=" +
            n(sinceMs(u, start)) + " firstYieldSpeechSinceStartMs=" +
            n(millisecondsSince(record.firstYieldSpeechUptime, record.sessionStartUptime)) +
            " outputRMS=" + level(outLevel.rms) + " outputPeak=" + level(outLevel.peak));
    // This buffer writes no heartbeat, even when its tap count is a multiple of 64.
    return;
  }
  // If the tap delivers the 512 frames asked for, 64 buffers are 32,768 frames, so at 48 kHz a
  // line appears about every 0.7 seconds.
  if (tapCount % 64 == 0)
    tap.log("SA_TAP_HEARTBEAT session=" + session + " tapCount=" + n(tapCount) + " speechFrames=" +
            n(record.speechFrameCount) + " yields=" + n(record.yieldCount) + " yieldSpeechFrames=" +
            n(record.yieldSpeechFrameCount) + " avgRMS=" + level(record.levels.averageRMS()) +
            " avgYieldRMS=" + level(record.yieldLevels.averageRMS()) + " maxRMS=" + level(record.levels.maxRMS) +
            " maxPeak=" + level(record.levels.maxPeak) + " maxYieldRMS=" + level(record.yieldLevels.maxRMS) +
            " maxYieldPeak=" + level(record.yieldLevels.maxPeak));
}

// MARK: results

void SpeechRecognizer::startAnalyzerResultsTask(uint64_t session, int attempt, bool standalone) {
  RecognitionSession* s = current(session);
  AnalyzerStream* stream = s ? s->analyzerStream() : nullptr;
  if (!stream || !stream->transcriber || !stream->analyzer) return;
  // The speech module's loop counts and logs its results; the dictation module's loop collects
  // alternative texts instead.
  const bool speechLoop = stream->transcriber->kind == TranscriberKind::speech;
  CancelToken token;
  // The stream keeps the token so that the reading can be cancelled from outside; the callbacks
  // check their own copy of it.
  stream->resultsTask = token;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  // Run from two places: when a result finds its session gone, and when the stream itself ends. In
  // the first case `s` is null, so stopRequested is logged as false whatever the session had.
  auto streamEnd = [weak, session] {
    auto self = weak.lock();
    if (!self) return;
    const auto t = self->standaloneSATelemetry();
    const RecognitionSession* s = self->current(session);
    log("SA_RESULT_STREAM_END session=" + n(session) + " results=" + n(t.resultCount) + " tapCount=" +
        n(t.tapCount) + " yields=" + n(t.yieldCount) + " isListening=" + formatBool(self->isListening_.value()) +
        " stopRequested=" + formatBool(s && s->stopRequested));
  };
  if (speechLoop) {
    const auto t = standaloneSATelemetry();
    log("SA_RESULT_STREAM_BEGIN session=" + n(session) + " tapCount=" + n(t.tapCount) + " yields=" + n(t.yieldCount));
  }
  // The result callback answers whether to go on reading: false after a cancel, or when the
  // recogniser or the session is gone.
  stream->analyzer->readResults(
      [weak, session, attempt, standalone, speechLoop, token, streamEnd](const TranscriberResult& result) {
        auto self = weak.lock();
        if (!self || token.isCancelled()) return false;
        RecognitionSession* s = self->current(session);
        if (!s) {
          // A replaced session may still be waiting for its finals beside the newer one, so
          // reading goes on for it. Partials are passed over. A final is handed on unformatted,
          // because formatAnalyzerResult works on session_, which is no longer the session this
          // text belongs to.
          if (DualPath* late = self->lateFinalPath(session)) {
            if (result.isFinal)
              late->takeLatePrimaryFinal(result.text.characters());
            return true;
          }
          if (speechLoop) streamEnd();
          return false;
        }
        const std::string text = self->formatAnalyzerResult(result.text, result.isFinal);
        std::vector<std::string> alternatives;
        if (speechLoop) {
          const uint64_t now = self->services_.clock->uptimeNanoseconds();
          const int idx = s->tap()->with([now](SessionTapSink::State& state) { return state.standaloneSATelemetry.recordResult(now); });
          // Thins out the log: results 1 to 3, each tenth and all finals are written, so 4 to 9
          // appear only when final.
          if (idx == 1 || result.isFinal || idx < 4 || idx % 10 == 0) {
            const std::string trimmed = unicode::trimmed(text);
            log("SA_RESULT_EVENT session=" + n(session) + " idx=" + n(idx) + " isFinal=" + formatBool(result.isFinal) +
                " textChars=" + n(unicode::graphemeCount(trimmed)) + " sinceStartMs=" +
                n(sinceMs(now, s->startUptimeNanoseconds)) + " sinceStopMs=" + n(sinceMs(now, s->stopUptimeNanoseconds)) +
                " isListening=" + formatBool(self->isListening_.value()) + " preview='" +
                firstCharacters(trimmed, 40) + "'");
          }
        } else {
          alternatives = alternativeTranscriptionTexts(result);
        }
        self->handleAnalyzerResult(text, alternatives, result.isFinal, session, attempt, standalone);
        // True even if this result has just finalised the session; the checks above sort out
        // whatever follows.
        return true;
      },
      [weak, speechLoop, token, streamEnd](const std::optional<SystemError>& error) {
        if (error) log("SA results error: " + error->localizedDescription());
        // Errors and a normal end both arrive here. A cancelled reader writes no end line.
        if (speechLoop && !token.isCancelled() && weak.lock()) streamEnd();
      });
}

std::string SpeechRecognizer::formatAnalyzerResult(const AttributedText& text, bool isFinal) {
  // Works on session_, so the caller must have made sure that the text belongs to the current
  // session. A final without a summary leaves the earlier one in place.
  if (isFinal && session_) {
    if (auto summary = confidenceSummary(text)) session_->lastFinalConfidenceSummary = summary;
  }
  std::optional<std::string> classicText, capsHint;
  // In a Dual session the classic decoder's text and caps hint go into the formatting of the
  // primary's text. Empty ones are passed as none, the same as in a session without Dual.
  if (const DualPath* dual = session_ ? session_->dual() : nullptr) {
    if (!dual->classicText().empty()) classicText = dual->classicText();
    if (!dual->classicCapsHint().empty()) capsHint = dual->classicCapsHint();
  }
  return formattedText(text.characters(), classicText, capsHint, isFinal);
}

void SpeechRecognizer::handleAnalyzerResult(const std::string& text, const std::vector<std::string>& alternatives,
                                            bool isFinal, uint64_t session, int attempt, bool standalone) {
  // The order of the checks matters: an already finalised session, Dual's refusal, stray fragments
  // after the stop, then the shrinkage guard. Only a text that gets past them all replaces the
  // committed one.
  RecognitionSession* sp = current(session);
  if (!sp) return;
  RecognitionSession& s = *sp;
  // Whatever the result says, it stops the running auto-stop countdown. The end of this method
  // schedules a new one, except for a partial while the sidecar is active.
  s.autoStopTimer.cancel();
  if (s.didFinalize) {
    verboseLog("SA result ignored (already finalized): '" + text + "' final=" + formatBool(isFinal));
    // The session's text is settled by now, so the result changes nothing in it. Dual still takes
    // a final, with the earlier finals in front, because a late final has to stand for the whole
    // dictation and not just its last stretch.
    if (DualPath* dual = s.dual(); dual && isFinal) dual->takeLatePrimaryFinal(mergeWithPrefix(s.finalPrefix, text));
    return;
  }
  const bool listening = isListening_.value();
  DualPath* dual = s.dual();
  if (dual && !dual->acceptPrimaryResult(attempt, standalone, isFinal)) return;
  // An analyzer final covers only its own stretch of speech. With "hello there" already final and
  // "general" arriving, `text` is "general" while `display` is built from both.
  const std::string display = mergeWithPrefix(s.finalPrefix, text);
  // Such a fragment must not replace the committed words once the user has stopped. Finals are
  // exempt, since the session waits for one to finish.
  if (engine_ == SpeechEngine::speechTranscriber && !listening && !isFinal && isShortFragment(display)) {
    log("SA late low-signal partial ignored: '" + display + "'");
    return;
  }
  if (dual) {
    dual->notePrimaryAlternatives(display, alternatives);
    dual->logPrimaryEvent(attempt, standalone, isFinal, trimmedLength(display));
  }
  verboseLog("SA result: '" + text + "' final=" + formatBool(isFinal));

  // After the stop a late result may have lost its tail: the longer text stays.
  const ShrinkageCheckResult check = ResultMerger::detectShrinkage(s.committedTranscriptText, display, listening);
  // A shrunken text is kept out of the committed text and the preview but does not end the
  // handling: a shrunken final after the stop still reaches finalizePaste, with the longer text
  // left as committed.
  const bool shrank = check.isShrinkage;
  if (shrank) logShrinkageGuard(session, check, isFinal);

  // With the sidecar supplying the live preview, this result updates only the committed text, so
  // the two do not overwrite each other on screen.
  if (s.previewSidecarActive) {
    if (!shrank) s.committedTranscriptText = display;
  } else if (!shrank) {
    setPreviewText(display);
    s.committedTranscriptText = display;
    if (listening) updateMenuBarText(display);
  }
  if (!isFinal && listening) {
    // The command may end the session, and `s` refers into it, so the session is looked up again
    // before `s` is used any further.
    checkStopCommand(display);
    if (!current(session)) return;
  }

  if (isFinal && !isListening_.value()) {
    // The user's own words may be in the classic final still on its way.
    if (dual && dual->holdPrimaryFinalForClassic()) return;
    // Not reached while Dual holds the final back, so the safety timer keeps running during that
    // wait. Otherwise the timer, the live updates and the pending drafts are stopped first, so
    // that none of them interferes with the paste.
    s.safetyTimer.cancel();
    s.allowLiveUpdates = false;
    s.drafts.dropPending();
    s.drafts.lastPush.reset();
    finalizePaste(session);
    return;
  }
  if (isFinal) {
    // A final while still listening closes one stretch, and later results build on it. It takes
    // `text`, not `display`: the latter already contains the prefix, and appending it would double
    // the earlier words.
    s.finalPrefix = appendSegment(s.finalPrefix, text);
    if (autoStopEnabled_) scheduleAutoStop(session);
    return;
  }
  if (s.previewSidecarActive) return;
  // Listening is read afresh, because the stop command above may have ended it since `listening`
  // was taken.
  if (autoStopEnabled_ && isListening_.value()) {
    s.lastPreviewTextChangeTime = services_.clock->now();
    scheduleAutoStop(session);
  }
  if (s.allowLiveUpdates) queueLiveUpdate(display, session);
}

void SpeechRecognizer::logShrinkageGuard(uint64_t session, const ShrinkageCheckResult& check, bool isFinal) {
  // Only reports: it is the caller's test of isShrinkage that keeps the longer text. Any kind
  // other than prefix is logged as LENGTH_SHRINKAGE.
  const bool prefix = check.kind == ShrinkageKind::prefix;
  log("POST_STOP_SHRINKAGE_GUARD session=" + n(session) + " trigger=" +
      (prefix ? "PREFIX_SHRINKAGE" : "LENGTH_SHRINKAGE") + " result=" + (isFinal ? "final" : "partial") +
      " shrank committed=" + n(check.committedCharacterCount) + " new=" + n(check.incomingCharacterCount) +
      " committedWords=" + n(check.committedWordCount) + " incomingWords=" + n(check.incomingWordCount) +
      " droppedTailWords=" + n(check.droppedTailWords) + " isPostStopIsFinal=" + formatBool(isFinal && !isListening_.value()) +
      " isPrefix=" + formatBool(prefix) + " - keeping longer partial");
}

}  // namespace vk
