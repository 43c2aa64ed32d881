#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "DictationHarness.h"
#include "platform/Keyboard.h"
#include "recognition/PreCaptureRing.h"
#include "recognition/dual/DualTapRecords.h"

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

// The key goes down again while the first dictation is still ending: its
// text still goes into the field ahead of the second's, or, where it can no
// longer, into the history with a line saying why. It is never just gone.
TEST(DictationEndToEndTest, ASecondPressNeverDropsTheFirstDictation) {
  // Where the second session starts (its press plus the hold threshold),
  // counted from the release of the first.
  enum class Point {
    inTheTail,
    beforeEitherFinal,
    betweenTheFinals,
    primaryWaitingForClassic,
    duringTheAIPass,
    duringInsertion,
    // The first text's keys wait for the second key, held where X cannot
    // release it, when the second session starts.
    keysWaitForTheSecondKey,
    // The second dictation is short: its finals come before the first's.
    newerClassicFinalFirst,
    newerPrimaryFinalFirst,
    // ...and the first's never come: its safety timer ends its wait.
    newerFinalsOnly,
    // The second dictation hears nothing; its empty finals come first.
    newerSilent
  };
  struct Case {
    const char* name;
    Point point;
    double press;  // seconds after the first release
    bool firstInserted;
    const char* keptLine;
    // The second press is on a physical keyboard: no key of ours can lift
    // it until the user lets go.
    bool heldElsewhere = false;
    // The first dictation is hands-free and ends by itself.
    bool handsFree = false;
  };
  const std::string opening = "please send the report to the";
  const std::string first = opening + " team by friday";
  const std::string second = "and copy the manager";
  const Case cases[] = {
      {"in the tail", Point::inTheTail, 0.15, true, nullptr},
      {"before either final", Point::beforeEitherFinal, 0.35, true, nullptr},
      {"between the finals", Point::betweenTheFinals, 0.35, true, nullptr},
      // With the user's vocabulary the classic recogniser carries their words,
      // and the primary's final waits for its final.
      {"between the finals, the primary's waiting", Point::primaryWaitingForClassic, 0.35, true, nullptr},
      {"during the AI pass", Point::duringTheAIPass, 0.35, true, nullptr},
      // The inserter stops what waited for the target once another session captures it.
      {"during insertion", Point::duringInsertion, 0.35, false,
       "finalizePaste: session 1 kept in the session history, not in the field: its insertion stopped when session 2 "
       "took the target"},
      // The first text waits for the second key to go up, then goes in ahead.
      {"in the tail, the second key held where X cannot release it", Point::inTheTail, 0.15, true, nullptr, true},
      {"during insertion, its keys waiting for the second key held where X cannot release it",
       Point::keysWaitForTheSecondKey, 0.35, true, nullptr, true},
      {"between the finals, the second key held where X cannot release it", Point::betweenTheFinals, 0.35, true,
       nullptr, true},
      {"during the AI pass, the second key held where X cannot release it", Point::duringTheAIPass, 0.35, true,
       nullptr, true},
      {"the newer finals first, its classic one leading", Point::newerClassicFinalFirst, 0.15, true, nullptr},
      {"the newer finals first, its primary one leading", Point::newerPrimaryFinalFirst, 0.15, true, nullptr},
      {"the newer finals first, after a hands-free dictation", Point::newerPrimaryFinalFirst, 0.15, true, nullptr,
       false, true},
      {"the newer finals only", Point::newerFinalsOnly, 0.15, true, nullptr},
      {"a newer dictation that hears nothing", Point::newerSilent, 0.15, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h;
    auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
    if (c.point == Point::primaryWaitingForClassic) h.parts().vocabularyStore->replaceTerms({"friday"}, {});
    if (c.point == Point::duringTheAIPass) {
      h.desktop.defaults->set("proofreading.mode", "proofread");
      h.model->script(sim::SimLanguageModel::Reply::answer(first, 0.3));
      h.model->script(sim::SimLanguageModel::Reply::answer(second));
    }
    // The insertion waits for Accessibility to describe the field.
    if (c.point == Point::duringInsertion) h.desktop.accessibility->answerDelay = 0.2;
    std::vector<std::string> told;
    h.recognizer().setOnNotInsertedNotice([&told](const std::string& notice) { told.push_back(notice); });

    if (c.handsFree)
      h.doubleTap();
    else
      h.holdToTalk();
    h.speak(opening);
    // The first session's recognisers, which deliver their finals late.
    auto firstClassic = h.classic->lastTask();
    auto firstAnalyzer = h.analysis->lastAnalyzer();
    auto classicFinal = [&] {
      firstClassic->deliverText(first, true);
      h.desktop.time->runUntilIdle();
    };
    auto primaryFinal = [&] {
      firstAnalyzer->deliverText(first, true);
      h.desktop.time->runUntilIdle();
    };
    if (c.handsFree) {
      // Two quiet seconds end it.
      h.hearFor(2.1, false);
    } else {
      h.release();
    }
    h.advance(c.press);
    h.press();
    h.desktop.keyboard->modifierHeldElsewhere = c.heldElsewhere;
    const double tail = DictationCoordinator::hotkeyStopTailSeconds;
    const bool newerFinalsFirst = c.point >= Point::newerClassicFinalFirst;
    switch (c.point) {
      case Point::newerClassicFinalFirst:
      case Point::newerPrimaryFinalFirst:
      case Point::newerFinalsOnly:
      case Point::newerSilent:
        h.advance(KeyMonitor::holdThresholdSeconds);
        break;
      case Point::inTheTail:
      case Point::beforeEitherFinal:
        h.advance(KeyMonitor::holdThresholdSeconds);
        classicFinal();
        primaryFinal();
        break;
      case Point::betweenTheFinals:
        classicFinal();
        h.advance(KeyMonitor::holdThresholdSeconds);
        primaryFinal();
        break;
      case Point::primaryWaitingForClassic:
        primaryFinal();
        h.advance(KeyMonitor::holdThresholdSeconds);
        classicFinal();
        break;
      case Point::duringTheAIPass:
      case Point::duringInsertion:
      case Point::keysWaitForTheSecondKey:
        // The finals come 0.15 s before the second session starts: the
        // first text is then still in its AI pass (0.3 s) or waiting for
        // Accessibility (0.2 s) on its way into the field.
        h.advance(KeyMonitor::holdThresholdSeconds - 0.15);
        classicFinal();
        primaryFinal();
        h.advance(0.15);
        break;
    }
    if (!h.listening()) {
      ADD_FAILURE() << "the second session does not run";
      continue;
    }
    EXPECT_EQ(h.count("startListening: session 1 is still finishing; it goes on beside the new session"), 1u);
    EXPECT_EQ(h.recognizer().sessionID(), 2u);

    const std::string said = c.point == Point::newerSilent ? "" : second;
    if (!said.empty()) h.speak(said);
    // Long enough for whatever of the first session was still on its way.
    // The first text waits for it however long the second dictation lasts,
    // past the 5 s bound of an ordinary held key.
    if (c.heldElsewhere) h.advance(12);
    h.desktop.keyboard->modifierHeldElsewhere = false;
    h.release();
    h.advance(tail);
    // What goes in of each: the first without its finals has what it had heard.
    const std::string firstText = c.point == Point::newerFinalsOnly ? opening : first;
    std::vector<std::string> texts = {firstText};
    if (!said.empty()) texts.push_back(said);
    if (newerFinalsFirst) {
      auto newerClassic = h.classic->lastTask();
      auto newerAnalyzer = h.analysis->lastAnalyzer();
      if (c.point != Point::newerClassicFinalFirst) newerAnalyzer->deliverText(said, true);
      newerClassic->deliverText(said, true);
      if (c.point == Point::newerClassicFinalFirst) newerAnalyzer->deliverText(said, true);
      h.desktop.time->runUntilIdle();
      EXPECT_EQ(notes->focusedField->text(), "") << "nothing goes in ahead of the first dictation";
      if (c.point != Point::newerFinalsOnly) {
        classicFinal();
        primaryFinal();
      }
      h.advance(5.0);
    } else {
      h.finishHearing(second);
    }

    std::vector<std::string> recorded;
    for (const auto& record : h.history()) recorded.push_back(record.pastedText);
    EXPECT_EQ(recorded, texts);
    std::string inField;
    for (size_t i = c.firstInserted ? 0 : 1; i < texts.size(); ++i) inField += (inField.empty() ? "" : " ") + texts[i];
    EXPECT_EQ(notes->focusedField->text(), inField);
    if (c.point == Point::primaryWaitingForClassic) {
      EXPECT_EQ(h.count("Dual: primary final waits for the classic final (custom language model) session=1 attempt=1"), 1u);
    }
    if (c.keptLine) {
      EXPECT_EQ(h.count(c.keptLine), 1u);
    }
    // A text that goes only into the history is never dropped without a word.
    const std::vector<std::string> keptNotice = {"Not inserted: the dictation is in the recent dictations"};
    EXPECT_EQ(told, c.firstInserted ? std::vector<std::string>{} : keptNotice);
    EXPECT_EQ(h.desktop.pasteboard->string(), DictationHarness::copiedBefore);
    EXPECT_EQ(h.count("TextInserter: Ctrl+V could not be sent through XTest, the text stays on the clipboard to paste by hand"), 0u);
  }
}

// The user quits while the second dictation, already decided, waits for the
// first to go in: neither goes into the field any more, and both are in the
// history, in the order they were spoken.
TEST(DictationEndToEndTest, QuittingKeepsEveryDictationStillOnItsWayInTheHistory) {
  struct Case {
    const char* name;
    // The first one's finals come, and its keys wait for a key the user holds
    // where X cannot release it; otherwise they never come.
    bool firstDecided;
  };
  const Case cases[] = {
      {"the first still waits for its finals", false},
      {"the first one's keys wait for a held key", true},
  };
  const std::string opening = "please send the report to the";
  const std::string first = opening + " team by friday";
  const std::string second = "and copy the manager";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h;
    auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
    h.holdToTalk();
    h.speak(opening);
    auto firstClassic = h.classic->lastTask();
    auto firstAnalyzer = h.analysis->lastAnalyzer();
    h.release();
    h.advance(0.15);
    h.press();
    if (c.firstDecided) {
      h.desktop.keyboard->modifierHeldElsewhere = true;
      firstClassic->deliverText(first, true);
      firstAnalyzer->deliverText(first, true);
      h.desktop.time->runUntilIdle();
    }
    h.advance(KeyMonitor::holdThresholdSeconds);
    ASSERT_EQ(h.recognizer().sessionID(), 2u);
    h.speak(second);
    h.release();
    h.advance(DictationCoordinator::hotkeyStopTailSeconds);
    h.classic->lastTask()->deliverText(second, true);
    h.analysis->lastAnalyzer()->deliverText(second, true);
    h.advance(0.5);
    ASSERT_TRUE(h.history().empty());
    ASSERT_EQ(notes->focusedField->text(), "");
    EXPECT_GT(h.count("finalizePaste: session 2 waits for session 1 to go in first"), 0u);

    // The process ends once the shutdown has written the history.
    h.coordinator->shutdown();
    auto recorded = [&h] {
      std::vector<std::string> texts;
      for (const auto& record : h.history()) texts.push_back(record.pastedText);
      return texts;
    };
    const std::vector<std::string> both = {c.firstDecided ? first : opening, second};
    EXPECT_EQ(recorded(), both);
    // Nothing of them comes after, should the process linger.
    h.desktop.keyboard->modifierHeldElsewhere = false;
    h.advance(35);
    EXPECT_EQ(recorded(), both);
    EXPECT_EQ(notes->focusedField->text(), "");
    EXPECT_EQ(h.desktop.pasteboard->string(), DictationHarness::copiedBefore);
  }
}

// Both recognisers hear the sentence alike: a look-alike of the user's term
// becomes the term and nothing more; another name or word stays as said.
TEST(DictationEndToEndTest, AVocabularyCorrectionReplacesOnlyTheLookAlikeWords) {
  struct Row {
    const char* said;
    const char* term;
    const char* inserted;
  };
  const Row rows[] = {
      {"i saw john smith at the station", "Jon Smith", "i saw Jon Smith at the station"},
      {"john smith is here", "Jon Smith", "Jon Smith is here"},
      {"please ask john smith to call me", "Jon Smith", "please ask Jon Smith to call me"},
      {"we met at cafe rogue on friday", "Cafe Rouge", "we met at Cafe Rouge on friday"},
      {"call de souza at noon", "De Sousa", "call De Sousa at noon"},
      {"deploy it to kuberneties today", "Kubernetes", "deploy it to Kubernetes today"},
      {"ask mary jones to send it", "Mary Jane", "ask mary jones to send it"},
      {"ask the manager", "Anna Manager", "ask the manager"},
      {"we had lunch at the pub", "Lunn", "we had lunch at the pub"},
      {"we had lunch at the pub", "Lunchly", "we had lunch at the pub"},
      {"we deployed it on friday", "Deploi", "we deployed it on friday"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.said) + " / " + row.term);
    DictationHarness h;
    auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
    h.parts().vocabularyStore->replaceTerms({row.term}, {});
    h.dictate(row.said);
    EXPECT_EQ(notes->focusedField->text(), row.inserted);
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].pastedText, row.inserted);
    ASSERT_TRUE(h.term(row.term));
    EXPECT_EQ(h.term(row.term)->usageCount, std::string(row.inserted) == row.said ? 0 : 1);
  }
}

// The primary recogniser's text is decided on without the classic one's,
// which heard nothing: no term of the vocabulary, long or short, takes the
// place of a word that was said, nor counts a use.
TEST(DictationEndToEndTest, AVocabularyRewritesNoWordWhenTheClassicRecogniserHeardNothing) {
  struct Row {
    const char* name;
    std::vector<std::string> learned;
    const char* said;
  };
  std::vector<std::string> longList = {"pleasant", "apply", "grey can", "uncover need", "florida", "mealing"};
  for (size_t i = longList.size(); i < VocabularyStore::maxTerms; ++i) longList.push_back("Zqxj" + std::to_string(i));
  const Row rows[] = {
      {"a long list of learned words", longList, "please deploy grafana on kubernetes before the meeting"},
      {"a few learned words", {"Lunchly", "Lunn"}, "we had lunch at the pub"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DictationHarness h;
    auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
    h.parts().vocabularyStore->replaceTerms({}, row.learned);

    h.holdToTalk();
    h.hear();
    auto analyzer = h.analysis->lastAnalyzer();
    auto classic = h.classic->lastTask();
    analyzer->deliverText(row.said, false);
    h.release();
    h.advance(DictationCoordinator::hotkeyStopTailSeconds);
    classic->deliverText("", true);
    analyzer->deliverText(row.said, true);
    h.advance(1.0);

    EXPECT_EQ(notes->focusedField->text(), row.said);
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].pastedText, row.said);
    for (const auto& term : h.recognizer().vocabularyStore().vocabularyTerms())
      EXPECT_EQ(term.usageCount, 0) << term.text;
  }
}

// The classic recogniser's final comes after the text went in: it is never
// typed, and the history still says what went into the field, with the late
// final beside it, or instead of it only where it says all of it and more.
TEST(DictationEndToEndTest, TheHistorySaysWhatWentIntoTheField) {
  const std::string pasted = "please send the report to the team by friday";
  const std::string misheard = "please sent the rapport to the tea time by friday";
  struct Case {
    const char* name;
    std::string late;
    bool duringTheAIPass;  // the late final comes while the text is still on its way
    std::string recorded;
    std::optional<std::string> classicRaw;  // none: not looked at
  };
  const Case cases[] = {
      {"other words", misheard, false, pasted, misheard},
      {"other words, during the AI pass", misheard, true, pasted, misheard},
      {"every pasted word and more", pasted + " at noon", false, pasted + " at noon", std::nullopt},
      {"every pasted word and more, during the AI pass", pasted + " at noon", true, pasted + " at noon",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h;
    auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
    if (c.duringTheAIPass) {
      h.desktop.defaults->set("proofreading.mode", "proofread");
      h.model->script(sim::SimLanguageModel::Reply::answer(pasted, 3.0));
    }
    h.holdToTalk();
    h.speak("please send the report");
    // A busy machine: the classic recogniser is behind its audio.
    auto classicTask = h.classic->lastTask();
    classicTask->lagging = true;
    h.release();
    h.advance(DictationCoordinator::hotkeyStopTailSeconds);
    h.analysis->lastAnalyzer()->deliverText(pasted, true);
    h.advance(2.0);
    classicTask->deliverText(c.late, true);
    h.advance(5.0);

    EXPECT_EQ(notes->focusedField->text(), pasted);
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].pastedText, c.recorded);
    if (c.classicRaw) {
      EXPECT_EQ(h.history()[0].classicTextRaw, c.classicRaw);
    }
  }
}

// What a busy machine does to the two decoders: they work through the audio
// they were given at a share of the pace it comes (none at all: stalled),
// and say nothing until the test says so.
struct BusyDecoders {
  std::shared_ptr<sim::SimClassicTask> classic;
  std::shared_ptr<sim::SimSpeechAnalyzer> primary;
  double classicPace = 0, primaryPace = 0;

  void decode() {
    const double given = classic->request()->audio()->appendedSeconds();
    classic->decodedSamples = static_cast<uint64_t>(given * classicPace * 16000);
    classic->lagging = true;
    classic->undecodedSeconds = given * (1 - classicPace);
    // The analyzer's input is at 16 kHz.
    const double primaryGiven = primary->input()->appendedSeconds();
    if (!primary->preparing) primary->decodedSamples = static_cast<uint64_t>(primaryGiven * primaryPace * 16000);
  }
};

constexpr double bufferSeconds = 512.0 / 48000.0;

// The value of `key=` in a log line.
std::string field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size() + 2;
  return line.substr(begin, line.find_first_of(" :", begin) - begin);
}

// Speech at `level` for `seconds` as the microphone delivers it, nine buffers
// each tenth of a second, `then` after each; how many buffers it took.
size_t talk(DictationHarness& h, double seconds, float level, const std::function<void()>& then = {}) {
  size_t buffers = 0;
  for (double t = 0; t + 1e-9 < seconds; t += 0.1) {
    h.microphone->queue(sim::sineWave(300, level, 9 * bufferSeconds, 48000));
    h.audioEngine()->deliver(9);
    buffers += 9;
    h.desktop.time->runUntilIdle();
    if (then) then();
    h.advance(0.1);
  }
  return buffers;
}

// On a busy machine the decoders are seconds behind the speech and say
// nothing for a while: the capture is alive all the same. It is not
// restarted, and every word reaches the field and the history, whether the
// speaker is loud or so quiet that the tap's level takes the audio for
// silence, and while the primary still loads its model.
TEST(DictationEndToEndTest, DecodersFarBehindTheSpeechKeepEveryWordWithoutARestart) {
  const std::string sentence = "please send the report to the team by friday afternoon";
  struct Case {
    const char* name;
    float level;
    double classicPace, primaryPace;
    // The primary loads its model for this long after the press.
    double primaryPreparing;
  };
  const Case cases[] = {
      {"a quiet speaker", 0.02f, 0.5, 0.5, 0},
      {"a quiet speaker, the primary loading its model and the classic decoder starved", 0.02f, 0, 0.5, 5.0},
      {"an ordinary level", 0.3f, 0.5, 0.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h;
    auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
    h.holdToTalk();
    BusyDecoders decoders{h.classic->lastTask(), h.analysis->lastAnalyzer(), c.classicPace, c.primaryPace};
    decoders.primary->preparing = c.primaryPreparing > 0;
    double t = 0;
    talk(h, 6.0, c.level, [&] {
      t += 0.1;
      if (t + 1e-9 >= c.primaryPreparing) decoders.primary->preparing = false;
      decoders.decode();
    });
    // Their first words come six seconds after the press.
    decoders.classic->deliverText("please send the report", false);
    decoders.primary->deliverText("please send the report", false);
    talk(h, 1.0, c.level);
    h.release();
    h.advance(DictationCoordinator::hotkeyStopTailSeconds);
    decoders.classic->deliverText(sentence, true);
    decoders.primary->deliverText(sentence, true);
    h.advance(1.0);

    EXPECT_TRUE(h.linesStartingWith("DUAL_RECOVERY_TRIGGER").empty());
    EXPECT_FALSE(h.linesStartingWith("DUAL_HEALTH_DECODING session=1 attempt=1 ").empty());
    EXPECT_EQ(notes->focusedField->text(), sentence);
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].pastedText, sentence);
  }
}

// Decoders that decode nothing at all are restarted, and on a busy machine
// the restart takes seconds while the user talks on. Everything said from
// the press on reaches the restarted decoders ahead of the live audio, up to
// a bound far beyond any restart seen; past it the log says how much of the
// speech they never had.
TEST(DictationEndToEndTest, ARestartedDictationHearsEverythingSaidSinceThePress) {
  const std::string sentence = "please send the report to the team by friday afternoon";
  struct Case {
    const char* name;
    double restartSeconds;
  };
  const Case cases[] = {
      {"a restart of seven seconds", 7.0},
      {"a restart longer than the retry holds", DualTapRecords::maxHeldSeconds + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h;
    auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
    // Speech from the press on: while the key is held, into the pre-capture.
    h.press();
    talk(h, KeyMonitor::holdThresholdSeconds, 0.3f);
    ASSERT_TRUE(h.listening());
    const std::string seed = "DUAL_SEED_REPLAY session=1 attempt=1 ";
    ASSERT_EQ(h.linesStartingWith(seed).size(), 1u);
    const size_t seedBuffers = std::stoul(field(h.linesStartingWith(seed)[0], "chunks"));
    const double seedSeconds = std::stod(field(h.linesStartingWith(seed)[0], "samples")) / pre_capture::sampleRate;
    ASSERT_GT(seedBuffers, 0u);
    size_t before = talk(h, 3.3, 0.3f);
    ASSERT_EQ(h.linesStartingWith("DUAL_RECOVERY_TRIGGER session=1 reason=engine_processing_stall ").size(), 1u);
    // The restart keeps the main thread busy while the microphone goes on.
    const auto restart = static_cast<size_t>(c.restartSeconds / bufferSeconds);
    h.microphone->queue(sim::sineWave(300, 0.3f, static_cast<double>(restart) * bufferSeconds, 48000));
    h.audioEngine()->deliver(restart);
    before += restart;
    h.advance(0.34);
    ASSERT_EQ(h.recognizer().session()->dual()->activeAttempt(), 2);
    auto classic = h.classic->lastTask();
    auto primary = h.analysis->lastAnalyzer();
    const size_t after = talk(h, 1.0, 0.3f);

    const auto heldAtMost =
        static_cast<size_t>((DualTapRecords::maxHeldSeconds - seedSeconds) / bufferSeconds + 1e-6);
    const size_t held = seedBuffers + std::min(before, heldAtMost);
    EXPECT_EQ(classic->request()->audio()->appendedCount(), held + after);
    EXPECT_EQ(primary->input()->appendedCount(), held + after);
    const auto dropped = h.linesStartingWith("DUAL_RETRY_REPLAY_DROPPED session=1 attempt=2 ");
    if (before > heldAtMost) {
      ASSERT_EQ(dropped.size(), 1u);
      const double missed = static_cast<double>(before - heldAtMost) * bufferSeconds;
      EXPECT_NEAR(std::stod(field(dropped[0], "droppedSeconds")), missed, 0.01) << dropped[0];
    } else {
      EXPECT_TRUE(dropped.empty());
    }

    // What the restarted decoders make of it goes in.
    classic->deliverText(sentence, false);
    primary->deliverText(sentence, false);
    h.release();
    h.advance(DictationCoordinator::hotkeyStopTailSeconds);
    classic->deliverText(sentence, true);
    primary->deliverText(sentence, true);
    h.advance(1.0);
    EXPECT_EQ(notes->focusedField->text(), sentence);
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].pastedText, sentence);
  }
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
