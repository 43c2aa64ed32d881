#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/DiskWriteQueue.h"
#include "platform/Clock.h"

namespace vk {

// Keys keep the order they were written in, so files list fields in record order.
using StoreJson = nlohmann::ordered_json;

// What a store's log lines say about its file.
struct StoreTexts {
  std::string loaded;      // "SessionStore: loaded ", then the count
  std::string noun;        // " sessions"
  std::string loadFailed;  // "SessionStore: load failed: ", then the error
  std::string saveFailed;  // "SessionStore: save failed: ", then the error
};

enum class JsonReadStatus { ok, missing, failed };

struct JsonRead {
  JsonReadStatus status = JsonReadStatus::missing;
  StoreJson document;
  std::string error;
};

// Reads and parses a JSON file; a missing file is not an error.
JsonRead readJsonFile(const std::filesystem::path& path);

// The elements of a file that was read, each through `decode`; throws when
// the read failed, the document is no array or an element is bad.
template <typename Record>
std::vector<Record> decodeRecords(const JsonRead& read, Record (*decode)(const StoreJson&)) {
  if (read.status != JsonReadStatus::ok) throw std::runtime_error(read.error);
  if (!read.document.is_array()) throw std::runtime_error("the document is not an array");
  std::vector<Record> records;
  records.reserve(read.document.size());
  for (const auto& element : read.document) records.push_back(decode(element));
  return records;
}

// One store's JSON file: read synchronously when the store loads, saved later
// on the shared disk-write queue under "<prefix><path>", debounced. A file
// that exists but cannot be read or decoded is renamed aside by the next save
// instead of being overwritten, so the user can still recover it.
class JsonStoreFile {
 public:
  JsonStoreFile(const std::filesystem::path& folder, const std::string& fileName, const std::string& keyPrefix,
                StoreTexts texts, std::shared_ptr<DiskWriteQueue> diskWriteQueue, double persistDebounce,
                std::shared_ptr<const Clock> clock);

  const std::string& persistKey() const { return persistKey_; }

  // The file's array decoded element by element (`decode` throws on a bad
  // element). None when the file is missing (silently) or unusable (logged,
  // and marked to be kept aside before the next save).
  template <typename Record>
  std::optional<std::vector<Record>> loadRecords(Record (*decode)(const StoreJson&));

  // Schedules a save of the records as one array. Encoding runs on the write
  // queue, on this copy of the records.
  template <typename Record>
  void persistRecords(std::vector<Record> records, StoreJson (*encode)(const Record&)) {
    persist([records = std::move(records), encode] {
      StoreJson array = StoreJson::array();
      for (const auto& record : records) array.push_back(encode(record));
      return array;
    });
  }
  // Runs a pending save now and waits for it.
  void flush();

 private:
  // Shared with the save operations, which run on the write queue.
  struct Unreadable {
    std::mutex lock;
    std::optional<WallTime> since;  // guarded by lock
  };

  void persist(std::function<StoreJson()> encode);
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
std::optional<std::vector<Record>> JsonStoreFile::loadRecords(Record (*decode)(const StoreJson&)) {
  JsonRead read = readJsonFile(path_);
  if (read.status == JsonReadStatus::missing) {
    markReadable();
    return std::nullopt;
  }
  std::vector<Record> records;
  try {
    records = decodeRecords(read, decode);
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

const StoreJson& object(const StoreJson& element);
std::string requiredString(const StoreJson& object, const char* key);
std::optional<std::string> optionalString(const StoreJson& object, const char* key);
int64_t requiredInteger(const StoreJson& object, const char* key);
std::optional<int64_t> optionalInteger(const StoreJson& object, const char* key);
double requiredNumber(const StoreJson& object, const char* key);
std::optional<double> optionalNumber(const StoreJson& object, const char* key);
bool requiredBool(const StoreJson& object, const char* key);
const StoreJson& requiredObject(const StoreJson& object, const char* key);
const StoreJson* optionalObject(const StoreJson& object, const char* key);
const StoreJson& requiredArray(const StoreJson& object, const char* key);
std::vector<std::string> requiredStrings(const StoreJson& object, const char* key);
WallTime requiredDate(const StoreJson& object, const char* key);
std::optional<WallTime> optionalDate(const StoreJson& object, const char* key);
// A UUID in any letter case, returned in canonical upper case.
std::string requiredUuid(const StoreJson& object, const char* key);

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
