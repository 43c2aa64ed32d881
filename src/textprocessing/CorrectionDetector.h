#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Pasteboard.h"
#include "textprocessing/CorrectionWatch.h"
#include "textprocessing/WordDiff.h"

namespace vk {

// Watches the pasteboard for a while after an insertion: when the user copies
// the text back after editing it, the corrected words are reported so they can
// be learned. Changes the pasteboard holds as our own are never the user's.
// Main thread only; create with std::make_shared.
class CorrectionDetector : public CorrectionWatch, public std::enable_shared_from_this<CorrectionDetector> {
 public:
  CorrectionDetector(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<Pasteboard> pasteboard,
                     std::shared_ptr<const Clock> clock);

  [[nodiscard]] Subscription onCorrectionsFound(CorrectionsHandler handler) override;
  void startMonitoring(const std::string& pastedText, const std::optional<std::string>& bundleID) override;
  void stopMonitoring() override;
  bool isMonitoring() const override { return pollTimer_.isPending(); }

  static constexpr double pollInterval = 2.0;
  static constexpr int maxPolls = 30;
  static constexpr double overlapThreshold = 0.65;
  static constexpr double maxWordCountDrift = 0.25;

 private:
  void poll();
  std::vector<Correction> detectCorrections(const std::string& original, const std::string& edited) const;
  std::optional<Correction> makeCorrection(const WordDiff::Change& change) const;

  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<Pasteboard> pasteboard_;
  std::shared_ptr<const Clock> clock_;

  // Shared so that a handle can tell whether its handler is still the one set.
  std::shared_ptr<const CorrectionsHandler> handler_;
  WorkItem pollTimer_;
  std::optional<std::string> pastedText_;
  std::optional<std::string> bundleID_;
  int64_t lastChangeCount_ = 0;
  int elapsedPolls_ = 0;
};

}  // namespace vk
