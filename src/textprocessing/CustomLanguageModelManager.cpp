/*
 * Builds a language model in two asynchronous steps, export to a file and then preparation of that
 * file, and publishes the outcome in one state object. A request is first cut down to the terms
 * the model may hold, and a hash of those decides whether to skip, to join the running build or to
 * start a new one. A newer request replaces the one in flight without stopping it, so each
 * callback first checks that its build is still current. Whatever the outcome, the callbacks
 * waiting on a build run when it ends, after the state has been set.
 */
#include "textprocessing/CustomLanguageModelManager.h"

#include <algorithm>

#include "core/Log.h"
#include "platform/Sha256.h"
#include "platform/Unicode.h"
#include "textprocessing/TopRanked.h"

namespace vk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view modelFilePrefix = "custom_model";
constexpr std::string_view modelFileExtension = ".bin";
constexpr size_t fileHashDigits = 16;

// Ascending by Unicode scalars of the canonical (NFC) form; raw bytes break
// ties between spellings that differ only in composition.
void sortCanonically(std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(texts.size());
  // The NFC key is finished before emplace_back moves from the text, since std::move by itself
  // only casts.
  for (std::string& t : texts) keyed.emplace_back(unicode::nfc(t), std::move(t));
  std::sort(keyed.begin(), keyed.end());
  texts.clear();
  for (auto& [key, text] : keyed) texts.push_back(std::move(text));
}

// Each vocabulary gets its own file, named by its hash, so a configuration
// never points at a file that a later export rewrote with other terms.
fs::path modelFile(const fs::path& dir, const std::string& hash) {
  // Sixteen digits of the hash go into the name, for example "custom_model-0123456789abcdef.bin".
  // isModelFileName has to accept what is made here, or old files would never be removed.
  return dir / (std::string(modelFilePrefix) + "-" + hash.substr(0, fileHashDigits) + std::string(modelFileExtension));
}

// "custom_model.bin" of older versions, or "custom_model-<16 hex digits>.bin".
bool isModelFileName(const std::string& name) {
  if (name == std::string(modelFilePrefix) + std::string(modelFileExtension)) return true;
  // 12 + 1 + 16 + 4 = 33 characters. Testing the length first keeps the index and the substring
  // below inside the name.
  const size_t expected = modelFilePrefix.size() + 1 + fileHashDigits + modelFileExtension.size();
  if (name.size() != expected || name.compare(0, modelFilePrefix.size(), modelFilePrefix) != 0 ||
      name[modelFilePrefix.size()] != '-' || !name.ends_with(modelFileExtension))
    return false;
  const std::string_view digits = std::string_view(name).substr(modelFilePrefix.size() + 1, fileHashDigits);
  // Only lower-case hex digits count, so a file with other characters in that place is left alone
  // by the clean-up.
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string normalizedLocaleIdentifier(std::string_view locale) {
  std::string id(locale);
  std::replace(id.begin(), id.end(), '_', '-');
  return unicode::lowercased(id);
}

CustomLanguageModelManager::CustomLanguageModelManager(std::shared_ptr<LanguageModelBuilder> builder,
                                                       std::filesystem::path modelDir)
    : builder_(std::move(builder)), modelDir_(std::move(modelDir)) {}

std::filesystem::path CustomLanguageModelManager::defaultModelDir(const Folders& folders) {
  fs::path dir = folders.applicationSupport() / "CustomLanguageModel";
  std::error_code ignored;  // a folder that cannot be made shows up as a failed export
  fs::create_directories(dir, ignored);
  return dir;
}

// While a new model is being prepared the state is not ready, so this gives nothing even if an
// earlier model served the same locale.
std::optional<LanguageModelConfiguration> CustomLanguageModelManager::configuration(const std::string& locale) const {
  if (state_.kind != State::Kind::ready || state_.localeIdentifier != normalizedLocaleIdentifier(locale))
    return std::nullopt;
  return state_.configuration;
}

// Sorting makes the order of the terms irrelevant, but duplicates still count. The "profile:" tag
// keeps the two lists apart: moving a term from the vocabulary to the profile changes the hash.
// The texts go in as spelled, not in their NFC form, so a change of composition alone also leads
// to a rebuild.
std::string CustomLanguageModelManager::vocabularyHash(const std::vector<VocabularyTerm>& terms,
                                                       const std::vector<std::string>& profileTerms,
                                                       const std::optional<std::string>& bundleID,
                                                       const std::string& locale) {
  std::vector<std::string> termTexts;
  for (const VocabularyTerm& t : terms) termTexts.push_back(t.text);
  std::vector<std::string> profileTexts = profileTerms;
  sortCanonically(termTexts);
  sortCanonically(profileTexts);

  std::string text = "locale:" + normalizedLocaleIdentifier(locale) + "\nbundle:" + bundleID.value_or("nil");
  for (const std::string& t : termTexts) text += "\n" + t;
  for (const std::string& t : profileTexts) text += "\nprofile:" + t;
  return sha256Hex(text);
}

// The result lies between 50 and 275. A manual term with 40 uses, some in the target application,
// gets 5 * 30 + 100 + 25 = 275; a learned one used three times elsewhere gets 15 + 50 = 65. A
// negative count is treated as zero.
int64_t CustomLanguageModelManager::trainingWeight(const VocabularyTerm& term,
                                                   const std::optional<std::string>& bundleID) {
  // Capped before multiplying: counts come from a file and may be anything.
  int64_t count = 5 * std::clamp<int64_t>(term.usageCount, 0, 30);
  bool usedInTarget = false;
  if (bundleID) {
    auto it = term.appUsage.find(*bundleID);
    usedInTarget = it != term.appUsage.end() && it->second >= 1;
  }
  count += usedInTarget ? 100 : 50;
  if (term.source == VocabularyTerm::Source::manual) count += 25;
  return count;
}

CustomLanguageModelManager::ModelTerms CustomLanguageModelManager::modelTerms(
    const std::vector<VocabularyTerm>& terms, const std::optional<std::string>& bundleID,
    const std::vector<std::string>& profileTerms, size_t limit) {
  ModelTerms model;
  model.profileTerms.assign(profileTerms.begin(), profileTerms.begin() + std::min(limit, profileTerms.size()));
  // Cannot wrap below zero, as at most `limit` profile terms were taken. With a limit of 1000 and
  // 200 profile terms, 800 places are left for the vocabulary.
  const size_t room = limit - model.profileTerms.size();
  if (terms.size() <= room) {
    model.terms = terms;
    return model;
  }
  // Weights are worked out again at each comparison rather than kept: memory
  // stays in proportion to the model, not to the vocabulary. The bound is
  // ours, so it never drops a word the user typed in for one learned.
  std::vector<size_t> chosen = topRanked(terms.size(), room, [&](size_t a, size_t b) {
    if (terms[a].source != terms[b].source) return terms[a].source == VocabularyTerm::Source::manual;
    const int64_t aWeight = trainingWeight(terms[a], bundleID);
    const int64_t bWeight = trainingWeight(terms[b], bundleID);
    if (aWeight != bWeight) return aWeight > bWeight;
    // A term without a last use competes with the default WallTime value.
    const WallTime aUsed = terms[a].lastUsed.value_or(WallTime{});
    const WallTime bUsed = terms[b].lastUsed.value_or(WallTime{});
    if (aUsed != bUsed) return aUsed > bUsed;
    // The index settles full ties, so no two different terms compare as equal and the choice is
    // repeatable.
    return a < b;
  });
  // The chosen values are indices, so sorting them brings back the stored order.
  std::sort(chosen.begin(), chosen.end());
  model.terms.reserve(chosen.size());
  for (size_t i : chosen) model.terms.push_back(terms[i]);
  return model;
}

void CustomLanguageModelManager::logModelBound(size_t modelSize, size_t totalTerms) {
  if (modelSize < totalTerms)
    log("CLM: building from the " + std::to_string(modelSize) + " highest-ranked of " + std::to_string(totalTerms) +
        " terms");
}

std::vector<PhraseCount> CustomLanguageModelManager::phraseCounts(const std::vector<VocabularyTerm>& terms,
                                                                  const std::optional<std::string>& bundleID,
                                                                  const std::vector<std::string>& profileTerms) {
  std::vector<PhraseCount> phrases;
  phrases.reserve(terms.size() + profileTerms.size());
  for (const VocabularyTerm& term : terms) phrases.push_back({term.text, trainingWeight(term, bundleID)});
  // Profile phrases have a fixed weight, equal to that of a learned term with ten uses outside the
  // target application: 50 + 50.
  for (const std::string& phrase : profileTerms) phrases.push_back({phrase, 100});
  return phrases;
}

void CustomLanguageModelManager::prepare(const std::vector<VocabularyTerm>& terms,
                                         const std::optional<std::string>& bundleID,
                                         const std::vector<std::string>& profileTerms, const std::string& locale,
                                         std::function<void()> done) {
  if (terms.empty() && profileTerms.empty()) {
    log("CLM: no terms, skipping");
    // A model of removed terms must not keep steering recognition, and a
    // preparation still running for them must not bring it back.
    inFlight_.reset();
    // Set before `done` runs, so a callback that reads the state sees idle.
    state_ = State{};
    // An empty path equals no directory entry, so every model file goes.
    removeModelFilesExcept({});
    if (done) done();
    return;
  }
  // Only what the model is built from decides whether it must be built again.
  const ModelTerms model = modelTerms(terms, bundleID, profileTerms);
  // Hashes the reduced list: a change to a term that did not make the cut causes no rebuild. A use
  // count matters only when it changes which terms are chosen.
  const std::string hash = vocabularyHash(model.terms, model.profileTerms, bundleID, locale);
  const std::string localeID = normalizedLocaleIdentifier(locale);

  // readyHash_ is not cleared on failure or on a return to idle, so it means something only
  // together with the ready state.
  if (state_.kind == State::Kind::ready && state_.localeIdentifier == localeID && readyHash_ == hash) {
    log("CLM: vocabulary unchanged, skipping rebuild");
    if (done) done();
    return;
  }
  if (inFlight_ && inFlight_->hash == hash && inFlight_->localeIdentifier == localeID) {
    log("CLM: preparation already in flight, awaiting existing task");
    // The callback joins those of the running build and is called when that one ends, whether it
    // succeeds or not.
    if (done) inFlight_->waiters.push_back(std::move(done));
    return;
  }

  state_ = State{State::Kind::preparing, {}, {}, {}};
  const size_t modelSize = model.terms.size() + model.profileTerms.size();
  logModelBound(modelSize, terms.size() + profileTerms.size());
  log("CLM: preparing model for " + std::to_string(modelSize) + " terms...");
  auto preparation = std::make_shared<Preparation>(Preparation{hash, localeID, modelFile(modelDir_, hash), {}});
  if (done) preparation->waiters.push_back(std::move(done));
  // An older preparation keeps running but is no longer the one in flight;
  // whatever it finds is dropped.
  inFlight_ = preparation;

  std::weak_ptr<CustomLanguageModelManager> weak = weak_from_this();
  // The waiter and inFlight_ are in place before the builder is called, so even a callback that
  // came at once would find them. The builder gets the locale as passed in, not the normalised
  // form. If the manager is gone by the time the export ends, the waiters still run, through the
  // captured preparation.
  builder_->exportData(phraseCounts(model.terms, bundleID, model.profileTerms), locale, modelIdentifier, modelVersion,
                       preparation->file, [weak, preparation](std::optional<LanguageModelError> error) {
                         if (auto self = weak.lock())
                           self->exported(preparation, error);
                         else
                           runWaiters(*preparation);
                       });
}

// Compares the objects, not their hashes. After requests for A, B and A again, the first A is
// superseded although the third has the same hash; its result is dropped and its waiters still
// run. After a reset to idle inFlight_ is null and no preparation matches.
bool CustomLanguageModelManager::isCurrent(const std::shared_ptr<Preparation>& preparation) const {
  if (inFlight_ == preparation) return true;
  log("CLM: dropping the result of a superseded preparation");
  return false;
}

// Only a successful export of the current build goes on to the second step; both other ways out
// end in finish, so no waiter is left hanging.
void CustomLanguageModelManager::exported(const std::shared_ptr<Preparation>& preparation,
                                          const std::optional<LanguageModelError>& error) {
  if (!isCurrent(preparation)) return finish(preparation);
  if (error) return fail(preparation, *error);
  log("CLM: exported model to " + preparation->file.string());
  std::weak_ptr<CustomLanguageModelManager> weak = weak_from_this();
  builder_->prepare(preparation->file, clientIdentifier, [weak, preparation](std::optional<LanguageModelError> error) {
    if (auto self = weak.lock())
      self->prepared(preparation, error);
    else
      runWaiters(*preparation);
  });
}

void CustomLanguageModelManager::prepared(const std::shared_ptr<Preparation>& preparation,
                                          const std::optional<LanguageModelError>& error) {
  // Checked again because another request may have arrived between the two steps.
  if (!isCurrent(preparation)) return finish(preparation);
  if (error) return fail(preparation, *error);
  state_ = State{State::Kind::ready, LanguageModelConfiguration{preparation->file}, preparation->localeIdentifier, {}};
  readyHash_ = preparation->hash;
  log("CLM: model ready for locale " + preparation->localeIdentifier);
  // Older files go only now that their replacement is ready. A superseded export may still write
  // its file later; that one stays until the next clean-up.
  removeModelFilesExcept(preparation->file);
  finish(preparation);
}

// Both callers check isCurrent first, so a superseded build cannot overwrite the state of a newer
// one.
void CustomLanguageModelManager::fail(const std::shared_ptr<Preparation>& preparation,
                                      const LanguageModelError& error) {
  state_ = State{State::Kind::failed, {}, {}, error};
  log("CLM: preparation failed: " + error.description);
  finish(preparation);
}

void CustomLanguageModelManager::finish(const std::shared_ptr<Preparation>& preparation) {
  // Cleared before the waiters run: one of them may call prepare again with the same terms after a
  // failure, and would otherwise join a build whose waiter list has already been taken, so its
  // callback would never run. A superseded build leaves the newer one in place.
  if (inFlight_ == preparation) inFlight_.reset();
  runWaiters(*preparation);
}

void CustomLanguageModelManager::runWaiters(Preparation& preparation) {
  // Taken out first, so each waiter runs once and the loop is not disturbed if the list changes
  // meanwhile.
  auto waiters = std::move(preparation.waiters);
  preparation.waiters.clear();
  for (auto& waiter : waiters) waiter();
}

// Files of earlier vocabularies would otherwise pile up, one per change.
void CustomLanguageModelManager::removeModelFilesExcept(const std::filesystem::path& keep) const {
  std::error_code ec;
  // Uses the error-code forms, so a missing or unreadable folder ends the loop without an
  // exception.
  for (fs::directory_iterator it(modelDir_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // The iterator yields modelDir_ joined with the file name, the same way modelFile builds its
    // path, so the two can be compared directly.
    if (path == keep || !isModelFileName(path.filename().string())) continue;
    std::error_code ignored;
    // A file that cannot be removed is skipped and tried again at the next clean-up.
    fs::remove(path, ignored);
  }
}

}  // namespace vk
