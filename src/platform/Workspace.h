#pragma once

#include <string>

namespace vk {

// The desktop's workspace: opening locations and bringing us forward. Main thread.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens the location with its handler; false when the desktop refused.
  virtual bool openURL(const std::string& url) = 0;
  // Shows this application and makes it active, ahead of other applications.
  virtual void activateSelf() = 0;
};

}  // namespace vk
