/*
 * Turns a dictated text, the chosen mode and the recognisers' hints into one language model
 * request and hands the outcome to a completion. A request has two fixed parts, the session
 * instructions and the head of the prompt, and two variable ones, the hint block and the text
 * itself, which comes last. The parts are plain string concatenations, so the line feeds at the
 * start and end of each piece decide the layout of the whole. Apart from the model pointer no
 * state is kept between calls; the long fixed texts are built on first use and then shared.
 */
#include "finalization/FoundationModelProofreader.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/WordHelpers.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

// Counted in user-visible characters, not bytes. The "..." of a shortened hint comes on top, so
// such a hint can reach 263.
constexpr size_t kHintCharacterLimit = 260;
// An upper bound for rewrites; a smaller user limit still wins.
constexpr int kRewriteMaxTokens = 512;

// With the flag set, {"a", "b"} gives "a\nb\n"; without it, "a\nb". Prompt parts that something is
// appended to use the first form, the session instructions the second.
std::string joinLines(const std::vector<std::string_view>& lines, bool lineFeedAfterLast) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (lineFeedAfterLast || i + 1 < lines.size()) out += '\n';
  }
  return out;
}

// The final line feed matters: the hint block opens with another one, and together they make the
// blank line between requirements and hints. The static is initialised once, even with concurrent
// first calls, and the returned reference stays valid until program exit.
const std::string& proofreadPromptHead() {
  static const std::string text = joinLines(
      {"Proofread the text below.",
       "",
       "Requirements:",
       "- Return only corrected text.",
       "- Output plain text only (no Markdown, no bold/italic markers, no code fences).",
       "- Keep wording and meaning unchanged. Do not paraphrase or summarize.",
       "- Be assertive about punctuation and sentence boundaries.",
       "- Split run-on text into proper sentences when needed.",
       "- Ensure sentence starts are capitalized and sentences end with proper punctuation.",
       "- Remove obvious accidental repeated words.",
       "- Preserve line breaks and paragraph structure.",
       "- Do not modify any token matching VKTERM[0-9]+END.",
       "- If transcription hints are provided, use them only to fix obvious misrecognitions.",
       "- Do not change words that appear correct just because a hint differs."},
      true);
  return text;
}

// Ends in an open bullet, "- ", that prompt() completes with the style line, so nothing may be put
// between the two.
const std::string& rewritePromptHead() {
  static const std::string text =
      "Rewrite the text below for clarity while preserving the exact meaning.\n\nRewrite style:\n- ";
  return text;
}

// The return after the switch serves values that no case names; the bullet then stays empty.
std::string_view rewriteStyleLine(RewriteStyle style) {
  switch (style) {
    case RewriteStyle::light: return "Light: minimal rephrasing; mostly fix flow and readability issues.";
    case RewriteStyle::balanced: return "Balanced: moderate rephrasing for clarity and fluency while preserving tone.";
    case RewriteStyle::heavy: return "Heavy: substantial polishing and rewording while preserving meaning.";
  }
  return "";
}

// The style line has no line feed of its own, so the two at the start here end the bullet and add
// a blank line. The end matches the proofreading head, which lets both kinds of hint block open
// the same way.
const std::string& rewriteRequirements() {
  static const std::string text =
      "\n\n" + joinLines({"Requirements:",
                         "- Return only rewritten text.",
                         "- Output plain text only (no Markdown, no bold/italic markers, no code fences).",
                         "- Preserve facts, intent, and domain-specific terms.",
                         "- Keep wording close to the source unless a change clearly improves clarity.",
                         "- Do not add new facts or remove important details.",
                         "- Do not change names, numbers, units, URLs, file paths, or identifiers.",
                         "- Do not replace content words with phonetically similar alternatives.",
                         "- Use transcription hints only for disambiguation when useful.",
                         "- If hints conflict with source text, prioritize source text.",
                         "- If uncertain, keep the original phrase.",
                         "- Improve flow, punctuation, and sentence boundaries.",
                         "- Preserve line breaks and paragraph structure.",
                         "- Do not modify any token matching VKTERM[0-9]+END."},
                        true);
  return text;
}

// Does no escaping. Callers pass text from sanitizedHint(), which has already turned inner double
// quotes into apostrophes, so the pair added here are the only ones on the line.
std::string quoted(std::string_view label, const std::string& text) { return std::string(label) + "\"" + text + "\""; }

// The primary, secondary and confidence lines both blocks share.
std::vector<std::string> transcriptLines(const FinalOutputRawHints& hints, std::string_view text) {
  std::vector<std::string> lines;
  // The text gets the same treatment as the hints, so that a difference in spacing alone does not
  // make a hint look new: "send  it" and "send it" compare equal. Long texts are compared in their
  // shortened form.
  auto reference = FoundationModelProofreader::sanitizedHint(std::string(text));
  auto primary = FoundationModelProofreader::sanitizedHint(hints.primaryTranscript);
  auto secondary = FoundationModelProofreader::sanitizedHint(hints.secondaryTranscript);
  if (primary && primary != reference) lines.push_back(quoted("- Primary transcript: ", *primary));
  // A second transcript is worth prompt space only if it differs from both the text and the
  // primary one.
  if (secondary && secondary != reference && (!primary || secondary != primary))
    lines.push_back(quoted("- Secondary transcript: ", *secondary));
  // Does not depend on the transcripts, so it can be the only line in the block.
  if (hints.confidenceAverage) lines.push_back("- Confidence average: " + formatFixed(*hints.confidenceAverage, 2));
  return lines;
}

// No lines means no heading either, so the prompt never announces hints it doesn't have. The
// heading brings its own line feeds, and none follows the last line because prompt() adds the gap
// before "Text:".
std::string hintBlock(std::string_view heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  std::string block(heading);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) block += '\n';
    block += lines[i];
  }
  return block;
}

}  // namespace

// The code becomes the detail of the `unavailable` error that proofread() reports. `other` and
// values without a case share the last return.
std::string FoundationModelProofreader::unavailableReasonCode(LanguageModelUnavailableReason reason) {
  switch (reason) {
    case LanguageModelUnavailableReason::deviceNotEligible: return "device_not_eligible";
    case LanguageModelUnavailableReason::appleIntelligenceNotEnabled: return "apple_intelligence_not_enabled";
    case LanguageModelUnavailableReason::modelNotReady: return "model_not_ready";
    case LanguageModelUnavailableReason::other: break;
  }
  return "unknown_unavailable_reason";
}

// Sent as the session's instructions, separately from the prompt, which repeats several of the
// rules. The VKTERM pattern is also spelled out in the echo expressions of cleanModelOutput(), so
// a change to it has to be made in both places.
const std::string& FoundationModelProofreader::proofreadInstructions() {
  static const std::string text = joinLines(
      {"You are an assertive proofreader for dictated text.",
       "",
       "Rules:",
       "- Output plain text only (no Markdown, no bold/italic markers, no code fences).",
       "- Fix spelling, grammar, punctuation, and sentence boundaries.",
       "- Prefer clear sentence breaks over run-on clauses.",
       "- Keep original wording and intent; do not paraphrase.",
       "- Preserve technical terms and proper nouns.",
       "- Normalize capitalization at sentence starts.",
       "- Keep slash-style tokens when spoken that way (e.g., \"refresh/thanks\").",
       "- Preserve line breaks and paragraph boundaries.",
       "- Never alter tokens matching VKTERM[0-9]+END.",
       "- Return only the corrected text, with no explanation."},
      false);
  return text;
}

// Overlaps with rewriteRequirements() on plain output, line breaks and VKTERM tokens; keep the two
// in agreement, since the model reads both in one request.
const std::string& FoundationModelProofreader::rewriteInstructions() {
  static const std::string text = joinLines(
      {"You are a high-precision rewrite assistant for dictated text.",
       "",
       "Rules:",
       "- Output plain text only (no Markdown, no bold/italic markers, no code fences).",
       "- Improve readability and flow while preserving meaning.",
       "- Keep wording close to the source unless clarity clearly improves.",
       "- Keep technical terms, names, and identifiers intact.",
       "- Preserve numbers, dates, units, and measurements exactly.",
       "- Do not replace words with similar-sounding alternatives.",
       "- Do not invent facts or change intent.",
       "- If uncertain, keep the original wording.",
       "- Maintain paragraph boundaries and line breaks.",
       "- Never alter tokens matching VKTERM[0-9]+END.",
       "- Return only the rewritten text, with no explanation."},
      false);
  return text;
}

// Each mode other than rewrite, `off` included, gets the proofreading instructions.
const std::string& FoundationModelProofreader::instructions(FinalOutputAIMode mode) {
  return mode == FinalOutputAIMode::rewrite ? rewriteInstructions() : proofreadInstructions();
}

std::optional<std::string> FoundationModelProofreader::sanitizedHint(const std::optional<std::string>& hint) {
  if (!hint) return std::nullopt;
  std::string joined;
  // Line breaks inside a hint become spaces too, which keeps each hint on a single line of the
  // block.
  for (auto piece : splitOnWhitespace(*hint)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  std::replace(joined.begin(), joined.end(), '"', '\'');
  // The boundaries are offsets with one more entry than there are characters, hence the minus one.
  // For 300 characters there are 301 entries, and the cut falls at entry 260, where character 261
  // begins, so no character is split. Exactly 260 characters pass whole. An empty text must still
  // yield one entry, or the unsigned subtraction would wrap.
  auto boundaries = unicode::graphemeBoundaries(joined);
  if (boundaries.size() - 1 > kHintCharacterLimit) joined = joined.substr(0, boundaries[kHintCharacterLimit]) + "...";
  // Tested after the joining, so a hint of nothing but whitespace also counts as absent.
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Empty both when there are no hints and when each one was dropped as a repeat; prompt() can
// therefore append the result without a check.
std::string FoundationModelProofreader::proofreadHintBlock(const std::optional<FinalOutputRawHints>& hints,
                                                           std::string_view text) {
  if (!hints) return "";
  return hintBlock("\nTranscription hints (use only to fix obvious misrecognitions \u2014 do not rephrase):\n",
                   transcriptLines(*hints, text));
}

std::string FoundationModelProofreader::rewriteHintBlock(const std::optional<FinalOutputRawHints>& hints,
                                                         std::string_view text) {
  if (!hints) return "";
  // Starts from the same lines as the proofreading block, then adds figures that only rewriting
  // gets.
  auto lines = transcriptLines(*hints, text);
  if (hints->lowConfidenceRatio)
    lines.push_back("- Low-confidence ratio: " + formatFixed(*hints->lowConfidenceRatio, 2));
  if (hints->tokenCount) lines.push_back("- Confidence token count: " + std::to_string(*hints->tokenCount));
  // Sanitised like a transcript, so a blank engine name gives no line, but written without quotes.
  if (auto engine = sanitizedHint(hints->engine)) lines.push_back("- Engine: " + *engine);
  return hintBlock("\nTranscription hints (may contain recognition errors):\n", lines);
}

// The text itself goes in last and unaltered, after the "Text:" label. For `off` the result is the
// bare text with no label or requirements, although instructions() still answers for that mode.
std::string FoundationModelProofreader::prompt(std::string_view text, FinalOutputAIMode mode,
                                               RewriteStyle rewriteStyle,
                                               const std::optional<FinalOutputRawHints>& hints) {
  switch (mode) {
    case FinalOutputAIMode::proofread:
      return proofreadPromptHead() + proofreadHintBlock(hints, text) + "\n\nText:\n" + std::string(text);
    case FinalOutputAIMode::rewrite:
      return rewritePromptHead() + std::string(rewriteStyleLine(rewriteStyle)) + rewriteRequirements() +
             rewriteHintBlock(hints, text) + "\n\nText:\n" + std::string(text);
    case FinalOutputAIMode::off: break;
  }
  return std::string(text);
}

LanguageModelGenerationOptions FoundationModelProofreader::generationOptions(FinalOutputAIMode mode,
                                                                             RewriteStyle rewriteStyle,
                                                                             const ProofreadingSettings& settings) {
  // Clamping comes first, so the caps below and the copied values both work on settings already
  // brought into range.
  ProofreadingSettings s = settings.clamped();
  LanguageModelGenerationOptions options;
  if (mode == FinalOutputAIMode::rewrite) {
    // Rewrites stay greedy and cool whatever the user chose: they drift enough as it is.
    double cap = rewriteStyle == RewriteStyle::heavy ? 0.14 : rewriteStyle == RewriteStyle::balanced ? 0.1 : 0.05;
    options.sampling = LanguageModelGenerationOptions::Sampling::greedy;
    // The cap only lowers. For a balanced rewrite a clamped temperature of 0.3 becomes 0.1, while
    // 0.05 stays. The token limit works alike: 1000 becomes 512 and 300 stays 300.
    options.temperature = std::min(s.temperature, cap);
    options.maximumResponseTokens = std::min(s.maxTokens, kRewriteMaxTokens);
    return options;
  }
  // Only the parameter belonging to the chosen sampling mode is set; the other keeps the default
  // from the options type.
  switch (s.samplingMode) {
    case ProofreadingSamplingMode::greedy: options.sampling = LanguageModelGenerationOptions::Sampling::greedy; break;
    case ProofreadingSamplingMode::topK:
      options.sampling = LanguageModelGenerationOptions::Sampling::topK;
      options.topK = s.topK;
      break;
    case ProofreadingSamplingMode::probabilityThreshold:
      options.sampling = LanguageModelGenerationOptions::Sampling::probabilityThreshold;
      options.probabilityThreshold = s.probabilityThreshold;
      break;
  }
  options.temperature = s.temperature;
  options.maximumResponseTokens = s.maxTokens;
  return options;
}

void FoundationModelProofreader::proofread(const std::string& text, FinalOutputAIMode mode, RewriteStyle rewriteStyle,
                                           const ProofreadingSettings& settings,
                                           const std::optional<FinalOutputRawHints>& hints, const CancelToken& cancel,
                                           ProofreadingCompletion completion) {
  // Asked anew for each request. When the model is unavailable, the completion runs on the calling
  // thread before this method returns, so a caller must not hold a lock that its completion needs.
  LanguageModelAvailability availability = model_->availability();
  if (!availability.available) {
    completion(ProofreadingError::unavailable(unavailableReasonCode(availability.reason)));
    return;
  }
  auto session = model_->makeSession(instructions(mode));
  // The completion moves into the callback and must not be used here afterwards. Cancelling is
  // left to the session, which receives the token. An answer with empty content still counts as
  // text; only absent content becomes `generationFailed`.
  session->respond(prompt(text, mode, rewriteStyle, hints), generationOptions(mode, rewriteStyle, settings), cancel,
                   [completion = std::move(completion)](LanguageModelResponse response) {
                     // Valid text passes unchanged; broken bytes from the model never reach the guards.
                     if (response.content)
                       completion(unicode::sanitizeUtf8(*response.content));
                     else
                       completion(ProofreadingError::generationFailed(std::move(response.errorDescription)));
                   });
}

}  // namespace vk
