/*
 * Runs the whole path from input text to accepted or kept result against a simulated language
 * model and a virtual clock, so time limits are tested without waiting. A transform first passes
 * gates that can answer at once, then hides protected terms behind placeholders, calls the model
 * under a time limit, restores the terms and checks the answer for drift. A rewrite that fails can
 * go on to a proofread as fallback, and a proofread can sometimes be salvaged or retried without
 * placeholders. Timeouts arm a cooldown shared by later calls on the same proofreader. The last
 * tests exercise the race between an operation and its timer on its own.
 */
#include "finalization/FinalOutputProofreader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/LogCapture.h"
#include "finalization/ProofreadingTimeout.h"
#include "platform/sim/SimLanguageModel.h"
#include "platform/sim/VirtualTime.h"

namespace vk {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Reply = sim::SimLanguageModel::Reply;
using Request = sim::SimLanguageModel::Request;
using Mode = TextProcessor::ContextMode;
using Skip = ProofreadingSkipReason;

// The text a request carried after the prompt's "Text:" line.
std::string sentText(const Request& request) {
  // The marker is eight characters long, hence the 8 below. Searching from the end skips the
  // hints, which stand earlier in the prompt. Without a marker the whole prompt is returned.
  auto at = request.prompt.rfind("\n\nText:\n");
  return at == std::string::npos ? request.prompt : request.prompt.substr(at + 8);
}

// Twelve words and 62 characters, which puts it in the lowest tier. The timeout tests rely on the
// resulting limit of four seconds in both modes.
const std::string kShort = "i think we should meet tomorrow at the office near the station";
// Ten distinct content words: each swapped word moves retention by a tenth.
const std::string kTen = "alpha bravo charlie delta echo foxtrot golf hotel india juliet";

// Gives each test a fresh clock, settings store, simulated model and proofreader. Tests script the
// replies, start a transform and move the clock themselves.
class FinalOutputProofreaderTest : public ::testing::Test {
 protected:
  testing::LogCapture logs;
  // Members are initialised in the order they are declared, and the ones below use this clock. The
  // model and the proofreader must share it, or replies and time limits would run on different
  // times.
  std::shared_ptr<sim::VirtualTime> time = sim::VirtualTime::create();
  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  std::shared_ptr<sim::SimLanguageModel> model = sim::SimLanguageModel::create(time);
  std::shared_ptr<FinalOutputProofreader> proofreader = make(std::make_shared<FoundationModelProofreader>(model));

  // Builds a proofreader around any inner implementation while keeping the fixture's settings and
  // clock. Cooldown state belongs to the new object, so it starts without a streak.
  std::shared_ptr<FinalOutputProofreader> make(std::shared_ptr<FoundationModelProofreading> inner) {
    return FinalOutputProofreader::create(defaults, std::move(inner), *time, time, time);
  }

  // Loads before saving so that other settings a test has changed survive. The style is written on
  // each call, so leaving it out sets it back to light.
  void setMode(FinalOutputAIMode mode, RewriteStyle style = RewriteStyle::light) {
    ProofreadingSettings s = proofreader->loadSettings();
    s.mode = mode;
    s.rewriteStyle = style;
    proofreader->saveSettings(s);
  }

  using Slot = std::shared_ptr<std::optional<FinalOutputTransformResult>>;
  // Starts a transform without moving the clock. The slot stays empty until the completion runs,
  // which lets a test look at the moment just before a limit. The callback shares ownership of the
  // slot, so a late completion still has somewhere valid to write.
  Slot start(const std::string& text, std::vector<std::string> terms = {}, Mode context = Mode::general,
             std::optional<FinalOutputRawHints> hints = std::nullopt) {
    auto slot = std::make_shared<std::optional<FinalOutputTransformResult>>();
    proofreader->transform(text, context, std::move(terms), std::move(hints), [slot](FinalOutputTransformResult r) {
      EXPECT_FALSE(slot->has_value()) << "the completion runs once";
      *slot = std::move(r);
    });
    return slot;
  }

  FinalOutputTransformResult run(const std::string& text, std::vector<std::string> terms = {},
                                 Mode context = Mode::general,
                                 std::optional<FinalOutputRawHints> hints = std::nullopt) {
    auto slot = start(text, std::move(terms), context, std::move(hints));
    time->runUntilIdle();
    EXPECT_TRUE(slot->has_value());
    return slot->value_or(FinalOutputTransformResult{"<no result>", std::nullopt});
  }

  // Sets the answer for requests that find no scripted reply; scripted replies are used up first,
  // in order. Echoing returns placeholders untouched, so such an answer passes the restore step
  // and the drift guards.
  void echoEverything(double delay = 0) {
    model->responder = [delay](const Request& r) { return Reply::answer(sentText(r), delay); };
  }

  static FinalOutputTransformResult kept(const std::string& input, Skip reason) { return {input, reason}; }
  static FinalOutputTransformResult accepted(const std::string& text) { return {text, std::nullopt}; }
};

}  // namespace

// Googletest finds this by argument-dependent lookup, so it has to be in the namespace of the
// result type. That is why the unnamed namespace is closed before it and opened again after it.
void PrintTo(const FinalOutputTransformResult& result, std::ostream* os) {
  *os << "{\"" << result.text << "\", " << (result.skipReason ? result.skipReason->description() : "accepted") << "}";
}

namespace {

// --- Gates ---------------------------------------------------------------

struct GateCase {
  const char* name;
  FinalOutputAIMode mode;
  std::string text;
  Mode context;
  Skip expected;
};

TEST_F(FinalOutputProofreaderTest, GatesReturnTheInputWithoutCallingTheModel) {
  const std::string fragmented = "so the plan is simple number four buy milk";
  // The rows fix the order of the gates. The first has blank text and a code context as well, yet
  // reports that the mode is off; the fourth would also fail the list test, yet reports the code
  // context.
  const GateCase cases[] = {
      {"mode off comes first", FinalOutputAIMode::off, "", Mode::code, Skip::modeOff},
      {"blank text", FinalOutputAIMode::proofread, "   ", Mode::general, Skip::emptyCandidate},
      {"blank text in rewrite", FinalOutputAIMode::rewrite, " \n\t", Mode::general, Skip::emptyCandidate},
      {"code before the list test", FinalOutputAIMode::proofread, fragmented, Mode::code, Skip::codeContext},
      {"fragmented list", FinalOutputAIMode::proofread, fragmented, Mode::general, Skip::fragmentedNumberedList},
  };
  for (const auto& c : cases) {
    setMode(c.mode);
    // The clock is never moved here, so a filled slot proves that the gate answered inside the
    // call. The text must come back exactly as given, blanks included.
    auto slot = start(c.text, {}, c.context);
    ASSERT_TRUE(slot->has_value()) << c.name << ": gates answer at once";
    EXPECT_EQ(**slot, kept(c.text, c.expected)) << c.name;
  }
  EXPECT_TRUE(model->requests.empty());
}

// The same text is stopped by a gate in proofread mode. In rewrite mode it has to reach the model,
// and the single request shows that no fallback was needed.
TEST_F(FinalOutputProofreaderTest, RewriteSendsAFragmentedListToTheModel) {
  setMode(FinalOutputAIMode::rewrite);
  echoEverything();
  const std::string fragmented = "so the plan is simple number four buy milk";
  EXPECT_EQ(run(fragmented), accepted(fragmented));
  EXPECT_EQ(model->requests.size(), 1u);
}

TEST_F(FinalOutputProofreaderTest, OlderSwitchTurnsProofreadingOn) {
  // Only the older key is set and no mode is saved. The instructions sent to the model show that
  // this leads to a proofread and not a rewrite.
  defaults->set(kProofreadingEnabledKey, true);
  echoEverything();
  EXPECT_EQ(run(kShort), accepted(kShort));
  ASSERT_EQ(model->requests.size(), 1u);
  EXPECT_EQ(model->requests[0].instructions, FoundationModelProofreader::proofreadInstructions());
}

// --- Accepted answers and term protection ---------------------------------

TEST_F(FinalOutputProofreaderTest, AcceptedProofreadIsCleanedAndTrimmed) {
  setMode(FinalOutputAIMode::proofread);
  // The reply arrives after 1.2 seconds, so the slot is still empty at 1.19. Bold marks and outer
  // line breaks are removed from the answer, while the request carries the input untrimmed.
  model->script(Reply::answer("\n**I** think we should meet tomorrow at the office near the station.\n\n", 1.2));
  auto slot = start("  " + kShort + " \n");
  time->advance(1.19);
  EXPECT_FALSE(slot->has_value());
  time->advance(0.01);
  EXPECT_EQ(**slot, accepted("I think we should meet tomorrow at the office near the station."));
  EXPECT_EQ(sentText(model->requests[0]), "  " + kShort + " \n");
}

TEST_F(FinalOutputProofreaderTest, TermsAreHiddenFromTheModelAndRestored) {
  setMode(FinalOutputAIMode::proofread);
  // Placeholders are recognised even when the model changes their case or puts spaces inside. What
  // goes back in is the wording from the input, "acme corp", and not the caller's spelling " Acme
  // Corp ".
  model->script(Reply::answer("Please send the invoice to vkterm 0 end by Friday morning, no VKTerm1 END."));
  auto result = run("please send the invoice to acme corp by friday morning, no bomb", {" Acme Corp ", ""});
  EXPECT_EQ(result, accepted("Please send the invoice to acme corp by Friday morning, no bomb."));
  EXPECT_EQ(sentText(model->requests[0]), "please send the invoice to VKTERM0END by friday morning, no VKTERM1END")
      << "the caller's term and the built-in word are both hidden";
}

TEST_F(FinalOutputProofreaderTest, HintsReachTheFirstPrompt) {
  setMode(FinalOutputAIMode::proofread);
  echoEverything();
  FinalOutputRawHints hints;
  // Says "this station" where the text says "the station", so the match below can't come from the
  // text itself.
  hints.primaryTranscript = "i think we should meet tomorrow at the office near this station";
  run(kShort, {}, Mode::general, hints);
  EXPECT_THAT(model->requests[0].prompt,
              HasSubstr("- Primary transcript: \"i think we should meet tomorrow at the office near this station\""));
}

// --- Drift guards --------------------------------------------------------

TEST_F(FinalOutputProofreaderTest, StrictProofreadRejectsAParaphrase) {
  setMode(FinalOutputAIMode::proofread);
  // The placeholder is kept, so the restore step has nothing to object to and the changed wording
  // alone causes the refusal. A refused proofread makes no second request.
  model->script(Reply::answer("Kindly forward the bill to VKTERM0END on Friday."));
  const std::string input = "please send the invoice to acme corp by friday morning";
  EXPECT_EQ(run(input, {"acme corp"}), kept(input, Skip::proofreadDriftGuard));
  EXPECT_EQ(model->requests.size(), 1u);
}

TEST_F(FinalOutputProofreaderTest, RelaxedProofreadFallsBackToTheHeavyRewriteGuard) {
  setMode(FinalOutputAIMode::proofread);
  // Seven of the ten words remain, which fails the proofread guard but passes the looser one. The
  // second reply keeps six and fails both, so the limit lies between the two.
  model->script(Reply::answer("alpha bravo charlie delta echo foxtrot golf xray yankee zulu"));
  EXPECT_EQ(run(kTen), accepted("alpha bravo charlie delta echo foxtrot golf xray yankee zulu"));
  EXPECT_THAT(logs.lines(), Contains("AI transform: accepted relaxed proofread candidate after drift guard"));

  model->script(Reply::answer("alpha bravo charlie delta echo foxtrot uniform xray yankee zulu"));
  EXPECT_EQ(run(kTen), kept(kTen, Skip::proofreadDriftGuard));
}

TEST_F(FinalOutputProofreaderTest, ListsAreNeverRelaxed) {
  setMode(FinalOutputAIMode::proofread);
  const std::string list = "1. alpha bravo charlie\n2. delta echo foxtrot\n3. golf hotel india juliet";
  // Again seven of ten words survive, the share that was accepted for plain text above. Because
  // the input is a list, the looser guard isn't tried.
  model->script(Reply::answer("1. alpha bravo charlie\n2. delta echo foxtrot\n3. golf xray yankee zulu"));
  EXPECT_EQ(run(list), kept(list, Skip::proofreadDriftGuard));
}

TEST_F(FinalOutputProofreaderTest, RewriteThatDriftsFallsBackToAProofread) {
  setMode(FinalOutputAIMode::rewrite, RewriteStyle::light);
  ProofreadingSettings s = proofreader->loadSettings();
  // These values differ from what the model should receive, so the checks below show that neither
  // request simply passes the saved settings on.
  s.temperature = 0.5;
  s.maxTokens = 2000;
  s.samplingMode = ProofreadingSamplingMode::topK;
  proofreader->saveSettings(s);
  // Replies are used in order. The first shares no word with the input and is refused; the second
  // answers the fallback and differs from the input only in case, punctuation and outer spaces.
  model->script(Reply::answer("Something entirely different."));
  model->script(Reply::answer("  Alpha, bravo, charlie, delta, echo, foxtrot, golf, hotel, india, juliet.  "));
  FinalOutputRawHints hints;
  hints.primaryTranscript = "other words";

  EXPECT_EQ(run(kTen, {}, Mode::email, hints),
            accepted("Alpha, bravo, charlie, delta, echo, foxtrot, golf, hotel, india, juliet."));
  ASSERT_EQ(model->requests.size(), 2u);
  const Request& first = model->requests[0];
  EXPECT_EQ(first.instructions, FoundationModelProofreader::rewriteInstructions());
  EXPECT_THAT(first.prompt, HasSubstr("Transcription hints (may contain recognition errors)"));
  // The saved 0.5 is brought down to 0.05 for a light rewrite.
  EXPECT_DOUBLE_EQ(*first.options.temperature, 0.05);

  const Request& fallback = model->requests[1];
  EXPECT_EQ(fallback.instructions, FoundationModelProofreader::proofreadInstructions());
  // The fallback is a plain proofread of the same text: it gets no hints, and it replaces the
  // saved sampling, temperature and token limit with its own values.
  EXPECT_THAT(fallback.prompt, Not(HasSubstr("Transcription hints")));
  EXPECT_EQ(fallback.options.sampling, LanguageModelGenerationOptions::Sampling::greedy);
  EXPECT_DOUBLE_EQ(*fallback.options.temperature, 0.08);
  EXPECT_EQ(fallback.options.maximumResponseTokens, 512);
}

TEST_F(FinalOutputProofreaderTest, FallbackAnswersAreGuardedToo) {
  setMode(FinalOutputAIMode::rewrite);
  model->script(Reply::answer("Something entirely different."));
  model->script(Reply::answer("Totally unrelated words."));
  // When both answers drift, the reason reported is that of the rewrite and not of the fallback.
  EXPECT_EQ(run(kTen), kept(kTen, Skip::rewriteDriftGuard));

  // A relaxed fallback may still pass the heavy guard.
  model->script(Reply::failure("busy"));
  model->script(Reply::answer("alpha bravo charlie delta echo foxtrot golf xray yankee zulu"));
  EXPECT_EQ(run(kTen), accepted("alpha bravo charlie delta echo foxtrot golf xray yankee zulu"));
}

TEST_F(FinalOutputProofreaderTest, RewriteKeepsEveryNumber) {
  setMode(FinalOutputAIMode::rewrite, RewriteStyle::heavy);
  const std::string input = "the quarterly report for 2025 shows strong growth across every region";
  // Nearly all the words are there, but 2025 is missing, and that alone is enough to refuse the
  // rewrite. The fallback then fails with an error, yet the result still names the first problem.
  model->script(Reply::answer("The quarterly report shows strong growth across every region."));
  model->script(Reply::failure("busy"));
  EXPECT_EQ(run(input), kept(input, Skip::rewriteDriftGuard));
}

// --- Empty answers and lost placeholders --------------------------------

TEST_F(FinalOutputProofreaderTest, EmptyAnswers) {
  setMode(FinalOutputAIMode::proofread);
  // A leftover placeholder pattern is removed from the answer. Nothing remains after that, so the
  // answer counts as empty.
  model->script(Reply::answer("VKTERM[0-9]+END\n"));
  EXPECT_EQ(run(kShort), kept(kShort, Skip::emptyCandidate));

  setMode(FinalOutputAIMode::rewrite);
  // An empty rewrite also goes to the fallback, so each rewrite here uses up two replies. The
  // empty first answer sets the reason even where the second fails differently.
  model->script(Reply::answer("  "));
  model->script(Reply::answer("**"));  // not empty (no pair of marks), but no words either
  EXPECT_EQ(run(kShort), kept(kShort, Skip::emptyCandidate));
  model->script(Reply::answer("  "));
  model->script(Reply::answer("\n\n"));
  EXPECT_EQ(run(kShort), kept(kShort, Skip::emptyCandidate));
}

TEST_F(FinalOutputProofreaderTest, LostCallerTermIsSalvagedOnlyWhenTheWordsAreThere) {
  setMode(FinalOutputAIMode::proofread);
  const std::string input = "we met the acme team at the conference in spring this year";
  // The model wrote the name out instead of returning the placeholder, so restoring fails. Salvage
  // accepts the answer because the term can be found in it, which "Acne" in the next reply
  // prevents.
  model->script(Reply::answer("We met the Acme team at the conference in spring this year."));
  EXPECT_EQ(run(input, {"Acme"}), accepted("We met the Acme team at the conference in spring this year."));
  EXPECT_THAT(logs.lines(),
              Contains("AI transform: accepted unprotected proofread candidate (proofread_token_restore_failed)"));

  model->script(Reply::answer("We met the Acne team at the conference in spring this year."));
  EXPECT_EQ(run(input, {"Acme"}), kept(input, Skip::protectedTermIntegrity));
  EXPECT_EQ(model->requests.size(), 2u) << "no retry when a caller term was hidden";
}

TEST_F(FinalOutputProofreaderTest, LostBuiltInWordGetsOneUnprotectedRetry) {
  setMode(FinalOutputAIMode::proofread);
  const std::string input = "he took the shot from the corner and the crowd went wild";
  // The word "shot" was hidden and its placeholder is gone from the reply. As no caller term was
  // hidden, the text may be sent once more in the clear, and that second answer is used.
  model->script(Reply::answer("He took the from the corner, and the crowd went wild."));
  model->script(Reply::answer("He took the shot from the corner, and the crowd went wild."));
  EXPECT_EQ(run(input), accepted("He took the shot from the corner, and the crowd went wild."));
  ASSERT_EQ(model->requests.size(), 2u);
  EXPECT_EQ(sentText(model->requests[0]), "he took the VKTERM0END from the corner and the crowd went wild");
  EXPECT_EQ(sentText(model->requests[1]), input);
  EXPECT_THAT(logs.lines(), Contains("AI transform: accepted unprotected proofread candidate "
                                     "(proofread_unprotected_retry_after_restore_failure)"));
}

TEST_F(FinalOutputProofreaderTest, FailedRetryEndsInSalvage) {
  setMode(FinalOutputAIMode::proofread);
  const std::string input = "he took the shot from the corner and the crowd went wild";
  model->script(Reply::answer("He took the from the corner, and the crowd went wild."));
  // The retry never answers, so its own four-second limit ends it. Salvage then turns to the first
  // answer, which lacks "shot", and the input is kept.
  model->script(Reply::hang());
  auto slot = start(input);
  time->advance(4);
  EXPECT_EQ(**slot, kept(input, Skip::protectedTermIntegrity));
  EXPECT_EQ(proofreader->consecutiveTimeouts(), 0) << "a retry's timeout arms no cooldown";
  EXPECT_TRUE(model->requests[1].cancel.isCancelled());

  // The first answer spelled the word out: salvage takes it.
  model->script(Reply::answer("He took the shot from the corner, and the crowd went wild."));
  model->script(Reply::answer("garbage"));
  EXPECT_EQ(run(input), accepted("He took the shot from the corner, and the crowd went wild."));
}

TEST_F(FinalOutputProofreaderTest, RewriteWithLostPlaceholderFallsBack) {
  setMode(FinalOutputAIMode::rewrite);
  const std::string input = "we met the acme team at the conference in spring this year";
  // The rewrite loses the placeholder, which leads to the fallback. The fallback has lost it too
  // but contains "Acme", and the comparison with the caller's "acme" ignores case. In the second
  // round neither answer has the name.
  model->script(Reply::answer("We met the team at the conference."));
  model->script(Reply::answer("We met the Acme team at the conference in spring this year."));
  EXPECT_EQ(run(input, {"acme"}), accepted("We met the Acme team at the conference in spring this year."));
  EXPECT_THAT(logs.lines(), Contains("AI transform: accepted unprotected proofread candidate "
                                     "(rewrite_fallback_token_restore_failed)"));

  model->script(Reply::answer("We met the team at the conference."));
  model->script(Reply::answer("We met them."));
  EXPECT_EQ(run(input, {"acme"}), kept(input, Skip::protectedTermIntegrity));
}

// --- Model errors -------------------------------------------------------

TEST_F(FinalOutputProofreaderTest, UnavailableModelKeepsTheTextInBothModes) {
  // Availability is checked before a request is made, so the model's list stays empty in both
  // modes. The reason carries the specific cause.
  model->availabilityValue = LanguageModelAvailability::unavailable(LanguageModelUnavailableReason::deviceNotEligible);
  for (auto mode : {FinalOutputAIMode::proofread, FinalOutputAIMode::rewrite}) {
    setMode(mode);
    EXPECT_EQ(run(kShort), kept(kShort, Skip::aiUnavailable("device_not_eligible")));
  }
  EXPECT_TRUE(model->requests.empty());
}

TEST_F(FinalOutputProofreaderTest, GenerationErrors) {
  setMode(FinalOutputAIMode::proofread);
  model->script(Reply::failure("refused"));
  EXPECT_EQ(run(kShort), kept(kShort, Skip::modelError("refused")));

  setMode(FinalOutputAIMode::rewrite);
  model->script(Reply::failure("first"));
  model->script(Reply::failure("second"));
  // With two failures the first error is the one reported. The next pair shows that a failed
  // rewrite can still end in an accepted fallback.
  EXPECT_EQ(run(kShort), kept(kShort, Skip::modelError("first")));

  model->script(Reply::failure("first"));
  model->script(Reply::answer("I think we should meet tomorrow at the office near the station."));
  EXPECT_EQ(run(kShort), accepted("I think we should meet tomorrow at the office near the station."));
}

// A proofreader that fails the way it is told to.
class FailingProofreader : public FoundationModelProofreading {
 public:
  explicit FailingProofreader(std::function<void(ProofreadingCompletion&)> fail) : fail_(std::move(fail)) {}
  void proofread(const std::string&, FinalOutputAIMode, RewriteStyle, const ProofreadingSettings&,
                 const std::optional<FinalOutputRawHints>&, const CancelToken&,
                 ProofreadingCompletion completion) override {
    // Counted before the failure runs, so a call that throws is counted as well.
    ++calls;
    fail_(completion);
  }
  int calls = 0;

 private:
  std::function<void(ProofreadingCompletion&)> fail_;
};

struct FailureCase {
  const char* name;
  FinalOutputAIMode mode;
  // Receives the completion and either calls it with an error or throws without calling it.
  std::function<void(ProofreadingCompletion&)> fail;
  Skip expected;
  int calls;
};

TEST_F(FinalOutputProofreaderTest, EveryOtherFailureEndsAsASkipReason) {
  auto report = [](ProofreadingError e) { return [e](ProofreadingCompletion& done) { done(e); }; };
  // The exception leaves `proofread` before any completion has run, so the caller has to turn it
  // into a result itself. Otherwise the slot would stay empty.
  auto boom = [](ProofreadingCompletion&) { throw std::runtime_error("boom"); };
  // The last number is how often the inner proofreader is called. An unsupported system ends a
  // rewrite after one call, since a fallback would meet the same obstacle, while another error is
  // worth a second call.
  const FailureCase cases[] = {
      {"unsupported system", FinalOutputAIMode::proofread, report(ProofreadingError::unsupportedOS()),
       Skip::unsupportedOS, 1},
      {"unsupported system, rewrite", FinalOutputAIMode::rewrite, report(ProofreadingError::unsupportedOS()),
       Skip::unsupportedOS, 1},
      {"other error", FinalOutputAIMode::proofread, report(ProofreadingError::other("disk full")),
       Skip::modelError("disk full"), 1},
      {"other error, rewrite tries the fallback", FinalOutputAIMode::rewrite,
       report(ProofreadingError::other("disk full")), Skip::modelError("disk full"), 2},
      {"a throwing proofreader", FinalOutputAIMode::proofread, boom, Skip::modelError("boom"), 1},
  };
  for (const auto& c : cases) {
    auto failing = std::make_shared<FailingProofreader>(c.fail);
    proofreader = make(failing);
    setMode(c.mode);
    EXPECT_EQ(run(kShort), kept(kShort, c.expected)) << c.name;
    EXPECT_EQ(failing->calls, c.calls) << c.name;
  }
}

// --- Time limits and cooldown ---------------------------------------------

struct LimitCase {
  FinalOutputAIMode mode;
  int words;
  int charactersPerWord;
  double base;
  double expected;
};

// Spaces count towards the length: 100 words of five letters make 500 + 99 = 599 characters.
std::string wordsOf(int count, int length) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + std::string(static_cast<size_t>(length), 'w');
  return text;
}

TEST_F(FinalOutputProofreaderTest, TieredTimeLimit) {
  using M = FinalOutputAIMode;
  // The limit is the longer of base and tier, held to at most ten seconds. Words or characters can
  // each raise the tier: 32 words with only 95 characters get 5.5 seconds, while 20 words with 139
  // characters stay at 4. A rewrite of 80 one-letter words gets 8 seconds with just 159
  // characters.
  const LimitCase cases[] = {
      {M::proofread, 100, 5, 4, 8.5},  // 100 words, 599 characters
      {M::proofread, 20, 6, 4, 4},     // 20 words, 139 characters
      {M::proofread, 50, 7, 4, 7},     // 399 characters
      {M::proofread, 40, 5, 4, 5.5},   // 239 characters
      {M::proofread, 32, 2, 4, 5.5},   // 32 words is not below 32
      {M::rewrite, 30, 6, 4, 5},       // 30 words, 209 characters
      {M::rewrite, 80, 1, 4, 8},
      {M::rewrite, 45, 1, 4, 6},
      {M::rewrite, 10, 3, 4, 4},
      {M::proofread, 10, 3, 9, 9},     // the base wins when longer
      {M::proofread, 100, 5, 30, 10},  // never above 10 s
      {M::rewrite, 10, 3, 0, 4},
      {M::off, 10, 3, 0, 1.2},         // no tier: the base, at least 1.2 s
      {M::off, 10, 3, std::numeric_limits<double>::quiet_NaN(), 1.2},
      {M::off, 10, 3, std::numeric_limits<double>::infinity(), 10},
  };
  for (const auto& c : cases) {
    std::string text = wordsOf(c.words, c.charactersPerWord);
    EXPECT_DOUBLE_EQ(FinalOutputProofreader::transformTimeout(c.mode, text, c.base), c.expected)
        << rawValue(c.mode) << " " << c.words << " words, " << text.size() << " characters, base " << c.base;
  }
}

TEST_F(FinalOutputProofreaderTest, ALongTextWaitsForItsTier) {
  setMode(FinalOutputAIMode::proofread);
  model->script(Reply::hang());
  const std::string text = wordsOf(100, 5);
  auto slot = start(text);
  // The 100 words put this text in the 8.5 second tier, so the call must still be open just before
  // that and closed exactly at it.
  time->advance(8.49);
  EXPECT_FALSE(slot->has_value());
  time->advance(0.01);
  EXPECT_EQ(**slot, kept(text, Skip::timeout));
}

TEST_F(FinalOutputProofreaderTest, TimeoutArmsACooldownThatExpires) {
  setMode(FinalOutputAIMode::proofread);
  // A hanging reply never arrives, so only the timer can end this call.
  model->script(Reply::hang());
  auto slot = start(kShort);
  time->advance(3.99);
  EXPECT_FALSE(slot->has_value());
  time->advance(0.01);
  EXPECT_EQ(**slot, kept(kShort, Skip::timeout));
  EXPECT_TRUE(model->requests[0].cancel.isCancelled()) << "the losing call is abandoned";
  EXPECT_THAT(logs.lines(), Contains("AI transform: timeout cooldown armed 20s (streak=1)"));

  // The cooldown runs from the timeout and not from the start of the call, so five seconds later
  // 15 of the 20 remain. The bypassed call sends no request.
  time->advance(5);
  EXPECT_EQ(run(kShort), kept(kShort, Skip::timeoutCooldown));
  EXPECT_THAT(logs.lines(), Contains("AI transform: bypassed (timeout cooldown 15.0s remaining)"));
  EXPECT_EQ(model->requests.size(), 1u);

  time->advance(15);  // exactly at the end: over
  echoEverything();
  EXPECT_EQ(run(kShort), accepted(kShort));
  EXPECT_EQ(proofreader->consecutiveTimeouts(), 0);
}

TEST_F(FinalOutputProofreaderTest, OverlappingTimeoutsLengthenTheCooldown) {
  setMode(FinalOutputAIMode::proofread);
  model->responder = [](const Request&) { return Reply::hang(); };
  std::vector<Slot> slots;
  // All five must start before the clock moves, because a call started after the first timeout
  // would be bypassed. Their limits run out at the same instant, and each timeout adds to the
  // streak in turn.
  for (int i = 0; i < 5; ++i) slots.push_back(start(kShort));
  time->advance(4);
  for (const auto& slot : slots) EXPECT_EQ(**slot, kept(kShort, Skip::timeout));
  auto lines = logs.lines();
  EXPECT_THAT(lines, Contains("AI transform: timeout cooldown armed 40s (streak=2)"));
  EXPECT_THAT(lines, Contains("AI transform: timeout cooldown armed 60s (streak=3)"));
  // The streak stops growing at four, so the fourth and the fifth timeout both arm 80 seconds.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "AI transform: timeout cooldown armed 80s (streak=4)"), 2);
  EXPECT_EQ(proofreader->consecutiveTimeouts(), 4);
  time->advance(79.9);
  EXPECT_EQ(run(kShort), kept(kShort, Skip::timeoutCooldown));
}

TEST_F(FinalOutputProofreaderTest, AnAnswerInTimeClearsACooldownArmedMeanwhile) {
  setMode(FinalOutputAIMode::proofread);
  model->script(Reply::hang());
  // The first call takes the scripted hang and the second gets this echo after five seconds, which
  // is within its limit of seven.
  echoEverything(5);
  const std::string longer = wordsOf(40, 8);  // 359 characters: 7 s
  auto timedOut = start(kShort);
  auto answered = start(longer);
  time->advance(4);
  EXPECT_EQ(**timedOut, kept(kShort, Skip::timeout));
  EXPECT_EQ(proofreader->consecutiveTimeouts(), 1);
  // The answer arrives one second into the cooldown armed at four seconds. It has to clear both
  // the streak and the remaining wait, or the next call would be bypassed.
  time->advance(1);
  EXPECT_EQ(**answered, accepted(longer));
  EXPECT_EQ(proofreader->consecutiveTimeouts(), 0);
  echoEverything();
  EXPECT_EQ(run(kShort), accepted(kShort)) << "no cooldown left";
}

TEST_F(FinalOutputProofreaderTest, RewriteTimeoutStillTriesTheFallback) {
  setMode(FinalOutputAIMode::rewrite);
  model->script(Reply::hang());
  echoEverything();
  auto slot = start(kShort);
  // The timeout has just armed the cooldown, yet the fallback still runs, as it belongs to the
  // same transform. It answers at once, so four seconds are enough for both steps.
  time->advance(4);
  EXPECT_EQ(**slot, accepted(kShort));
  EXPECT_THAT(logs.lines(), Contains("AI transform: timeout cooldown armed 20s (streak=1)"));
  EXPECT_EQ(proofreader->consecutiveTimeouts(), 0) << "the fallback's answer clears the streak";
  EXPECT_EQ(run(kShort), accepted(kShort));

  model->script(Reply::hang());
  model->script(Reply::hang());
  slot = start(kShort);
  // The fallback has a limit of its own that starts when the rewrite's ends, so two hanging
  // replies take 4 + 4 seconds.
  time->advance(8);
  EXPECT_EQ(**slot, kept(kShort, Skip::timeout));
  EXPECT_EQ(proofreader->consecutiveTimeouts(), 1) << "the fallback's own timeout is not counted";
}

TEST_F(FinalOutputProofreaderTest, CooldownStateDirectly) {
  uint64_t now = time->uptimeNanoseconds();
  EXPECT_FALSE(proofreader->isInTimeoutCooldown(now));
  proofreader->registerTimeout();
  // One nanosecond before the end of the 20 seconds the cooldown still holds.
  EXPECT_TRUE(proofreader->isInTimeoutCooldown(now + 19'999'999'999ULL));
  EXPECT_EQ(proofreader->consecutiveTimeouts(), 1);
  // Asking at the exact end returns false and also clears the streak, as the next line shows. The
  // query changes state, so the order of these checks matters.
  EXPECT_FALSE(proofreader->isInTimeoutCooldown(now + 20'000'000'000ULL));
  EXPECT_EQ(proofreader->consecutiveTimeouts(), 0);
  proofreader->registerTimeout();
  proofreader->resetTimeoutCooldown();
  EXPECT_FALSE(proofreader->isInTimeoutCooldown(now));
}

// --- The race itself --------------------------------------------------------

class RunWithTimeoutTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::VirtualTime> time = sim::VirtualTime::create();
  std::vector<ProofreadingOutcome> outcomes;
  // Appends each outcome to the list, so a completion that ran twice would show as a second entry.
  // The callback refers to the fixture and must not outlive it.
  ProofreadingCompletion record() {
    return [this](ProofreadingOutcome o) { outcomes.push_back(std::move(o)); };
  }
};

TEST_F(RunWithTimeoutTest, AnAnswerFirstCancelsTheTimer) {
  // The operation answers at one second against a limit of two. An empty queue afterwards shows
  // that the timer was removed and not merely ignored.
  runWithTimeout(*time, 2, [this](const CancelToken&, ProofreadingCompletion done) {
    time->postAfter(1, [done] { done(std::string("text")); });
  }, record());
  time->advance(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(std::get<std::string>(outcomes[0]), "text");
  EXPECT_EQ(time->pendingCount(), 0u);
}

TEST_F(RunWithTimeoutTest, ATimeoutFirstCancelsTheOperationAndDropsItsLateAnswer) {
  CancelToken seen;
  runWithTimeout(*time, 2, [&](const CancelToken& cancel, ProofreadingCompletion done) {
    seen = cancel;
    // The answer is due one second after the limit and comes although the token was cancelled.
    // Moving the clock on to seven seconds gives it time to arrive, and the list must still hold
    // one outcome.
    time->postAfter(3, [done] { done(std::string("late")); });  // ignores the token
  }, record());
  time->advance(2);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(std::get<ProofreadingError>(outcomes[0]), ProofreadingError::timeout());
  EXPECT_TRUE(seen.isCancelled());
  time->advance(5);
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(RunWithTimeoutTest, LimitsBelowATenthOfASecondGetATenth) {
  // Not-a-number compares false with every limit, so it could slip past a simple comparison; it
  // must end up at a tenth of a second like zero and negative values.
  for (double limit : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
    outcomes.clear();
    runWithTimeout(*time, limit, [](const CancelToken&, ProofreadingCompletion) {}, record());
    time->advance(0.099);
    EXPECT_TRUE(outcomes.empty()) << limit;
    time->advance(0.001);
    EXPECT_EQ(outcomes.size(), 1u) << limit;
  }
}

TEST_F(RunWithTimeoutTest, AnOperationThatAnswersAtOnceLeavesNoTimer) {
  // The completion runs before `runWithTimeout` has returned. The queue must be empty even then,
  // whether the timer was set up beforehand or not, and an error counts as an answer just as text
  // does.
  runWithTimeout(*time, 2, [](const CancelToken&, ProofreadingCompletion done) {
    done(ProofreadingError::generationFailed("no"));
  }, record());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(time->pendingCount(), 0u);
}

}  // namespace
}  // namespace vk
