#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/InputSources.h"

namespace vk::sim {

// The simulated desktop's input sources: a table the test fills, a current
// source, and a record of every switch.
class SimInputSources : public InputSources {
 public:
  std::vector<InputSource> list() override { return sources; }
  std::optional<std::string> current() override { return currentID; }
  bool select(const std::string& id) override {
    selections.push_back(id);
    if (refusedSelections.count(id)) return false;
    for (const auto& s : sources) {
      if (s.id == id && s.selectCapable) {
        currentID = id;
        return true;
      }
    }
    return false;
  }
  bool enable(const std::string& id) override {
    for (auto& s : sources) {
      if (s.id == id) return s.enabled = true;
    }
    return false;
  }

  std::vector<InputSource> sources;
  std::optional<std::string> currentID;
  // Sources whose selection the desktop refuses.
  std::set<std::string> refusedSelections;
  // Every selection asked for, in order.
  std::vector<std::string> selections;
};

}  // namespace vk::sim
