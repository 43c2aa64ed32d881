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
#include "recognition/dual/DualPath.h"
#include "recognition/DualCaptureLiveness.h"
#include "recognition/RecognitionSession.h"
#include "recognition/analyzer/AnalyzerResults.h"
#include "textprocessing/CommonWords.h"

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

// Whether `text` holds all of `earlier`'s words first and more after them.
bool continuesText(std::string_view text, std::string_view earlier) {
  const WordList words = normalizedWords(text);
  const WordList start = normalizedWords(earlier);
  return !start.empty() && words.size() > start.size() && std::equal(start.begin(), start.end(), words.begin());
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


std::string level4(double value) { return formatFixed(value, 4); }
long long delayMs(double seconds) { return static_cast<long long>(seconds * 1000 + 0.5); }
size_t trimmedLength(const std::string& text) { return unicode::graphemeCount(unicode::trimmed(text)); }

constexpr double healthProbeDelay = 3.2;
constexpr double bluetoothHealthProbeDelay = 6.0;
constexpr double retryCooldown = 0.34;
constexpr double bluetoothSettleDelay = 0.2;
// How often a probe looks again at decoders that are still decoding, and how
// many times at most: as long as the safety timer waits for them after the
// stop. A decoder that never gets ready, or decodes for a minute without a
// word, is stalled after all.
constexpr double decodingRecheckDelay = 2.0;
constexpr int maxDecodingRechecks = 30;
// A decoder keeping pace with its audio is within a buffer or two of it;
// this far behind or more it is working through a backlog.
constexpr double decodingBacklogSeconds = 0.5;
// Looks at a classic recogniser holding the user's words that is behind its
// audio without a sample more decoded: its last pass over the utterance moves
// no count, and on a busy machine it outlasts a look or two. After these it
// counts as stalled.
constexpr int maxLastPassLooks = 4;
// How long a path torn down before its decoders' finals waits for them.
constexpr double lateFinalWaitSeconds = 30.0;
// A key release this soon after a retry waits for the retry.
constexpr uint64_t stopDeferralNs = 500'000'000;

std::string attemptCounts(const DualAttemptTelemetry& t) {
  return " tapCount=" + n(t.tapCount) + " speechFrames=" + n(t.speechFrameCount) +
         " primaryResults=" + n(t.primaryResultCount) + " classicResults=" + n(t.classicResultCount);
}

// What one attempt's tap counts; used by the tap thread alone (the engine may
// copy the tap block, so the block holds them, not carries them).
struct TapCounters {
  int buffers = 0;
  int speech = 0;
  int primary = 0;
  int classic = 0;
};

// Writes only the session's sink, the path's tap records, the analyzer's
// input and the classic request; logs and everything else hop to the main
// queue. Audio thread.
void handleTap(const TapServices& tap, SessionTapSink& sink, DualTapRecords& records, std::weak_ptr<DualPath> weak,
               const PCMBuffer& buffer, int attempt, std::optional<uint64_t> sessionStart, bool bluetoothInput, TapCounters& counters,
               BufferConverter& converter, const AudioFormat& analyzerFormat, AudioBufferStream& input,
               ClassicRecognitionRequest* classicRequest) {
  if (!sink.isOpen()) return;
  // Held for a restart of the capture, while one may come: a replaced
  // attempt's tap feeds nothing, and what it hears while a soft retry
  // replaces it goes to the retry after what the attempt had.
  records.holdCopy(attempt, buffer);
  if (!records.isCurrent(attempt)) return;
  const WallTime wall = sink.clock().now();
  sink.with([wall](SessionTapSink::State& state) { state.lastTapBufferTime = wall; });
  const std::string tag = "session=" + n(sink.session()) + " attempt=" + n(attempt);

  const CaptureLevel in = tap.processCaptureLevel(buffer);
  const float rms = in.rms, peak = in.peak;
  const bool isSpeech = in.isSpeech;
  // A Bluetooth input delivers digital silence before it really listens.
  if (!bluetoothInput || rms > 1e-5f) tap.signalCaptureBecameActive("dual");

  const uint64_t now = sink.clock().uptimeNanoseconds();
  const auto recorded = records.recordTap(attempt, now, rms, peak, isSpeech);
  if (!recorded) return;
  const auto& [record, firstSpeech] = *recorded;
  counters.buffers = record.tapCount;
  counters.speech = record.speechFrameCount;
  if (record.tapCount == 2) {
    sink.mainQueue().async([weak] {
      if (auto self = weak.lock()) self->resolveStartupRecovery("steady_tap");
    });
  }

  const long long sinceStart = sinceMs(now, sessionStart);
  if (record.tapCount == 1)
    tap.log("DUAL_TAP_FIRST " + tag + " sinceStartMs=" + n(sinceStart) + " frameLength=" + n(buffer.frameLength()) +
            " rms=" + level(rms));
  if (record.tapCount == 2) {
    const long long delta = record.firstTapUptime && now >= *record.firstTapUptime
                                ? static_cast<long long>((now - *record.firstTapUptime) / 1'000'000)
                                : -1;
    tap.log("DUAL_TAP_SECOND " + tag + " sinceStartMs=" + n(sinceStart) + " deltaFromFirstMs=" + n(delta) +
            " rms=" + level(rms));
  }
  if (firstSpeech)
    tap.log("DUAL_SPEECH_FIRST " + tag + " sinceStartMs=" +
            n(millisecondsSince(record.firstSpeechUptime, record.attemptStartUptime)) +
            " tapIndex=" + n(record.firstSpeechTapIndex.value_or(-1)) + " rms=" + level(rms) + " peak=" + level(peak));

  try {
    input.append(converter.convert(buffer, analyzerFormat));
    ++counters.primary;
  } catch (const SystemError& error) {
    tap.log("Dual: buffer conversion error: " + error.localizedDescription());
  }
  try {
    auto copy = copyPCMBuffer(buffer);
    if (classicRequest) {
      classicRequest->append(std::move(copy));
      ++counters.classic;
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

// Buffers to both recognisers, ahead of the live audio: how many each took.
std::pair<int, int> replayBuffers(const std::vector<std::shared_ptr<const PCMBuffer>>& buffers,
                                  AudioBufferStream& continuation, const AudioFormat& analyzerFormat,
                                  BufferConverter& converter, ClassicRecognitionRequest* classicRequest,
                                  const std::string& logPrefix) {
  int primaryYields = 0, classicAppends = 0;
  for (const auto& buffer : buffers) {
    try {
      continuation.append(converter.convert(*buffer, analyzerFormat));
      ++primaryYields;
    } catch (const SystemError& error) {
      log(logPrefix + " primary convert error: " + error.localizedDescription());
    }
    if (!classicRequest) continue;
    try {
      classicRequest->append(copyPCMBuffer(*buffer));
      ++classicAppends;
    } catch (const SystemError& error) {
      log(logPrefix + " classic copy error: " + error.localizedDescription());
    }
  }
  return {primaryYields, classicAppends};
}

}  // namespace

// MARK: the path and its attempts

DualPath::Attempt::~Attempt() {
  // An attempt that goes takes its classic recogniser with it.
  if (classicRequest) classicRequest->endAudio();
  if (classicTask) classicTask->cancel();
}

std::shared_ptr<DualPath> DualPath::create(std::unique_ptr<DualContext> context) {
  return std::shared_ptr<DualPath>(new DualPath(std::move(context)));
}

DualPath::DualPath(std::unique_ptr<DualContext> context)
    : context_(std::move(context)), attempt_(std::make_shared<Attempt>(0)),
      tapRecords_(std::make_shared<DualTapRecords>()) {}

DualPath::~DualPath() {
  if (primary_.input) primary_.input->finish();
  if (primary_.resultsTask) primary_.resultsTask->cancel();
}

std::string DualPath::tag(int attempt) const { return "session=" + n(ctx().session()) + " attempt=" + n(attempt); }

// Dual runs the classic recogniser alone, and pre-warms the analyzer for the
// next session, while the analyzer is not ready.
void DualPath::start() {
  if (ctx().analyzerReady()) {
    startAttempt();
    return;
  }
  log("Dual startup: analyzer not ready, falling back to classic-only session");
  ctx().prewarmAnalyzer();
  classicOnly_ = true;
  log("Dual fallback: classic-only session active");
  ctx().startClassicOnly();
}

void DualPath::stop() {
  if (classicOnly_) {
    ctx().stopClassicOnly();
    return;
  }
  auto keep = shared_from_this();
  if (!ctx().hasFinalized() && !attempt_->immediateFinalizeText) {
    const std::string classic = latestClassicCandidate();
    if (unicode::isBlank(primaryText()) && !unicode::isBlank(classic)) {
      attempt_->immediateFinalizeText = classic;
      log("Dual: captured classic fallback at stop");
      armFastFinalize(0);
    }
  }
  if (primary_.input) {
    primary_.input->finish();
    primary_.input.reset();
  }
  ctx().finalizeAnalyzer(primary_.analyzer, [](const std::optional<SystemError>& error) {
    if (error)
      log("Dual: primary transcriber finalize error: " + error->localizedDescription());
    else
      log("Dual: primary transcriber finalized");
  });
  if (attempt_->classicRequest) attempt_->classicRequest->endAudio();
  // Progress is counted from here: what the decoders still work through after the stop.
  decoderStillDecoding();
  log("Dual FINAL | Primary: '" + primaryText() + "' | Secondary: '" + attempt_->classicText + "'");
  logStopSummary();

  judgePrimaryAtStop();
  if (!ctx().hasFinalized()) ctx().armSafetyTimer();
}

// An empty primary at the stop may only be behind: one that still owes its
// final is judged when the session finalises, by what it has said by then.
void DualPath::judgePrimaryAtStop() {
  if (!unicode::isBlank(primaryText()) || !primaryFinalDue() || ctx().hasFinalized()) {
    reportPrimaryOutcome();
    return;
  }
  primaryVerdictPending_ = true;
  primaryDecodedAtStop_ = attempt_->primaryDecodedSeen;
}

// A primary still decoding without its final is a slow one, not a broken
// one: the primary mode stays. Only one that made no progress after the stop
// counts as empty.
void DualPath::judgePrimaryAtFinalization() {
  if (!std::exchange(primaryVerdictPending_, false)) return;
  if (unicode::isBlank(primaryText()) && primaryFinalDue() &&
      primary_.analyzer->decodedSampleCount() > primaryDecodedAtStop_) {
    log("Dual: primary still decoding at finalisation session=" + n(ctx().session()) +
        "; primary engine mode kept");
    return;
  }
  reportPrimaryOutcome();
}

void DualPath::reportPrimaryOutcome() {
  ctx().reportPrimaryOutcome(unicode::isBlank(primaryText()), unicode::isBlank(attempt_->classicText));
}

bool DualPath::primaryFinalDue() const { return primary_.analyzer && !attempt_->primaryFinished; }

void DualPath::logStopSummary() {
  const auto t = attemptTelemetry();
  const auto [tapBuffers, speechFrames] = tapRecords_->totals();
  const uint64_t now = ctx().clock().uptimeNanoseconds();
  const auto sinceStart = [&t](std::optional<uint64_t> instant) { return n(millisecondsSince(instant, t.attemptStartUptime)); };
  log("DUAL_STOP_SUMMARY session=" + n(ctx().session()) + " tapBuffers=" + n(tapBuffers) + " speechFrames=" +
      n(speechFrames) + " primaryResults=" + n(primaryResultCount_) + " classicResults=" + n(classicResultCount_) +
      " finalPrimaryChars=" + n(trimmedLength(primaryText())) +
      " finalClassicChars=" + n(trimmedLength(attempt_->classicText)) + " attemptTapCount=" + n(t.tapCount) +
      " attemptMaxInterTapGapMs=" + n(t.maxInterTapGapMs) + " firstTapMs=" + sinceStart(t.firstTapUptime) +
      " firstSpeechMs=" + sinceStart(t.firstSpeechUptime) + " attemptAvgRMS=" + level4(t.levels.averageRMS()) +
      " firstPrimaryMs=" + sinceStart(t.firstPrimaryResultUptime) +
      " firstClassicMs=" + sinceStart(t.firstClassicResultUptime) + " attemptMaxRMS=" + level4(t.levels.maxRMS) +
      " attemptMaxPeak=" + level4(t.levels.maxPeak) + " lastTapAgeMs=" + n(millisecondsSince(now, t.lastTapUptime)) +
      " attemptAgeMs=" + n(millisecondsSince(now, t.attemptStartUptime)) + " retryCount=" + n(recoveryRetries_) +
      " recoveryReason=" + lastRecoveryReason_.value_or("none"));
}

void DualPath::captureWillEnd() {
  const uint64_t now = ctx().clock().uptimeNanoseconds();
  if (ctx().engineIsDual()) {
    log("DUAL_STOP_BEGIN session=" + n(ctx().session()) + " attempt=" + n(attempt_->number) +
        " attemptAgeMs=" + n(millisecondsSince(now, attemptTelemetry().attemptStartUptime)) +
        " retryCount=" + n(recoveryRetries_) + " recoveryInFlight=" + formatBool(recoveryInFlight_));
  }
  resolveStartupRecovery("stop_requested");
  attempt_->healthTimer.cancel();
  tapRecords_->stopHolding();
}

void DualPath::finalizationBegan() {
  attempt_->fastFinalizeTimer.cancel();
  judgePrimaryAtFinalization();
}

void DualPath::releaseCapture() {
  classicOnly_ = false;
  classicResetHints_.clear();
  // The classic recogniser and all it said go with the attempt; its number stays until the next begins.
  attempt_ = std::make_shared<Attempt>(attempt_->number);
  if (primary_.input) primary_.input->finish();
  if (primary_.resultsTask) primary_.resultsTask->cancel();
  primary_ = AnalyzerStream{};
}

bool DualPath::holdPrimaryFinalForClassic() {
  Attempt& a = *attempt_;
  if (classicOnly_ || !a.classicTask || a.classicFinished) return false;
  if (a.primaryFinalHeld) return true;
  if (a.classicHasCustomModel) {
    log("Dual: primary final waits for the classic final (custom language model) " + tag(a.number));
  } else if (!classicStillDecoding()) {
    return false;
  } else if (a.classicRequest->options.givesWayToAnotherRecognizer && classicFinalWaitIsBounded() &&
             a.classicTask->undecodedAudioSeconds() > classicBacklogWaitSeconds) {
    decideWithoutClassicFinal();
    return false;
  } else {
    log("Dual: primary final waits for the classic final (classic recogniser still decoding) " + tag(a.number));
  }
  a.primaryFinalHeld = true;
  // Only the classic side can hear the user's words, and a blank primary has
  // none of its own: then the classic final is waited for as long as the
  // safety timer lets it decode.
  if (!classicFinalWaitIsBounded()) return true;
  std::weak_ptr<DualPath> weak = weak_from_this();
  a.classicFinalWait = ctx().mainQueue()->asyncAfter(classicFinalWaitSeconds, [weak] {
    if (auto self = weak.lock()) self->stopWaitingForClassicFinal();
  });
  return true;
}

bool DualPath::classicFinalWaitIsBounded() const {
  return !attempt_->classicHasCustomModel && !unicode::isBlank(primaryText());
}

// Without the user's words the classic recogniser gives way to the primary on
// a busy CPU: far behind its audio, its final would keep the user waiting
// for a text it seldom changes. The final still goes in the record.
void DualPath::decideWithoutClassicFinal() {
  const Attempt& a = *attempt_;
  log("Dual: the primary's final decides without the classic final (classic recogniser " +
      formatFixed(a.classicTask->undecodedAudioSeconds(), 1) + " s behind its audio) " + tag(a.number));
  notePasteBeforeFinals();
  leaveOutClassicWordsSinceLastFinal();
}

void DualPath::stopWaitingForClassicFinal() {
  const Attempt& a = *attempt_;
  if (!ctx().isCurrent() || ctx().hasFinalized() || !a.primaryFinalHeld || a.classicFinished) return;
  log("Dual: no classic final " + formatFixed(classicFinalWaitSeconds, 1) +
      " s after the primary's final; deciding without waiting longer " + tag(a.number));
  notePasteBeforeFinals();
  ctx().requestFinalization();
}

bool DualPath::classicStillDecoding() const {
  const Attempt& a = *attempt_;
  return a.classicTask && !a.classicFinished && !a.classicTask->hasDecodedAllAudio();
}

std::optional<std::string> DualPath::takeImmediateFinal() {
  return std::exchange(attempt_->immediateFinalizeText, std::nullopt);
}

// MARK: start

DualPath::Microphone DualPath::readMicrophone() {
  auto engine = ctx().audioEngine();
  return {engine, engine->inputFormat(0)};
}

void DualPath::startAttempt() {
  const auto analyzerFormat = ctx().analyzerFormat();
  const auto converter = ctx().bufferConverter();
  if (!analyzerFormat || !converter) {
    log("Dual: pre-warmed state invalid, falling back to cold start");
    ctx().startAnalyzerColdStart();
    return;
  }
  const int attempt = ++attemptsStarted_;
  const std::string tag = this->tag(attempt);
  // What an earlier attempt fed ends here; its late results are dropped as stale.
  if (primary_.input) primary_.input->finish();
  beginAttempt(attempt);
  // What the first attempt hears is held until no restart can come; a retry
  // takes what was held for it.
  if (recoveryRetries_ == 0) tapRecords_->holdFor(attempt);
  ctx().installDeviceListeners(attempt);

  const bool adopted = ctx().adoptPreCapture();
  if (adopted) log("DUAL_PRECAPTURE_ADOPTED " + tag);

  // Primary.
  const Locale locale = ctx().locale();
  TranscriberModule module;
  module.locale = locale;
  module.volatileResults = true;
  module.transcriptionConfidence = true;
  bool clmPrimary = false;
  if (ctx().primaryMode() == DualPrimaryEngineMode::dictationTranscriber) {
    module.kind = TranscriberKind::dictation;
    if (ctx().customLanguageHintEnabled()) {
      if (auto model = ctx().customLanguageModel(locale, "Dual/Primary")) {
        module.customizedLanguage = *model;
        log("Dictation transcriber: using the custom language hint (experimental)");
        clmPrimary = true;
      }
    } else {
      log("Dual/Primary: the dictation transcriber's custom language hint disabled for stability");
    }
    module.punctuation = module.emoji = module.etiquetteReplacements = true;
    module.alternativeTranscriptions = true;
    module.audioTimeRange = true;
  } else {
    module.kind = TranscriberKind::speech;
  }
  primary_.transcriber = module;
  primary_.analyzer = ctx().makeAnalyzer(module);
  log(module.kind == TranscriberKind::dictation ? "Dual: primary engine = dictation transcriber (confidence+timeRange)"
                                                : "Dual: primary engine = speech transcriber (recovery mode)");

  // Secondary.
  bool clmSecondary = false;
  std::shared_ptr<ClassicRecognitionRequest> request;
  std::shared_ptr<ClassicRecognizer> recognizer = ctx().makeClassicRecognizer();
  if (!recognizer || !recognizer->isAvailable()) {
    log("Dual: classic recogniser unavailable, running primary only");
  } else {
    const Locale classicLocale = recognizer->locale();
    log("Dual: secondary locale = " + classicLocale.identifier());
    request = std::make_shared<ClassicRecognitionRequest>();
    request->options.shouldReportPartialResults = true;
    request->options.requiresOnDeviceRecognition = true;
    request->options.taskHint = SpeechTaskHint::dictation;
    request->options.addsPunctuation = true;
    log("Dual: enabled punctuation on Classic secondary");
    if (auto model = ctx().customLanguageModel(classicLocale, "Dual/Classic")) {
      request->options.customizedLanguageModel = *model;
      log("Dual: attached custom language model to Classic");
      clmSecondary = true;
      attempt_->classicHasCustomModel = true;
    }
    if (ctx().hasVocabulary()) {
      auto [terms, bundleID] = ctx().contextualStrings();
      request->options.contextualStrings = std::move(terms);
      log("Dual: set " + n(static_cast<long long>(request->options.contextualStrings.size())) +
          " contextualStrings on Classic (targetBID=" + bundleID.value_or("nil") + ")");
    }
    // Without any of the user's words the primary's text is the one the user
    // waits for: two decoders sharing a busy CPU kept both seconds behind.
    request->options.givesWayToAnotherRecognizer = !clmSecondary && request->options.contextualStrings.empty();
    attempt_->classicRequest = request;
    std::weak_ptr<DualPath> weak = weak_from_this();
    attempt_->classicTask = recognizer->recognitionTask(
        request, [weak, attempt](const std::optional<ClassicRecognitionResult>& result,
                                 const std::optional<SystemError>& error) {
          if (auto self = weak.lock()) self->handleClassicResult(attempt, result, error);
        });
    log("Dual: secondary engine = classic recogniser");
  }

  auto input = std::make_shared<AudioBufferStream>();
  primary_.input = input;

  AudioDevices& devices = ctx().audioDevices();
  const bool bluetooth = isDefaultInputDeviceBluetooth(devices);
  if (bluetooth && adopted) log("DUAL_BT_SKIP_RESET " + tag + " reason=fresh_precapture_engine");
  if (bluetooth && !adopted) ctx().resetAudioEngine();

  Microphone mic = readMicrophone();
  const auto inputDevice = defaultInputDeviceID(devices);
  const auto outputDevice = defaultOutputDeviceID(devices);
  log("DUAL_START_BEGIN " + tag + " enginePtr=" + address(mic.engine.get()) + " micSR=" + rate(mic.format.sampleRate) +
      " micCh=" + n(mic.format.channelCount) + " clmPrimary=" + formatBool(clmPrimary) +
      " clmSecondary=" + formatBool(clmSecondary) + " " +
      (inputDevice ? describeInputDevice(devices, *inputDevice) : "inputDevice=unknown") + " " +
      (outputDevice ? describeOutputDevice(devices, *outputDevice) : "outputDevice=unknown"));

  Start start{attempt, bluetooth, adopted, std::move(mic), std::move(input), *analyzerFormat, converter, request};
  if (settleFormat(start)) finishStart(start);
}

void DualPath::finishStart(const Start& start) {
  // A failed start goes to the recovery, which may replace this attempt.
  auto keep = shared_from_this();
  const int attempt = start.attempt;
  const std::string tag = this->tag(attempt);
  const Microphone& mic = start.mic;
  replayPreCaptureSeed(*start.input, start.analyzerFormat, *start.converter, start.request.get(), attempt);
  replayHeldForRetry(start);

  std::weak_ptr<DualPath> weak = weak_from_this();
  ctx().installTap(mic.format, [services = ctx().tapServices(), sink = ctx().tapSink(), records = tapRecords_, weak,
                                attempt,
                                sessionStart = ctx().startUptime(), bluetooth = start.bluetooth,
                                counters = std::make_shared<TapCounters>(), converter = start.converter,
                                target = start.analyzerFormat, input = start.input,
                                request = start.request](const std::shared_ptr<const PCMBuffer>& buffer) {
    handleTap(*services, *sink, *records, weak, *buffer, attempt, sessionStart, bluetooth, *counters, *converter, target, *input,
              request.get());
  });

  const Clock& clock = ctx().clock();
  const uint64_t t0 = clock.uptimeNanoseconds();
  auto latency = [&clock, t0] {
    return formatFixed(static_cast<double>(clock.uptimeNanoseconds() - t0) / 1'000'000.0, 2);
  };
  const bool started = ctx().startCaptureEngine(*mic.engine, [&](const SystemError& error) {
    log("DUAL_START_END " + tag + " startOK=false isRunning=" + formatBool(mic.engine->isRunning()) +
        " startLatencyMs=" + latency());
    log("Dual: engine start failed: " + error.localizedDescription() + ", resetting engine");
  });
  if (!started) return;
  const double latencyMs = static_cast<double>(clock.uptimeNanoseconds() - t0) / 1'000'000.0;
  log("DUAL_START_END " + tag + " startOK=true isRunning=" + formatBool(mic.engine->isRunning()) +
      " startLatencyMs=" + latency());
  if (latencyMs > 250) log("DUAL_START_SLOW " + tag + " startLatencyMs=" + latency());

  primaryInputRate_ = start.analyzerFormat.sampleRate;
  ctx().armStartupProbe(attempt);
  armHealthProbe(attempt);
  if (auto results = ctx().primaryResults(attempt, primaryTelemetry_)) readAnalyzerResults(primary_, std::move(results));
  primary_.analyzer->start(start.input, [mainQueue = ctx().mainQueue()](const std::optional<SystemError>& error) {
    mainQueue->async([error] {
      if (error)
        log("Dual: SA start error: " + error->localizedDescription());
      else
        log("Dual: primary transcriber started");
    });
  });
}

bool DualPath::settleFormat(Start& start) {
  const std::string tag = this->tag(start.attempt);
  AudioDevices& devices = ctx().audioDevices();
  Microphone& mic = start.mic;
  const auto nominal = defaultInputNominalSampleRate(devices);
  if (nominal && rateMismatch(mic.format.sampleRate, *nominal)) {
    const std::string rates = " micSR=" + rate(mic.format.sampleRate) + " inputNominalSR=" + rate(*nominal);
    log("DUAL_FORMAT_MISMATCH " + tag + rates);
    ctx().resetAudioEngine();
    mic = readMicrophone();
    if (!rateMismatch(mic.format.sampleRate, *nominal)) {
      log("DUAL_FORMAT_RESOLVED " + tag + " micSR=" + rate(mic.format.sampleRate));
    } else if (start.bluetooth) {
      // A Bluetooth route switching profiles needs a moment before its rate
      // is right; the attempt goes on after it, unless it ended meanwhile.
      std::weak_ptr<DualPath> weak = weak_from_this();
      attempt_->settleTimer = ctx().mainQueue()->asyncAfter(bluetoothSettleDelay, [weak, start, nominal = *nominal] {
        if (auto self = weak.lock()) self->afterBluetoothSettle(start, nominal);
      });
      return false;
    } else {
      formatStaleAccepted_ = true;
      log("DUAL_FORMAT_OUTPUT_DEVICE_ACCEPTED " + tag + " micSR=" + rate(mic.format.sampleRate) +
          " inputNominalSR=" + rate(*nominal) + " reason=output_device_rate");
    }
    if (!start.bluetooth) return true;
    if (start.adopted)
      log("DUAL_BT_SETTLE_SKIP " + tag + " reason=fresh_precapture_engine micSR=" + rate(mic.format.sampleRate));
  } else {
    if (!start.bluetooth) return true;
    if (start.adopted) {
      log("DUAL_BT_SETTLE_SKIP " + tag + " reason=fresh_precapture_engine micSR=" + rate(mic.format.sampleRate));
    } else {
      ctx().resetAudioEngine();
      mic = readMicrophone();
      log("DUAL_BT_SETTLE_RESET " + tag + " postResetMicSR=" + rate(mic.format.sampleRate) +
          " enginePtr=" + address(mic.engine.get()));
    }
  }
  logStreamDivergence(start);
  return true;
}

void DualPath::afterBluetoothSettle(Start start, double nominal) {
  const std::string tag = this->tag(start.attempt);
  // A stop during the wait has turned the microphone off: it stays off.
  if (!ctx().isCurrent() || !ctx().isListening()) {
    log("Dual: session " + n(ctx().session()) + " ended during the Bluetooth settle; capture not started");
    return;
  }
  Microphone& mic = start.mic;
  ctx().resetAudioEngine();
  mic = readMicrophone();
  if (rateMismatch(mic.format.sampleRate, nominal))
    log("DUAL_FORMAT_BT_STALE_ACCEPTED " + tag + " micSR=" + rate(mic.format.sampleRate) +
        " inputNominalSR=" + rate(nominal));
  else
    log("DUAL_FORMAT_RESOLVED_AFTER_SETTLE " + tag + " micSR=" + rate(mic.format.sampleRate));
  if (start.adopted)
    log("DUAL_BT_SETTLE_SKIP " + tag + " reason=fresh_precapture_engine micSR=" + rate(mic.format.sampleRate));
  logStreamDivergence(start);
  finishStart(start);
}

void DualPath::logStreamDivergence(const Start& start) {
  const auto stream = defaultInputStreamSampleRate(ctx().audioDevices());
  if (stream && rateMismatch(start.mic.format.sampleRate, *stream))
    log("DUAL_BT_STREAM_DIVERGENCE " + tag(start.attempt) + " micSR=" + rate(start.mic.format.sampleRate) +
        " streamSR=" + rate(*stream) + " (using mic format for installTap)");
}

// The words spoken while the trigger key was held, ahead of the live audio, to both recognisers.
void DualPath::replayPreCaptureSeed(AudioBufferStream& continuation, const AudioFormat& analyzerFormat,
                                    BufferConverter& converter, ClassicRecognitionRequest* classicRequest, int attempt) {
  const std::string tag = this->tag(attempt);
  const PreCaptureSeed seed = ctx().takePreCaptureSeed();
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
  std::vector<std::shared_ptr<const PCMBuffer>> buffers;
  const std::span<const float> samples(seed.samples);
  for (size_t offset = 0; offset < count; offset += chunk) {
    auto buffer = makeSeedBuffer(samples.subspan(offset, std::min(chunk, count - offset)));
    if (!buffer) break;
    buffers.push_back(std::move(buffer));
  }
  for (const auto& buffer : buffers) tapRecords_->hold(attempt, buffer);
  const auto [primaryYields, classicAppends] =
      replayBuffers(buffers, continuation, analyzerFormat, converter, classicRequest, "DUAL_SEED_REPLAY");
  log("DUAL_SEED_REPLAY_DONE " + tag + " primaryYields=" + n(primaryYields) + " classicAppends=" + n(classicAppends));
}

// What the replaced attempt was given and its tap heard until it came off
// with the seed, to both recognisers of the retry, before the live audio.
void DualPath::replayHeldForRetry(const Start& start) {
  const auto held = tapRecords_->takeHeld(start.attempt);
  if (!held.buffers.empty()) {
    const auto [primaryYields, classicAppends] =
        replayBuffers(held.buffers, *start.input, start.analyzerFormat, *start.converter, start.request.get(),
                      "DUAL_RETRY_REPLAY");
    log("DUAL_RETRY_REPLAY " + tag(start.attempt) + " buffers=" + n(static_cast<long long>(held.buffers.size())) +
        " seconds=" + formatFixed(held.seconds, 2) + " primaryYields=" + n(primaryYields) +
        " classicAppends=" + n(classicAppends));
  }
  if (held.droppedSeconds > 0)
    log("DUAL_RETRY_REPLAY_DROPPED " + tag(start.attempt) + " droppedSeconds=" + formatFixed(held.droppedSeconds, 2) +
        " heldSeconds=" + formatFixed(held.seconds, 2) + ": the retry holds at most " +
        formatFixed(DualTapRecords::maxHeldSeconds, 0) + " s of what was said before it; the rest never reached " +
        "its recognisers");
}

// MARK: attempt records

void DualPath::beginAttempt(int attempt) {
  attempt_ = std::make_shared<Attempt>(attempt);
  startAttemptRecords(DualAttemptTelemetry(ctx().clock().uptimeNanoseconds()));
}

// The recovery empties the record entirely, its start included.
void DualPath::resetAttemptTelemetry() {
  attempt_ = std::make_shared<Attempt>(0);
  startAttemptRecords(DualAttemptTelemetry());
  formatStaleAccepted_ = false;
}

void DualPath::startAttemptRecords(const DualAttemptTelemetry& telemetry) {
  tapRecords_->beginAttempt(attempt_->number, telemetry);
}

DualAttemptTelemetry DualPath::attemptTelemetry() const { return tapRecords_->attempt(); }

DualTapRecords::Totals DualPath::tapTotals() const { return tapRecords_->totals(); }

bool DualPath::isCurrentAttempt(int attempt) const { return attempt == attempt_->number; }

// MARK: primary results

bool DualPath::acceptPrimaryResult(int attempt, bool standalone, bool isFinal) {
  const bool listening = ctx().isListening();
  const uint64_t session = ctx().session();
  if (ctx().engineIsDual()) {
    const bool currentAttempt = classicOnly_ || standalone || attempt == attempt_->number;
    if (!currentAttempt) {
      if (!attempt_->didLogStalePrimaryDrop) {
        attempt_->didLogStalePrimaryDrop = true;
        log("DUAL_RESULT_DROPPED_STALE_PRIMARY session=" + n(session) + " attempt=" + n(attempt) +
            " activeAttempt=" + n(attempt_->number) + " isListening=" + formatBool(listening));
      }
      return false;
    }
  }
  if (!ctx().engineIsDual() || classicOnly_) return true;
  if (isFinal && !listening) attempt_->primaryFinished = true;
  const int shownAttempt = standalone ? attempt_->number : attempt;
  const uint64_t now = ctx().clock().uptimeNanoseconds();
  if (!listening && !didLogLatePrimaryResult_) {
    didLogLatePrimaryResult_ = true;
    log("DUAL_RESULT_AFTER_STOP_PRIMARY session=" + n(session) + " attempt=" + n(shownAttempt) + " sinceStartMs=" +
        n(sinceMs(now, ctx().startUptime())) + " sinceStopMs=" + n(sinceMs(now, ctx().stopUptime())) +
        " isFinal=" + formatBool(isFinal));
  }
  ++primaryResultCount_;
  const auto [count, first, attemptStart] = tapRecords_->recordPrimaryResult(now);
  attempt_->primaryResults = count;
  if (first && !didLogFirstPrimaryResult_) {
    didLogFirstPrimaryResult_ = true;
    log("DUAL_RESULT_FIRST_PRIMARY session=" + n(session) + " attempt=" + n(shownAttempt) + " sinceStartMs=" +
        n(sinceMs(now, ctx().startUptime())) + " sinceAttemptMs=" + n(sinceAttemptMs(now, attemptStart)) +
        " sinceStopMs=" + n(sinceMs(now, ctx().stopUptime())) + " isFinal=" + formatBool(isFinal));
    resolveStartupRecovery("first_primary_result");
    if (!ctx().isCurrent()) return false;
  }
  return true;
}

void DualPath::notePrimaryAlternatives(const std::string& display, const std::vector<std::string>& alternatives) {
  if (!ctx().engineIsDual() || classicOnly_ || alternatives.empty()) return;
  const std::string key = unicode::lowercased(unicode::trimmed(display));
  std::vector<std::string> kept;
  for (const auto& alternative : alternatives) {
    const std::string lower = unicode::lowercased(unicode::trimmed(alternative));
    if (!lower.empty() && lower != key) kept.push_back(alternative);
  }
  attempt_->primaryAlternatives = std::move(kept);
}

void DualPath::logPrimaryEvent(int attempt, bool standalone, bool isFinal, size_t textChars) {
  if (!ctx().engineIsDual() || classicOnly_) return;
  const int idx = attempt_->primaryResults;
  if (!(isFinal || idx < 4 || idx % 10 == 0)) return;
  const uint64_t now = ctx().clock().uptimeNanoseconds();
  const auto attemptStart = attemptTelemetry().attemptStartUptime;
  log("DUAL_RESULT_EVENT_PRIMARY session=" + n(ctx().session()) + " attempt=" +
      n(standalone ? attempt_->number : attempt) + " idx=" + n(idx) + " isFinal=" + formatBool(isFinal) +
      " textChars=" + n(static_cast<long long>(textChars)) + " sinceAttemptMs=" + n(sinceAttemptMs(now, attemptStart)) +
      " sinceStopMs=" + n(sinceMs(now, ctx().stopUptime())));
}

// MARK: classic results

void DualPath::handleClassicResult(int attempt, const std::optional<ClassicRecognitionResult>& result,
                                   const std::optional<SystemError>& error) {
  if (pastedBeforeFinals_) {
    if (result && result->isFinal && attempt == attempt_->number) takeLateClassicFinal(*result);
    return;
  }
  if (!ctx().isCurrent()) return;
  auto keep = shared_from_this();
  const uint64_t session = ctx().session();
  const bool dual = ctx().engineIsDual();
  const bool listening = ctx().isListening();
  if (dual && attempt_->number != attempt) {
    if (!attempt_->didLogStaleClassicDrop) {
      attempt_->didLogStaleClassicDrop = true;
      log("DUAL_RESULT_DROPPED_STALE_CLASSIC session=" + n(session) + " attempt=" + n(attempt) +
          " activeAttempt=" + n(attempt_->number) + " isListening=" + formatBool(listening));
    }
    return;
  }
  std::shared_ptr<Attempt> a = attempt_;
  if (result) {
    const std::string tag = this->tag(attempt);
    const bool isFinal = result->isFinal;
    const bool counted = dual && !classicOnly_;
    const uint64_t now = ctx().clock().uptimeNanoseconds();
    const long long sinceStart = sinceMs(now, ctx().startUptime());
    const long long sinceStop = sinceMs(now, ctx().stopUptime());
    if (dual && !listening && !didLogLateClassicResult_) {
      didLogLateClassicResult_ = true;
      log("DUAL_RESULT_AFTER_STOP_CLASSIC " + tag + " sinceStartMs=" + n(sinceStart) + " sinceStopMs=" +
          n(sinceStop) + " isFinal=" + formatBool(isFinal));
    }
    int idx = 0;
    std::optional<uint64_t> attemptStart;
    if (counted) {
      ++classicResultCount_;
      const auto [count, first, start] = tapRecords_->recordClassicResult(now);
      idx = count;
      attemptStart = start;
      a->classicResults = idx;
      if (first && !didLogFirstClassicResult_) {
        didLogFirstClassicResult_ = true;
        log("DUAL_RESULT_FIRST_CLASSIC " + tag + " sinceStartMs=" + n(sinceStart) +
            " sinceAttemptMs=" + n(sinceAttemptMs(now, start)) + " sinceStopMs=" + n(sinceStop) +
            " isFinal=" + formatBool(isFinal));
        resolveStartupRecovery("first_classic_result");
      }
    }
    a->classicLastResultTime = ctx().clock().now();
    if (isFinal && !listening) a->classicFinished = true;
    if (listening && !isFinal) ctx().noteRecognitionProgress();

    std::string text = classicResultText(*result);
    if (!unicode::isBlank(text)) {
      a->classicLastNonEmptyText = text;
    } else if (isFinal) {
      text = a->classicLastNonEmptyText;
      if (!unicode::isBlank(text)) log("Dual/Classic: final text empty, reusing last non-empty secondary result");
    }
    const std::string trimmed = unicode::trimmed(text);
    if (counted && (isFinal || idx < 4 || idx % 10 == 0))
      log("DUAL_RESULT_EVENT_CLASSIC " + tag + " idx=" + n(idx) + " isFinal=" + formatBool(isFinal) +
          " textChars=" + n(static_cast<long long>(unicode::graphemeCount(trimmed))) +
          " sinceAttemptMs=" + n(sinceAttemptMs(now, attemptStart)) + " sinceStopMs=" + n(sinceStop));

    // Until the primary says something, the classic side keeps the preview alive.
    if (listening && !trimmed.empty() && !ctx().previewSidecarActive() && a->primaryResults == 0) {
      std::weak_ptr<DualPath> weak = weak_from_this();
      ctx().mainQueue()->async([weak, text] {
        auto self = weak.lock();
        if (!self || !self->ctx().isCurrent() || !self->ctx().isListening() || self->attempt_->primaryResults != 0)
          return;
        self->ctx().publishPreview(text);
      });
      ctx().offerLiveText(text);
    }

    takeClassicText(*a, text);
    if (isFinal) a->atClassicFinal = {a->classicText, a->classicBestText, a->classicStitchedText};

    const auto words = splitOnWhitespace(text);
    const auto trigger = std::find_if(words.begin(), words.end(), isCapsTriggerWord);
    if (trigger != words.end()) {
      a->classicCapsHint = text;
      if (!ctx().hasCachedCapsTrigger()) {
        CachedCapsTrigger cached;
        cached.word = std::string(*trigger);
        if (trigger != words.begin()) cached.beforeWord = std::string(*(trigger - 1));
        if (trigger + 1 != words.end()) cached.afterWord = std::string(*(trigger + 1));
        log("Dual/Classic: cached trigger from Classic intermediate: word='" + cached.word + "' before='" +
            cached.beforeWord.value_or("nil") + "' after='" + cached.afterWord.value_or("nil") + "'");
        ctx().cacheCapsTrigger(std::move(cached));
      }
    }

    verboseLog("Dual/Classic partial: '" + text + "' final=" + formatBool(isFinal));
    verboseLog("Dual COMPARE | Primary: '" + ctx().transcribedText() + "' | Secondary: '" + text + "'");

    // A fallback captured at the stop is older than this final.
    if (isFinal && !listening && !ctx().hasFinalized() && a->immediateFinalizeText)
      a->immediateFinalizeText = latestClassicCandidate();
    if (isFinal && !listening && !ctx().hasFinalized() && unicode::isBlank(primaryText()) && !trimmed.empty()) {
      a->fastFinalizeTimer.cancel();
      log("Dual/Classic isFinal, finalizing immediately (primary empty)");
      const std::string best = DualClassicCandidatePolicy::classicCandidate(a->classicBestText,
                                                                            a->classicStitchedText, a->classicText);
      a->immediateFinalizeText = DualClassicCandidatePolicy::resolveFinalText(
          text, best, static_cast<int>(classicResetHints_.size()));
      ctx().requestFinalization();
    } else if (isFinal && a->primaryFinalHeld && !listening && !ctx().hasFinalized()) {
      log("Dual/Classic isFinal, finalizing with the primary's final that waited for it");
      ctx().requestFinalization();
    } else if (isFinal) {
      log("Dual/Classic isFinal (log only, primary drives paste)");
    }
  }
  if (error) {
    log("Dual/Classic error: " + error->localizedDescription());
    // No classic final will come: what waited for it goes on without it.
    if (a->primaryFinalHeld && !listening && !ctx().hasFinalized()) {
      a->classicFinished = true;
      ctx().requestFinalization();
    } else if (a->fastFallbackWaits && !listening && !ctx().hasFinalized() && unicode::isBlank(primaryText())) {
      a->classicFinished = true;
      finalizeWithClassicFallback();
    }
  }
}

// The classic recogniser sometimes starts its transcript over mid-utterance:
// what it said before is stitched ahead of the new text, and the best
// reading so far is kept apart.
void DualPath::takeClassicText(Attempt& a, const std::string& text) {
  const std::string old = a.classicText;
  const size_t oldCount = unicode::graphemeCount(old);
  const size_t newCount = unicode::graphemeCount(text);
  const bool reset = oldCount >= 10 && newCount < oldCount / 2;
  if (reset) {
    const std::string hint = resetHint(text);
    if (!hint.empty()) {
      classicResetHints_.push_back(hint);
      log("Dual/Classic: reset detected (" + n(static_cast<long long>(oldCount)) + " → " +
          n(static_cast<long long>(newCount)) + "): hint='" + hint + "'");
    }
  }
  a.classicText = text;
  updateClassicSessionHints(text);
  if (reset) {
    const std::string discarded = trimmedOfSpaces(old);
    if (!discarded.empty() && discarded != a.classicLastAppended) {
      std::string& stitched = a.classicStitchedText;
      if (stitched.empty())
        stitched = discarded;
      else if (stitched.back() == ' ')
        stitched += discarded;
      else
        stitched += " " + discarded;
      a.classicLastAppended = discarded;
    }
  }
  const std::string latest = trimmedOfSpaces(text);
  const std::string& stitched = a.classicStitchedText;
  std::string candidate;
  if (latest.empty())
    candidate = stitched;
  else if (stitched.empty())
    candidate = latest;
  else
    candidate = stitched + (stitched.back() == ' ' ? "" : " ") + latest;
  // A candidate that goes on from the best text is that reading with more
  // words heard, not a rival reading: weighing the two would keep the
  // shorter one and lose the words spoken last.
  if (continuesText(candidate, a.classicBestText)) {
    a.classicBestText = candidate;
    return;
  }
  // The policy copies the vocabulary: made only when it has to weigh.
  const ClassicAssistPolicy policy{ctx().vocabularyTerms(), classicSessionHintCounts_, 12, 18, 24};
  if (policy.shouldReplaceBestClassicText(candidate, a.classicBestText))
    a.classicBestText = candidate;
  // A reading kept for its words is still followed to the end of what was said.
  else if (auto longer =
               DualClassicCandidatePolicy::withLaterTail(a.classicBestText, candidate, policy.vocabularyTerms))
    a.classicBestText = std::move(*longer);
}

// Words the classic side keeps hearing become hints for choosing its best text.
void DualPath::updateClassicSessionHints(const std::string& classicText) {
  const auto vocabulary = ctx().lowercasedVocabulary();
  const auto classicHints = hintWords(classicText, vocabulary);
  if (classicHints.empty()) return;
  auto updated = ClassicAssistPolicy::updateSessionHints(classicSessionHintCounts_, classicSessionHintCandidates_,
                                                         classicHints, hintWords(ctx().transcribedText(), vocabulary));
  classicSessionHintCounts_ = std::move(updated.counts);
  classicSessionHintCandidates_ = std::move(updated.candidates);
}

// MARK: fast finalise and safety interval

// The primary's results are the session's committed text; the classic
// side's partials only ever reach the preview.
std::string DualPath::primaryText() const { return ctx().committedText(); }

std::string DualPath::latestClassicCandidate() const {
  const Attempt& a = *attempt_;
  const std::string candidate =
      DualClassicCandidatePolicy::classicCandidate(a.classicBestText, a.classicStitchedText, a.classicText);
  if (!unicode::isBlank(a.classicText))
    return DualClassicCandidatePolicy::resolveFinalText(a.classicText, candidate,
                                                         static_cast<int>(classicResetHints_.size()));
  if (!unicode::isBlank(candidate)) return candidate;
  return a.classicText;
}

void DualPath::armFastFinalize(int rearmCount) {
  const auto timing = DualClassicCandidatePolicy::fastFinalizeTiming(latestClassicCandidate(), ctx().accuracyOverSpeed());
  std::weak_ptr<DualPath> weak = weak_from_this();
  attempt_->fastFinalizeTimer = ctx().mainQueue()->asyncAfter(
      rearmCount == 0 ? timing.firstDelay : timing.rearmDelay, [weak, rearmCount] {
        if (auto self = weak.lock()) self->fireFastFinalize(rearmCount);
      });
}

void DualPath::fireFastFinalize(int rearmCount) {
  if (!ctx().isCurrent() || ctx().hasFinalized()) return;
  if (!unicode::isBlank(primaryText())) return;  // the primary spoke after all; its own path finalises
  const auto timing = DualClassicCandidatePolicy::fastFinalizeTiming(latestClassicCandidate(), ctx().accuracyOverSpeed());
  if (attempt_->classicLastResultTime && rearmCount <= 3) {
    const double age =
        std::chrono::duration<double>(ctx().clock().now() - *attempt_->classicLastResultTime).count();
    if (age < timing.quietWindow) {
      armFastFinalize(rearmCount + 1);
      return;
    }
  }
  // A classic recogniser still behind its audio has not said all it heard:
  // its final finalises at once (its error, with what it said), or the
  // primary's final or the safety timer does.
  if (classicStillDecoding()) {
    attempt_->fastFallbackWaits = true;
    attempt_->fastFinalizeTimer = WorkItem();
    log("Dual: fast fallback waits for the classic final (classic recogniser still decoding) " +
        tag(attempt_->number));
    return;
  }
  finalizeWithClassicFallback();
}

void DualPath::finalizeWithClassicFallback() {
  const std::string classic = latestClassicCandidate();
  if (unicode::isBlank(classic)) return;
  attempt_->immediateFinalizeText = classic;
  attempt_->fastFinalizeTimer = WorkItem();
  log("Dual: fast fallback finalize using latest classic partial");
  notePasteBeforeFinals();
  ctx().requestFinalization();
}

double DualPath::safetyTimeoutInterval() const {
  if (!unicode::isBlank(primaryText())) return 1.25;
  if (unicode::isBlank(attempt_->classicText)) return 3.0;
  const bool accuracy = ctx().accuracyOverSpeed();
  const auto& immediate = attempt_->immediateFinalizeText;
  if (immediate && !unicode::isBlank(*immediate)) return accuracy ? 1.6 : 1.0;
  return accuracy ? 1.9 : 1.2;
}

bool DualPath::decoderProgressed(double backlogSeconds) {
  Attempt& a = *attempt_;
  bool progressing = false;
  // A decoder still loading its model has decoded nothing yet, and is not stalled either.
  auto look = [&progressing, backlogSeconds](bool finished, bool preparing, uint64_t decoded, uint64_t& seen,
                                             double behind) {
    if (!finished && (preparing || (decoded > seen && behind > backlogSeconds))) progressing = true;
    seen = std::max(seen, decoded);
  };
  if (a.classicTask)
    look(a.classicFinished, a.classicTask->isPreparing(), a.classicTask->decodedSampleCount(), a.classicDecodedSeen,
         a.classicTask->undecodedAudioSeconds());
  if (primary_.analyzer)
    look(a.primaryFinished, primary_.analyzer->isPreparing(), primary_.analyzer->decodedSampleCount(),
         a.primaryDecodedSeen, primaryUndecodedSeconds());
  return progressing;
}

// The analyzer decodes its input in the format it asked for: what it was
// given and has not decoded yet, in seconds.
double DualPath::primaryUndecodedSeconds() const {
  if (!primary_.analyzer || !primary_.input || !(primaryInputRate_ > 0)) return 0;
  const double decoded = static_cast<double>(primary_.analyzer->decodedSampleCount()) / primaryInputRate_;
  return std::max(0.0, primary_.input->appendedSeconds() - decoded);
}

bool DualPath::decoderStillDecoding() {
  Attempt& a = *attempt_;
  const bool progressing = decoderProgressed(-1);
  if (progressing) {
    a.lastPassLooks = 0;
    return true;
  }
  if (!a.primaryFinalHeld || !a.classicHasCustomModel || !classicStillDecoding() || a.lastPassLooks >= maxLastPassLooks)
    return false;
  ++a.lastPassLooks;
  return true;
}

// MARK: finals after a best-effort paste

void DualPath::notePasteBeforeFinals() {
  if (classicOnly_ || !awaitsFinal()) return;
  pastedBeforeFinals_ = true;
  const Attempt& a = *attempt_;
  log("Dual: pasting before the decoders' finals session=" + n(ctx().session()) +
      " classicPending=" + formatBool(a.classicTask && !a.classicFinished) +
      " primaryPending=" + formatBool(primary_.analyzer && !a.primaryFinished));
  if (a.primaryFinalHeld) leaveOutClassicWordsSinceLastFinal();
}

// What a classic recogniser still behind its audio said since its last final
// is of less of the speech than the primary's final: it may not win over it.
// Not so for the user's words, nor against a blank primary.
void DualPath::leaveOutClassicWordsSinceLastFinal() {
  Attempt& a = *attempt_;
  if (!classicStillDecoding() || !classicFinalWaitIsBounded()) return;
  if (a.classicText != a.atClassicFinal.text || a.classicBestText != a.atClassicFinal.best || a.immediateFinalizeText)
    log("Dual: the decision leaves out the classic side's words since its last final " + tag(a.number));
  a.classicText = a.atClassicFinal.text;
  a.classicBestText = a.atClassicFinal.best;
  a.classicStitchedText = a.atClassicFinal.stitched;
  a.immediateFinalizeText.reset();
}

bool DualPath::awaitsFinal() const {
  const Attempt& a = *attempt_;
  return (a.classicTask && !a.classicFinished) || (primary_.analyzer && !a.primaryFinished);
}

bool DualPath::awaitsLateFinal() const { return pastedBeforeFinals_ && awaitsFinal(); }

void DualPath::takeLateClassicFinal(const ClassicRecognitionResult& result) {
  Attempt& a = *attempt_;
  if (a.classicFinished) return;
  a.classicFinished = true;
  std::string text = classicResultText(result);
  if (unicode::isBlank(text)) text = a.classicLastNonEmptyText;
  log("DUAL_LATE_FINAL_CLASSIC " + tag(a.number) + " textChars=" + n(static_cast<long long>(trimmedLength(text))));
  if (unicode::isBlank(text)) return;
  takeClassicText(a, text);
  // The fast fallback's paste is still on its way: it takes the final instead.
  if (ctx().isCurrent() && !ctx().hasFinalized() && a.immediateFinalizeText) {
    a.immediateFinalizeText = latestClassicCandidate();
    return;
  }
  ctx().offerLateFinal(latestClassicCandidate(), LateFinalSide::classic);
}

void DualPath::waitForLateFinal(std::string primaryPrefix) {
  latePrimaryPrefix_ = std::move(primaryPrefix);
  log("Dual: waiting for the late final of session " + n(ctx().session()));
  std::weak_ptr<DualPath> weak = weak_from_this();
  lateFinalTimer_ = ctx().mainQueue()->asyncAfter(lateFinalWaitSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    log("Dual: the late final of session " + n(self->ctx().session()) + " did not come");
    self->ctx().lateFinalWaitEnded();
  });
}

void DualPath::takeLatePrimaryFinal(const std::string& text) {
  Attempt& a = *attempt_;
  if (!pastedBeforeFinals_ || a.primaryFinished) return;
  a.primaryFinished = true;
  const std::string merged = mergeWithPrefix(latePrimaryPrefix_, text);
  log("DUAL_LATE_FINAL_PRIMARY " + tag(a.number) + " textChars=" + n(static_cast<long long>(trimmedLength(merged))));
  if (!unicode::isBlank(merged)) ctx().offerLateFinal(merged, LateFinalSide::primary);
}

// MARK: health probe

void DualPath::armHealthProbe(int attempt) {
  attempt_->healthTimer.cancel();
  attempt_->healthDeferrals = 0;
  attempt_->decodingRechecks = 0;
  const double delay = isDefaultInputDeviceBluetooth(ctx().audioDevices()) ? bluetoothHealthProbeDelay : healthProbeDelay;
  const uint64_t now = ctx().clock().uptimeNanoseconds();
  log("DUAL_WATCHDOG_ARM " + tag(attempt) + " kind=healthProbe delayMs=" + n(delayMs(delay)) +
      " attemptAgeMs=" + n(millisecondsSince(now, attemptTelemetry().attemptStartUptime)));
  scheduleHealthCheck(attempt, delay, HealthCheck::probe);
}

void DualPath::scheduleHealthCheck(int attempt, double delay, HealthCheck check) {
  std::weak_ptr<DualPath> weak = weak_from_this();
  attempt_->healthTimer = ctx().mainQueue()->asyncAfter(delay, [weak, attempt, check] {
    if (auto self = weak.lock()) self->fireHealthCheck(attempt, check);
  });
}

void DualPath::fireHealthCheck(int attempt, HealthCheck check) {
  if (!ctx().isCurrent() || !ctx().isListening() || !ctx().engineIsDual() || classicOnly_ ||
      attempt != attempt_->number)
    return;
  auto keep = shared_from_this();
  const uint64_t now = ctx().clock().uptimeNanoseconds();
  const auto t = attemptTelemetry();
  const auto verdict = dual_liveness::healthVerdict(t);
  const int64_t attemptAge = millisecondsSince(now, t.attemptStartUptime);
  const std::string since = n(sinceMs(now, ctx().startUptime()));
  const std::string lastTapAge = n(millisecondsSince(now, t.lastTapUptime));
  const std::string id = " " + tag(attempt);
  int& deferrals = attempt_->healthDeferrals;
  if (check == HealthCheck::probe) {
    log("DUAL_WATCHDOG_FIRE" + id + " kind=healthProbe t=" + since + " attemptAgeMs=" + n(attemptAge) +
        attemptCounts(t) + " lastTapAgeMs=" + lastTapAge + " decision=" + dual_liveness::name(verdict));
    log("DUAL_HEALTH_CHECK" + id + " t=" + since + " hasTap=" + formatBool(t.tapCount >= 1) +
        " hasSpeech=" + formatBool(t.speechFrameCount >= 1) + " hasPrimary=" + formatBool(t.primaryResultCount >= 1) +
        " hasClassic=" + formatBool(t.classicResultCount >= 1) + " avgRMS=" + level4(t.levels.averageRMS()) +
        " maxRMS=" + level4(t.levels.maxRMS) + " maxPeak=" + level4(t.levels.maxPeak) + " lastTapAgeMs=" + lastTapAge +
        " attemptAgeMs=" + n(attemptAge) + " decision=" + dual_liveness::name(verdict));
  } else if (check != HealthCheck::decodingRecheck) {
    log("DUAL_HEALTH_DEFER_RECHECK" + id + " deferral=" + n(deferrals) + " attemptAgeMs=" + n(attemptAge) +
        " decision=" + dual_liveness::name(verdict) + attemptCounts(t));
  }
  // The capture is taken for alive from here on: no restart will need what was held for one.
  if (verdict == DualCaptureLivenessDecision::healthy) {
    tapRecords_->stopHolding();
    return;
  }
  // The output device's rate was accepted for the input: buffers without
  // speech are what that looks like, not a dead capture.
  if (verdict == DualCaptureLivenessDecision::tapWithoutUsableCapture && formatStaleAccepted_) {
    if (check == HealthCheck::probe)
      log("DUAL_HEALTH_SKIP_FORMAT_STALE" + id + " decision=tapWithoutUsableCapture tapCount=" + n(t.tapCount) +
          " reason=output_device_rate_accepted");
    tapRecords_->stopHolding();
    return;
  }
  // No result yet from a decoder that keeps decoding is a slow decoder, not a
  // stalled one: resetting it would throw away what it has heard. Without
  // speech-level audio, one that keeps pace with a silent microphone proves
  // nothing; one still working through a backlog of what it was given (a
  // busy machine, a quiet speaker) is no dead capture either.
  bool slowDecoder = false;
  if (attempt_->decodingRechecks < maxDecodingRechecks) {
    if (verdict == DualCaptureLivenessDecision::engineProcessingStall)
      slowDecoder = decoderStillDecoding();
    else if (verdict == DualCaptureLivenessDecision::tapWithoutUsableCapture)
      slowDecoder = decoderProgressed(decodingBacklogSeconds);
  }
  if (slowDecoder) {
    ++attempt_->decodingRechecks;
    const auto behindMs = [](double seconds) { return n(static_cast<long long>(seconds * 1000)); };
    log("DUAL_HEALTH_DECODING" + id + " decision=" + dual_liveness::name(verdict) + " attemptAgeMs=" +
        n(attemptAge) + " classicDecoded=" + n(static_cast<long long>(attempt_->classicDecodedSeen)) +
        " primaryDecoded=" + n(static_cast<long long>(attempt_->primaryDecodedSeen)) +
        " classicBehindMs=" + behindMs(attempt_->classicTask ? attempt_->classicTask->undecodedAudioSeconds() : 0) +
        " primaryBehindMs=" + behindMs(primaryUndecodedSeconds()) + " recheckMs=" + n(delayMs(decodingRecheckDelay)));
    scheduleHealthCheck(attempt, decodingRecheckDelay, HealthCheck::decodingRecheck);
    return;
  }
  if (check != HealthCheck::secondRecheck) {
    if (auto wait = dual_liveness::speechGraceLeftMs(t, attemptAge, deferrals)) {
      const int deferral = ++deferrals;
      log("DUAL_HEALTH_DEFER" + id + " deferral=" + n(deferral) + "/2 deferMs=" + n(*wait) +
          " firstSpeechMs=" + n(*dual_liveness::firstSpeechMs(t)) + " attemptAgeMs=" + n(attemptAge) +
          " decision=engineProcessingStall");
      const HealthCheck next = check == HealthCheck::probe ? HealthCheck::firstRecheck : HealthCheck::secondRecheck;
      scheduleHealthCheck(attempt, static_cast<double>(*wait) / 1000.0, next);
      return;
    }
  }
  startupRecovery(SessionEngineKind::dual, dual_liveness::recoveryReason(verdict));
}

// MARK: recovery

void DualPath::startupRecovery(SessionEngineKind kind, const std::string& reason) {
  if (!ctx().isCurrent() || !ctx().isListening()) return;
  if (ctx().stopRequested()) {
    if (kind == SessionEngineKind::dual) {
      const auto t = attemptTelemetry();
      const uint64_t now = ctx().clock().uptimeNanoseconds();
      log("Startup recovery skipped (dual): stop already requested reason=" + reason + " attempt=" +
          n(attempt_->number) + " attemptAgeMs=" + n(millisecondsSince(now, t.attemptStartUptime)) + attemptCounts(t));
    } else {
      log(std::string("Startup recovery skipped (") + captureLabel(kind) + "): stop already requested");
    }
    return;
  }
  recover(std::string("Startup recovery: ") + captureLabel(kind) + " " + reason, reason);
}

void DualPath::recover(const std::string& prefix, const std::string& reason) {
  auto keep = shared_from_this();
  const uint64_t session = ctx().session();
  lastRecoveryReason_ = reason;
  const uint64_t now = ctx().clock().uptimeNanoseconds();
  const auto t = attemptTelemetry();
  const int attempt = attempt_->number;
  const std::string attemptAge = n(millisecondsSince(now, t.attemptStartUptime));
  if (recoveryRetries_ == 0) {
    log("DUAL_RECOVERY_TRIGGER session=" + n(session) + " reason=" + reason + " retry=1/1 attempt=" + n(attempt) +
        " attemptAgeMs=" + attemptAge + attemptCounts(t));
    recoveryRetries_ = 1;
    disableCLMOnRetry_ = true;
    log("DUAL_RECOVERY_RETRY_CLM_DISABLED session=" + n(session));
    recoveryInFlight_ = true;
    recoveryDeferralDeadline_ = now + stopDeferralNs;
    log(prefix + ", soft retry (attempt 1/1) after cooldown");
    log("DUAL_ENGINE_SOFT_RESET session=" + n(session) + " attempt=" + n(attempt) + " reason=" + reason);
    // The tap goes only with the capture below: until then it hears for the retry.
    tapRecords_->holdForRetry(attempt);
    resetAttemptTelemetry();
    ctx().recoveryWillRestart();
    if (!ctx().isCurrent()) return;
    ctx().releaseCapture();
    ctx().restartAfter(retryCooldown);
    return;
  }
  log("DUAL_RECOVERY_EXHAUSTED session=" + n(session) + " reason=" + reason + " retries=" + n(recoveryRetries_) +
      "/1 attempt=" + n(attempt) + " attemptAgeMs=" + attemptAge + attemptCounts(t));
  resolveStartupRecovery("retries_exhausted");
  // The stop runs after the caller returns; it may be a start of this session.
  std::weak_ptr<DualPath> weak = weak_from_this();
  ctx().mainQueue()->async([weak, session] {
    auto self = weak.lock();
    if (!self || !self->ctx().isCurrent() || !self->ctx().isListening()) return;
    const uint64_t now = self->ctx().clock().uptimeNanoseconds();
    log("DUAL_INTERNAL_STOP_BEGIN reason=recovery_exhausted session=" + n(session) + " attempt=" +
        n(self->attempt_->number) +
        " attemptAgeMs=" + n(millisecondsSince(now, self->attemptTelemetry().attemptStartUptime)));
    self->ctx().stopListening();
    log("DUAL_INTERNAL_STOP_END reason=recovery_exhausted session=" + n(session));
    self->ctx().reportInternalStop();
  });
}

bool DualPath::shouldDeferStop() {
  if (!recoveryInFlight_ || !recoveryDeferralDeadline_) return false;
  if (*recoveryDeferralDeadline_ > ctx().clock().uptimeNanoseconds()) return true;
  recoveryInFlight_ = false;
  recoveryDeferralDeadline_.reset();
  return false;
}

void DualPath::resolveStartupRecovery(const std::string& reason) {
  if (!ctx().isCurrent()) return;
  if (!recoveryInFlight_ && !recoveryDeferralDeadline_) return;
  recoveryInFlight_ = false;
  recoveryDeferralDeadline_.reset();
  verboseLog("Dual startup recovery resolved: " + reason);
}

}  // namespace vk
