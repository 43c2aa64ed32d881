#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/DiskWriteQueue.h"
#include "platform/BoundedJson.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"

namespace vk {

// What the stores write: keys keep the order they were written in, so files
// list fields in record order.
using StoreJson = nlohmann::ordered_json;
// What the stores' decoders read: keys are kept sorted, so an object of many
// keys loads in n log n time (keeping them in file order costs n²).
using ReadJson = nlohmann::json;

// What a store's log lines say about its file.
struct StoreTexts {
  std::string loaded;      // "SessionStore: loaded ", then the count
  std::string noun;        // " sessions"
  std::string loadFailed;  // "SessionStore: load failed: ", then the error
  std::string saveFailed;  // "SessionStore: save failed: ", then the error
};

// A store file's bytes as records: one array, bounded in nesting, each element
// through `decode` as soon as it is parsed, so the file is never held as one
// tree. Throws when the document is malformed or an element is bad.
template <typename Record>
std::vector<Record> decodeRecords(std::string_view bytes, Record (*decode)(const ReadJson&)) {
  std::vector<Record> records;
  std::string error;
  if (!parseBoundedJsonArray(bytes, [&](ReadJson&& element) { records.push_back(decode(element)); }, &error))
    throw std::runtime_error(error);
  return records;
}

// The records as one compact array, encoded one record at a time. Bad UTF-8
// in one text must not cost the whole file: it is replaced.
template <typename Record>
std::string encodeRecords(const std::vector<Record>& records, StoreJson (*encode)(const Record&)) {
  std::string bytes = "[";
  for (const auto& record : records) {
    if (bytes.size() > 1) bytes += ',';
    bytes += encode(record).dump(-1, ' ', false, StoreJson::error_handler_t::replace);
  }
  bytes += ']';
  return bytes;
}

// One store's JSON file: read synchronously when the store loads, saved later
// on the shared disk-write queue under "<prefix><path>", debounced. A file
// that exists but cannot be read or decoded is renamed aside by the next save
// instead of being overwritten, so the user can still recover it. Temporary
// files of saves that a crash interrupted are removed when the file is opened.
class JsonStoreFile {
 public:
  JsonStoreFile(const std::filesystem::path& folder, const std::string& fileName, const std::string& keyPrefix,
                StoreTexts texts, std::shared_ptr<DiskWriteQueue> diskWriteQueue, double persistDebounce,
                std::shared_ptr<const Clock> clock);

  const std::filesystem::path& path() const { return path_; }
  const std::string& persistKey() const { return persistKey_; }

  // The file's array decoded element by element (`decode` throws on a bad
  // element). None when the file is missing (silently) or unusable (logged,
  // and marked to be kept aside before the next save).
  template <typename Record>
  std::optional<std::vector<Record>> loadRecords(Record (*decode)(const ReadJson&));

  // Schedules a save of the records as one array. Encoding runs on the write
  // queue, on these records, which no change reaches (see JsonRecordStore::snapshot).
  template <typename Record>
  void persistRecords(std::shared_ptr<const std::vector<Record>> records, StoreJson (*encode)(const Record&)) {
    persist([records = std::move(records), encode] { return encodeRecords(*records, encode); });
  }
  // The same with an encoder of the whole list.
  template <typename Record>
  void persistRecords(std::shared_ptr<const std::vector<Record>> records,
                      std::string (*encodeList)(const std::vector<Record>&)) {
    persist([records = std::move(records), encodeList] { return encodeList(*records); });
  }
  // Schedules a save of bytes already encoded.
  void persistBytes(std::string bytes);
  // Runs a pending save now and waits for it.
  void flush();

 private:
  // Shared with the save operations, which run on the write queue.
  struct Unreadable {
    std::mutex lock;
    std::optional<WallTime> since;  // guarded by lock
  };

  void persist(std::function<std::string()> encode);
  void markUnreadable(const std::string& error);
  void markReadable();
  void logLoaded(size_t count) const;

  std::filesystem::path path_;
  std::string keyPrefix_;  // "SessionStore:", also the start of its log lines
  std::string persistKey_;
  StoreTexts texts_;
  std::shared_ptr<DiskWriteQueue> diskWriteQueue_;
  double persistDebounce_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<Unreadable> unreadable_ = std::make_shared<Unreadable>();
};

template <typename Record>
std::optional<std::vector<Record>> JsonStoreFile::loadRecords(Record (*decode)(const ReadJson&)) {
  FileContents contents = readWholeFile(path_);
  if (contents.status == ReadStatus::missing) {
    markReadable();
    return std::nullopt;
  }
  std::vector<Record> records;
  try {
    if (contents.status != ReadStatus::ok) throw std::runtime_error(contents.error);
    records = decodeRecords(contents.bytes, decode);
  } catch (const std::exception& e) {
    markUnreadable(e.what());
    return std::nullopt;
  }
  markReadable();
  logLoaded(records.size());
  return records;
}

// Field access for the stores' decoders and encoders. Decoders throw
// std::runtime_error naming the key; optional keys holding null count as absent.
namespace storejson {

const ReadJson& object(const ReadJson& element);
std::string requiredString(const ReadJson& object, const char* key);
std::optional<std::string> optionalString(const ReadJson& object, const char* key);
int64_t requiredInteger(const ReadJson& object, const char* key);
std::optional<int64_t> optionalInteger(const ReadJson& object, const char* key);
double requiredNumber(const ReadJson& object, const char* key);
std::optional<double> optionalNumber(const ReadJson& object, const char* key);
bool requiredBool(const ReadJson& object, const char* key);
const ReadJson& requiredObject(const ReadJson& object, const char* key);
const ReadJson* optionalObject(const ReadJson& object, const char* key);
const ReadJson& requiredArray(const ReadJson& object, const char* key);
std::vector<std::string> requiredStrings(const ReadJson& object, const char* key);
// An object of integers, such as counts per application.
std::map<std::string, int64_t> requiredIntegers(const ReadJson& object, const char* key);
WallTime requiredDate(const ReadJson& object, const char* key);
std::optional<WallTime> optionalDate(const ReadJson& object, const char* key);
// A UUID in any letter case, returned in canonical upper case.
std::string requiredUuid(const ReadJson& object, const char* key);

// Canonical upper-case form of a UUID text, or none when it is no UUID.
std::optional<std::string> canonicalUuid(const std::string& text);

// Writers that leave a key out when there is no value. A number that is not
// finite has no JSON form: an optional one is left out, a required one is 0.
void putOptional(StoreJson& object, const char* key, const std::optional<std::string>& value);
void putOptional(StoreJson& object, const char* key, const std::optional<int64_t>& value);
void putOptional(StoreJson& object, const char* key, const std::optional<double>& value);
void putOptional(StoreJson& object, const char* key, const std::optional<WallTime>& value);
void putNumber(StoreJson& object, const char* key, double value);

}  // namespace storejson

}  // namespace vk
