#pragma once

#include <functional>
#include <memory>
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
  Subscription onServiceStarted(std::function<void()> handler) override {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    serviceStartHandlers.push_back(shared);
    return Subscription([shared] { *shared = nullptr; });
  }

  // The service starts anew: each live subscriber hears it.
  void restartService() {
    for (const auto& weak : serviceStartHandlers) {
      if (auto handler = weak.lock(); handler && *handler) (*handler)();
    }
  }

  std::vector<InputSource> sources;
  std::optional<std::string> currentID;
  // Sources whose selection the desktop refuses.
  std::set<std::string> refusedSelections;
  // Every selection asked for, in order.
  std::vector<std::string> selections;

 private:
  std::vector<std::weak_ptr<std::function<void()>>> serviceStartHandlers;
};

}  // namespace vk::sim
