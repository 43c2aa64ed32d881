/*
 * Runs a second recogniser beside a session and turns its results into preview text and live
 * drafts. startDeferredPreviewSidecar first tries a start from the locale, format and converter
 * remembered on the recogniser; if that fails, a background task finds them, stores them through
 * main-queue jobs and starts again. Results are joined to the session's final prefix before they
 * are shown or queued, and final results extend that prefix while the session listens. The
 * TapContext methods supply the audio, reading from the shared sink which sidecar or classic
 * request is attached at that moment.
 */
#include "core/Log.h"
#include "platform/Unicode.h"
#include "recognition/RecognitionLocale.h"
#include "textprocessing/CustomLanguageModelManager.h"
#include "recognition/RecognizerTextHelpers.h"
#include "recognition/SpeechRecognizer.h"

// The live preview sidecar: a SpeechTranscriber beside the classic, Dictation
// and Local AI sessions that hears the same microphone and drives the preview,
// the menu-bar text, the stop phrase, auto-stop and the live drafts, while the
// session's own engine makes the text that is inserted. Where no transcriber
// can run, a Local AI session gets a classic recogniser as its live preview.

namespace vk {

namespace {

// Used for the format and model lookup as well as for the analyzer itself, so what was prepared in
// the background fits the analyzer that is made later.
TranscriberModule sidecarModule(const Locale& locale) {
  TranscriberModule module;
  module.kind = TranscriberKind::speech;
  module.locale = locale;
  module.volatileResults = true;
  module.transcriptionConfidence = true;
  return module;
}

}  // namespace

// MARK: the sidecar

bool SpeechRecognizer::startPreviewSidecar(uint64_t session) {
  RecognitionSession* s = current(session);
  // The remembered locale counts only for the preference it was resolved from. After a change of
  // recognition language this returns false with nothing altered, and the caller resolves anew.
  if (!s || !analyzerFormat_ || !bufferConverter_ || !resolvedPreviewSidecarLocale_ ||
      resolvedPreviewSidecarPreferredID_ != recognitionLocale().identifier())
    return false;
  const TranscriberModule module = sidecarModule(*resolvedPreviewSidecarLocale_);
  auto analyzer = services_.speechAnalysis->makeAnalyzer(module);
  auto input = std::make_shared<AudioBufferStream>();
  analyzerReady_ = true;
  updateMenuEngineReadiness();
  analyzerPrewarmProfile_ = SpeechAnalyzerPrewarmProfile::speechTranscriber;

  CancelToken token;
  // Attached before reading and starting, so the session already holds the analyzer and its input
  // stream when the first result comes in. The token is shared with the result handler below.
  s->previewSidecar().attachAnalyzer(analyzer, module, input, *analyzerFormat_, bufferConverter_, token);
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  analyzer->readResults(
      [weak, session, token](const TranscriberResult& result) {
        auto self = weak.lock();
        // Only a vanished recogniser or a cancelled token answers false; a session that is merely
        // no longer current answers true below.
        if (!self || token.isCancelled()) return false;
        // Results of an earlier session are skipped, not acted on.
        RecognitionSession* s = self->current(session);
        if (!s) return true;
        const std::string text = self->formatAnalyzerResult(*s, result.text, result.isFinal);
        self->handlePreviewSidecarResult(text, result.isFinal, session);
        return true;
      },
      [](const std::optional<SystemError>& error) {
        if (error) log("Preview sidecar results error: " + error->localizedDescription());
      });
  auto mainQueue = services_.mainQueue;
  const std::string engineName = displayName(engine_);
  // The start reports back later, and an error is only logged: the true returned below means that
  // a start was requested, not that it succeeded.
  analyzer->start(input, [mainQueue, engineName](const std::optional<SystemError>& error) {
    mainQueue->async([error, engineName] {
      if (error)
        log("Preview sidecar: analyzer start error: " + error->localizedDescription());
      else
        log("Preview sidecar: speech transcriber started (engine=" + engineName + ")");
    });
  });
  return true;
}

void SpeechRecognizer::handlePreviewSidecarResult(const std::string& text, bool isFinal, uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s) return;
  const std::string stitched = mergeWithPrefix(s->finalPrefix(), text);
  const bool empty = unicode::isBlank(stitched);
  const bool listening = isListening_.value();
  // A blank result leaves the last preview standing instead of wiping it.
  if (!empty) setPreviewText(stitched);
  if (!empty && listening) updateMenuBarText(stitched);
  if (!isFinal) {
    if (listening) {
      checkStopCommand(stitched);
      // The stop phrase may have ended the session.
      s = current(session);
      if (!s) return;
    }
    // Reads the listening state afresh, because checkStopCommand may have ended the listening
    // since the value above was taken.
    if (autoStopEnabled_ && isListening_.value()) scheduleAutoStop(session);
    if (s->allowLiveUpdates()) queueLiveUpdate(stitched, session);
    return;
  }
  if (listening) {
    // The bare text goes in, not the stitched one: with the prefix "one two" and the text "three",
    // adding the stitched form would repeat "one two".
    s->appendToFinalPrefix(text);
    if (autoStopEnabled_) scheduleAutoStop(session);
    return;
  }
  // The key is up and the draft still shows an older text: the final one
  // replaces it while the session's own engine finishes.
  if (!empty && isLiveOutputEnabled() && bridge_ && !bridge_->isActiveDraftApplied() &&
      s->drafts().mode() != DraftDeliveryMode::finalInsertOnly)
    sendLiveDraft(stitched, session);
}

void SpeechRecognizer::configurePreviewSidecarAnalyzer(const AudioFormat& format) {
  analyzerFormat_ = format;
  bufferConverter_ = std::make_shared<BufferConverter>(services_.audioConverters);
  analyzerReady_ = true;
  updateMenuEngineReadiness();
  analyzerPrewarmProfile_ = SpeechAnalyzerPrewarmProfile::speechTranscriber;
}

// The locale, the format and the model are found off the main thread; what
// they tell is remembered even when the session has ended by then, so the
// next session starts its sidecar at once.
void SpeechRecognizer::startDeferredPreviewSidecar(uint64_t session) {
  if (startPreviewSidecar(session)) return;
  const Locale requested = recognitionLocale();
  const std::string engineName = displayName(engine_);
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto onMain = [weak, mainQueue = services_.mainQueue](std::function<void(SpeechRecognizer&)> job) {
    mainQueue->async([weak, job = std::move(job)] {
      if (auto self = weak.lock()) job(*self);
    });
  };
  // Runs on the main queue after the background work, so it checks again that the session is still
  // current and that no sidecar became active meanwhile.
  auto classicFallback = [session](SpeechRecognizer& self) {
    const RecognitionSession* s = self.current(session);
    if (s && !s->previewSidecarActive()) self.startClassicLivePreview(session);
  };
  // The task holds what it needs, never the recogniser: only the main queue
  // locks it.
  services_.tasks->detach([analysisService = services_.speechAnalysis, assets = analyzerAssets_, session, requested,
                           engineName, onMain, classicFallback](const CancelToken&) {
    SpeechAnalysis& analysis = *analysisService;
    const auto chosen =
        matchSupportedLocale(requested, analysis.supportedLocales(TranscriberKind::speech), fallbackRecognitionLocale());
    if (!chosen) {
      log("Preview sidecar: the speech transcriber has no locale for " + requested.identifier() +
          ", falling back to Classic live preview");
      onMain(classicFallback);
      return;
    }
    // Compared in normalized form, so that a mere difference in spelling is not logged as a
    // substitution.
    if (normalizedLocaleIdentifier(chosen->identifier()) != normalizedLocaleIdentifier(requested.identifier()))
      log("Preview sidecar: " + requested.identifier() + " unsupported by the speech transcriber, using " +
          chosen->identifier());
    // Stores the requested identifier next to the chosen locale: if "de-AT" is served by "de-DE",
    // the next session asking for "de-AT" still matches in startPreviewSidecar. This job is queued
    // ahead of the configuring one because the start needs both results.
    onMain([chosen = *chosen, requested](SpeechRecognizer& r) {
      r.resolvedPreviewSidecarLocale_ = chosen;
      r.resolvedPreviewSidecarPreferredID_ = requested.identifier();
    });
    const TranscriberModule module = sidecarModule(*chosen);
    const auto format = analysis.bestAvailableAudioFormat({module});
    if (!format) {
      log("Preview sidecar: no compatible transcriber audio format");
      return;
    }
    try {
      // The model has to be in place before the format is stored and an analyzer made; a failure
      // here leaves the remembered format as it was.
      assets->ensure(module, "preview sidecar (" + engineName + ")");
    } catch (const SystemError& error) {
      log("Preview sidecar: speech transcriber setup failed: " + error.localizedDescription() +
          ", falling back to Classic live preview");
      onMain(classicFallback);
      return;
    }
    onMain([format = *format, session](SpeechRecognizer& r) {
      r.configurePreviewSidecarAnalyzer(format);
      if (!r.current(session) || !r.startPreviewSidecar(session)) log("Preview sidecar: setup aborted before configuration");
    });
  });
}

// MARK: classic live preview

// Only the Local AI tap feeds it, so only a Local AI session starts one.
void SpeechRecognizer::startClassicLivePreview(uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s || engine_ != SpeechEngine::parakeetTDT || !isLiveOutputEnabled() || s->previewSidecarActive()) return;
  const auto locale = resolveClassicLocale();
  std::shared_ptr<ClassicRecognizer> recognizer;
  if (locale) recognizer = services_.classicSpeech->makeRecognizer(*locale);
  if (!recognizer || !recognizer->isAvailable()) {
    log("Classic live preview fallback: classic recogniser unavailable");
    return;
  }
  auto request = std::make_shared<ClassicRecognitionRequest>();
  // Needed for any live text at all: handleClassicLivePreviewResult shows and queues only results
  // that are not final.
  request->options.shouldReportPartialResults = true;
  request->options.requiresOnDeviceRecognition = true;
  request->options.taskHint = SpeechTaskHint::dictation;
  request->options.addsPunctuation = true;
  if (auto model = customLanguageModelForSession(*locale, session, "ClassicLivePreview"))
    request->options.customizedLanguageModel = *model;
  PreviewSidecar& sidecar = s->previewSidecar();
  sidecar.attachClassicRequest(request);
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  sidecar.attachClassicTask(recognizer->recognitionTask(
      request, [weak, session](const std::optional<ClassicRecognitionResult>& result, const std::optional<SystemError>& error) {
        if (auto self = weak.lock()) self->handleClassicLivePreviewResult(session, result, error);
      }));
  log("Classic live preview fallback: started for session=" + std::to_string(session) +
      " locale=" + locale->identifier());
}

void SpeechRecognizer::handleClassicLivePreviewResult(uint64_t session, const std::optional<ClassicRecognitionResult>& result,
                                                      const std::optional<SystemError>& error) {
  RecognitionSession* s = current(session);
  if (!s) return;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  // A result and an error may come in the same call, so the two are handled one after the other,
  // not as alternatives.
  if (result) {
    const std::string text = result->bestTranscription.formattedString;
    const std::string stitched = mergeWithPrefix(s->finalPrefix(), text);
    if (!result->isFinal) {
      if (isListening_.value()) {
        // The text is stitched before the hop. If a final "three" extended the prefix "one two" in
        // between, stitching afterwards would give "one two three three". The session is looked up
        // again because it may have ended by then.
        services_.mainQueue->async([weak, session, stitched] {
          auto self = weak.lock();
          RecognitionSession* s = self ? self->current(session) : nullptr;
          if (!s) return;
          self->setPreviewText(stitched);
          if (s->allowLiveUpdates()) self->queueLiveUpdate(stitched, session);
        });
      }
      // Outside the listening check: a partial that comes after listening has ended is no longer
      // shown, but the session still receives it.
      s->commit(stitched);
    } else {
      s->appendToFinalPrefix(text);
    }
  }
  if (error) {
    log("Classic live preview: error " + error->localizedDescription());
    services_.mainQueue->async([weak, session, description = error->localizedDescription()] {
      if (auto self = weak.lock()) self->handleClassicLivePreviewError(session, description);
    });
  }
}

void SpeechRecognizer::handleClassicLivePreviewError(uint64_t session, const std::string& description) {
  if (!current(session) || !isLiveOutputEnabled()) return;
  // The cause is recognised by its wording, in lower case so that capitals do not matter. Other
  // errors change no status text; the caller has already logged them.
  if (unicode::lowercased(description).find("siri and dictation are disabled") == std::string::npos) return;
  liveOutputStatusText_ =
      std::string("Live Output preview unavailable: speech recognition is turned off on this computer.");
  refreshMenuBarText();
}

void SpeechRecognizer::TapContext::feedPreviewSidecar(const PCMBuffer& buffer, const std::string& errorPrefix,
                                                      bool verboseError) const {
  // Takes a copy of the sidecar's parts out of the sink first, so the conversion below runs
  // outside the access to the shared state. Until input, format and converter are all set, buffers
  // are dropped.
  const PreviewSidecarTap sidecar = sink->with([](const SessionTapSink::State& state) { return state.previewSidecar; });
  if (!sidecar.input || !sidecar.format || !sidecar.converter) return;
  try {
    sidecar.input->append(sidecar.converter->convert(buffer, *sidecar.format));
  } catch (const SystemError& error) {
    // A failed conversion costs this one buffer; the sidecar stays attached and the next buffer is
    // tried as usual.
    log(errorPrefix + error.localizedDescription(), verboseError);
  }
}

void SpeechRecognizer::TapContext::feedClassicLivePreview(const PCMBuffer& buffer) const {
  auto request = sink->with([](const SessionTapSink::State& state) { return state.previewSidecar.classicRequest; });
  if (!request) return;
  try {
    // The request gets a copy of its own, since the tap's buffer is only lent for the length of
    // this call.
    request->append(copyPCMBuffer(buffer));
  } catch (const SystemError& error) {
    log("Classic live preview: buffer copy error: " + error.localizedDescription());
  }
}

}  // namespace vk
