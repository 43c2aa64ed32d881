/*
 * Pins the exact instructions, prompts and generation options that the proofreader hands to a
 * language model, then runs whole calls against a simulated one. The first tests call static
 * functions directly and compare complete strings, so a changed word or newline fails them. The
 * call tests script replies, start a proofread, advance virtual time and read the outcome that the
 * callback stored. The simulated model records its requests, which ties the texts checked alone to
 * what is really sent.
 */
#include "finalization/FoundationModelProofreader.h"

#include <gtest/gtest.h>

#include <variant>

#include "platform/sim/SimLanguageModel.h"
#include "platform/sim/VirtualTime.h"

namespace vk {
namespace {

using Sampling = LanguageModelGenerationOptions::Sampling;
using Reply = sim::SimLanguageModel::Reply;

// Spelled out here rather than taken from the proofreader, so a change of wording has to be made
// in both places. The adjacent literals join into one string with no newline after the last rule.
const char* const kProofreadInstructions =
    "You are an assertive proofreader for dictated text.\n"
    "\n"
    "Rules:\n"
    "- Output plain text only (no Markdown, no bold/italic markers, no code fences).\n"
    "- Fix spelling, grammar, punctuation, and sentence boundaries.\n"
    "- Prefer clear sentence breaks over run-on clauses.\n"
    "- Keep original wording and intent; do not paraphrase.\n"
    "- Preserve technical terms and proper nouns.\n"
    "- Normalize capitalization at sentence starts.\n"
    "- Keep slash-style tokens when spoken that way (e.g., \"refresh/thanks\").\n"
    "- Preserve line breaks and paragraph boundaries.\n"
    "- Never alter tokens matching VKTERM[0-9]+END.\n"
    "- Return only the corrected text, with no explanation.";

const char* const kRewriteInstructions =
    "You are a high-precision rewrite assistant for dictated text.\n"
    "\n"
    "Rules:\n"
    "- Output plain text only (no Markdown, no bold/italic markers, no code fences).\n"
    "- Improve readability and flow while preserving meaning.\n"
    "- Keep wording close to the source unless clarity clearly improves.\n"
    "- Keep technical terms, names, and identifiers intact.\n"
    "- Preserve numbers, dates, units, and measurements exactly.\n"
    "- Do not replace words with similar-sounding alternatives.\n"
    "- Do not invent facts or change intent.\n"
    "- If uncertain, keep the original wording.\n"
    "- Maintain paragraph boundaries and line breaks.\n"
    "- Never alter tokens matching VKTERM[0-9]+END.\n"
    "- Return only the rewritten text, with no explanation.";

// Ends in a newline. The hint block adds one more, which leaves one blank line before the hints;
// without hints "\n\nText:" follows directly and leaves two.
const char* const kProofreadHead =
    "Proofread the text below.\n"
    "\n"
    "Requirements:\n"
    "- Return only corrected text.\n"
    "- Output plain text only (no Markdown, no bold/italic markers, no code fences).\n"
    "- Keep wording and meaning unchanged. Do not paraphrase or summarize.\n"
    "- Be assertive about punctuation and sentence boundaries.\n"
    "- Split run-on text into proper sentences when needed.\n"
    "- Ensure sentence starts are capitalized and sentences end with proper punctuation.\n"
    "- Remove obvious accidental repeated words.\n"
    "- Preserve line breaks and paragraph structure.\n"
    "- Do not modify any token matching VKTERM[0-9]+END.\n"
    "- If transcription hints are provided, use them only to fix obvious misrecognitions.\n"
    "- Do not change words that appear correct just because a hint differs.\n";

// Starts with two newlines because it is appended straight to the style line, which has none of
// its own.
const char* const kRewriteRequirements =
    "\n\n"
    "Requirements:\n"
    "- Return only rewritten text.\n"
    "- Output plain text only (no Markdown, no bold/italic markers, no code fences).\n"
    "- Preserve facts, intent, and domain-specific terms.\n"
    "- Keep wording close to the source unless a change clearly improves clarity.\n"
    "- Do not add new facts or remove important details.\n"
    "- Do not change names, numbers, units, URLs, file paths, or identifiers.\n"
    "- Do not replace content words with phonetically similar alternatives.\n"
    "- Use transcription hints only for disambiguation when useful.\n"
    "- If hints conflict with source text, prioritize source text.\n"
    "- If uncertain, keep the original phrase.\n"
    "- Improve flow, punctuation, and sentence boundaries.\n"
    "- Preserve line breaks and paragraph structure.\n"
    "- Do not modify any token matching VKTERM[0-9]+END.\n";

// Mode off has no instructions of its own and gets the proofreading ones.
TEST(FoundationModelProofreaderTest, InstructionTexts) {
  EXPECT_EQ(FoundationModelProofreader::proofreadInstructions(), kProofreadInstructions);
  EXPECT_EQ(FoundationModelProofreader::rewriteInstructions(), kRewriteInstructions);
  EXPECT_EQ(FoundationModelProofreader::instructions(FinalOutputAIMode::off), kProofreadInstructions);
}

// The heavy style passed here leaves no trace, since proofreading prompts ignore the style. In
// mode off the prompt is the bare text, with no head and no "Text:" label.
TEST(FoundationModelProofreaderTest, ProofreadPromptWithoutHints) {
  EXPECT_EQ(FoundationModelProofreader::prompt("hello VKTERM0END", FinalOutputAIMode::proofread, RewriteStyle::heavy,
                                               std::nullopt),
            std::string(kProofreadHead) + "\n\nText:\nhello VKTERM0END");
  EXPECT_EQ(FoundationModelProofreader::prompt("as is", FinalOutputAIMode::off, RewriteStyle::light, std::nullopt),
            "as is");
}

// Only the one line under "Rewrite style:" differs between styles; the text around it is shared.
TEST(FoundationModelProofreaderTest, RewritePromptPerStyle) {
  const std::pair<RewriteStyle, const char*> styles[] = {
      {RewriteStyle::light, "Light: minimal rephrasing; mostly fix flow and readability issues."},
      {RewriteStyle::balanced, "Balanced: moderate rephrasing for clarity and fluency while preserving tone."},
      {RewriteStyle::heavy, "Heavy: substantial polishing and rewording while preserving meaning."},
  };
  for (const auto& [style, line] : styles) {
    EXPECT_EQ(FoundationModelProofreader::prompt("some text", FinalOutputAIMode::rewrite, style, std::nullopt),
              std::string("Rewrite the text below for clarity while preserving the exact meaning.\n\n"
                          "Rewrite style:\n- ") +
                  line + kRewriteRequirements + "\n\nText:\nsome text");
  }
}

// Ratio, token count and engine are filled in to show that a proofreading prompt leaves them out.
// The transcripts appear with runs of spaces collapsed and double quotes turned into single ones,
// which keeps the quoted hint lines unambiguous, and 0.816 is rounded to 0.82.
TEST(FoundationModelProofreaderTest, ProofreadPromptWithHints) {
  FinalOutputRawHints hints;
  hints.primaryTranscript = "send  it to  \"Bob\"";
  hints.secondaryTranscript = "send it to Rob";
  hints.confidenceAverage = 0.816;
  hints.lowConfidenceRatio = 0.25;
  hints.tokenCount = 12;
  hints.engine = "dual";
  EXPECT_EQ(FoundationModelProofreader::prompt("Send it to VKTERM0END.", FinalOutputAIMode::proofread,
                                               RewriteStyle::light, hints),
            std::string(kProofreadHead) +
                "\nTranscription hints (use only to fix obvious misrecognitions \u2014 do not rephrase):\n"
                "- Primary transcript: \"send it to 'Bob'\"\n"
                "- Secondary transcript: \"send it to Rob\"\n"
                "- Confidence average: 0.82"
                "\n\nText:\nSend it to VKTERM0END.");
}

TEST(FoundationModelProofreaderTest, RewriteHintBlockCarriesEveryHint) {
  FinalOutputRawHints hints;
  hints.primaryTranscript = "a b";
  hints.confidenceAverage = 0.5;
  hints.lowConfidenceRatio = 0.125;
  hints.tokenCount = 7;
  hints.engine = " dual\n engine ";
  EXPECT_EQ(FoundationModelProofreader::rewriteHintBlock(hints, "other"),
            "\nTranscription hints (may contain recognition errors):\n"
            "- Primary transcript: \"a b\"\n"
            "- Confidence average: 0.50\n"
            "- Low-confidence ratio: 0.12\n"
            "- Confidence token count: 7\n"
            "- Engine: dual engine");
  // An engine name of nothing but spaces counts as absent. The text is now "a b", equal to the
  // primary transcript, so that line goes as well.
  hints.engine = "   ";
  EXPECT_EQ(FoundationModelProofreader::rewriteHintBlock(hints, "a b"),
            "\nTranscription hints (may contain recognition errors):\n"
            "- Confidence average: 0.50\n"
            "- Low-confidence ratio: 0.12\n"
            "- Confidence token count: 7");
}

// Transcripts are compared after sanitizing: the primary becomes Hello 'there', which is the text
// itself. When no line is left the block is an empty string, without its heading, so the prompt
// reads as if there were no hints.
TEST(FoundationModelProofreaderTest, HintLinesThatAddNothingAreLeftOut) {
  FinalOutputRawHints hints;
  hints.primaryTranscript = "Hello   \"there\"";
  hints.secondaryTranscript = "Hello 'there'";
  EXPECT_EQ(FoundationModelProofreader::proofreadHintBlock(hints, "Hello 'there'"), "")
      << "primary equal to the text sent; secondary equal to the text";
  EXPECT_EQ(FoundationModelProofreader::proofreadHintBlock(std::nullopt, "x"), "");
  EXPECT_EQ(FoundationModelProofreader::proofreadHintBlock(FinalOutputRawHints{}, "x"), "");

  // The text now differs from the primary, so the primary is shown. The secondary has other
  // spacing but sanitizes to the same words and is still dropped.
  hints.secondaryTranscript = "Hello  'there' ";
  EXPECT_EQ(FoundationModelProofreader::proofreadHintBlock(hints, "VKTERM0END 'there'"),
            "\nTranscription hints (use only to fix obvious misrecognitions \u2014 do not rephrase):\n"
            "- Primary transcript: \"Hello 'there'\"")
      << "a secondary equal to the primary adds nothing";
}

// Null and whitespace-only input both give nullopt, so callers have one kind of absence to handle.
// Line breaks and tabs collapse like spaces.
TEST(FoundationModelProofreaderTest, SanitizedHint) {
  EXPECT_EQ(FoundationModelProofreader::sanitizedHint(std::nullopt), std::nullopt);
  EXPECT_EQ(FoundationModelProofreader::sanitizedHint(" \n\t "), std::nullopt);
  EXPECT_EQ(FoundationModelProofreader::sanitizedHint(" say \"hi\"\nnow "), "say 'hi' now");
  std::string long300(300, 'a');
  // The dots come on top of the limit: 300 characters become 260 plus "...", 263 in all. Exactly
  // 260 pass uncut and without dots.
  EXPECT_EQ(FoundationModelProofreader::sanitizedHint(long300), std::string(260, 'a') + "...");
  std::string exact(260, 'b');
  EXPECT_EQ(FoundationModelProofreader::sanitizedHint(exact), exact);
  // Characters, not bytes: an accented letter is one.
  std::string accents;
  // Each letter is an "e" plus a combining accent, two code points and three bytes in UTF-8.
  // Cutting by bytes or code points would keep fewer letters and could part an accent from its
  // base.
  for (int i = 0; i < 261; ++i) accents += "e\u0301";
  std::string cut;
  for (int i = 0; i < 260; ++i) cut += "e\u0301";
  EXPECT_EQ(FoundationModelProofreader::sanitizedHint(accents), cut + "...");
}

// One row holds the settings that go in and the options that must come out.
struct OptionsCase {
  const char* name;
  FinalOutputAIMode mode;
  RewriteStyle style;
  ProofreadingSamplingMode sampling;
  double temperature;
  int maxTokens;
  Sampling expectedSampling;
  double expectedTemperature;
  int expectedTokens;
};

TEST(FoundationModelProofreaderTest, GenerationOptions) {
  using PS = ProofreadingSamplingMode;
  const OptionsCase cases[] = {
      {"heavy rewrite is greedy and cool", FinalOutputAIMode::rewrite, RewriteStyle::heavy, PS::topK, 0.5, 384,
       Sampling::greedy, 0.14, 384},
      {"balanced rewrite", FinalOutputAIMode::rewrite, RewriteStyle::balanced, PS::greedy, 0.5, 384, Sampling::greedy,
       0.1, 384},
      {"light rewrite", FinalOutputAIMode::rewrite, RewriteStyle::light, PS::greedy, 0.5, 384, Sampling::greedy, 0.05,
       384},
      {"cooler than the cap stays", FinalOutputAIMode::rewrite, RewriteStyle::heavy, PS::greedy, 0.02, 384,
       Sampling::greedy, 0.02, 384},
      {"rewrite tokens capped", FinalOutputAIMode::rewrite, RewriteStyle::light, PS::greedy, 0.1, 2000,
       Sampling::greedy, 0.05, 512},
      {"rewrite tokens floor", FinalOutputAIMode::rewrite, RewriteStyle::light, PS::greedy, 0.1, 10, Sampling::greedy,
       0.05, 32},
      {"proofread top-k", FinalOutputAIMode::proofread, RewriteStyle::heavy, PS::topK, 0.5, 2000, Sampling::topK, 0.5,
       2000},
      {"proofread threshold", FinalOutputAIMode::proofread, RewriteStyle::light, PS::probabilityThreshold, 3, 10,
       Sampling::probabilityThreshold, 1, 32},
      {"proofread greedy", FinalOutputAIMode::proofread, RewriteStyle::light, PS::greedy, 0.15, 384, Sampling::greedy,
       0.15, 384},
  };
  for (const auto& c : cases) {
    ProofreadingSettings s;
    s.samplingMode = c.sampling;
    s.temperature = c.temperature;
    s.maxTokens = c.maxTokens;
    // Set for every row, but checked below only where the resulting sampling mode uses the value.
    s.topK = 40;
    s.probabilityThreshold = 0.7;
    auto o = FoundationModelProofreader::generationOptions(c.mode, c.style, s);
    EXPECT_EQ(o.sampling, c.expectedSampling) << c.name;
    EXPECT_DOUBLE_EQ(*o.temperature, c.expectedTemperature) << c.name;
    EXPECT_EQ(o.maximumResponseTokens, c.expectedTokens) << c.name;
    // No mode fixes a seed.
    EXPECT_FALSE(o.seed) << c.name;
    if (o.sampling == Sampling::topK) {
      EXPECT_EQ(o.topK, 40) << c.name;
    }
    if (o.sampling == Sampling::probabilityThreshold) {
      EXPECT_DOUBLE_EQ(o.probabilityThreshold, 0.7) << c.name;
    }
  }
}

// Members are initialized in declaration order, so the clock must come before the model that takes
// it, and the model before the proofreader. Each test gets a fresh fixture, so the session and
// request counts start over.
class FoundationModelProofreaderCallTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::VirtualTime> time = sim::VirtualTime::create();
  std::shared_ptr<sim::SimLanguageModel> model = sim::SimLanguageModel::create(time);
  FoundationModelProofreader proofreader{model};

  // Turns the callback interface into a return value. The callback stores into a local by
  // reference, so it has to fire before run returns; advancing the clock gives a delayed reply the
  // chance to do so. An empty result means that no callback came, which is why callers assert on
  // it first.
  std::optional<ProofreadingOutcome> run(const std::string& text, FinalOutputAIMode mode) {
    std::optional<ProofreadingOutcome> outcome;
    proofreader.proofread(text, mode, RewriteStyle::balanced, ProofreadingSettings{}, std::nullopt, CancelToken(),
                          [&](ProofreadingOutcome o) { outcome = std::move(o); });
    time->advance(10);
    return outcome;
  }
};

// Each reason must map to its own stable code, with "other" as the catch-all.
TEST_F(FoundationModelProofreaderCallTest, UnavailableModelFailsBeforeAnySession) {
  const std::pair<LanguageModelUnavailableReason, const char*> reasons[] = {
      {LanguageModelUnavailableReason::deviceNotEligible, "device_not_eligible"},
      {LanguageModelUnavailableReason::appleIntelligenceNotEnabled, "apple_intelligence_not_enabled"},
      {LanguageModelUnavailableReason::modelNotReady, "model_not_ready"},
      {LanguageModelUnavailableReason::other, "unknown_unavailable_reason"},
  };
  for (const auto& [reason, code] : reasons) {
    // Changed on the same model between calls, so availability has to be read at each call and not
    // once at construction.
    model->availabilityValue = LanguageModelAvailability::unavailable(reason);
    auto outcome = run("text", FinalOutputAIMode::proofread);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<ProofreadingError>(*outcome), ProofreadingError::unavailable(code));
  }
  // Checked after all four runs: an unavailable model is reported without opening a session or
  // sending a request.
  EXPECT_EQ(model->sessionsOpened, 0);
  EXPECT_TRUE(model->requests.empty());
}

// Replies are used up in the order they were scripted, so the first run gets the answer and the
// second the failure.
TEST_F(FoundationModelProofreaderCallTest, EachCallOpensItsOwnSessionAndReturnsTheAnswerAsItCame) {
  model->script(Reply::answer("  Fixed text.\n", 1.5));
  model->script(Reply::failure("The model refused."));
  auto first = run("fixed text", FinalOutputAIMode::rewrite);
  ASSERT_TRUE(first);
  // The leading spaces and the final newline survive; the proofreader does not trim the answer.
  EXPECT_EQ(std::get<std::string>(*first), "  Fixed text.\n");
  auto second = run("x", FinalOutputAIMode::proofread);
  ASSERT_TRUE(second);
  // The model's message is carried unchanged inside the error.
  EXPECT_EQ(std::get<ProofreadingError>(*second), ProofreadingError::generationFailed("The model refused."));

  EXPECT_EQ(model->sessionsOpened, 2);
  // ASSERT, because the lines below index into the list and must not run if an entry is absent.
  ASSERT_EQ(model->requests.size(), 2u);
  EXPECT_EQ(model->requests[0].instructions, kRewriteInstructions);
  EXPECT_EQ(model->requests[1].instructions, kProofreadInstructions);
  // run passes no hints, so the sent prompt is the head followed directly by the text, the same
  // form that prompt() gives on its own.
  EXPECT_EQ(model->requests[1].prompt, std::string(kProofreadHead) + "\n\nText:\nx");
}

TEST_F(FoundationModelProofreaderCallTest, BrokenBytesFromTheModelAreReplaced) {
  // The byte 0xFF cannot occur in UTF-8, so it must come back as the replacement character while
  // the text around it stays. The space after \xff is needed, since a hex digit such as the "d" of
  // "done" would be read into the escape.
  model->script(Reply::answer("ok \xff done"));
  auto outcome = run("ok done", FinalOutputAIMode::proofread);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<std::string>(*outcome), "ok \uFFFD done");
}

}  // namespace
}  // namespace vk
