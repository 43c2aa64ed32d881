#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Published.h"

namespace vk {

// One word the user corrected in inserted text.
struct Correction {
  std::string original;   // first word of the replaced run, punctuation trimmed; empty when a word was only added
  std::string corrected;  // the single corrected word, punctuation trimmed
  std::optional<std::string> bundleID;
  WallTime timestamp;
  bool operator==(const Correction&) const = default;
};

// What dictation does with the correction detector: watch the text of each
// insertion for the user's corrections, and hear about them. The detector
// implements it; a test can stand in for it with a few lines. Main thread.
class CorrectionWatch {
 public:
  using CorrectionsHandler = std::function<void(const std::vector<Correction>&)>;

  virtual ~CorrectionWatch() = default;

  // Reports go to `handler`, in place of any earlier one, until the returned
  // handle is dropped; it is kept across runs. Called at most once per run,
  // with a non-empty list.
  [[nodiscard]] virtual Subscription onCorrectionsFound(CorrectionsHandler handler) = 0;
  // Starts a new run (stopping any earlier one).
  virtual void startMonitoring(const std::string& pastedText, const std::optional<std::string>& bundleID) = 0;
  // Ends the current run; harmless when none runs.
  virtual void stopMonitoring() = 0;
  virtual bool isMonitoring() const = 0;
};

}  // namespace vk
