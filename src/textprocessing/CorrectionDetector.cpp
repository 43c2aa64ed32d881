/*
 * Polls the pasteboard after an insertion and compares what the user copies with the text that was
 * inserted. A copy passes through ever narrower filters: it must be a foreign change, resemble the
 * insertion, have a similar length, and contain replacements that look like single uncommon terms.
 * The first copy that yields such terms ends the run and goes to the handler; a copy that yields
 * none leaves the run going until the poll limit. Each run starts by clearing the state of the one
 * before.
 */
#include "textprocessing/CorrectionDetector.h"

#include <charconv>
#include <cmath>

#include "core/Log.h"
#include "core/WordHelpers.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "textprocessing/CommonWords.h"

namespace vk {

namespace {

// Works on scalars rather than bytes, so multi-byte quotation marks are trimmed too.
// "(Kubernetes)," becomes "Kubernetes"; inner punctuation stays, and a word of punctuation alone
// becomes empty.
std::string trimmingPunctuation(std::string_view text) {
  const std::u32string scalars = unicode::toUtf32(text);
  size_t first = 0, last = scalars.size();
  while (first < last && unicode::isPunctuation(scalars[first])) ++first;
  while (last > first && unicode::isPunctuation(scalars[last - 1])) --last;
  return unicode::fromUtf32(std::u32string_view(scalars).substr(first, last - first));
}

// Letters, digits and the joiners of hyphenated words, version numbers and
// snake_case names; anything else (an apostrophe, a symbol) is not a term.
bool isTermScalars(std::string_view word) {
  for (char32_t c : unicode::toUtf32(word))
    if (!unicode::isAlphanumeric(c) && c != U'-' && c != U'.' && c != U'_') return false;
  return true;
}


}  // namespace

CorrectionDetector::CorrectionDetector(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<Pasteboard> pasteboard,
                                       std::shared_ptr<const Clock> clock)
    : mainQueue_(std::move(mainQueue)), pasteboard_(std::move(pasteboard)), clock_(std::move(clock)) {}

Subscription CorrectionDetector::onCorrectionsFound(CorrectionsHandler handler) {
  handler_ = std::make_shared<const CorrectionsHandler>(std::move(handler));
  std::weak_ptr<CorrectionDetector> weakSelf = weak_from_this();
  // Weak, so the handle does not keep a replaced handler alive.
  std::weak_ptr<const CorrectionsHandler> set = handler_;
  return Subscription([weakSelf, set] {
    // A handle that was replaced by a newer handler leaves that one alone.
    auto self = weakSelf.lock();
    if (self && self->handler_ && self->handler_ == set.lock()) self->handler_.reset();
  });
}

void CorrectionDetector::startMonitoring(const std::string& pastedText, const std::optional<std::string>& bundleID) {
  stopMonitoring();
  pastedText_ = pastedText;
  bundleID_ = bundleID;
  // The count at the start is the baseline: whatever was on the pasteboard before this call is not
  // examined.
  lastChangeCount_ = pasteboard_->changeCount();
  elapsedPolls_ = 0;
  log("CorrectionDetector: monitoring started for '" + firstCharacters(pastedText, 60) + "...' (app: " +
      bundleID.value_or("nil") + ")");
  // The timer holds only a weak reference; a strong one would form a cycle through pollTimer_ and
  // keep the detector alive.
  std::weak_ptr<CorrectionDetector> weak = weak_from_this();
  pollTimer_ = mainQueue_->repeating(pollInterval, [weak] {
    if (auto self = weak.lock()) self->poll();
  });
}

void CorrectionDetector::stopMonitoring() {
  pollTimer_.cancel();
  pastedText_.reset();
  bundleID_.reset();
  elapsedPolls_ = 0;
}

void CorrectionDetector::poll() {
  // The limit is tested before the pasteboard is read, so with maxPolls at 30 the thirtieth poll
  // only ends the run and at most 29 look for a copy.
  if (++elapsedPolls_ >= maxPolls) {
    log("CorrectionDetector: monitoring timed out");
    stopMonitoring();
    return;
  }
  const int64_t changeCount = pasteboard_->changeCount();
  if (changeCount == lastChangeCount_) return;
  // Noted before the checks below, so a change that is turned down is not examined again at the
  // next poll.
  lastChangeCount_ = changeCount;
  // Our own paste, or the user's clipboard we put back after it, is no copy
  // of the user's: the old clipboard may well hold a similar sentence.
  if (pasteboard_->holdsOwnChange()) return;
  const std::optional<std::string> copied = pasteboard_->string();
  if (!copied || !pastedText_) return;

  // Must come before stopMonitoring, which clears both the pasted text and the bundle identifier
  // that goes into each correction.
  std::vector<Correction> corrections = detectCorrections(*pastedText_, *copied);
  if (corrections.empty()) return;  // a later copy may still hold the edit
  log("CorrectionDetector: found " + std::to_string(corrections.size()) + " correction(s)");
  // Stop first: the handler may start the next run. Hold the handler: it may drop its own handle.
  stopMonitoring();
  if (auto handler = handler_) (*handler)(corrections);
}

std::vector<Correction> CorrectionDetector::detectCorrections(const std::string& original,
                                                              const std::string& edited) const {
  if (unicode::canonicallyEqual(unicode::trimmed(original), unicode::trimmed(edited))) return {};

  const double overlap = WordDiff::similarity(original, edited);
  if (overlap < overlapThreshold) {
    log("CorrectionDetector: overlap " + formatFixed(overlap, 2) + " below threshold 0.65, skipping");
    return {};
  }
  // The count is the divisor of the drift below, so a text without words has to leave here.
  const size_t insertedCount = WordDiff::words(original).size();
  if (insertedCount == 0) return {};
  const size_t editedCount = WordDiff::words(edited).size();
  const double drift = std::fabs(static_cast<double>(editedCount) - static_cast<double>(insertedCount)) /
                       static_cast<double>(insertedCount);
  // The bound itself passes: 8 inserted words against 10 edited give 0.25 and go on, 11 give 0.375
  // and are dropped.
  if (drift > maxWordCountDrift) {
    log("CorrectionDetector: word count drift " + formatFixed(drift, 2) + " exceeds max 0.25, skipping");
    return {};
  }

  std::vector<Correction> corrections;
  for (const WordDiff::Change& change : WordDiff::changes(original, edited))
    if (auto correction = makeCorrection(change)) corrections.push_back(std::move(*correction));
  return corrections;
}

std::optional<Correction> CorrectionDetector::makeCorrection(const WordDiff::Change& change) const {
  if (change.corrected.empty()) return std::nullopt;
  const std::vector<std::string> correctedWords = WordDiff::words(change.corrected);
  const std::vector<std::string> originalWords = WordDiff::words(change.original);
  // Up to three words may collapse into one, as when a name was heard in pieces: "cube er netties"
  // corrected to "Kubernetes" is accepted, with "cube" as the original. One word split into two is
  // not.
  if (correctedWords.size() != 1 || originalWords.size() > 3) return std::nullopt;

  const std::string corrected = trimmingPunctuation(correctedWords.front());
  // No original words means that a word was added; the original then stays empty.
  const std::string replaced = originalWords.empty() ? std::string() : trimmingPunctuation(originalWords.front());
  if (WordDiff::sameWord(replaced, corrected)) return std::nullopt;
  // Counted after trimming, in graphemes, so a word that was only punctuation drops out here as
  // well.
  if (unicode::graphemeCount(corrected) < 3) return std::nullopt;
  if (commonWords().count(unicode::lowercased(corrected))) {
    log("CorrectionDetector: skipping common word '" + corrected + "'");
    return std::nullopt;
  }
  if (!isTermScalars(corrected)) return std::nullopt;
  return Correction{replaced, corrected, bundleID_, clock_->now()};
}

}  // namespace vk
