#pragma once

#include <string>
#include <vector>

#include "platform/Workspace.h"

namespace vk::sim {

class SimWorkspace : public Workspace {
 public:
  bool openURL(const std::string& url) override {
    openedURLs.push_back(url);
    return acceptsURLs;
  }
  void activateSelf() override { ++activationCount; }

  bool acceptsURLs = true;
  std::vector<std::string> openedURLs;
  int activationCount = 0;
};

}  // namespace vk::sim
