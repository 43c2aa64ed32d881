// The files of the four JSON stores: each writes and reads its golden file,
// and decoding is strict about what the store needs and nothing else.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StoreTestSupport.h"

namespace vk {
namespace {

using testing::StoreTest;
using testing::testUuid;

// One file text and what loading it should give. It is a template because the check receives the
// store's own record type.
template <typename Record>
struct DecodeCase {
  // The default for the last argument lets a table row leave out the check when loading or failing
  // is all it tests.
  DecodeCase(std::string n, std::string f, bool l, std::function<void(const Record&)> c = nullptr)
      : name(std::move(n)), file(std::move(f)), loads(l), check(std::move(c)) {}
  std::string name;
  std::string file;
  // True means exactly one record and the "loaded" log line; false means no records and the "load
  // failed" line.
  bool loads;
  std::function<void(const Record&)> check;  // on the one record, when it loads
};

// A date that does not parse fails the test through EXPECT but does not stop it; the caller then
// gets whatever t holds.
WallTime at(const char* iso) {
  WallTime t;
  EXPECT_TRUE(parseIso8601(iso, t)) << iso;
  return t;
}

// Inserts members at the start of a one-line JSON object.
std::string withMembers(const std::string& object, const std::string& members) {
  // Drops the opening brace and puts the new members in front: {"a":1} with "b":2 becomes
  // {"b":2,"a":1}. The object needs at least one member, or the added comma would leave invalid
  // JSON.
  return "{" + members + "," + object.substr(1);
}

// What each store's table needs: how to make it, read its records, save the
// golden records through its operations, one element that decodes, and the
// cases of its own keys.
template <typename Store>
struct Format;

template <>
struct Format<SnippetStore> {
  using Record = VoiceSnippet;
  static std::unique_ptr<SnippetStore> make(StoreTest& t) {
    return std::make_unique<SnippetStore>(t.folder(), t.queue, t.desktop.time);
  }
  // Refers to the store's own list, so the store has to live as long as the result is used.
  static const std::vector<Record>& records(const SnippetStore& s) { return s.snippets(); }
  static std::vector<Record> golden() { return testing::goldenSnippets(); }
  static void saveGolden(SnippetStore& s) { s.replaceSnippets(golden()); }
  static std::string element() { return R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","trigger":"t","body":"b"})"; }
  static std::vector<DecodeCase<Record>> cases() {
    // An id is compared in upper case after loading, whatever case the file used. A missing body,
    // a malformed id and a trigger of the wrong type each make the load fail.
    return {
        {"an id in lower case", R"([{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","trigger":"t","body":"b"}])", true,
         [](const Record& s) { EXPECT_EQ(s.id, "6F9619FF-8B86-D011-B42D-00C04FC964FF"); }},
        {"no body", R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","trigger":"t"}])", false},
        {"an id that is no UUID", R"([{"id":"6F9619FF","trigger":"t","body":"b"}])", false},
        {"a number as trigger", R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","trigger":1,"body":"b"}])", false},
    };
  }
};

template <>
struct Format<AppProfileStore> {
  using Record = AppProfile;
  static std::unique_ptr<AppProfileStore> make(StoreTest& t) {
    // This store alone takes the desktop's defaults as a fourth argument, which is why each
    // specialization has its own make.
    return std::make_unique<AppProfileStore>(t.folder(), t.queue, t.desktop.time, t.desktop.defaults);
  }
  static const std::vector<Record>& records(const AppProfileStore& s) { return s.profiles(); }
  static std::vector<Record> golden() { return testing::goldenProfiles(); }
  static void saveGolden(AppProfileStore& s) { s.replaceProfiles(golden()); }
  static std::string element() {
    return R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"n","bundleIDs":["a"],"additionalTerms":[]})";
  }
  static std::vector<DecodeCase<Record>> cases() {
    // contextMode is the lenient key: it may be missing, and an unknown value such as "shouty"
    // survives as plain text. The list of additional terms is required even when empty, and each
    // bundle identifier must be a string.
    return {
        {"no contextMode and an unknown key",
         R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"n","bundleIDs":["a"],"additionalTerms":[],"icon":"x"}])",
         true, [](const Record& p) { EXPECT_EQ(p.contextMode, std::nullopt); }},
        {"a contextMode that is no writing mode is kept as it is",
         R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"n","bundleIDs":[],"additionalTerms":[],"contextMode":"shouty"}])",
         true, [](const Record& p) { EXPECT_EQ(p.contextMode, "shouty"); }},
        {"no additionalTerms", R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"n","bundleIDs":[]}])", false},
        {"a bundle identifier that is no string",
         R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"n","bundleIDs":[7],"additionalTerms":[]}])", false},
        {"an id that is no UUID", R"([{"id":"mail","name":"n","bundleIDs":[],"additionalTerms":[]}])", false},
    };
  }
};

template <>
struct Format<SessionStore> {
  using Record = SessionRecord;
  static std::unique_ptr<SessionStore> make(StoreTest& t) {
    return std::make_unique<SessionStore>(t.folder(), t.queue, t.desktop.time);
  }
  static const std::vector<Record>& records(const SessionStore& s) { return s.sessions(); }
  static std::vector<Record> golden() { return testing::goldenSessions(); }
  static void saveGolden(SessionStore& s) {
    // Goes through add one record at a time, so the order of the golden list becomes the order in
    // the file.
    for (const auto& r : golden()) s.add(r);
  }
  static std::string element() { return record(required()); }
  // Members without braces, id or timestamp, which record() supplies. Cases append to this text,
  // so their extra members start with a comma.
  static std::string required() {
    return R"("pastedText":"p","engine":"dual","mergeSubstitutions":[],"corrections":[])";
  }
  // The timestamp goes in as given, which lets a case pass text that is no date. It defaults to a
  // valid one, so that other cases fail only for the reason they name.
  static std::string record(const std::string& members, const std::string& timestamp = "2026-01-31T08:15:00Z") {
    return R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","timestamp":")" + timestamp + "\"," + members + "}";
  }
  // Wraps the one record in an array, the form of a whole file.
  static std::string file(const std::string& members, const std::string& timestamp = "2026-01-31T08:15:00Z") {
    return "[" + record(members, timestamp) + "]";
  }
  static std::vector<DecodeCase<Record>> cases() {
    // Leaves out wordCountDelta and the braces on purpose: one case adds the key and loads,
    // another does not and must fail. The optional numbers are missing too, which must do no harm.
    const std::string features =
        R"("primaryScore":1,"classicScore":1,"coverageRatio":1,"overlapRatio":1,"wordCountRatio":1,)"
        R"("primaryEndsWithPunctuation":true,"classicEndsWithPunctuation":true,"heuristicClassicPreferred":false)";
    const std::string req = required();
    // Null counts as absent for an optional key, but a number held as text is refused even there.
    // The last case needs its offset applied before the range check: 23:59:59 on 11 April at
    // -01:00 is 00:59:59 UTC on 12 April 2262, too late, although the date as written looks
    // allowed.
    return {
        {"unknown keys, null optionals", file(req + R"(,"mood":"calm","targetBundleID":null)"), true,
         [](const Record& r) { EXPECT_EQ(r.targetBundleID, std::nullopt); }},
        {"a timestamp with a fraction", file(req, "2026-01-31T08:15:00.250Z"), true},
        {"features without optional numbers",
         file(req + R"(,"decisionFeatures":{"wordCountDelta":0,)" + features + "}"), true},
        {"no corrections", file(R"("pastedText":"p","engine":"dual","mergeSubstitutions":[])"), false},
        {"a correction without autoAdded", file(R"("pastedText":"p","engine":"dual","mergeSubstitutions":[],)"
                                                R"("corrections":[{"original":"a","corrected":"b"}])"),
         false},
        {"features without wordCountDelta", file(req + R"(,"decisionFeatures":{)" + features + "}"), false},
        {"a tokenCount with a fraction",
         file(req + R"(,"decisionFeatures":{"tokenCount":2.5,"wordCountDelta":0,)" + features + "}"), false},
        {"a timestamp that is no date", file(req, "yesterday"), false},
        {"a score held as text", file(req + R"(,"decisionScoreClassic":"0.5")"), false},
        // A wall time holds the years 1678 to 2262; a date outside them is no date.
        {"the first day of 1678", file(req, "1678-01-01T00:00:00Z"), true,
         [](const Record& r) { EXPECT_EQ(r.timestamp, at("1678-01-01T00:00:00Z")); }},
        {"a day in April 2262", file(req, "2262-04-11T00:00:00Z"), true,
         [](const Record& r) { EXPECT_EQ(r.timestamp, at("2262-04-11T00:00:00Z")); }},
        {"the last day of 9999", file(req, "9999-12-31T23:59:59Z"), false},
        {"a day in the year 1000", file(req, "1000-01-01T00:00:00Z"), false},
        {"just past 2262 by its offset", file(req, "2262-04-11T23:59:59-01:00"), false},
    };
  }
};

template <>
struct Format<VocabularyStore> {
  using Record = VocabularyTerm;
  static std::unique_ptr<VocabularyStore> make(StoreTest& t) {
    return std::make_unique<VocabularyStore>(t.folder(), t.queue, t.desktop.time);
  }
  static const std::vector<Record>& records(const VocabularyStore& s) { return s.vocabularyTerms(); }
  static std::vector<Record> golden() { return testing::goldenVocabulary(); }
  // Statistics come only from use: the term is learned in Mail and used twice in a terminal.
  static void saveGolden(VocabularyStore& s) {
    // Comes first because it sets the whole list; the learned term is then added after "Vantrel
    // Kesto", which is the order the golden file needs.
    s.replaceTerms({"Vantrel Kesto"}, {});
    s.learnTerm("Kubernetes", "com.apple.mail");
    // Lower case on purpose: usage has to be credited to the existing "Kubernetes" and not to a
    // second term.
    s.recordUsage("kubernetes", "org.gnome.Terminal");
    s.recordUsage("kubernetes", "org.gnome.Terminal");
  }
  static std::string element() { return R"({"text":"a","usageCount":0,"source":"manual","appUsage":{}})"; }
  static std::vector<DecodeCase<Record>> cases() {
    // A count is judged by its value, not its spelling: 2.0 is read as 2, while 0.5 is refused.
    // 18446744073709551615 is the largest unsigned 64-bit number and does not fit the signed
    // 64-bit count, so it must fail and not wrap to -1. Counts per application follow the same
    // rule, and text such as "1" is no number.
    return {
        {"unknown keys, no lastUsed", R"([{"text":"a","usageCount":0,"source":"manual","appUsage":{},"rank":1}])",
         true, [](const Record& t) { EXPECT_EQ(t.lastUsed, std::nullopt); }},
        {"a count written as 2.0", R"([{"text":"a","usageCount":2.0,"source":"manual","appUsage":{"x":1.0}}])", true,
         [](const Record& t) {
           EXPECT_EQ(t.usageCount, 2);
           EXPECT_EQ(t.appUsage, (std::map<std::string, int64_t>{{"x", 1}}));
         }},
        {"no appUsage", R"([{"text":"a","usageCount":0,"source":"manual"}])", false},
        {"an unknown source", R"([{"text":"a","usageCount":0,"source":"imported","appUsage":{}}])", false},
        {"a fractional count", R"([{"text":"a","usageCount":0.5,"source":"manual","appUsage":{}}])", false},
        {"a count beyond 64 bits",
         R"([{"text":"a","usageCount":18446744073709551615,"source":"manual","appUsage":{}}])", false},
        {"an application count that is text",
         R"([{"text":"a","usageCount":0,"source":"manual","appUsage":{"x":"1"}}])", false},
        {"a lastUsed that is no date",
         R"([{"text":"a","usageCount":0,"lastUsed":"31/01/2026","source":"manual","appUsage":{}}])", false},
        {"a lastUsed past 2262",
         R"([{"text":"a","usageCount":0,"lastUsed":"9999-12-31T23:59:59Z","source":"manual","appUsage":{}}])",
         false},
    };
  }
};

// Runs the same tests for each store. What differs between stores comes from Format<Store>, so a
// new store needs a specialization there and an entry in Stores.
template <typename Store>
class StoreFormatTest : public StoreTest {
 protected:
  using F = Format<Store>;
  using Record = typename F::Record;

  // Taken from the store itself, so the file name and log texts expected here follow the ones it
  // really uses.
  static const StoreFormat<Record>& format() { return Store::format(); }
  static std::string file() { return format().fileName; }
  // Puts the count between the store's two texts, the way its log line reads after a load.
  static std::string loaded(size_t count) {
    return format().texts.loaded + std::to_string(count) + format().texts.noun;
  }

  // What every store's decoding shares, around one element that decodes.
  static std::vector<DecodeCase<Record>> sharedCases() {
    // Known to decode, so a case built around it fails only because of what the case adds or
    // breaks.
    const std::string e = F::element();
    // Brackets nested exactly to the limit. As a member of an object inside the file's array they
    // sit two levels deeper, which takes the whole past it.
    const std::string tooDeep = std::string(maxJsonDepth, '[') + std::string(maxJsonDepth, ']');
    // Unknown keys are skipped but still parsed, so too much nesting inside one fails the load.
    // Decoding is all or nothing: a good element followed by {} gives no records. The last text
    // states its length because it begins with a zero byte, which would otherwise end the string.
    return {
        {"one element", "[" + e + "]", true},
        {"unknown keys are ignored, whatever they hold", "[" + withMembers(e, R"("zz":[1,{"a":null}])") + "]", true},
        {"an unknown key nested past the depth limit", "[" + withMembers(e, "\"zz\":" + tooDeep) + "]", false},
        {"an object instead of an array", "{\"records\":[" + e + "]}", false},
        {"an element that is no object", R"(["t"])", false},
        {"one bad element spoils the file", "[" + e + ",{}]", false},
        {"a cut-off file", "[" + e, false},
        {"no JSON at all", std::string("\x00\xff\xfe", 3), false},
    };
  }
};

using Stores = ::testing::Types<VocabularyStore, AppProfileStore, SessionStore, SnippetStore>;
// Creates one set of the tests below for each store in the list.
TYPED_TEST_SUITE(StoreFormatTest, Stores);

TYPED_TEST(StoreFormatTest, WritesTheGoldenFile) {
  // The fixture itself is passed in, as make needs its folder, queue and desktop.
  auto store = TestFixture::F::make(*this);
  TestFixture::F::saveGolden(*store);
  store->flush();
  // Compares the text and not the parsed JSON, so key order, spacing and number format are held
  // fixed as well.
  EXPECT_EQ(this->readFile(this->file()), this->golden(this->file()));
}

TYPED_TEST(StoreFormatTest, ReadsTheGoldenFile) {
  this->writeFile(this->file(), this->golden(this->file()));
  auto store = TestFixture::F::make(*this);
  EXPECT_EQ(TestFixture::F::records(*store), TestFixture::F::golden());
  // The whole log must be this one line; an extra warning during a clean load also fails the test.
  // Each golden file holds two records.
  EXPECT_EQ(this->logs.lines(), std::vector<std::string>{this->loaded(2)});
}

TYPED_TEST(StoreFormatTest, DecodingIsStrictAboutRequiredKeysOnly) {
  auto cases = this->sharedCases();
  // Moving out of the loop variable is fine: cases() returns a new vector, which lives until the
  // loop ends.
  for (auto& c : TestFixture::F::cases()) cases.push_back(std::move(c));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so the line of the previous load has to go before lines are
    // counted.
    this->logs.clear();
    this->writeFile(this->file(), c.file);
    // The constructor reads the file before it returns, so it must come after writeFile, and the
    // records can be checked at once.
    auto store = TestFixture::F::make(*this);
    const auto& records = TestFixture::F::records(*store);
    // ASSERT ends the test here on a wrong count, which keeps records[0] below from reading an
    // empty list.
    ASSERT_EQ(records.size(), c.loads ? 1u : 0u);
    if (c.loads && c.check) c.check(records[0]);
    // Must hold before the first line is read: a load that logs nothing would leave no element to
    // index.
    ASSERT_EQ(this->logs.lines().size(), 1u);
    // rfind with position 0 returns 0 only when the line starts with the text. A prefix is enough
    // because a failure line may go on with details, and the whole line is printed on a mismatch.
    EXPECT_EQ(this->logs.lines()[0].rfind(c.loads ? this->loaded(1) : this->format().texts.loadFailed, 0), 0u)
        << this->logs.lines()[0];
  }
}

}  // namespace
}  // namespace vk
