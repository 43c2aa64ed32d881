#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Pasteboard.h"
#include "textprocessing/WordDiff.h"

namespace vk {

// One word the user corrected in inserted text.
struct Correction {
  std::string original;   // first word of the replaced run, punctuation trimmed; empty when a word was only added
  std::string corrected;  // the single corrected word, punctuation trimmed
  std::optional<std::string> bundleID;
  WallTime timestamp;
  bool operator==(const Correction&) const = default;
};

// Watches the pasteboard for a while after an insertion: when the user copies
// the text back after editing it, the corrected words are reported so they can
// be learned. Changes the pasteboard holds as our own are never the user's.
// Main thread only; create with std::make_shared.
class CorrectionDetector : public std::enable_shared_from_this<CorrectionDetector> {
 public:
  CorrectionDetector(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<Pasteboard> pasteboard,
                     std::shared_ptr<const Clock> clock);

  // Called at most once per run, with a non-empty list; kept across runs.
  std::function<void(const std::vector<Correction>&)> onCorrectionsFound;

  // Starts a new run (stopping any earlier one).
  void startMonitoring(const std::string& pastedText, const std::optional<std::string>& bundleID);
  // Ends the current run; harmless when none runs.
  void stopMonitoring();
  bool isMonitoring() const { return pollTimer_.isPending(); }

  const double pollInterval = 2.0;
  const int maxPolls = 30;
  const double overlapThreshold = 0.65;
  const double maxWordCountDrift = 0.25;

 private:
  void poll();
  std::vector<Correction> detectCorrections(const std::string& original, const std::string& edited) const;
  std::optional<Correction> makeCorrection(const WordDiff::Change& change) const;

  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<Pasteboard> pasteboard_;
  std::shared_ptr<const Clock> clock_;

  WorkItem pollTimer_;
  std::optional<std::string> pastedText_;
  std::optional<std::string> bundleID_;
  int64_t lastChangeCount_ = 0;
  int elapsedPolls_ = 0;
};

}  // namespace vk
