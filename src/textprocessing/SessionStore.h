#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "platform/Clock.h"
#include "textprocessing/JsonRecordStore.h"
#include "textprocessing/SessionRecord.h"
#include "textprocessing/StoreInterfaces.h"

namespace vk {

// The history of the most recent dictations, oldest first, in "sessions.json".
// Main thread only.
class SessionStore : public JsonRecordStore<SessionRecord>, public SessionHistory {
 public:
  static constexpr size_t maxSessions = 50;
  static const StoreFormat<SessionRecord>& format();

  SessionStore(const std::filesystem::path& folder, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
               std::shared_ptr<const Clock> clock, double persistDebounce = defaultPersistDebounce, StoreLoad when = StoreLoad::now);

  const std::vector<SessionRecord>& sessions() const { return records(); }
  // Appends a record and keeps the newest 50.
  void add(SessionRecord record) override;
  void replace(SessionRecord record) override;
  // Replaces the corrections of the newest record; nothing without records.
  void attachCorrections(std::vector<CorrectionRecord> corrections) override;
  void clearAll();

 protected:
  // Records added during a background load follow the loaded ones; the newest 50 stay.
  void takeLoaded(Loaded loaded) override;

 private:
  void trimToLimit();
};

}  // namespace vk
