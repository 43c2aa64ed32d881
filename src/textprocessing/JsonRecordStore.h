#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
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
  // The whole list as `encode` writes it, made faster; none: record by record.
  std::string (*encodeList)(const std::vector<Record>&) = nullptr;
};

// When a store reads its file: while it is made, or on another thread after
// `loadInBackground`.
enum class StoreLoad { now, inBackground };

// Background reads still running. A read only reads, so the program may end
// without waiting for one, but it must not run its teardown under it.
inline std::atomic<int>& storeReadsInFlight() {
  static std::atomic<int> count{0};
  return count;
}

// The shell the JSON stores share: the records in memory, in file order, and
// their file. The store adds its operations on the records. Main thread only.
template <typename Record>
class JsonRecordStore {
 public:
  static constexpr double defaultPersistDebounce = 0.15;

  virtual ~JsonRecordStore() = default;
  JsonRecordStore(const JsonRecordStore&) = delete;
  JsonRecordStore& operator=(const JsonRecordStore&) = delete;

  // Reads the file again, replacing the records in memory; a missing or
  // unreadable file gives none. Nothing while a background load runs.
  virtual void load() {
    if (!loading_) replaceRecords(file_.loadRecords(format_.decode).value_or(std::vector<Record>{}));
  }
  // Reads the file with `tasks` and takes the records in on `mainQueue`, so a
  // large file never holds up the main thread. Until then the store holds
  // only what was added since, which then follows the loaded records; its
  // saves wait for the load, so no save replaces a file not read yet.
  template <typename Store>
  static void loadInBackground(const std::shared_ptr<Store>& store, TaskRunner& tasks,
                               std::shared_ptr<MainQueue> mainQueue) {
    JsonRecordStore& self = *store;
    self.loading_ = true;
    ++storeReadsInFlight();
    tasks.detach([read = self.reader(), weak = std::weak_ptr<Store>(store), mainQueue](const CancelToken&) {
      struct InFlight {
        ~InFlight() { --storeReadsInFlight(); }
      } inFlight;
      auto loaded = std::make_shared<Loaded>(read());
      mainQueue->async([weak, loaded] {
        if (auto owner = weak.lock()) static_cast<JsonRecordStore&>(*owner).finishLoading(std::move(*loaded));
      });
    });
  }
  bool isLoading() const { return loading_; }
  // The records as they are now, for reading on another thread. While any
  // holder of it is left, the store makes its next change to a copy, so a
  // reader never has to copy a large list itself.
  std::shared_ptr<const std::vector<Record>> snapshot() const {
    std::shared_ptr<Records> held = records_;
    held->readers.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<const std::vector<Record>>(&held->list, [held](const std::vector<Record>*) {
      held->readers.fetch_sub(1, std::memory_order_release);
    });
  }
  // Writes a pending change now (termination).
  void flush() { file_.flush(); }
  const std::string& persistKey() const { return file_.persistKey(); }

 protected:
  // What a load read: the records (none when the file is missing or
  // unusable), and whether they must be written (they came from elsewhere).
  struct Loaded {
    std::optional<std::vector<Record>> records;
    bool save = false;
    // The records as the file must hold them, encoded by the reader so the
    // main thread neither copies nor encodes a large list.
    std::optional<std::string> encoded;
  };

  // Derived stores call load() when they are complete, unless told to load in the background.
  JsonRecordStore(const StoreFormat<Record>& format, const std::filesystem::path& folder,
                  std::shared_ptr<DiskWriteQueue> diskWriteQueue, std::shared_ptr<const Clock> clock,
                  double persistDebounce)
      : format_(format),
        file_(folder, format.fileName, format.keyPrefix, format.texts, std::move(diskWriteQueue), persistDebounce,
              std::move(clock)) {}

  const std::vector<Record>& records() const { return records_->list; }
  // For a change: a list some snapshot still reads is copied first.
  std::vector<Record>& records() {
    if (records_->readers.load(std::memory_order_acquire) > 0) replaceRecords(records_->list);
    return records_->list;
  }
  void replaceRecords(std::vector<Record> records) {
    if (records_->readers.load(std::memory_order_acquire) > 0) records_ = std::make_shared<Records>();
    records_->list = std::move(records);
  }
  // Schedules a save of the records as they are now (a snapshot, so a long
  // list is not copied at each change); during a background load, once it is done.
  void persist() {
    if (loading_) {
      changedWhileLoading_ = true;
      return;
    }
    if (format_.encodeList)
      file_.persistRecords(snapshot(), format_.encodeList);
    else
      file_.persistRecords(snapshot(), format_.encode);
  }
  // The same with the records already encoded as they are now.
  void persistEncoded(std::string bytes) {
    if (loading_) {
      changedWhileLoading_ = true;
      return;
    }
    file_.persistBytes(std::move(bytes));
  }
  JsonStoreFile& file() { return file_; }
  const JsonStoreFile& file() const { return file_; }

  // The read of a background load. It runs on another thread, so it holds
  // copies, never the store.
  virtual std::function<Loaded()> reader() const {
    return [file = file_, decode = format_.decode]() mutable { return Loaded{file.loadRecords(decode), false, std::nullopt}; };
  }
  // Takes a background load in: the loaded records, then those added meanwhile.
  virtual void takeLoaded(Loaded loaded) {
    std::vector<Record> merged = std::move(loaded.records).value_or(std::vector<Record>{});
    merged.reserve(merged.size() + std::as_const(*this).records().size());
    for (auto& record : records()) merged.push_back(std::move(record));
    replaceRecords(std::move(merged));
  }

 private:
  void finishLoading(Loaded loaded) {
    const bool save = loaded.save || changedWhileLoading_;
    const bool changedMeanwhile = changedWhileLoading_;
    std::optional<std::string> encoded = std::exchange(loaded.encoded, std::nullopt);
    loading_ = false;
    changedWhileLoading_ = false;
    takeLoaded(std::move(loaded));
    if (!save) return;
    if (encoded && !changedMeanwhile)
      file_.persistBytes(std::move(*encoded));
    else
      persist();
  }

  // One list with the number of snapshots still reading it.
  struct Records {
    std::vector<Record> list;
    std::atomic<int> readers{0};
  };

  const StoreFormat<Record>& format_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  JsonStoreFile file_;
  bool loading_ = false;
  bool changedWhileLoading_ = false;
};

}  // namespace vk
