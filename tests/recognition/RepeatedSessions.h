#pragma once

#include <functional>
#include <optional>
#include <string>

#include "SessionHarness.h"

// Whole sessions run back to back on the virtual clock, for what the recogniser
// counts across sessions: the pre-warm and Local AI upkeep.

namespace vk::testsupport {

// Ends the running analyzer-engine session (Dictation, SpeechTranscriber, or
// Dual on a ready analyzer). With `confidence`, its final result carries that
// confidence and the recogniser records it, as finalisation does.
inline void finishAnalyzerSession(SessionHarness& h, std::optional<double> confidence = std::nullopt) {
  if (confidence) {
    TranscriberResult result;
    result.isFinal = true;
    result.text.runs = {{"some words", *confidence}};
    h.analysis->lastAnalyzer()->deliver(result);
    h.desktop.time->runUntilIdle();
  }
  h.stop();
  h.advance(5);
  if (confidence) h.r->recordFinalConfidence(h.r->sessionID());
}

// Ends the running Local AI session with the engine's final `text`.
inline void finishLocalAISession(SessionHarness& h, const std::string& text) {
  h.hear();
  h.stop();
  h.localAI->onFinal(text);
  h.desktop.time->runUntilIdle();
  h.advance(5);
}

// Starts sessions one after another, ending each with `finish(n)` (n from 1),
// until a start logs a line beginning with `prefix`; that start's number, or
// nothing within `limit` starts. The session that logged it is left running.
inline std::optional<int> startsUntilLine(SessionHarness& h, const std::string& prefix, int limit,
                                          const std::function<void(int)>& finish) {
  for (int n = 1; n <= limit; ++n) {
    const size_t before = h.linesStartingWith(prefix).size();
    if (!h.start()) return std::nullopt;
    if (h.linesStartingWith(prefix).size() > before) return n;
    finish(n);
  }
  return std::nullopt;
}

}  // namespace vk::testsupport
