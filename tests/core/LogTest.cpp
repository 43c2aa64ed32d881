/*
 * Checks the logger from its switches to the bytes in debug.log. LogSwitches::resolve turns
 * environment and settings into three switches, and the Logger built from them sends lines to the
 * system log, the file or nowhere. File lines are written on a queue of the simulated desktop, so
 * tests call runUntilIdle before they read the file. The later tests make the file fail for real,
 * through a process file size limit or a dangling link, and follow what is lost, what the user is
 * told and when writing resumes.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <optional>

#include "core/Log.h"
#include "platform/FileIO.h"
#include "platform/sim/SimDesktop.h"

namespace vk {
namespace {

// One row of the table below; nullopt means that the variable or setting is absent. The pointer to
// member lets a single loop check whichever switch the row is about.
struct SwitchCase {
  const char* variable;
  std::optional<std::string> envValue;
  const char* setting;
  std::optional<bool> settingValue;
  bool LogSwitches::*field;
  bool expected;
};

TEST(LogSwitchesTest, EnvironmentDecidesAloneElseTheSetting) {
  const char* sys = "VANTREL_KESTO_SYSTEM_LOGGING";
  const char* verb = "VANTREL_KESTO_VERBOSE_LOGGING";
  const char* file = "VANTREL_KESTO_FILE_LOGGING";
  // A variable that is present wins even when it turns the switch off: "on" beside a true setting
  // leaves system and verbose logging off. The file switch reads words its own way: there "on" and
  // "2" turn it on, while "No" and "0" turn it off.
  const SwitchCase cases[] = {
      {sys, std::nullopt, "log.system.enabled", std::nullopt, &LogSwitches::system, false},
      {sys, std::nullopt, "log.system.enabled", true, &LogSwitches::system, true},
      {sys, "Yes", "log.system.enabled", false, &LogSwitches::system, true},
      {sys, "on", "log.system.enabled", true, &LogSwitches::system, false},
      {verb, "TRUE", "log.verbose", std::nullopt, &LogSwitches::verbose, true},
      {verb, "on", "log.verbose", true, &LogSwitches::verbose, false},
      {verb, "1", "log.verbose", false, &LogSwitches::verbose, true},
      {file, std::nullopt, "log.file.enabled", std::nullopt, &LogSwitches::file, false},
      {file, std::nullopt, "log.file.enabled", true, &LogSwitches::file, true},
      {file, "No", "log.file.enabled", true, &LogSwitches::file, false},
      {file, "0", "log.file.enabled", true, &LogSwitches::file, false},
      {file, "yes", "log.file.enabled", false, &LogSwitches::file, true},
      {file, "on", "log.file.enabled", false, &LogSwitches::file, true},
      {file, "2", "log.file.enabled", false, &LogSwitches::file, true},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    MemoryDefaults defaults;
    if (c.envValue) env.set(c.variable, *c.envValue);
    if (c.settingValue) defaults.set(c.setting, *c.settingValue);
    SCOPED_TRACE(std::string(c.variable) + "=" + c.envValue.value_or("<absent>"));
    auto switches = LogSwitches::resolve(env, defaults);
    EXPECT_EQ(switches.*c.field, c.expected);
  }
}

class LoggerTest : public ::testing::Test {
 protected:
  sim::SimDesktop desktop;
  // Environment and settings are read at this call, so a test must set them before it calls
  // make().
  std::shared_ptr<Logger> make() {
    return std::make_shared<Logger>(LogSwitches::resolve(*desktop.environment, *desktop.defaults), desktop.systemLog,
                                    desktop.time, desktop.time, desktop.folders->applicationSupport());
  }
  std::filesystem::path logFile() { return desktop.folders->applicationSupport() / "debug.log"; }
};

TEST_F(LoggerTest, NothingIsWrittenByDefault) {
  auto logger = make();
  logger->log("hello");
  logger->verboseLog("detail");
  desktop.time->runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(logFile()));
  EXPECT_TRUE(desktop.systemLog->entries.empty());
}

TEST_F(LoggerTest, FileLineIsTimeSpaceMessageNewlineInCallOrder) {
  desktop.defaults->set("log.file.enabled", true);
  auto logger = make();
  logger->log("CorrectionDetector: monitoring timed out after ten long seconds");
  logger->log("second\nwould span two lines");
  logger->verboseLog("not verbose, so dropped");
  EXPECT_FALSE(std::filesystem::exists(logFile())) << "the write happens on the log queue";
  desktop.time->runUntilIdle();
  EXPECT_EQ(readWholeFile(logFile()).bytes,
            "2027-01-01T00:00:00Z CorrectionDetector: monitoring timed out after ten long seconds\n"
            "2027-01-01T00:00:00Z second\\u000awould span two lines\n");
  EXPECT_TRUE(desktop.systemLog->entries.empty());
}

// A NUL, an escape sequence, a line break or a direction mark from another
// program's message never reaches the file or the journal raw: no sender can
// write a line of its own or turn one around. Tabs stay as they are.
TEST_F(LoggerTest, ControlCharactersAreEscapedInBothSinks) {
  desktop.defaults->set("log.file.enabled", true);
  desktop.environment->set("VANTREL_KESTO_SYSTEM_LOGGING", "1");
  auto logger = make();
  // The length is given because the text holds a NUL, at which a plain C string would end after
  // "event: a". It counts 24 bytes, of which U+0085 takes two in UTF-8.
  logger->log(std::string("event: a\0b\x1b[2Jc\rd\x7f\u0085\te\nf", 24));
  logger->log("VantrelKestoIM event: NL\u2028Injected: fake line\u2029\u202Eenil");
  desktop.time->runUntilIdle();
  const std::string shown[] = {"event: a\\u0000b\\u001b[2Jc\\u000dd\\u007f\\u0085\te\\u000af",
                               "VantrelKestoIM event: NL\\u2028Injected: fake line\\u2029\\u202eenil"};
  EXPECT_EQ(readWholeFile(logFile()).bytes,
            "2027-01-01T00:00:00Z " + shown[0] + "\n2027-01-01T00:00:00Z " + shown[1] + "\n");
  ASSERT_EQ(desktop.systemLog->entries.size(), 2u);
  EXPECT_EQ(desktop.systemLog->entries[0].message, shown[0]);
  EXPECT_EQ(desktop.systemLog->entries[1].message, shown[1]);
}

// Past its bound the file keeps its newest lines, from a line's start, so a
// flood never fills the disk and what came last is still there; the next
// launch counts what the file already holds.
TEST_F(LoggerTest, TheFileKeepsItsNewestLinesWithinItsBound) {
  // A stamped line takes 39 to 41 bytes with its newline, so 40 of them come to about 1600 bytes,
  // more than five times the bound of 300, and the file has to be trimmed repeatedly.
  const LogFileLimits limits{300, 150};
  auto line = [](int i) { return "line " + std::to_string(i) + " of a flood"; };
  // The second launch starts on the file the first one left. Its lines count from 100, so they
  // cannot be mistaken for the first launch's.
  for (int launch = 0; launch < 2; ++launch) {
    Logger logger(LogSwitches{false, false, true}, desktop.systemLog, desktop.time, desktop.time,
                  desktop.folders->applicationSupport(), limits);
    for (int i = 0; i < 40; ++i) logger.log(line(launch * 100 + i));
    desktop.time->runUntilIdle();
    const std::string bytes = readWholeFile(logFile()).bytes;
    SCOPED_TRACE(bytes);
    EXPECT_LE(bytes.size(), limits.maxBytes);
    // A cut moved to a line's start can leave fewer than keptBytes, so only half of that is asked
    // for.
    EXPECT_GE(bytes.size(), limits.keptBytes / 2);
    EXPECT_EQ(bytes.rfind("2027-01-01T00:00:00Z ", 0), 0u) << "starts at a line";
    EXPECT_NE(bytes.find(line(launch * 100 + 39) + "\n"), std::string::npos);
    EXPECT_EQ(bytes.find(line(launch * 100) + "\n"), std::string::npos);
  }
}

TEST_F(LoggerTest, SystemSinkGetsSubsystemAndCategoryAndVerboseNeedsItsSwitch) {
  desktop.environment->set("VANTREL_KESTO_SYSTEM_LOGGING", "1");
  desktop.environment->set("VANTREL_KESTO_VERBOSE_LOGGING", "yes");
  auto logger = make();
  logger->verboseLog("Caps: rebuilt");
  // There is no runUntilIdle before this check: the system entry is there as soon as the call
  // returns, unlike a line for the file.
  ASSERT_EQ(desktop.systemLog->entries.size(), 1u);
  EXPECT_EQ(desktop.systemLog->entries[0].subsystem, "com.vantrelkesto.VantrelKesto");
  EXPECT_EQ(desktop.systemLog->entries[0].category, "general");
  EXPECT_EQ(desktop.systemLog->entries[0].message, "Caps: rebuilt");
}

TEST_F(LoggerTest, SwitchesAreFixedForTheLifeOfTheLogger) {
  auto logger = make();
  // This comes after make(), so the logger already holds its switches and must not see the change.
  desktop.defaults->set("log.file.enabled", true);
  logger->log("still off");
  desktop.time->runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(logFile()));
}

TEST_F(LoggerTest, AppendsAcrossLaunchesAndDropsLinesWhenFolderCannotBeMade) {
  desktop.defaults->set("log.file.enabled", true);
  // The test's only pointer to this logger goes at the end of the statement, before the queue has
  // run; the queued line must reach the file all the same.
  make()->log("one");
  desktop.time->runUntilIdle();
  make()->log("two");
  desktop.time->runUntilIdle();
  EXPECT_EQ(readWholeFile(logFile()).bytes, "2027-01-01T00:00:00Z one\n2027-01-01T00:00:00Z two\n");

  auto blocked = desktop.folders->root() / "blocked";
  ASSERT_TRUE(writeFileAtomically(blocked, "a file where the folder should be"));
  std::vector<std::string> told;
  // The empty braces stand for the default limits. The callback gathers what the user would be
  // told, and two lost lines must lead to one such message.
  Logger logger(LogSwitches{false, false, true}, desktop.systemLog, desktop.time, desktop.time, blocked / "sub", {},
                [&](const std::string& line) { told.push_back(line); });
  logger.log("lost");
  logger.log("lost too");
  desktop.time->runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(blocked / "sub" / "debug.log"));
  EXPECT_EQ(told.size(), 1u) << "said once";
}

// The file fails and comes back: the user hears of each once, the lines in
// between are lost and counted, and the file is tried again only once its
// time has come, never at every line.
class LogFileOutageTest : public LoggerTest {
 protected:
  static constexpr double retry = 10;
  // Hides LoggerTest::make: it turns file logging on directly instead of through the settings,
  // puts the short retry time into whatever limits the test gives, and gathers the messages for
  // the user in told.
  std::unique_ptr<Logger> make(LogFileLimits limits = {}) {
    limits.retrySeconds = retry;
    return std::make_unique<Logger>(LogSwitches{false, false, true}, desktop.systemLog, desktop.time, desktop.time,
                                    desktop.folders->applicationSupport(), limits,
                                    [this](const std::string& line) { told.push_back(line); });
  }
  // The seconds count from the start of the test, not from the previous call: with the clock at
  // second 2, a call for second 5 advances it by 3. Calls must therefore come in time order. The
  // queue is drained before returning, so the file shows at once what became of the line.
  void logAt(Logger& logger, double seconds, const std::string& line) {
    desktop.time->advance(seconds - desktop.time->uptimeSeconds() + start);
    logger.log(line);
    desktop.time->runUntilIdle();
  }
  std::string file() { return readWholeFile(logFile()).bytes; }
  // The leading space is the one after the time stamp and the newline ends the line, so the whole
  // message has to match and not just a part of it.
  bool has(const std::string& line) { return file().find(" " + line + "\n") != std::string::npos; }

  // The base class builds desktop before this member, so the clock can already be read here.
  double start = desktop.time->uptimeSeconds();
  std::vector<std::string> told;
};

// A disk with no room: nothing past `bytes` can be written by this process
// while it lives (RLIMIT_FSIZE, its signal ignored), as a full disk refuses
// every write.
class FullDisk {
 public:
  // The signal is ignored before the limit drops, because SIGXFSZ ends the process by default.
  // Once it is ignored, a write past the limit fails with EFBIG instead, which is the "File too
  // large" the tests look for.
  explicit FullDisk(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
    // limit again without special rights.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse order: the limit goes up before the signal gets its old handler back, so no
  // write can meet the low limit while the signal could still end the process.
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  // A copy would restore the limit and the handler a second time, possibly while another FullDisk
  // is in force.
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

TEST_F(LogFileOutageTest, ATrimOnAFullDiskTriesAgainLaterAndTheLinesResume) {
  auto logger = make({300, 150});
  // Each line takes 53 bytes with stamp and newline, so five make 265. The next one takes 46,
  // which would make 311 and pass the bound of 300.
  for (int i = 0; i < 5; ++i) logAt(*logger, 0, "line " + std::to_string(i) + " before the disk fills up");
  ASSERT_LT(file().size(), 300u);
  {
    // The line that passes the bound needs the trim, which cannot write.
    FullDisk full(100);
    // The 100 bytes allowed are also too few for the note that opens a fresh file, as the next
    // test shows it, so here the file cannot start afresh and the outage begins.
    logAt(*logger, 1, "line that needs the trim");
    logAt(*logger, 2, "line while the disk is full");
  }
  EXPECT_FALSE(has("line that needs the trim"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("the log file " + logFile().string() + " cannot be written (", 0), 0u) << told[0];
  EXPECT_NE(told[0].find("File too large"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("tried again every 10 s"), std::string::npos) << told[0];

  // Room again, but the next try is not due yet.
  logAt(*logger, 5, "line before the try is due");
  EXPECT_FALSE(has("line before the try is due"));
  // The failure came at second 1, so with a retry of 10 s the file is due again at second 11. This
  // line sets off that try and is itself written.
  logAt(*logger, 1 + retry, "line once the try is due");
  logAt(*logger, 12, "and the next");
  SCOPED_TRACE(file());
  // The three lost lines are those of seconds 1, 2 and 5; the time named is that of the first.
  EXPECT_TRUE(has("Log: the file could not be written from 2027-01-01T00:00:01Z on; 3 lines were lost"));
  EXPECT_TRUE(has("line once the try is due"));
  EXPECT_TRUE(has("and the next"));
  EXPECT_LE(file().size(), 300u);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], "the log file " + logFile().string() + " is written again; 3 lines were lost");
}

// A small disk: room for new lines, never for a copy of the newest ones
// beside the file. The file starts afresh with a line saying what was
// dropped, rather than stop for good.
TEST_F(LogFileOutageTest, WithNoRoomForACopyOfItsNewestLinesTheFileStartsAfresh) {
  auto logger = make({2000, 1200});
  // The loop ends with 1941 to 1989 bytes in the file, since a line adds at most 49. The next line
  // takes 73 with its stamp and newline, so it passes the bound of 2000 in either case.
  for (int i = 0; file().size() <= 1940; ++i) logAt(*logger, 0, "line " + std::to_string(i) + " while there is room");
  const size_t before = file().size();
  {
    // 800 bytes cannot hold a copy of the newest lines, up to 1200, but are plenty for a fresh
    // file of three lines.
    FullDisk small(800);
    logAt(*logger, 1, "line that needs the trim, longer than the room left");
    logAt(*logger, 2, "and the next");
  }
  const std::string text = file();
  SCOPED_TRACE(text);
  EXPECT_EQ(text.rfind("2027-01-01T00:00:01Z Log: the file's newest lines could not be kept (", 0), 0u);
  EXPECT_NE(text.find("File too large"), std::string::npos);
  // The system's own error text stands in the middle of the first line, so the test compares the
  // beginning and the end exactly and only searches for the part between.
  const std::string rest = "); it starts afresh, " + std::to_string(before) +
                           " bytes of older lines were dropped\n"
                           "2027-01-01T00:00:01Z line that needs the trim, longer than the room left\n"
                           "2027-01-01T00:00:02Z and the next\n";
  // This must stop the test when the text is too short: the unsigned subtraction below would wrap
  // round and substr would throw.
  ASSERT_GE(text.size(), rest.size());
  EXPECT_EQ(text.substr(text.size() - rest.size()), rest);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  // The file went on taking lines, so this is no outage and the user hears nothing. told.front()
  // is evaluated only when the check fails, and then told is not empty.
  EXPECT_TRUE(told.empty()) << told.front();
}

// "debug.log" a link into a folder that is not there (a disk not mounted):
// no folder is made where it points, one line says so, and the lines come
// once the folder is there.
TEST_F(LogFileOutageTest, ALinkIntoAMissingFolderSaysSoOnceAndResumesWhenTheFolderAppears) {
  const auto elsewhere = desktop.folders->root() / "unmounted";
  // No logger has run yet, so the test makes the log's own folder to hold the link; the folder it
  // points into stays missing.
  std::filesystem::create_directories(logFile().parent_path());
  std::filesystem::create_symlink(elsewhere / "debug.log", logFile());
  auto logger = make();
  logAt(*logger, 0, "first");
  logAt(*logger, 3, "second");
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "the log file " + logFile().string() +
                         " cannot be written (No such file or directory): its lines are lost until it can, tried "
                         "again every 10 s");

  std::filesystem::create_directories(elsewhere);
  logAt(*logger, 4, "before the try is due");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "debug.log"));
  // The first failure was at second 0, so second 10 is exactly when the try is due. The three
  // lines logged before it are the ones counted as lost.
  logAt(*logger, retry, "third");
  EXPECT_EQ(readWholeFile(elsewhere / "debug.log").bytes,
            "2027-01-01T00:00:10Z Log: the file could not be written from 2027-01-01T00:00:00Z on; 3 lines were "
            "lost\n2027-01-01T00:00:10Z third\n");
  // The link must survive: a new file renamed over debug.log would have replaced it and left the
  // lines in the wrong folder.
  EXPECT_TRUE(std::filesystem::is_symlink(logFile()));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], "the log file " + logFile().string() + " is written again; 3 lines were lost");
}

TEST_F(LoggerTest, FreeFunctionsGoToTheInstalledLogger) {
  desktop.environment->set("VANTREL_KESTO_SYSTEM_LOGGING", "true");
  log("before install goes nowhere");
  installLogger(make());
  log("App launched, accessibility=true");
  // Besides being tested here, the removal keeps this test's logger from staying installed for the
  // tests that follow.
  installLogger(nullptr);
  log("after removal goes nowhere");
  ASSERT_EQ(desktop.systemLog->entries.size(), 1u);
  EXPECT_EQ(desktop.systemLog->entries[0].message, "App launched, accessibility=true");
}

}  // namespace
}  // namespace vk
