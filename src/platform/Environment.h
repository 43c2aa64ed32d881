/*
 * Puts two kinds of lookup, named variables and well-known folders, behind abstract interfaces,
 * each with a self-contained implementation. The variables come from a map held in memory, the
 * folders from fixed names appended to one root. Neither implementation reads the process
 * environment or touches the disk.
 */
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vk {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

// A fixed set of variables: the simulated desktop's environment.
class MapEnvironment : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  // Looks up without inserting, so asking for an unknown name leaves the map as it was. A variable
  // set to an empty string comes back as an empty string, not as none.
  std::optional<std::string> get(const std::string& name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, std::string value) { values_[name] = std::move(value); }

 private:
  std::map<std::string, std::string> values_;
};

class Folders {
 public:
  virtual ~Folders() = default;
  // The application's own data folder ("Vantrel Kesto"); not created here.
  virtual std::filesystem::path applicationSupport() const = 0;
  virtual std::filesystem::path temporary() const = 0;
  virtual std::filesystem::path resources() const = 0;
  virtual std::filesystem::path inputMethods() const = 0;
};

// Folders rooted in one directory; the simulated desktop's.
class RootedFolders : public Folders {
 public:
  explicit RootedFolders(std::filesystem::path root) : root_(std::move(root)) {}
  // Only joins paths: a relative root gives relative folders, and a root of /r gives
  // /r/Application Support/Vantrel Kesto.
  std::filesystem::path applicationSupport() const override { return root_ / "Application Support" / "Vantrel Kesto"; }
  std::filesystem::path temporary() const override { return root_ / "tmp"; }
  std::filesystem::path resources() const override { return root_ / "Resources"; }
  std::filesystem::path inputMethods() const override { return root_ / "Input Methods"; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace vk
