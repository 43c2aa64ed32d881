/*
 * Gives the program its clock, random values, environment, folders, settings and log on Linux.
 * FileDefaults holds most of the logic: its constructor loads the settings file or sets it aside,
 * and later changes update memory and rewrite the file under one mutex. Messages raised before
 * setReporter supplies a reporter are held for it. The two random sources guard their engines with
 * a mutex, and XdgFolders works out its paths once, at construction.
 */
#include "platform/linux/LinuxDesktop.h"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/FileIO.h"

namespace vk::linux_backend {

uint64_t SystemClock::uptimeNanoseconds() const {
  // The monotonic clock does not jump when the wall time is set, so differences between two
  // readings stay meaningful.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

std::string RandomUuids::make() {
  uint64_t hi, lo;
  {
    std::lock_guard lock(mutex_);
    hi = engine_();
    lo = engine_();
  }
  // Bits 12 to 15 become 4, so the third group starts with 4. On the next line the top two bits
  // become 10, so the fourth group starts with 8, 9, A or B.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 1
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08llX-%04llX-%04llX-%04llX-%012llX",
                static_cast<unsigned long long>(hi >> 32), static_cast<unsigned long long>((hi >> 16) & 0xFFFF),
                static_cast<unsigned long long>(hi & 0xFFFF), static_cast<unsigned long long>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buffer;
}

double SystemRandom::uniform(double low, double high) {
  std::lock_guard lock(mutex_);
  return std::uniform_real_distribution<double>(low, high)(engine_);
}

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

std::filesystem::path homeFolder(const Environment& env) {
  if (auto home = env.get("HOME"); home && !home->empty()) return *home;
  return "/tmp";
}

// An empty or relative value is passed over: XDG_DATA_HOME "data" with HOME "/home/u" gives
// "/home/u/.local/share".
std::filesystem::path xdg(const Environment& env, const char* name, const char* fallback) {
  if (auto v = env.get(name); v && !v->empty() && std::filesystem::path(*v).is_absolute()) return *v;
  return homeFolder(env) / fallback;
}

}  // namespace

XdgFolders::XdgFolders(const Environment& env, std::filesystem::path resources)
    : support_(xdg(env, "XDG_DATA_HOME", ".local/share") / "Vantrel Kesto"),
      resources_(std::move(resources)),
      inputMethods_(xdg(env, "XDG_DATA_HOME", ".local/share") / "vantrel-kesto" / "input-methods") {
  auto tmp = env.get("TMPDIR");
  temporary_ = (tmp && !tmp->empty()) ? std::filesystem::path(*tmp) : std::filesystem::path("/tmp");
}

std::filesystem::path XdgFolders::configHome(const Environment& env) { return xdg(env, "XDG_CONFIG_HOME", ".config"); }

FileDefaults::FileDefaults(std::filesystem::path path) : path_(std::move(path)) {
  const auto target = resolvedWriteTarget(path_);
  const auto removed = removeStaleTemporaryFiles(target.parent_path(), target.filename().string());
  if (!removed.empty())
    report("Settings: removed " + std::to_string(removed.size()) + " temporary files of interrupted saves");

  auto contents = readWholeFile(path_, maxFileBytes);
  if (contents.status == ReadStatus::missing) return;
  std::string why = contents.error;
  if (contents.status == ReadStatus::ok) {
    if (auto settings = decodeSettings(contents.bytes, &why)) {
      stored_ = std::move(*settings);
      return;
    }
  }
  auto [line, keptAs] = setAside("load failed: " + why + ";");
  // Must be read before the next line moves keptAs away. When true, save() tries again to move the
  // file before writing.
  unreadableInPlace_ = !keptAs;
  unreadableAtLoad_ = Unreadable{std::move(line), path_, std::move(keptAs)};
}

std::pair<std::string, std::optional<std::filesystem::path>> FileDefaults::setAside(const std::string& what) const {
  if (auto aside = keepAside(path_, std::chrono::system_clock::now()))
    return {"Settings: " + what + " kept " + path_.string() + " as " + aside->string() + ", using the defaults", aside};
  return {"Settings: " + what + " cannot move " + path_.string() + " aside, so nothing will be saved over it",
          std::nullopt};
}

// Both callbacks run with mutex_ held, so they must not call methods here that lock it. The
// unreadable file is told of once, even if a reporter is set again.
void FileDefaults::setReporter(Reporter reporter, UnreadableReporter unreadable) {
  std::lock_guard lock(mutex_);
  reporter_ = std::move(reporter);
  if (!reporter_) return;
  for (const auto& line : held_) reporter_(line);
  held_.clear();
  if (!unreadableAtLoad_ || std::exchange(unreadableAtLoadTold_, true)) return;
  if (unreadable)
    unreadable(*unreadableAtLoad_);
  else
    reporter_(unreadableAtLoad_->line);
}

// Needs mutex_ held, except in the constructor. Without a reporter the first 16 lines are kept and
// later ones dropped.
void FileDefaults::report(const std::string& line) {
  if (reporter_)
    reporter_(line);
  else if (held_.size() < 16)
    held_.push_back(line);
}

std::optional<nlohmann::json> FileDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return MemoryDefaults::object(key);
}

bool FileDefaults::hasStoredValue(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return MemoryDefaults::hasStoredValue(key);
}

// The file is written under the same lock as the change, so saves follow the order of the changes.
void FileDefaults::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  MemoryDefaults::set(key, std::move(value));
  save();
}

void FileDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  MemoryDefaults::remove(key);
  save();
}

void FileDefaults::registerDefaults(const std::map<std::string, nlohmann::json>& values) {
  std::lock_guard lock(mutex_);
  MemoryDefaults::registerDefaults(values);
}

std::optional<nlohmann::json> FileDefaults::registeredValue(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return MemoryDefaults::registeredValue(key);
}

// Needs mutex_ held. While an unreadable file is in the way, each save first tries to move it and
// stops if that fails, leaving the change in memory. Otherwise all of stored_ is written, so the
// next successful save also carries changes an earlier one failed to write.
void FileDefaults::save() {
  if (unreadableInPlace_) {
    auto [line, keptAs] = setAside("before saving:");
    report(line);
    unreadableInPlace_ = !keptAs;
    if (unreadableInPlace_) return;
  }
  std::string error;
  if (!writeFileAtomically(path_, stored_.dump(2) + "\n", &error)) report("Settings: save failed: " + error);
}

void JournalLog::debug(const std::string& subsystem, const std::string& category, const std::string& message) {
  // Each value has a format of its own, so a percent sign in a message is logged as it is. The
  // null ends the argument list.
  sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", LOG_DEBUG, "VK_SUBSYSTEM=%s", subsystem.c_str(),
                  "VK_CATEGORY=%s", category.c_str(), "SYSLOG_IDENTIFIER=vantrel-kesto", nullptr);
}

}  // namespace vk::linux_backend
