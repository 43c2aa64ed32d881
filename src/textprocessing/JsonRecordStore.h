#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "platform/Clock.h"
#include "textprocessing/JsonStoreFile.h"

namespace vk {

// What makes one store's file: its name, its log texts and its record codec.
template <typename Record>
struct StoreFormat {
  const char* fileName;
  const char* keyPrefix;  // "SessionStore:"
  StoreTexts texts;
  Record (*decode)(const ReadJson&);  // throws on a bad element
  StoreJson (*encode)(const Record&);
};

// The shell the JSON stores share: the records in memory, in file order, and
// their file. The store adds its operations on the records. Main thread only.
template <typename Record>
class JsonRecordStore {
 public:
  virtual ~JsonRecordStore() = default;
  JsonRecordStore(const JsonRecordStore&) = delete;
  JsonRecordStore& operator=(const JsonRecordStore&) = delete;

  // Reads the file again, replacing the records in memory; a missing or
  // unreadable file gives none.
  virtual void load() { records_ = file_.loadRecords(format_.decode).value_or(std::vector<Record>{}); }
  // Writes a pending change now (termination).
  void flush() { file_.flush(); }
  const std::string& persistKey() const { return file_.persistKey(); }

 protected:
  // Derived stores call load() when they are complete.
  JsonRecordStore(const StoreFormat<Record>& format, const std::filesystem::path& folder,
                  std::shared_ptr<DiskWriteQueue> diskWriteQueue, std::shared_ptr<const Clock> clock,
                  double persistDebounce)
      : format_(format),
        file_(folder, format.fileName, format.keyPrefix, format.texts, std::move(diskWriteQueue), persistDebounce,
              std::move(clock)) {}

  const std::vector<Record>& records() const { return records_; }
  std::vector<Record>& records() { return records_; }
  // Schedules a save of a copy of the records as they are now.
  void persist() { file_.persistRecords(records_, format_.encode); }
  JsonStoreFile& file() { return file_; }

 private:
  const StoreFormat<Record>& format_;
  std::vector<Record> records_;
  JsonStoreFile file_;
};

}  // namespace vk
