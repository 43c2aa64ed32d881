/*
 * Keeps the installed-model records in memory and mirrors them in one JSON file. Construction
 * prepares the folder, clears stale temporary files and loads the file; afterwards readers get
 * copies of the map, and a save writes the full new map to disk before memory changes. A mutex
 * guards the map, so reading and saving may happen on different threads. Decoding is all or
 * nothing: one bad record rejects the whole text.
 */
#include "localai/ModelInstallStore.h"

#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "platform/BoundedJson.h"
#include "platform/FileIO.h"

namespace vk {

namespace {

// Our own file nests three levels: object, record, value.
constexpr size_t metadataDepth = 4;
// Applies to each text field separately and counts bytes: 4096 pass, 4097 throw.
constexpr size_t maxTextBytes = 4096;

// Throws instead of returning an error because decode catches it and turns it into its error text.
// An empty string is accepted.
std::string requiredText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw std::runtime_error(std::string("missing text \"") + key + "\"");
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > maxTextBytes) throw std::runtime_error(std::string("\"") + key + "\" is too long");
  return text;
}

}  // namespace

// Must stay the inverse of downloadableModelFromRaw, so a new model needs a line in both. The
// empty text is reached just for a value outside the enumeration.
const char* rawValue(DownloadableModel model) {
  switch (model) {
    case DownloadableModel::parakeetTDT:
      return "parakeet-tdt";
  }
  return "";
}

std::optional<DownloadableModel> downloadableModelFromRaw(const std::string& raw) {
  if (raw == "parakeet-tdt") return DownloadableModel::parakeetTDT;
  return std::nullopt;
}

// metadataPath_ is built from modelsRoot_, which therefore has to be declared first in the class.
ModelInstallStore::ModelInstallStore(const std::filesystem::path& applicationSupport)
    : modelsRoot_(applicationSupport / "Models"), metadataPath_(modelsRoot_ / metadataFileName) {
  std::error_code ec;
  std::filesystem::create_directories(modelsRoot_, ec);
  removeStaleTemporaryFiles(modelsRoot_, metadataFileName);
  load();
}

std::optional<std::map<std::string, InstalledModelRecord>> ModelInstallStore::decode(const std::string& text,
                                                                                     std::string* error) {
  auto json = parseBoundedJson(text, error, metadataDepth);
  if (!json) return std::nullopt;
  try {
    if (!json->is_object()) throw std::runtime_error("not an object of records");
    std::map<std::string, InstalledModelRecord> records;
    for (const auto& [id, value] : json->items()) {
      if (!value.is_object()) throw std::runtime_error("record \"" + id + "\" is not an object");
      InstalledModelRecord r;
      r.modelID = requiredText(value, "modelID");
      r.fileName = requiredText(value, "fileName");
      r.relativeFilePath = requiredText(value, "relativeFilePath");
      auto size = value.find("sizeBytes");
      // A number written as 5 passes, while 5.0 is parsed as floating point and is rejected.
      if (size == value.end() || !size->is_number_integer())
        throw std::runtime_error("missing integer \"sizeBytes\"");
      r.sizeBytes = size->get<int64_t>();
      r.sha256 = requiredText(value, "sha256");
      r.sourceURL = requiredText(value, "sourceURL");
      r.commit = requiredText(value, "commit");
      if (!parseIso8601(requiredText(value, "installedAt"), r.installedAt))
        throw std::runtime_error("\"installedAt\" is not an ISO-8601 date");
      // Keyed by the name in the file, not by the record's modelID; save uses modelID as the key,
      // so the two agree for records it adds.
      records[id] = std::move(r);
    }
    return records;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::string ModelInstallStore::encode(const std::map<std::string, InstalledModelRecord>& records) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, r] : records)
    object[id] = {{"modelID", r.modelID},     {"fileName", r.fileName},   {"relativeFilePath", r.relativeFilePath},
                  {"sizeBytes", r.sizeBytes}, {"sha256", r.sha256},       {"sourceURL", r.sourceURL},
                  {"commit", r.commit},       {"installedAt", iso8601(r.installedAt)}};
  return object.dump(2);
}

void ModelInstallStore::load() {
  FileContents file = readWholeFile(metadataPath_, maxMetadataBytes);
  // No file is the normal state before the first save, so the store stays empty and nothing is
  // logged.
  if (file.status == ReadStatus::missing) return;
  std::string error = file.error;
  std::optional<std::map<std::string, InstalledModelRecord>> records;
  // A read failure keeps the reader's error text; decode replaces it when the bytes were read but
  // do not hold valid records.
  if (file.status == ReadStatus::ok) records = decode(file.bytes, &error);
  if (records) {
    std::lock_guard lock(mutex_);
    records_ = std::move(*records);
    return;
  }
  log("ModelInstallStore: failed to load metadata: " + error);
  // Kept aside, so a later save never writes over what someone may want back.
  if (auto moved = keepAside(metadataPath_, std::chrono::system_clock::now()))
    log("ModelInstallStore: kept unreadable file as " + moved->string());
}

std::map<std::string, InstalledModelRecord> ModelInstallStore::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool ModelInstallStore::save(const InstalledModelRecord& record) {
  // Held through the file write, so two saves cannot start from the same map and lose one of the
  // records.
  std::lock_guard lock(mutex_);
  // Works on a copy, so a failed write leaves the records in memory as they were.
  auto next = records_;
  next[record.modelID] = record;
  std::string error;
  if (!writeFileAtomically(metadataPath_, encode(next), &error)) {
    log("ModelInstallStore: failed to save metadata: " + error);
    return false;
  }
  records_ = std::move(next);
  return true;
}

}  // namespace vk
