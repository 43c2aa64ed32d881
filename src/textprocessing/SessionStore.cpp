/*
 * Translates dictation records to and from JSON and keeps a bounded list of them. format() hands
 * decodeRecord and encodeRecord to the base store, so a key renamed in one must be renamed in the
 * other. The editing methods change records() in place and then call persist(). Records lie oldest
 * first, an order that both trimming and attachCorrections depend on.
 */
#include "textprocessing/SessionStore.h"

#include <algorithm>
#include <cstddef>

namespace vk {

namespace {

CorrectionRecord decodeCorrection(const ReadJson& element) {
  using namespace storejson;
  const ReadJson& o = object(element);
  // The braces fill CorrectionRecord in its declaration order. Swapping the two string members in
  // the struct would still compile here and silently exchange the words.
  return CorrectionRecord{requiredString(o, "original"), requiredString(o, "corrected"), requiredBool(o, "autoAdded")};
}

DualDecisionFeatures decodeFeatures(const ReadJson& element) {
  using namespace storejson;
  const ReadJson& o = object(element);
  DualDecisionFeatures f;
  f.primaryScore = requiredNumber(o, "primaryScore");
  f.classicScore = requiredNumber(o, "classicScore");
  f.coverageRatio = requiredNumber(o, "coverageRatio");
  f.overlapRatio = requiredNumber(o, "overlapRatio");
  f.confidenceAverage = optionalNumber(o, "confidenceAverage");
  f.lowConfidenceRatio = optionalNumber(o, "lowConfidenceRatio");
  f.tokenCount = optionalInteger(o, "tokenCount");
  f.wordCountRatio = requiredNumber(o, "wordCountRatio");
  f.wordCountDelta = requiredInteger(o, "wordCountDelta");
  f.primaryEndsWithPunctuation = requiredBool(o, "primaryEndsWithPunctuation");
  f.classicEndsWithPunctuation = requiredBool(o, "classicEndsWithPunctuation");
  f.heuristicClassicPreferred = requiredBool(o, "heuristicClassicPreferred");
  return f;
}

SessionRecord decodeRecord(const ReadJson& element) {
  using namespace storejson;
  const ReadJson& o = object(element);
  SessionRecord r;
  r.id = requiredUuid(o, "id");
  r.timestamp = requiredDate(o, "timestamp");
  r.pastedText = requiredString(o, "pastedText");
  r.engine = requiredString(o, "engine");
  r.targetBundleID = optionalString(o, "targetBundleID");
  r.mergeSubstitutions = requiredStrings(o, "mergeSubstitutions");
  // The array itself is required even if it holds nothing; encodeRecord matches this by writing an
  // empty array for a record without corrections.
  for (const auto& correction : requiredArray(o, "corrections")) r.corrections.push_back(decodeCorrection(correction));
  r.primaryTextRaw = optionalString(o, "primaryTextRaw");
  r.classicTextRaw = optionalString(o, "classicTextRaw");
  r.selectedSource = optionalString(o, "selectedSource");
  r.decisionReason = optionalString(o, "decisionReason");
  // Without this object the field stays nullopt. Once it is present, the required keys in
  // decodeFeatures apply to it.
  if (const ReadJson* features = optionalObject(o, "decisionFeatures")) r.decisionFeatures = decodeFeatures(*features);
  r.decisionScoreClassic = optionalNumber(o, "decisionScoreClassic");
  return r;
}

StoreJson encodeFeatures(const DualDecisionFeatures& f) {
  using namespace storejson;
  StoreJson o = StoreJson::object();
  putNumber(o, "primaryScore", f.primaryScore);
  putNumber(o, "classicScore", f.classicScore);
  putNumber(o, "coverageRatio", f.coverageRatio);
  putNumber(o, "overlapRatio", f.overlapRatio);
  putOptional(o, "confidenceAverage", f.confidenceAverage);
  putOptional(o, "lowConfidenceRatio", f.lowConfidenceRatio);
  putOptional(o, "tokenCount", f.tokenCount);
  putNumber(o, "wordCountRatio", f.wordCountRatio);
  o["wordCountDelta"] = f.wordCountDelta;
  o["primaryEndsWithPunctuation"] = f.primaryEndsWithPunctuation;
  o["classicEndsWithPunctuation"] = f.classicEndsWithPunctuation;
  o["heuristicClassicPreferred"] = f.heuristicClassicPreferred;
  return o;
}

StoreJson encodeRecord(const SessionRecord& r) {
  using namespace storejson;
  StoreJson o = StoreJson::object();
  // An id that has no canonical form is written unchanged rather than dropped.
  o["id"] = canonicalUuid(r.id).value_or(r.id);
  o["timestamp"] = iso8601(r.timestamp);
  o["pastedText"] = r.pastedText;
  o["engine"] = r.engine;
  putOptional(o, "targetBundleID", r.targetBundleID);
  o["mergeSubstitutions"] = r.mergeSubstitutions;
  StoreJson corrections = StoreJson::array();
  for (const auto& c : r.corrections) {
    StoreJson correction = StoreJson::object();
    correction["original"] = c.original;
    correction["corrected"] = c.corrected;
    correction["autoAdded"] = c.autoAdded;
    corrections.push_back(std::move(correction));
  }
  o["corrections"] = std::move(corrections);
  putOptional(o, "primaryTextRaw", r.primaryTextRaw);
  putOptional(o, "classicTextRaw", r.classicTextRaw);
  putOptional(o, "selectedSource", r.selectedSource);
  putOptional(o, "decisionReason", r.decisionReason);
  // The key is written only when there are features, which pairs with the optional read in
  // decodeRecord.
  if (r.decisionFeatures) o["decisionFeatures"] = encodeFeatures(*r.decisionFeatures);
  putOptional(o, "decisionScoreClassic", r.decisionScoreClassic);
  return o;
}

}  // namespace

const StoreFormat<SessionRecord>& SessionStore::format() {
  // Built on the first call and kept until the program ends, so the reference stays valid for
  // every store constructed with it.
  static const StoreFormat<SessionRecord> format{
      "sessions.json", "SessionStore:",
      StoreTexts{"SessionStore: loaded ", " sessions", "SessionStore: load failed: ", "SessionStore: save failed: "},
      decodeRecord, encodeRecord};
  return format;
}

SessionStore::SessionStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
                           std::shared_ptr<const Clock> clock, double persistDebounce, StoreLoad when)
    : JsonRecordStore(format(), folder, std::move(diskWriteQueue), std::move(clock), persistDebounce) {
  // Called from this body rather than the base constructor, so virtual calls made during the load
  // reach this class's takeLoaded, and with it the trim. With any other `when`, nothing is loaded
  // here.
  if (when == StoreLoad::now) load();
}

void SessionStore::add(SessionRecord record) {
  records().push_back(std::move(record));
  // Trimming comes before persist() so that the list handed on for saving is already within the
  // limit.
  trimToLimit();
  persist();
}

void SessionStore::replace(SessionRecord record) {
  auto& sessions = records();
  // Ids are compared as exact strings, so the same UUID in another letter case counts as a
  // different record and is appended.
  const auto found =
      std::find_if(sessions.begin(), sessions.end(), [&record](const SessionRecord& r) { return r.id == record.id; });
  if (found == sessions.end()) {
    // add() trims and persists by itself, hence the return straight after it.
    add(std::move(record));
    return;
  }
  // Must run before the assignment below, which overwrites the old entry. Corrections carried by
  // the incoming record are discarded in favour of the stored ones.
  record.corrections = std::move(found->corrections);
  *found = std::move(record);
  persist();
}

void SessionStore::attachCorrections(std::vector<CorrectionRecord> corrections) {
  // back() on an empty vector is undefined, so this check has to come first.
  if (records().empty()) return;
  records().back().corrections = std::move(corrections);
  persist();
}

void SessionStore::clearAll() {
  records().clear();
  persist();
}

void SessionStore::takeLoaded(Loaded loaded) {
  // The base has to take the records in before the trim, as only the combined list shows the
  // excess: 50 loaded and 2 added meanwhile make 52, and the 2 oldest go.
  JsonRecordStore::takeLoaded(std::move(loaded));
  trimToLimit();
}

void SessionStore::trimToLimit() {
  auto& sessions = records();
  // With 53 records, end minus 50 is index 3, so indexes 0 to 2 are erased. Without the size
  // check, a shorter list would give an iterator before begin().
  if (sessions.size() > maxSessions)
    sessions.erase(sessions.begin(), sessions.end() - static_cast<std::ptrdiff_t>(maxSessions));
}

}  // namespace vk
