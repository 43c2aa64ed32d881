/*
 * Keeps one store's records in a JSON file and gives the record decoders and encoders checked
 * access to fields. A failed load records its time in a state shared with the queued saves. A
 * later save reads that time, moves the old file aside and then writes the new one. The field
 * readers go through one lookup that treats null as absent, then through a type check that throws
 * with the key's name, so a bad field ends the load through the same failure path.
 */
#include "textprocessing/JsonStoreFile.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/Log.h"
#include "platform/FileIO.h"

namespace vk {

namespace fs = std::filesystem;

// `persistKey_` is built from `path_`, so `path_` must stay declared before it in the class,
// whatever the order written here.
JsonStoreFile::JsonStoreFile(const fs::path& folder, const std::string& fileName, const std::string& keyPrefix,
                             StoreTexts texts, std::shared_ptr<DiskWriteQueue> diskWriteQueue,
                             double persistDebounce, std::shared_ptr<const Clock> clock)
    : path_(folder / fileName),
      keyPrefix_(keyPrefix),
      persistKey_(keyPrefix + path_.string()),
      texts_(std::move(texts)),
      diskWriteQueue_(std::move(diskWriteQueue)),
      persistDebounce_(persistDebounce),
      clock_(std::move(clock)) {
  // A folder that cannot be made shows up later as failed reads and saves.
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  // The search uses the folder and name of the resolved target, which may differ from those of
  // `path_`.
  const fs::path target = resolvedWriteTarget(path_);
  const auto removed = removeStaleTemporaryFiles(target.parent_path(), target.filename().string());
  if (!removed.empty())
    log(keyPrefix_ + " removed " + std::to_string(removed.size()) + " temporary files of interrupted saves");
}

// The time noted here is what a later save passes to `keepAside`. Copies of this object share
// `unreadable_`, so a failure met by a copy reading on another thread also reaches the saves
// scheduled here.
void JsonStoreFile::markUnreadable(const std::string& error) {
  log(texts_.loadFailed + error);
  std::lock_guard<std::mutex> guard(unreadable_->lock);
  unreadable_->since = clock_->now();
}

// Clears the mark of an earlier failed load. If it stayed set, the next save would move a file
// aside that has since been read well or found missing.
void JsonStoreFile::markReadable() {
  std::lock_guard<std::mutex> guard(unreadable_->lock);
  unreadable_->since.reset();
}

// With the texts "SessionStore: loaded " and " sessions", a count of 3 logs "SessionStore: loaded
// 3 sessions".
void JsonStoreFile::logLoaded(size_t count) const { log(texts_.loaded + std::to_string(count) + texts_.noun); }

namespace {

// Before the first save after a failed load: move the old file out of the way.
// False (with `error`) when it is still in the way and must not be overwritten.
bool setAsideUnreadableFile(const fs::path& path, const std::string& storeName, std::mutex& lock,
                            std::optional<WallTime>& since, std::string& error) {
  // Held until the move is done, so a load on another thread cannot set or clear the mark halfway
  // through.
  std::lock_guard<std::mutex> guard(lock);
  if (!since) return true;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(resolvedWriteTarget(path), ec))) {
    since.reset();
    return true;
  }
  auto movedTo = keepAside(path, *since);
  if (!movedTo) {
    // `since` stays set here, so the next save tries the move again before it writes.
    error = "cannot keep the unreadable " + path.string() + " aside";
    return false;
  }
  since.reset();
  log(storeName + " kept unreadable file as " + movedTo->string());
  return true;
}

}  // namespace

void JsonStoreFile::persist(std::function<std::string()> encode) {
  // The operation captures copies and the shared mark, never `this`, so it can still run after
  // this object is gone. The key is the one `flush` uses to find it.
  diskWriteQueue_->schedule(
      persistKey_, persistDebounce_,
      [path = path_, storeName = keyPrefix_, saveFailed = texts_.saveFailed, unreadable = unreadable_,
       encode = std::move(encode)] {
        std::string bytes;
        // Encoding comes before any file is touched: when it throws, the file on disk stays where
        // it is and a pending mark is kept.
        try {
          bytes = encode();
        } catch (const std::exception& e) {
          log(saveFailed + e.what());
          return;
        }
        std::string error;
        // The order matters: `||` skips the write when the unreadable file could not be moved, so
        // it is not overwritten. Whichever step fails fills `error`.
        if (!setAsideUnreadableFile(path, storeName, unreadable->lock, unreadable->since, error) ||
            !writeFileAtomically(path, bytes, &error))
          log(saveFailed + error);
      });
}

void JsonStoreFile::persistBytes(std::string bytes) {
  // Held once, handed to the write as it runs.
  persist([bytes = std::make_shared<std::string>(std::move(bytes))] { return std::move(*bytes); });
}

void JsonStoreFile::flush() { diskWriteQueue_->flush(persistKey_); }

namespace storejson {

namespace {

// A missing "count" gives the message `"count" is missing`. Being `[[noreturn]]`, it can end a
// function that returns a value, as in `integerValue`.
[[noreturn]] void fail(const char* key, const char* what) {
  throw std::runtime_error(std::string("\"") + key + "\" " + what);
}

// The value under `key`, or null when the object lacks it.
const ReadJson* member(const ReadJson& object, const char* key) {
  // `find` gives `end()` for a value that is not an object, so that too reads as absent. The
  // pointer returned points into `object` and is valid only while that lives unchanged.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const ReadJson& requiredMember(const ReadJson& object, const char* key) {
  const ReadJson* value = member(object, key);
  if (!value) fail(key, "is missing");
  return *value;
}

std::string stringValue(const ReadJson& value, const char* key) {
  if (!value.is_string()) fail(key, "is not a string");
  return value.get<std::string>();
}

int64_t integerValue(const ReadJson& value, const char* key) {
  // Must come before the signed test, which is also true for unsigned values. 9223372036854775808,
  // one above the int64 maximum, is refused here; below it would wrap to a negative number.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      fail(key, "is out of range");
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // A whole number written with a fraction part, as hand edits sometimes do.
    double d = value.get<double>();
    // 3.0 gives 3, while 3.5 and 1e19 fall through to the failure. The bounds lie just inside the
    // int64 range of about ±9.22e18, as casting a double outside it is undefined.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  fail(key, "is not an integer");
}

double numberValue(const ReadJson& value, const char* key) {
  if (!value.is_number()) fail(key, "is not a number");
  return value.get<double>();
}

WallTime dateValue(const ReadJson& value, const char* key) {
  WallTime time;
  if (!parseIso8601(stringValue(value, key), time)) fail(key, "is not an ISO-8601 date");
  return time;
}

}  // namespace

// For a whole array element, which has no key to name in the error.
const ReadJson& object(const ReadJson& element) {
  if (!element.is_object()) throw std::runtime_error("an element is not an object");
  return element;
}

std::string requiredString(const ReadJson& object, const char* key) {
  return stringValue(requiredMember(object, key), key);
}

// Only an absent or null key gives none; a value of the wrong type still throws, as in the other
// optional readers.
std::optional<std::string> optionalString(const ReadJson& object, const char* key) {
  const ReadJson* value = member(object, key);
  if (!value) return std::nullopt;
  return stringValue(*value, key);
}

int64_t requiredInteger(const ReadJson& object, const char* key) {
  return integerValue(requiredMember(object, key), key);
}

std::optional<int64_t> optionalInteger(const ReadJson& object, const char* key) {
  const ReadJson* value = member(object, key);
  if (!value) return std::nullopt;
  return integerValue(*value, key);
}

double requiredNumber(const ReadJson& object, const char* key) {
  return numberValue(requiredMember(object, key), key);
}

std::optional<double> optionalNumber(const ReadJson& object, const char* key) {
  const ReadJson* value = member(object, key);
  if (!value) return std::nullopt;
  return numberValue(*value, key);
}

bool requiredBool(const ReadJson& object, const char* key) {
  const ReadJson& value = requiredMember(object, key);
  if (!value.is_boolean()) fail(key, "is not a Boolean");
  return value.get<bool>();
}

// The reference points into `object`, so the parent must outlive its use.
const ReadJson& requiredObject(const ReadJson& object, const char* key) {
  const ReadJson& value = requiredMember(object, key);
  if (!value.is_object()) fail(key, "is not an object");
  return value;
}

const ReadJson* optionalObject(const ReadJson& object, const char* key) {
  const ReadJson* value = member(object, key);
  if (value && !value->is_object()) fail(key, "is not an object");
  return value;
}

const ReadJson& requiredArray(const ReadJson& object, const char* key) {
  const ReadJson& value = requiredMember(object, key);
  if (!value.is_array()) fail(key, "is not an array");
  return value;
}

std::vector<std::string> requiredStrings(const ReadJson& object, const char* key) {
  const ReadJson& value = requiredArray(object, key);
  std::vector<std::string> out;
  out.reserve(value.size());
  // One element that is not a string fails the whole list, and the error names the array's key,
  // not the position. An empty array gives an empty list.
  for (const auto& element : value) out.push_back(stringValue(element, key));
  return out;
}

// An error in a count names the outer `key`, not the entry that holds it.
std::map<std::string, int64_t> requiredIntegers(const ReadJson& object, const char* key) {
  const ReadJson& value = requiredObject(object, key);
  std::map<std::string, int64_t> out;
  // The keys come sorted: each insertion lands at the end.
  for (const auto& [name, count] : value.items()) out.emplace_hint(out.end(), name, integerValue(count, key));
  return out;
}

WallTime requiredDate(const ReadJson& object, const char* key) { return dateValue(requiredMember(object, key), key); }

std::optional<WallTime> optionalDate(const ReadJson& object, const char* key) {
  const ReadJson* value = member(object, key);
  if (!value) return std::nullopt;
  return dateValue(*value, key);
}

std::string requiredUuid(const ReadJson& object, const char* key) {
  auto uuid = canonicalUuid(requiredString(object, key));
  if (!uuid) fail(key, "is not a UUID");
  return *uuid;
}

// The 36 characters are 32 hex digits and 4 dashes, in groups of 8, 4, 4, 4 and 12, which puts the
// dashes at 8, 13, 18 and 23. Only this shape is checked, not the version digits.
std::optional<std::string> canonicalUuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // `isxdigit` and `toupper` are undefined for negative values, which a plain `char` can hold
    // for bytes above 127.
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (dash ? c != '-' : !std::isxdigit(c)) return std::nullopt;
    out[i] = static_cast<char>(std::toupper(c));
  }
  return out;
}

// Assigning through `[]` appends a new key at the end, so the order of these calls is the order of
// fields in the file; a key already present is overwritten in place.
void putOptional(StoreJson& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

void putOptional(StoreJson& object, const char* key, const std::optional<int64_t>& value) {
  if (value) object[key] = *value;
}

void putOptional(StoreJson& object, const char* key, const std::optional<double>& value) {
  if (value && std::isfinite(*value)) object[key] = *value;
}

void putOptional(StoreJson& object, const char* key, const std::optional<WallTime>& value) {
  if (value) object[key] = iso8601(*value);
}

// The key is written even for NaN, because the library would dump that as null, which
// `requiredNumber` reads as missing.
void putNumber(StoreJson& object, const char* key, double value) { object[key] = std::isfinite(value) ? value : 0.0; }

}  // namespace storejson

}  // namespace vk
