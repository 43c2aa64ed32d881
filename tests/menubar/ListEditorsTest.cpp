/*
 * Checks the one-line text formats for snippets and app profiles, the number readers behind the AI
 * settings form, and then the menu editors built on them. The format tests call the parsers
 * directly with tables of input and expected result. The editor tests seed the stores of a
 * MenuHarness, build the menu, choose a row, fill the form that opens and press one of its
 * buttons. They then compare the stores, the log lines and the row titles with what was typed.
 * Queued work runs on a virtual clock, so a test decides when it happens.
 */
#include <gtest/gtest.h>

#include "menubar/ListEditors.h"
#include "menubar/MenuHarness.h"
#include "platform/sim/SimDesktop.h"

namespace vk::testsupport {
namespace {

// MARK: the line formats

TEST(ListEditorLines, SnippetLines) {
  // The arrow character outranks "->" wherever the two stand: "a -> b → c" splits at the arrow and
  // keeps "a -> b" as the trigger. With several arrows the first one splits, so the body may
  // contain more of them. An empty side after trimming gives no snippet.
  const struct {
    const char* line;
    std::optional<std::pair<std::string, std::string>> parsed;
  } cases[] = {
      {"my email → ada@example.org", std::pair<std::string, std::string>{"my email", "ada@example.org"}},
      {"  sign off -> Thanks, Ada  ", std::pair<std::string, std::string>{"sign off", "Thanks, Ada"}},
      {"a -> b → c", std::pair<std::string, std::string>{"a -> b", "c"}},
      {"a → b → c", std::pair<std::string, std::string>{"a", "b → c"}},
      {" → x", std::nullopt},
      {"x →", std::nullopt},
      {"no separator here", std::nullopt},
      {"   ", std::nullopt},
  };
  sim::SequentialUuids uuids;
  for (const auto& c : cases) {
    auto snippet = list_editors::parseSnippetLine(c.line, uuids);
    // Fatal on purpose: the lines below dereference both optionals, which is valid once it is
    // known that both hold a value or neither does.
    ASSERT_EQ(snippet.has_value(), c.parsed.has_value()) << c.line;
    if (!snippet) continue;
    EXPECT_EQ(snippet->trigger, c.parsed->first) << c.line;
    EXPECT_EQ(snippet->body, c.parsed->second) << c.line;
    EXPECT_FALSE(snippet->id.empty());
  }
}

TEST(ListEditorLines, ProfileLines) {
  // The expected profile without its identifier, since a parse draws a fresh one from the UUID
  // source.
  struct Parsed {
    std::string name;
    std::vector<std::string> ids;
    std::vector<std::string> terms;
    std::optional<std::string> mode;
  };
  // Columns are name, bundle IDs, terms and mode, told apart by position alone. One pipe is the
  // minimum: "Empty |" is a profile with no IDs, while "Mail" is nothing. Blank list entries are
  // dropped, so "a, , b" gives two IDs. Columns after the fourth are ignored, and the mode keeps
  // its letter case.
  const struct {
    const char* line;
    std::optional<Parsed> parsed;
  } cases[] = {
      {"Mail | com.apple.mail", Parsed{"Mail", {"com.apple.mail"}, {}, std::nullopt}},
      {"Mail | com.apple.mail |  | email", Parsed{"Mail", {"com.apple.mail"}, {}, "email"}},
      {"Dev | a, , b | x | CODE", Parsed{"Dev", {"a", "b"}, {"x"}, "CODE"}},
      {"Empty |", Parsed{"Empty", {}, {}, std::nullopt}},
      {"Extra | a | t | notes | ignored", Parsed{"Extra", {"a"}, {"t"}, "notes"}},
      {"Mail", std::nullopt},
      {" | com.apple.mail", std::nullopt},
      {"", std::nullopt},
  };
  sim::SequentialUuids uuids;
  for (const auto& c : cases) {
    auto profile = list_editors::parseProfileLine(c.line, uuids);
    ASSERT_EQ(profile.has_value(), c.parsed.has_value()) << c.line;
    if (!profile) continue;
    EXPECT_EQ(profile->name, c.parsed->name) << c.line;
    EXPECT_EQ(profile->bundleIDs, c.parsed->ids) << c.line;
    EXPECT_EQ(profile->additionalTerms, c.parsed->terms) << c.line;
    EXPECT_EQ(profile->contextMode, c.parsed->mode) << c.line;
  }
}

TEST(ListEditorLines, ProfileLineReadsBackAsTheSameProfile) {
  const AppProfile profiles[] = {
      {"1", "Mail", {"com.apple.mail"}, {}, "email"},
      {"2", "Dev", {"a", "b"}, {"x", "y z"}, std::nullopt},
      {"3", "Bare", {"org.example"}, {}, std::nullopt},
  };
  // The empty terms column has to stay when a mode follows, because otherwise "email" would be
  // read back as a term. Profile 3 has neither terms nor mode, so its line ends after the IDs.
  EXPECT_EQ(list_editors::profileEditorLine(profiles[0]), "Mail | com.apple.mail |  | email");
  EXPECT_EQ(list_editors::profileEditorLine(profiles[2]), "Bare | org.example");
  sim::SequentialUuids uuids;
  for (auto profile : profiles) {
    auto back = list_editors::parseProfileLine(list_editors::profileEditorLine(profile), uuids);
    ASSERT_TRUE(back);
    EXPECT_NE(back->id, profile.id) << "every save gives a new identifier";
    // With the identifier evened out, the comparison below covers the whole of the rest of the
    // profile at once.
    back->id = profile.id;
    EXPECT_EQ(*back, profile);
  }
}

TEST(ListEditorLines, EditorLinesTrimAndDropEmptyOnes) {
  // A carriage return goes with the whitespace that is trimmed. Order and repeats survive: "a"
  // comes out twice, so merging duplicates is left to whoever uses the lines.
  EXPECT_EQ(list_editors::editorLines("  a \n\n b\r\n a\n   "), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(list_editors::editorLines("").empty());
}

TEST(FinalOutputEditorNumbers, OnlyFiniteDecimalsAndPlainIntegersRead) {
  // Each text goes through both readers, and the integer one is stricter: "256.0" and "2e2" are
  // decimals but not integers. Twenty nines fit a double as 1e20 but exceed the 64-bit range, so
  // they give no integer instead of a clamped one. "1e999" overflows a double to infinity and
  // counts as unreadable, like a typed "inf".
  const struct {
    const char* text;
    std::optional<double> decimal;
    std::optional<int64_t> integer;
  } cases[] = {
      {" 256 ", 256.0, 256},
      {"+64", 64.0, 64},
      {"-3", -3.0, -3},
      {"256.0", 256.0, std::nullopt},
      {"2e2", 200.0, std::nullopt},
      {"0.01", 0.01, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"NaN", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"-infinity", std::nullopt, std::nullopt},
      {"1e999", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"99999999999999999999", 1e20, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(final_output_editor::readDecimal(c.text), c.decimal) << c.text;
    EXPECT_EQ(final_output_editor::readInteger(c.text), c.integer) << c.text;
  }
}

// MARK: the editors in the menu

class ListEditors : public ::testing::Test {
 protected:
  // Opens the editor of that row and answers it with `texts` in its fields.
  void edit(const std::string& rowID, const std::vector<std::string>& texts, size_t button = 0) {
    // A failed ASSERT leaves this helper but not the test that called it, so the row is printed to
    // show which edit went wrong.
    ASSERT_TRUE(h.statusItem->choose(rowID)) << rowID;
    ASSERT_TRUE(h.forms->hasOpen()) << rowID;
    // Texts go to the fields by index, and fields beyond the end of `texts` keep what the form
    // showed.
    for (size_t i = 0; i < texts.size(); ++i) h.forms->setValue(i, texts[i]);
    ASSERT_TRUE(h.forms->answer(button));
    h.desktop.time->runUntilIdle();
  }
  // Texts of the terms with that source, in the order the store keeps them, so callers can check
  // order as well as content.
  std::vector<std::string> terms(VocabularyTerm::Source source) {
    std::vector<std::string> out;
    for (const auto& t : h.parts.vocabularyStore->vocabularyTerms())
      if (t.source == source) out.push_back(t.text);
    return out;
  }

  MenuHarness h;
};

TEST_F(ListEditors, VocabularyEditorShowsBothListsAndSavesThem) {
  // Seeded before build(), so the menu and the form start out from these terms.
  h.parts.vocabularyStore->replaceTerms({"Kesto", "Vantrel"}, {"Xvfb"});
  h.build();
  ASSERT_TRUE(h.statusItem->choose("vocabulary"));
  const FormRequest& form = h.forms->current();
  EXPECT_EQ(form.message, "Edit Vocabulary");
  EXPECT_EQ(form.buttons, (std::vector<std::string>{"Save", "Cancel"}));
  ASSERT_EQ(form.fields.size(), 2u);
  EXPECT_EQ(form.fields[0].label, "Manual words");
  EXPECT_EQ(form.fields[0].value, "Kesto\nVantrel");
  EXPECT_EQ(form.fields[1].value, "Xvfb");
  EXPECT_EQ(h.desktop.workspace->activationCount, 1);

  // Edit one, remove one, add one; a word typed twice and also learned is one manual word.
  h.forms->setValue(0, "Kesto\nTrayer\ntrayer\n");
  // "Trayer" now occurs three times: twice among the manual words, differing only in case, and
  // once as learned. The first manual spelling stays and the other two go, which leaves the 2
  // manual and 1 learned terms that the log line counts.
  h.forms->setValue(1, "Xvfb\nTrayer");
  ASSERT_TRUE(h.forms->answer(0));
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(terms(VocabularyTerm::Source::manual), (std::vector<std::string>{"Kesto", "Trayer"}));
  EXPECT_EQ(terms(VocabularyTerm::Source::learned), (std::vector<std::string>{"Xvfb"}));
  EXPECT_FALSE(h.linesStartingWith("Vocabulary updated: 3 terms (2 manual, 1 learned)").empty());
  EXPECT_EQ(h.row("vocabulary").title, menu_text::vocabularyTitle(h.parts.vocabularyStore->vocabularyTerms()));
}

TEST_F(ListEditors, LearnedTermMovedToManualKeepsItsUsage) {
  h.parts.vocabularyStore->replaceTerms({}, {"Kubernetes"});
  // Gives the learned term a usage count of 1, so that a save which built a new term would show up
  // as 0.
  h.parts.vocabularyStore->recordUsage("Kubernetes", std::nullopt);
  h.build();
  // Typed in lower case under manual words while the learned field is emptied. The save has to
  // match the old term regardless of case to carry its count across.
  edit("vocabulary", {"kubernetes", ""});
  const auto& all = h.parts.vocabularyStore->vocabularyTerms();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].source, VocabularyTerm::Source::manual);
  EXPECT_EQ(all[0].usageCount, 1);
}

TEST_F(ListEditors, VocabularyKeepsTheFirstFiveHundredManualFirst) {
  h.build();
  std::string manual, learned;
  for (int i = 0; i < 400; ++i) manual += "manual" + std::to_string(i) + "\n";
  for (int i = 0; i < 200; ++i) learned += "learned" + std::to_string(i) + "\n";
  // 600 words meet a limit of 500. All 400 manual ones are taken first, which leaves room for 100
  // learned ones, learned0 to learned99.
  edit("vocabulary", {manual, learned});
  EXPECT_EQ(terms(VocabularyTerm::Source::manual).size(), 400u);
  const auto kept = terms(VocabularyTerm::Source::learned);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.back(), "learned99");
}

TEST_F(ListEditors, SnippetEditorAddsEditsAndRemoves) {
  h.parts.snippetStore->replaceSnippets({{"A", "my email", "old@example.org"}, {"B", "gone", "soon"}});
  h.build();
  ASSERT_TRUE(h.statusItem->choose("snippets"));
  EXPECT_EQ(h.forms->current().fields.at(0).value, "my email → old@example.org\ngone → soon");
  // The middle line has no separator, so it is dropped without stopping the save of the two around
  // it. "gone" is removed simply by no longer being in the text.
  h.forms->setValue(0, "my email → new@example.org\nbroken line\nsign off -> Thanks");
  ASSERT_TRUE(h.forms->answer(0));
  h.desktop.time->runUntilIdle();
  const auto& snippets = h.parts.snippetStore->snippets();
  ASSERT_EQ(snippets.size(), 2u);
  EXPECT_EQ(snippets[0].body, "new@example.org");
  EXPECT_EQ(snippets[1].trigger, "sign off");
  EXPECT_NE(snippets[0].id, "A") << "every save gives new identifiers";
  EXPECT_FALSE(h.linesStartingWith("Snippets updated: 2 snippets").empty());
  EXPECT_EQ(h.row("snippets").title, menu_text::snippetsTitle(2));
}

TEST_F(ListEditors, SnippetsKeepTheFirstFifty) {
  h.build();
  std::string text;
  for (int i = 0; i < 60; ++i) text += "t" + std::to_string(i) + " -> b\n";
  // Of t0 to t59 the first fifty stay, so the last one kept is t49.
  edit("snippets", {text});
  ASSERT_EQ(h.parts.snippetStore->snippets().size(), 50u);
  EXPECT_EQ(h.parts.snippetStore->snippets().back().trigger, "t49");
}

TEST_F(ListEditors, AnyAnswerButSaveChangesNothing) {
  h.parts.snippetStore->replaceSnippets({{"A", "keep", "me"}});
  h.parts.vocabularyStore->replaceTerms({"Kesto"}, {});
  h.build();
  // Button 1 is Cancel. The typed texts would empty the lists or replace the phrase, so a save by
  // mistake could not go unnoticed.
  edit("snippets", {""}, 1);
  edit("vocabulary", {"", ""}, 1);
  edit("sendPhrase", {"go"}, 1);
  ASSERT_EQ(h.parts.snippetStore->snippets().size(), 1u);
  EXPECT_EQ(h.parts.snippetStore->snippets()[0].id, "A") << "a save would have given it a new identifier";
  EXPECT_EQ(h.parts.vocabularyStore->vocabularyTerms().size(), 1u);
  EXPECT_FALSE(h.storedString(list_editors::sendPhraseKey));
}

// A store that is still reading its file has not shown the user everything:
// Save is refused, and the form comes back with the text as typed.
TEST_F(ListEditors, SaveWhileTheStoreIsStillReadingKeepsTheTypedText) {
  h.build();
  // Queues the read on the virtual clock. Until the clock runs, the store counts as still reading.
  SnippetStore::loadInBackground(h.parts.snippetStore, *h.desktop.time, h.desktop.time);
  ASSERT_TRUE(h.statusItem->choose("snippets"));
  h.forms->setValue(0, "brb -> be right back");
  // Answered directly instead of through edit(), which would run the queue and so finish the read
  // before the refusal could be seen.
  ASSERT_TRUE(h.forms->answer(0));
  ASSERT_TRUE(h.forms->hasOpen()) << "the form is shown again";
  EXPECT_EQ(h.forms->current().fields.at(0).value, "brb -> be right back");
  EXPECT_NE(h.forms->current().informativeText.find("nothing was saved"), std::string::npos);
  EXPECT_TRUE(h.parts.snippetStore->snippets().empty());
  EXPECT_TRUE(h.linesStartingWith("Snippets updated").empty());

  h.desktop.time->runUntilIdle();  // the read ends
  ASSERT_TRUE(h.forms->answer(0));
  ASSERT_EQ(h.parts.snippetStore->snippets().size(), 1u);
  EXPECT_EQ(h.parts.snippetStore->snippets()[0].trigger, "brb");
  // Exactly one line, so the refused attempt logged no update and the second attempt saved once.
  EXPECT_EQ(h.linesStartingWith("Snippets updated").size(), 1u);
}

TEST_F(ListEditors, SendPhraseIsTrimmedAndNeverBlank) {
  const struct {
    const char* typed;
    const char* stored;
  } cases[] = {{"  Send it  ", "Send it"}, {"", "ok press send"}, {"   ", "ok press send"}};
  for (const auto& c : cases) {
    // A harness for each case, because a phrase stored by an earlier one would replace the default
    // that the form is expected to show first.
    MenuHarness m;
    m.build();
    ASSERT_TRUE(m.statusItem->choose("sendPhrase"));
    EXPECT_EQ(m.forms->current().fields.at(0).value, "ok press send") << "shown when nothing is stored";
    m.forms->setValue(0, c.typed);
    ASSERT_TRUE(m.forms->answer(0));
    // A blank entry stores the default phrase itself, it does not leave the key unset. No queue
    // has to run here: the value is stored by the time answer() returns.
    EXPECT_EQ(m.storedString(list_editors::sendPhraseKey), c.stored) << c.typed;
    EXPECT_EQ(m.row("sendPhrase").title, std::string("Send Phrase: ") + c.stored);
    EXPECT_FALSE(m.linesStartingWith(std::string("Send phrase updated: '") + c.stored + "'").empty());
  }
}

TEST_F(ListEditors, ProfilesEditorRebuildsTheSubmenuWithTheFrontmostMarked) {
  h.frontApplication(41, "com.apple.mail");
  h.build();
  EXPECT_EQ(h.row("appProfiles").children.size(), 1u) << "only Edit Profiles...";
  // The last line has no pipe and is dropped, which leaves three profiles. The second one lists
  // the front application after another ID, so the mark has to consider the whole list.
  edit("appProfiles.edit", {"Mail | com.apple.mail |  | email\nAlso mail | x, com.apple.mail\nCode | "
                            "org.vim\nno pipe"});
  const auto& profiles = h.parts.appProfileStore->profiles();
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].contextMode, "email");
  EXPECT_FALSE(h.linesStartingWith("Profiles updated: 3 profiles").empty());

  const MenuRow& submenu = h.row("appProfiles");
  // Three profiles, a separator and the editor row. Without profiles the separator goes too, hence
  // the single child before this edit and after the last one.
  ASSERT_EQ(submenu.children.size(), 5u);
  EXPECT_EQ(submenu.children[0].title, "Mail (com.apple.mail)");
  EXPECT_TRUE(submenu.children[0].checked);
  EXPECT_TRUE(submenu.children[1].checked) << "two profiles naming the front application are both marked";
  EXPECT_FALSE(submenu.children[2].checked);
  EXPECT_EQ(submenu.children[3].kind, MenuRowKind::separator);
  EXPECT_EQ(submenu.children[4].title, "Edit Profiles...");

  // Removing all of them leaves only the editor row, which still opens the editor.
  edit("appProfiles.edit", {""});
  EXPECT_TRUE(h.parts.appProfileStore->profiles().empty());
  EXPECT_EQ(h.row("appProfiles").children.size(), 1u);
}

TEST_F(ListEditors, OneWindowAtATime) {
  h.build();
  ASSERT_TRUE(h.statusItem->choose("vocabulary"));
  // Choosing the row succeeds but opens nothing while the vocabulary form is up. The request is
  // not kept for later either: the snippets row has to be chosen again after Cancel.
  ASSERT_TRUE(h.statusItem->choose("snippets"));
  EXPECT_EQ(h.forms->windows.size(), 1u);
  EXPECT_EQ(h.forms->current().message, "Edit Vocabulary");
  ASSERT_TRUE(h.forms->answer(1));
  ASSERT_TRUE(h.statusItem->choose("snippets"));
  EXPECT_EQ(h.forms->current().message, "Edit Voice Snippets");
}

// MARK: AI final-output settings

class FinalOutputSettingsEditor : public ListEditors {
 protected:
  // Reads through the same proofreader that the form saves to, so a test sees the settings as the
  // next load would give them.
  ProofreadingSettings stored() { return h.recognizer->finalOutputProofreader()->loadSettings(); }
};

TEST_F(FinalOutputSettingsEditor, ShowsTheLoadedSettings) {
  h.build();
  // Starts from the loaded settings and changes three of them, so the remaining fields show
  // defaults, such as "0.90" for the probability.
  ProofreadingSettings settings = stored();
  settings.temperature = 0.3;
  settings.samplingMode = ProofreadingSamplingMode::topK;
  settings.rewriteStyle = RewriteStyle::heavy;
  h.recognizer->finalOutputProofreader()->saveSettings(settings);
  ASSERT_TRUE(h.statusItem->choose("ai.settings"));
  const auto& fields = h.forms->current().fields;
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0].label, "Temperature");
  // Decimals are shown with two places, so 0.3 appears as "0.30".
  EXPECT_EQ(fields[0].value, "0.30");
  EXPECT_EQ(fields[1].value, std::to_string(settings.maxTokens));
  EXPECT_EQ(fields[2].selected, 1u);
  EXPECT_EQ(fields[3].selected, 2u);
  EXPECT_EQ(fields[5].value, "0.90");
}

TEST_F(FinalOutputSettingsEditor, UnreadableNumbersKeepTheLoadedValueAndRangesAreClamped) {
  // An unreadable text keeps the loaded value, while a readable one out of range moves to the
  // nearest limit: 3000 tokens become 2048, temperature 5 becomes 1.0 and probability 0.01 becomes
  // 0.05. "256.0" is no integer, so the tokens stay at 384. "inf" keeps 0.9 because it is
  // unreadable, and is not clamped to an upper limit.
  const struct {
    const char* temperature;
    const char* maxTokens;
    const char* topK;
    const char* probability;
    double storedTemperature;
    int storedMaxTokens;
    int storedTopK;
    double storedProbability;
  } cases[] = {
      {"abc", "3000", "20", "0.9", 0.15, 2048, 20, 0.9},
      {"5", "256.0", "0", "0.01", 1.0, 384, 1, 0.05},
      {"nan", "+64", "2e2", "inf", 0.15, 64, 20, 0.9},
      {"-inf", " 256 ", "NaN", "1e999", 0.15, 256, 20, 0.9},
  };
  for (const auto& c : cases) {
    MenuHarness m;
    m.build();
    ASSERT_TRUE(m.statusItem->choose("ai.settings"));
    m.forms->setValue(0, c.temperature);
    m.forms->setValue(1, c.maxTokens);
    // Fields 2 and 3 are the choices for sampling and rewrite style, which take a selected index
    // and no text.
    m.forms->setValue(4, c.topK);
    m.forms->setValue(5, c.probability);
    ASSERT_TRUE(m.forms->answer(0));
    const auto s = m.recognizer->finalOutputProofreader()->loadSettings();
    EXPECT_DOUBLE_EQ(s.temperature, c.storedTemperature) << c.temperature;
    EXPECT_EQ(s.maxTokens, c.storedMaxTokens) << c.maxTokens;
    EXPECT_EQ(s.topK, c.storedTopK) << c.topK;
    EXPECT_DOUBLE_EQ(s.probabilityThreshold, c.storedProbability) << c.probability;
    EXPECT_TRUE(std::isfinite(s.temperature) && std::isfinite(s.probabilityThreshold));
  }
}

TEST_F(FinalOutputSettingsEditor, SavingKeepsTheModeAndLogsWhatWasStored) {
  h.build();
  // The mode is set by its own menu row and is not among the form's six fields, so the save has to
  // carry it over from the loaded settings.
  ASSERT_TRUE(h.statusItem->choose("ai.proofread"));
  ASSERT_TRUE(h.statusItem->choose("ai.settings"));
  h.forms->select(2, 2);
  h.forms->select(3, 1);
  h.forms->setValue(1, "3000");
  ASSERT_TRUE(h.forms->answer(0));
  const auto s = stored();
  EXPECT_EQ(s.mode, FinalOutputAIMode::proofread);
  EXPECT_EQ(s.samplingMode, ProofreadingSamplingMode::probabilityThreshold);
  EXPECT_EQ(s.rewriteStyle, RewriteStyle::balanced);
  // The log shows the stored 2048 and not the typed 3000, so it is written from the values after
  // clamping.
  EXPECT_FALSE(h.linesStartingWith("AI final-output settings updated: mode=proofread rewriteStyle=balanced temp=0.15 "
                                   "maxTokens=2048 sampling=probabilityThreshold topK=20 probability=0.90")
                   .empty())
      << ::testing::PrintToString(h.linesStartingWith("AI final-output"));

  // Cancel stores nothing.
  ASSERT_TRUE(h.statusItem->choose("ai.settings"));
  h.forms->setValue(0, "0.5");
  ASSERT_TRUE(h.forms->answer(1));
  EXPECT_EQ(stored(), s);
}

}  // namespace
}  // namespace vk::testsupport
