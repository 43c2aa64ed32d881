/*
 * Keeps a vocabulary with usage statistics, ranks it by a score and saves it as JSON. Two indexes
 * go with the records, one by lower-cased spelling and one for finding terms inside a text; both
 * hold positions in the list, so they are rebuilt whenever terms are added or replaced. Edits end
 * in changed(), which drops the file stamps and asks for a save. Loading tries the v2 file, then
 * the older plain list, either at once in load() or in two steps, where reader() does the reading
 * and indexing and takeLoaded() merges the result with terms learned meanwhile.
 */
#include "textprocessing/VocabularyStore.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/Log.h"
#include "platform/Unicode.h"
#include "textprocessing/TopRanked.h"

namespace vk {

namespace {

using Source = VocabularyTerm::Source;

// Any other string throws, so a term of unknown origin is not quietly given one.
Source decodeSource(const std::string& raw) {
  if (raw == rawValue(Source::manual)) return Source::manual;
  if (raw == rawValue(Source::learned)) return Source::learned;
  throw std::runtime_error("\"source\" is neither manual nor learned");
}

// Reads back what encodeTerm writes. Only lastUsed is read as optional, since a term that was
// never used has none.
VocabularyTerm decodeTerm(const ReadJson& element) {
  using namespace storejson;
  const ReadJson& o = object(element);
  VocabularyTerm term;
  term.text = requiredString(o, "text");
  term.usageCount = requiredInteger(o, "usageCount");
  term.lastUsed = optionalDate(o, "lastUsed");
  term.source = decodeSource(requiredString(o, "source"));
  term.appUsage = requiredIntegers(o, "appUsage");
  return term;
}

StoreJson encodeTerm(const VocabularyTerm& term) {
  StoreJson o = StoreJson::object();
  o["text"] = term.text;
  o["usageCount"] = term.usageCount;
  storejson::putOptional(o, "lastUsed", term.lastUsed);
  o["source"] = rawValue(term.source);
  // Starting from an empty object makes a term without app counts write {}; a default JSON value
  // would come out as null.
  StoreJson usage = StoreJson::object();
  for (const auto& [bundleID, count] : term.appUsage) usage[bundleID] = count;
  o["appUsage"] = std::move(usage);
  return o;
}

// A text as the JSON library writes it: plain ASCII as it is, anything else
// through the library, which escapes it and mends bad UTF-8.
void appendString(std::string& out, std::string_view text) {
  // Quotes, backslashes and control bytes need escaping, and bytes from 0x80 up need the library's
  // UTF-8 check.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    // The replace handler writes U+FFFD for bad bytes, where the default one would throw and lose
    // the whole save.
    out += StoreJson(text).dump(-1, ' ', false, StoreJson::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void appendInteger(std::string& out, int64_t value) {
  // The longest int64_t, the minimum with its sign, takes 20 characters, so to_chars cannot run
  // out of room and its error code is not looked at.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The bytes encodeTerm's object dumps to, without building the object.
void appendTerm(std::string& out, const VocabularyTerm& term) {
  // The keys, their order and the omitted lastUsed have to stay in step with encodeTerm; a new
  // field belongs in both and in decodeTerm.
  out += R"({"text":)";
  appendString(out, term.text);
  out += R"(,"usageCount":)";
  appendInteger(out, term.usageCount);
  if (term.lastUsed) {
    out += R"(,"lastUsed":)";
    appendString(out, iso8601(*term.lastUsed));
  }
  out += R"(,"source":)";
  appendString(out, rawValue(term.source));
  out += R"(,"appUsage":{)";
  bool first = true;
  for (const auto& [bundleID, count] : term.appUsage) {
    if (!first) out += ',';
    first = false;
    appendString(out, bundleID);
    out += ':';
    appendInteger(out, count);
  }
  out += "}}";
}

// Case folded and composed, so "Straße" is found in "STRASSE" and decomposed
// accents match composed ones.
std::string foldedForSearch(const std::string& text) {
  // Folding ASCII is lowering it; a large vocabulary is scanned at every dictation.
  if (unicode::isAscii(text)) return unicode::lowercased(text);
  // Full folding can change the length, as when "ß" becomes "ss".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  // Composing comes after folding because folding can itself give decomposed text: U+01F0 folds to
  // "j" plus a combining caron.
  return unicode::nfc(out);
}

std::string trimmedOfPunctuation(const std::string& text) {
  // Works on whole scalars and strips the two ends only, so the apostrophe in "don't" stays. A
  // text of nothing but punctuation comes back empty.
  std::u32string scalars = unicode::toUtf32(text);
  size_t begin = 0;
  size_t end = scalars.size();
  while (begin < end && unicode::isPunctuation(scalars[begin])) ++begin;
  while (end > begin && unicode::isPunctuation(scalars[end - 1])) --end;
  return unicode::fromUtf32(std::u32string_view(scalars).substr(begin, end - begin));
}

// Trimmed entries, empties dropped, the first spelling of a word kept.
std::vector<std::string> cleanedEditorList(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : entries) {
    std::string text = unicode::trimmed(entry);
    // Spellings are compared in lower case: from "Foo" and " foo " only "Foo" is kept. The order
    // of the entries does not change.
    if (text.empty() || !seen.insert(unicode::lowercased(text)).second) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// count × factor, at most `cap`, without overflowing on counts from a hand-edited file.
int64_t cappedProduct(int64_t count, int64_t factor, int64_t cap) {
  // The count is limited before the multiplication, so the product cannot overflow. With factor 6
  // and cap 180 a count of 1000 becomes 30 and gives 180. Negative counts stay negative, down to
  // the floor.
  constexpr int64_t kFloor = std::numeric_limits<int32_t>::min();
  return std::clamp(count, kFloor, cap / factor) * factor;
}

void increment(int64_t& count) {
  // Stays at the maximum, because overflowing a signed integer is undefined.
  if (count < std::numeric_limits<int64_t>::max()) ++count;
}

}  // namespace

const StoreFormat<VocabularyTerm>& VocabularyStore::format() {
  // Built on the first call and then shared. Being static, it can be handed to the base class
  // before the store itself is constructed.
  static const StoreFormat<VocabularyTerm> format{"vocabulary_v2.json", "VocabularyStore:",
                                                  StoreTexts{"VocabularyStore: loaded ", " terms (v2)",
                                                             "VocabularyStore: v2 load failed: ",
                                                             "VocabularyStore: save failed: "},
                                                  decodeTerm, encodeTerm, encodeTerms};
  return format;
}

// Millions of terms in a hand-grown list: each string goes straight into its
// term, and the list is sized once.
std::vector<VocabularyTerm> VocabularyStore::decodeLegacyList(std::string_view bytes) {
  std::vector<VocabularyTerm> terms;
  std::string error;
  // A parse error is turned into an exception, which readLegacyFile logs; the strings read up to
  // then are dropped, so a damaged list is not taken in part.
  const bool parsed = parseJsonStringArray(
      bytes, [&](size_t expected) { terms.reserve(expected); },
      [&](const std::string& text) { terms.emplace_back().text = text; }, &error);
  if (!parsed) throw std::runtime_error(error);
  return terms;
}

std::string VocabularyStore::encodeTerms(const std::vector<VocabularyTerm>& terms) {
  // A term with no statistics takes 58 bytes besides its text.
  size_t size = 2;
  // The 58 bytes hold for a one-digit count and a manual source, and the 59th is the comma. Terms
  // with more statistics only make the string grow.
  for (const auto& term : terms) size += term.text.size() + 59;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& term : terms) {
    // More than the opening bracket means that a term has already been written.
    if (out.size() > 1) out += ',';
    appendTerm(out, term);
  }
  out += ']';
  return out;
}

// The base class is initialized first, so it gets its copy of the clock before the member takes
// the pointer over.
VocabularyStore::VocabularyStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
                                 std::shared_ptr<const Clock> clock, double persistDebounce, StoreLoad when)
    : JsonRecordStore(format(), folder, std::move(diskWriteQueue), clock, persistDebounce),
      v1FileURL_(folder / "vocabulary.json"),
      clock_(std::move(clock)) {
  if (when == StoreLoad::now) load();
}

std::vector<std::string> VocabularyStore::terms() const {
  std::vector<std::string> out;
  out.reserve(records().size());
  for (const auto& term : records()) out.push_back(term.text);
  return out;
}

// A manual term used 10 times, 3 of them in this app, and last used two days ago scores 60 + 45 +
// 40 + 20 = 165. The highest possible score is 180 + 120 + 40 + 35 = 375.
int64_t VocabularyStore::usageScore(const VocabularyTerm& term, const std::optional<std::string>& bundleID,
                                    WallTime now) {
  int64_t score = cappedProduct(term.usageCount, 6, 180);
  if (bundleID) {
    auto it = term.appUsage.find(*bundleID);
    // A zero or negative app count adds nothing, whereas a negative usageCount does lower the
    // score.
    if (it != term.appUsage.end() && it->second > 0) score += cappedProduct(it->second, 15, 120);
  }
  score += term.source == Source::manual ? 40 : 20;
  if (term.lastUsed) {
    // A last use in the future counts as recent.
    const double age = std::chrono::duration<double>(now - *term.lastUsed).count();
    // The limits are 1, 7 and 30 days in seconds and are exclusive: a term last used exactly one
    // day ago gets 20, not 35.
    if (age < 86'400)
      score += 35;
    else if (age < 604'800)
      score += 20;
    else if (age < 2'592'000)
      score += 10;
  }
  return score;
}

std::vector<std::string> VocabularyStore::topTerms(const std::optional<std::string>& bundleID, int limit) const {
  return rankedTerms(records(), bundleID, limit, clock_->now());
}

std::vector<std::string> VocabularyStore::rankedTerms(const std::vector<VocabularyTerm>& terms,
                                                      const std::optional<std::string>& bundleID, int limit,
                                                      WallTime now) {
  // A negative limit has to stop here, since the cast to size_t below would make it huge. One
  // `now` serves the whole ranking, so a term's score cannot change between two comparisons.
  if (limit < 1 || terms.empty()) return {};
  // Scores are worked out again at each comparison rather than kept: memory
  // stays in proportion to the limit, not to the vocabulary.
  const auto better = [&](size_t a, size_t b) {
    const VocabularyTerm& x = terms[a];
    const VocabularyTerm& y = terms[b];
    const int64_t xScore = usageScore(x, bundleID, now);
    const int64_t yScore = usageScore(y, bundleID, now);
    if (xScore != yScore) return xScore > yScore;
    // Equal scores can hide different counts because of the caps: 40 and 90 uses both give 180.
    if (x.usageCount != y.usageCount) return x.usageCount > y.usageCount;
    // A term that was never used counts as last used at the clock's epoch, behind one with any
    // later date.
    const WallTime xUsed = x.lastUsed.value_or(WallTime{});
    const WallTime yUsed = y.lastUsed.value_or(WallTime{});
    if (xUsed != yUsed) return xUsed > yUsed;
    if (x.source != y.source) return x.source == Source::manual;
    // The position settles what is still equal, which gives topRanked the strict total order it
    // needs and keeps earlier terms ahead.
    return a < b;
  };
  std::vector<std::string> out;
  for (size_t i : topRanked(terms.size(), static_cast<size_t>(limit), better)) out.push_back(terms[i].text);
  return out;
}

void VocabularyStore::recordUsage(const std::string& text, const std::optional<std::string>& bundleID) {
  if (text.empty() || vocabularyTerms().empty()) return;
  // Folded the same way as the terms in the index; with a different folding the search would miss
  // them.
  const std::string haystack = foldedForSearch(text);
  const WallTime now = clock_->now();
  bool matched = false;
  for (const size_t i : occurrences_.candidates(haystack)) {
    // A candidate shares only a hash with a piece of the text until its own text is found there.
    if (haystack.find(foldedForSearch(vocabularyTerms()[i].text)) == std::string::npos) continue;
    // The index holds positions in the records, so it must match the current list. Only statistics
    // change here, not texts, so no rebuild is needed.
    VocabularyTerm& term = records()[i];
    matched = true;
    increment(term.usageCount);
    term.lastUsed = now;
    if (bundleID) increment(term.appUsage[*bundleID]);
  }
  if (matched) changed();
}

bool VocabularyStore::learnTerm(const std::string& candidate, const std::optional<std::string>& bundleID) {
  std::string text = trimmedOfPunctuation(unicode::trimmed(candidate));
  // Counts user-perceived characters, so a letter with a combining accent is one. Blank or
  // punctuation-only candidates are empty by now and are refused here as well.
  if (unicode::graphemeCount(text) < 3) return false;
  // Case does not make a new term: with "Anna" stored, "anna" is refused and its statistics are
  // left alone.
  if (lowercased_.count(unicode::lowercased(text))) return false;
  if (vocabularyTerms().size() >= maxTerms) return false;

  VocabularyTerm term;
  term.text = text;
  term.usageCount = 1;
  term.lastUsed = clock_->now();
  term.source = Source::learned;
  if (bundleID) term.appUsage[*bundleID] = 1;
  records().push_back(std::move(term));

  // The indexes are rebuilt before the change is announced, so a listener that calls back finds
  // them in step with the records.
  rebuildIndexes();
  changed();
  changeSubject_.send({});
  log("VocabularyStore: learned term '" + text + "' (app: " + bundleID.value_or("nil") + ")");
  return true;
}

void VocabularyStore::replaceTerms(const std::vector<std::string>& manual, const std::vector<std::string>& learned) {
  const std::vector<std::string> manualEntries = cleanedEditorList(manual);
  std::unordered_set<std::string> manualLowercased;
  for (const auto& entry : manualEntries) manualLowercased.insert(unicode::lowercased(entry));

  // The first stored term of each spelling keeps its statistics.
  std::unordered_map<std::string, const VocabularyTerm*> existing;
  // emplace leaves an existing key alone, which is how the first term wins. The pointers lead into
  // the current records, so these must not change until the new list is complete.
  for (const auto& term : vocabularyTerms()) existing.emplace(unicode::lowercased(term.text), &term);

  std::vector<VocabularyTerm> next;
  auto take = [&](const std::string& entry, const std::string& lowered, Source source) {
    // Entries beyond the limit are dropped. Manual ones are taken first, so learned ones are the
    // first to go.
    if (next.size() >= maxTerms) return;
    auto it = existing.find(lowered);
    VocabularyTerm term;
    if (it != existing.end()) {
      // The stored term is copied whole, its spelling included; only the source is set anew.
      term = *it->second;
    } else {
      term.text = entry;
    }
    term.source = source;
    next.push_back(std::move(term));
  };
  for (const auto& entry : manualEntries) take(entry, unicode::lowercased(entry), Source::manual);
  for (const auto& entry : cleanedEditorList(learned)) {
    std::string lowered = unicode::lowercased(entry);
    // A word in both lists stays manual and is not added twice.
    if (!manualLowercased.count(lowered)) take(entry, lowered, Source::learned);
  }

  // From here on the pointers in `existing` must not be used, as the records they lead to are
  // replaced.
  replaceRecords(std::move(next));
  rebuildIndexes();
  changed();
  changeSubject_.send({});
}

// The stamps of both files together, since a change to either can change what a load would find.
VocabularyStore::Sources VocabularyStore::currentSources() const {
  return Sources{fileStamp(file().path()), fileStamp(v1FileURL_)};
}

void VocabularyStore::load() {
  if (isLoading()) return;  // the background load brings the terms
  // The engine chosen at start-up loads again right after construction.
  const Sources sources = currentSources();
  // Neither file has changed since the last load and no edit has cleared the stamps, so reading
  // again would bring nothing new.
  if (loadedFrom_ == sources) return;
  if (auto terms = file().loadRecords(format().decode)) {
    replaceRecords(std::move(*terms));
    rebuildIndexes();
  } else if (!migrateLegacyFile()) {
    // With neither file usable the store starts empty, and the indexes are emptied with it.
    replaceRecords({});
    rebuildIndexes();
  }
  // These stamps were taken before the reading, so a file that changes during it differs from them
  // and is read again by the next load.
  loadedFrom_ = sources;
}

std::optional<std::vector<VocabularyTerm>> VocabularyStore::readLegacyFile(const std::filesystem::path& path) {
  FileContents contents = readWholeFile(path);
  // A missing list is the normal case and is not logged; other read errors are thrown into the
  // handler below, which also takes the parse errors.
  if (contents.status == ReadStatus::missing) return std::nullopt;
  try {
    if (contents.status != ReadStatus::ok) throw std::runtime_error(contents.error);
    return decodeLegacyList(contents.bytes);
  } catch (const std::exception& e) {
    log(std::string("VocabularyStore: v1 load failed: ") + e.what());
    return std::nullopt;
  }
}

void VocabularyStore::logMigrated() const {
  log("VocabularyStore: migrated " + std::to_string(records().size()) + " terms from v1 to v2");
}

bool VocabularyStore::migrateLegacyFile() {
  auto migrated = readLegacyFile(v1FileURL_);
  // False tells load() that there is nothing to migrate and that it has to empty the list itself.
  if (!migrated) return false;
  replaceRecords(std::move(*migrated));
  rebuildIndexes();
  // An unreadable v2 file is kept aside by this write, not overwritten.
  persistEncoded(encodeTerms(vocabularyTerms()));
  logMigrated();
  return true;
}

std::function<VocabularyStore::Loaded()> VocabularyStore::reader() const {
  // Captures copies and the shared index slot rather than the store itself, so the reading touches
  // none of its records and can run away from the main thread.
  return [file = file(), legacy = v1FileURL_, index = readIndex_]() mutable -> Loaded {
    Loaded loaded;
    if (auto terms = file.loadRecords(format().decode)) {
      loaded.records = std::move(terms);
    } else if (auto migrated = readLegacyFile(legacy)) {
      // The list is encoded before it is moved into the result; the other way round an empty list
      // would be encoded.
      loaded.encoded = encodeTerms(*migrated);
      loaded.records = std::move(migrated);
      loaded.save = true;
    }
    // Left in the shared slot for takeLoaded, which must therefore run only after the reader has
    // finished.
    if (loaded.records) *index = indexOf(*loaded.records);
    return loaded;
  };
}

void VocabularyStore::takeLoaded(Loaded loaded) {
  // Terms learned while the files were being read are set aside and added behind the loaded ones.
  // The loop below moves them out one by one but leaves the vector its length, so empty() still
  // tells whether there were some.
  std::vector<VocabularyTerm> learned = std::move(records());
  replaceRecords(std::move(loaded.records).value_or(std::vector<VocabularyTerm>{}));
  // The reader indexed what it read: a long list costs the main thread nothing here.
  if (*readIndex_) {
    takeIndexes(std::move(**readIndex_));
    // Emptied so that a later load cannot pick up an index built for this list.
    readIndex_->reset();
  } else {
    rebuildIndexes();
  }
  bool appended = false;
  for (auto& term : learned) {
    std::string lowered = unicode::lowercased(term.text);
    // A spelling the file already has keeps the file's term and statistics, and the one learned
    // meanwhile is dropped.
    if (records().size() >= maxTerms || lowercased_.count(lowered)) continue;
    // Entered at once, with the position the term is about to get, so a second learned term of the
    // same spelling is caught too.
    lowercased_.emplace(std::move(lowered), records().size());
    records().push_back(std::move(term));
    appended = true;
  }
  // The loop kept only the spelling map up to date; the occurrence index still lacks the added
  // terms.
  if (appended) rebuildIndexes();
  if (loaded.save) logMigrated();
  // What was learned meanwhile is not in the files yet.
  if (learned.empty()) loadedFrom_ = currentSources();
  // Sent last, when records and indexes agree.
  loadedSubject_.send({});
}

VocabularyStore::Indexes VocabularyStore::indexOf(const std::vector<VocabularyTerm>& terms) {
  Indexes indexes;
  indexes.lowercased.reserve(terms.size());
  // Where two terms share a lower-cased spelling, the later position stays in the map.
  for (size_t i = 0; i < terms.size(); ++i) indexes.lowercased.insert_or_assign(unicode::lowercased(terms[i].text), i);
  indexes.occurrences = TermOccurrenceIndex(terms.size(), [&](size_t i) { return foldedForSearch(terms[i].text); });
  return indexes;
}

void VocabularyStore::takeIndexes(Indexes indexes) {
  // Goes up whenever the indexes are replaced, so it marks a new list of terms; recordUsage, which
  // changes statistics only, leaves it as it is.
  ++termsRevision_;
  lowercased_ = std::move(indexes.lowercased);
  occurrences_ = std::move(indexes.occurrences);
}

void VocabularyStore::rebuildIndexes() { takeIndexes(indexOf(vocabularyTerms())); }

void VocabularyStore::changed() {
  // The records no longer match what was read from the files, so load() must not skip its work on
  // the strength of the old stamps.
  loadedFrom_.reset();
  persist();
}

}  // namespace vk
