// Loads arbitrary bytes as a store's file, through the store itself, and checks
// that whatever loads saves and loads again to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "platform/FileIO.h"
#include "platform/sim/SimDesktop.h"
#include "textprocessing/JsonRecordStore.h"

namespace vk::fuzzing {

// One simulated desktop for the whole run: its folder holds the file.
struct StoreBench {
  sim::SimDesktop desktop;
  std::shared_ptr<DiskWriteQueue> queue = DiskWriteQueue::create(*desktop.time);

  std::filesystem::path folder() const { return desktop.folders->applicationSupport(); }

  // Puts the bytes where the store reads them, and nothing else beside them.
  void place(const std::string& fileName, std::string_view bytes) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder(), ignored))
      std::filesystem::remove_all(entry.path(), ignored);
    // Plain writes: the atomic write's flush to disk would cost most of each run.
    std::ofstream file(folder() / fileName, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

inline StoreBench& storeBench() {
  static StoreBench bench;
  return bench;
}

// The store made from arbitrary bytes as its file, as at start-up.
template <typename Store, typename... Extra>
std::unique_ptr<Store> storeFrom(std::string_view bytes, Extra... extra) {
  auto& bench = storeBench();
  bench.place(Store::format().fileName, bytes);
  return std::make_unique<Store>(bench.folder(), bench.queue, bench.desktop.time, extra...);
}

inline std::string_view bytesOf(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A store's records, once saved, read back as the same records and save as
// the same bytes.
template <typename Record>
void checkRoundTrip(const StoreFormat<Record>& format, const std::vector<Record>& records) {
  const std::string saved = encodeRecords(records, format.encode);
  std::vector<Record> again;
  try {
    again = decodeRecords(saved, format.decode);
  } catch (const std::exception&) {
    __builtin_trap();  // we wrote a file we cannot read
  }
  if (encodeRecords(again, format.encode) != saved) __builtin_trap();
}

}  // namespace vk::fuzzing
