#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DictationHarness.h"
#include "platform/Keyboard.h"

namespace vk::testsupport {
namespace {

using ::testing::ElementsAre;

TEST(DictationEndToEndTest, HoldToTalkPutsTheProcessedTextIntoTheField) {
  DictationHarness h;
  auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
  h.parts().vocabularyStore->replaceTerms({"Kubernetes"}, {});

  h.holdToTalk();
  ASSERT_TRUE(h.listening());
  // The recogniser gets the user's term right only when the session hints it.
  const std::string term = h.hinted("Kubernetes") ? "Kubernetes" : "kuberneties";
  const std::string heard = "um deploy the build to " + term + " new line then tell the team";
  h.speak(heard);
  h.release();
  h.advance(DictationCoordinator::hotkeyStopTailSeconds);
  ASSERT_FALSE(h.listening());
  h.finishHearing(heard);

  const std::string expected = "deploy the build to Kubernetes\nthen tell the team";
  EXPECT_EQ(notes->focusedField->text(), expected);
  EXPECT_EQ(h.desktop.pasteboard->string(), DictationHarness::copiedBefore);
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0].pastedText, expected);
  EXPECT_EQ(h.history()[0].engine, "dual");
  EXPECT_EQ(h.history()[0].targetBundleID, "org.example.Notes");
  ASSERT_TRUE(h.term("Kubernetes"));
  EXPECT_EQ(h.term("Kubernetes")->usageCount, 1);
  EXPECT_EQ(h.term("Kubernetes")->appUsage.at("org.example.Notes"), 1);
}

TEST(DictationEndToEndTest, ATerminalIsTypedIntoAndThePasteboardLeftAlone) {
  DictationHarness h;
  auto terminal = h.openApplication(3200, "org.gnome.Terminal", "Terminal");
  const int64_t changeCount = h.desktop.pasteboard->changeCount();
  h.dictate("list the files in this folder");
  EXPECT_EQ(terminal->focusedField->text(), "list the files in this folder");
  EXPECT_EQ(h.desktop.pasteboard->changeCount(), changeCount);
  for (uint16_t code : h.keyCodes()) EXPECT_NE(code, keyCode::v);
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0].targetBundleID, "org.gnome.Terminal");
}

TEST(DictationEndToEndTest, TheSendPhrasePressesReturnAfterTheText) {
  DictationHarness h;
  auto chat = h.openApplication(3300, "org.example.Chat", "Chat");
  chat->submitsLinesOnReturn = true;
  h.dictate("sounds good see you at noon ok press send");
  EXPECT_THAT(chat->submittedLines, ElementsAre("sounds good see you at noon"));
  EXPECT_THAT(h.keyCodes(), ElementsAre(keyCode::v, keyCode::returnKey));
  EXPECT_EQ(h.desktop.pasteboard->string(), DictationHarness::copiedBefore);
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0].pastedText, "sounds good see you at noon");
}

TEST(DictationEndToEndTest, AHandsFreeDictationStopsByItselfAndInserts) {
  DictationHarness h;
  auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
  h.doubleTap();
  ASSERT_TRUE(h.listening());
  h.speak("remind me to water the plants");
  h.hearFor(2.1, false);
  ASSERT_FALSE(h.listening());
  h.finishHearing("remind me to water the plants");
  EXPECT_EQ(notes->focusedField->text(), "remind me to water the plants");
  EXPECT_EQ(h.desktop.pasteboard->string(), DictationHarness::copiedBefore);
  EXPECT_EQ(h.history().size(), 1u);
}

TEST(DictationEndToEndTest, AWordTheUserCorrectsAfterwardsIsLearned) {
  DictationHarness h;
  auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
  h.dictate("ping the graffana team about the outage");
  ASSERT_EQ(notes->focusedField->text(), "ping the graffana team about the outage");

  // The user fixes the word and copies the text.
  notes->focusedField->setText("ping the Grafana team about the outage");
  h.desktop.pasteboard->setString(notes->focusedField->text());
  h.advance(2.0);

  const VocabularyTerm* learned = h.term("Grafana");
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->source, VocabularyTerm::Source::learned);
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_THAT(h.history()[0].corrections, ElementsAre(CorrectionRecord{"graffana", "Grafana", true}));

  // The next session hints the learned word to the recogniser.
  h.holdToTalk();
  EXPECT_TRUE(h.hinted("Grafana"));
  h.release();
  h.advance(1.0);
}

}  // namespace
}  // namespace vk::testsupport
