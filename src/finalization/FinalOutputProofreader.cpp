/*
 * Takes one finished text through the model and reports either an accepted answer or the input
 * with a skip reason. The gates in transform run first; a text that passes them gets its own
 * FinalOutputTransformCall, which hides terms, calls the model, restores the terms and applies the
 * drift guards. A failed rewrite can fall back to one proofread, and a proofread that lost its
 * placeholders can lead to a second call or to a last look at the first answer. Calls share only
 * their owner, whose timeout state the first call's timeout arms and any answer clears.
 */
#include "finalization/FinalOutputProofreader.h"

#include <algorithm>
#include <exception>

#include "core/Log.h"
#include "finalization/DriftGuards.h"
#include "finalization/ModelOutputCleanup.h"
#include "finalization/ProofreadingTimeout.h"
#include "finalization/ProtectedTerms.h"
#include "platform/Unicode.h"

namespace vk {

using namespace proofreading;

namespace {

constexpr double kFallbackMaxTemperature = 0.08;
constexpr int kFallbackMaxTokens = 512;

std::string trimmedAndCleaned(std::string_view text) { return cleanModelOutput(unicode::trimmed(text)); }

}  // namespace

// The state of one transform: nothing of it outlives the call.
class FinalOutputTransformCall : public std::enable_shared_from_this<FinalOutputTransformCall> {
 public:
  FinalOutputTransformCall(std::shared_ptr<FinalOutputProofreader> owner, std::string input,
                           ProofreadingSettings settings, std::optional<FinalOutputRawHints> hints,
                           FinalOutputProofreader::Completion completion)
      : owner_(std::move(owner)),
        input_(std::move(input)),
        settings_(settings),
        hints_(std::move(hints)),
        completion_(std::move(completion)) {}

  // Needs a shared_ptr to this object to exist already, because the callback takes
  // shared_from_this(). It fills the fields that the later steps read, so it must run once and
  // before any model call.
  void start(const std::vector<std::string>& protectedTerms) {
    // Looks at the caller's terms only, while the protection below also covers the built-in words.
    // The difference decides later whether the plain input may be sent.
    termPresent_ = anyTermPresent(protectedTerms, input_);
    protection_ = protectTerms(appendingBuiltInProtectedWords(protectedTerms, input_), input_);
    // One numbered line is not yet a list; it takes two.
    isList_ = numberedLineRegex().count(input_) > 1;
    // The limit is measured on the input as given, not on the text with placeholders.
    double limit = FinalOutputProofreader::transformTimeout(settings_.mode, input_, settings_.timeoutSeconds);
    // The callback's self reference keeps this object alive while the model works.
    callModel(protection_.tokenizedText, settings_.mode, settings_, hints_, limit,
              [self = shared_from_this()](ProofreadingOutcome outcome) { self->firstCallEnded(std::move(outcome)); });
  }

 private:
  bool isRewrite() const { return settings_.mode == FinalOutputAIMode::rewrite; }
  // Fallback and retry are proofreads, so they use the proofread tiers even when the configured
  // mode is rewrite. With a low base, 85 words and 450 characters give 8 s as a rewrite but 7 s
  // here.
  double proofreadLimit() const {
    return FinalOutputProofreader::transformTimeout(FinalOutputAIMode::proofread, input_, settings_.timeoutSeconds);
  }

  // The mode is a separate argument because a fallback asks for a proofread while settings_.mode
  // still says rewrite.
  void callModel(const std::string& text, FinalOutputAIMode mode, const ProofreadingSettings& settings,
                 const std::optional<FinalOutputRawHints>& hints, double limit, ProofreadingCompletion done) {
    auto proofreader = owner_->proofreader_;
    RewriteStyle style = settings_.rewriteStyle;
    runWithTimeout(
        *owner_->timers_, limit,
        [proofreader, text, mode, style, settings, hints](const CancelToken& cancel, ProofreadingCompletion finished) {
          // A proofreader that throws instead of reporting still ends the call.
          try {
            // The lambda holds copies of all it uses, so the work does not depend on this frame or
            // on the lifetime of the call object.
            proofreader->proofread(text, mode, style, settings, hints, cancel, finished);
          } catch (const std::exception& error) {
            // Reported as a model error, which lets a rewrite still try its fallback.
            finished(ProofreadingError::other(error.what()));
          }
        },
        std::move(done));
  }

  void accept(std::string text) { finish({std::move(text), std::nullopt}); }
  void keepInput(ProofreadingSkipReason reason) { finish({input_, std::move(reason)}); }
  // The completion is moved out and cleared before it runs, so a second finish does nothing. The
  // explicit nullptr matters because a moved-from std::function is left in an unspecified state.
  void finish(FinalOutputTransformResult result) {
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(std::move(result));
  }

  std::optional<std::string> unprotectedCandidate(std::string_view candidate, std::string_view reason) const {
    return acceptUnprotectedCandidate(candidate, reason, input_, isList_, termPresent_, protection_.tokenToOriginal);
  }

  void firstCallEnded(ProofreadingOutcome outcome) {
    if (auto* error = std::get_if<ProofreadingError>(&outcome)) return firstCallFailed(*error);
    // The cooldown is about response time, so an answer clears it even if the guards reject its
    // text later.
    owner_->resetTimeoutCooldown();
    firstCandidate_ = trimmedAndCleaned(std::get<std::string>(outcome));
    if (firstCandidate_.empty()) {
      if (isRewrite()) return proofreadFallback(ProofreadingSkipReason::emptyCandidate);
      return keepInput(ProofreadingSkipReason::emptyCandidate);
    }
    // A missing result means the placeholders could not be turned back into their words.
    auto restored = restoreProtectedTerms(firstCandidate_, protection_.tokenToOriginal);
    if (isRewrite()) {
      if (!restored) return proofreadFallback(ProofreadingSkipReason::protectedTermIntegrity);
      if (passesRewriteDriftGuard(input_, *restored, settings_.rewriteStyle, true)) return accept(*restored);
      return proofreadFallback(ProofreadingSkipReason::rewriteDriftGuard);
    }
    if (restored) return checkProofread(*restored, ProofreadingSkipReason::proofreadDriftGuard);
    // With one of the caller's terms in the input, a retry on plain text would show the model the
    // very term that was hidden, so only the first answer is examined again.
    if (termPresent_) return salvage();
    unprotectedRetry();
  }

  // A proofread answer with its words back in place: accepted only when it stays close to the input.
  void checkProofread(const std::string& restored, const ProofreadingSkipReason& failure) {
    // Lists and texts with the caller's terms get the strict guard and nothing more. Other texts
    // have two further chances below: the heavy rewrite guard, then the unprotected check.
    bool relaxed = !isList_ && !termPresent_;
    if (passesProofreadDriftGuard(input_, restored, isList_, relaxed)) return accept(restored);
    if (!relaxed) return keepInput(failure);
    if (passesRewriteDriftGuard(input_, restored, RewriteStyle::heavy, false)) {
      log("AI transform: accepted relaxed proofread candidate after drift guard");
      return accept(restored);
    }
    if (auto text = unprotectedCandidate(restored, "proofread_relaxed_drift_guard_retry")) return accept(*text);
    keepInput(failure);
  }

  void firstCallFailed(const ProofreadingError& error) {
    switch (error.kind) {
      case ProofreadingError::Kind::timeout:
        // Only the first call counts towards the streak; a fallback or retry that times out just
        // ends in its own failure path.
        owner_->registerTimeout();
        // The cooldown just armed does not stop this fallback, since only transform checks it. If
        // the fallback answers, it clears the cooldown again.
        if (isRewrite()) return proofreadFallback(ProofreadingSkipReason::timeout);
        return keepInput(ProofreadingSkipReason::timeout);
      // This and the next case end the call even for a rewrite, with no second request to the
      // model.
      case ProofreadingError::Kind::unavailable: return keepInput(ProofreadingSkipReason::aiUnavailable(error.detail));
      case ProofreadingError::Kind::unsupportedOS: return keepInput(ProofreadingSkipReason::unsupportedOS);
      case ProofreadingError::Kind::generationFailed:
      case ProofreadingError::Kind::other:
        if (isRewrite()) return proofreadFallback(ProofreadingSkipReason::modelError(error.detail));
        return keepInput(ProofreadingSkipReason::modelError(error.detail));
    }
  }

  // A rewrite that failed gets one plain, cool proofread of the same placeholder text.
  void proofreadFallback(ProofreadingSkipReason failure) {
    // Works on a copy, so the settings of the call itself stay as they were loaded. The raw hints
    // are left out of this request.
    ProofreadingSettings settings = settings_;
    settings.temperature = std::min(settings.temperature, kFallbackMaxTemperature);
    settings.maxTokens = std::min(settings.maxTokens, kFallbackMaxTokens);
    settings.samplingMode = ProofreadingSamplingMode::greedy;
    callModel(protection_.tokenizedText, FinalOutputAIMode::proofread, settings, std::nullopt, proofreadLimit(),
              [self = shared_from_this(), failure](ProofreadingOutcome outcome) {
                // The original failure travels along, so a fallback that comes to nothing is
                // reported with the reason the rewrite failed.
                self->fallbackEnded(std::move(outcome), failure);
              });
  }

  void fallbackEnded(ProofreadingOutcome outcome, const ProofreadingSkipReason& failure) {
    auto* answer = std::get_if<std::string>(&outcome);
    if (!answer) return keepInput(failure);
    owner_->resetTimeoutCooldown();
    std::string cleaned = trimmedAndCleaned(*answer);
    if (cleaned.empty()) return keepInput(failure);
    // Guarded like any proofread: the rewrite it stands in for already went astray.
    if (auto restored = restoreProtectedTerms(cleaned, protection_.tokenToOriginal))
      return checkProofread(*restored, failure);
    if (auto text = unprotectedCandidate(cleaned, "rewrite_fallback_token_restore_failed")) return accept(*text);
    keepInput(failure);
  }

  // Only a built-in word was hidden and the model lost it: ask once more on the plain input.
  void unprotectedRetry() {
    // Reached only in proofread mode, after an answer whose placeholders could not be restored and
    // with none of the caller's terms in the input.
    callModel(input_, FinalOutputAIMode::proofread, settings_, hints_, proofreadLimit(),
              [self = shared_from_this()](ProofreadingOutcome outcome) { self->retryEnded(std::move(outcome)); });
  }

  void retryEnded(ProofreadingOutcome outcome) {
    auto* answer = std::get_if<std::string>(&outcome);
    // A retry that fails or is rejected is not the end: the first answer, kept in firstCandidate_,
    // gets its last check.
    if (!answer) return salvage();
    owner_->resetTimeoutCooldown();
    if (auto text = unprotectedCandidate(*answer, "proofread_unprotected_retry_after_restore_failure"))
      return accept(*text);
    salvage();
  }

  void salvage() {
    if (auto text = unprotectedCandidate(firstCandidate_, "proofread_token_restore_failed")) return accept(*text);
    keepInput(ProofreadingSkipReason::protectedTermIntegrity);
  }

  // A strong reference, so the proofreader and its timeout state outlive a call that is still
  // running.
  std::shared_ptr<FinalOutputProofreader> owner_;
  const std::string input_;
  const ProofreadingSettings settings_;
  const std::optional<FinalOutputRawHints> hints_;
  FinalOutputProofreader::Completion completion_;

  bool termPresent_ = false;
  bool isList_ = false;
  ProofreadingTermProtection protection_;
  // Set before any path that leads to salvage, the only later reader.
  std::string firstCandidate_;
};

std::shared_ptr<FinalOutputProofreader> FinalOutputProofreader::create(
    std::shared_ptr<Defaults> defaults, std::shared_ptr<FoundationModelProofreading> proofreader, QueueFactory& queues,
    std::shared_ptr<MainQueue> timers, std::shared_ptr<const Clock> clock) {
  // The constructor is private, which rules out std::make_shared. Shared ownership is required, as
  // transform calls shared_from_this().
  return std::shared_ptr<FinalOutputProofreader>(new FinalOutputProofreader(
      std::move(defaults), std::move(proofreader), queues, std::move(timers), std::move(clock)));
}

FinalOutputProofreader::FinalOutputProofreader(std::shared_ptr<Defaults> defaults,
                                               std::shared_ptr<FoundationModelProofreading> proofreader,
                                               QueueFactory& queues, std::shared_ptr<MainQueue> timers,
                                               std::shared_ptr<const Clock> clock)
    : defaults_(std::move(defaults)),
      proofreader_(std::move(proofreader)),
      timeoutStateQueue_(queues.makeSerialQueue(timeoutStateQueueLabel)),
      timers_(std::move(timers)),
      clock_(std::move(clock)) {}

ProofreadingSettings FinalOutputProofreader::loadSettings() const { return loadProofreadingSettings(*defaults_); }

void FinalOutputProofreader::saveSettings(const ProofreadingSettings& settings) {
  saveProofreadingSettings(*defaults_, settings);
}

void FinalOutputProofreader::transform(std::string text, TextProcessor::ContextMode contextMode,
                                       std::vector<std::string> protectedTerms,
                                       std::optional<FinalOutputRawHints> hints, Completion completion) {
  // Read once per text, so a settings change during a model call takes effect with the next text.
  ProofreadingSettings settings = loadSettings();
  // Moves the text out, so each use must return at once. The completion then runs before transform
  // returns.
  auto bypass = [&](ProofreadingSkipReason reason) { completion({std::move(text), std::move(reason)}); };
  if (settings.mode == FinalOutputAIMode::off) return bypass(ProofreadingSkipReason::modeOff);
  if (unicode::isBlank(text)) return bypass(ProofreadingSkipReason::emptyCandidate);
  if (contextMode == TextProcessor::ContextMode::code) return bypass(ProofreadingSkipReason::codeContext);
  if (settings.mode == FinalOutputAIMode::proofread && isFragmentedNumberedList(text))
    return bypass(ProofreadingSkipReason::fragmentedNumberedList);
  // Comes last because the query also clears an expired cooldown; a text stopped by an earlier
  // gate leaves that state alone.
  if (isInTimeoutCooldown(clock_->uptimeNanoseconds())) return bypass(ProofreadingSkipReason::timeoutCooldown);

  auto call = std::make_shared<FinalOutputTransformCall>(shared_from_this(), std::move(text), settings,
                                                         std::move(hints), std::move(completion));
  // The local pointer ends with this function; from then on the pending callback owns the call.
  call->start(protectedTerms);
}

}  // namespace vk
