#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Environment.h"
#include "platform/linux/SessionBus.h"

namespace vk {

// One copy of the program per user session: a second copy would show a
// second icon, insert every dictation twice and save its own history over
// the first one's.
//
// The session bus decides first: the application's name is asked for without
// queueing, so of two copies starting at the same moment the bus gives it to
// exactly one, and it goes with the process however that ends (a copy that
// finds it held by a process that has ended waits a moment for it). Then a lock
// file (flock) in the user's runtime folder, else in the settings folder,
// which the kernel lets go of with the process, so a crash leaves nothing
// stale behind: it stands in for the name where there is no session bus, and
// also keeps out a copy started without one (from a shell outside the
// desktop) while another runs with one. Every copy takes the two in this
// order, so one of any two that start together always stays.
class SingleInstance {
 public:
  // Claims the session for this copy; call before anything of the desktop
  // or the user's files is touched.
  explicit SingleInstance(const Environment& environment);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Another copy runs in this session: this one must end.
  bool anotherCopyRuns() const { return !otherCopy_.empty(); }
  // What the other copy holds, for the user.
  const std::string& otherCopy() const { return otherCopy_; }
  // The connection that holds the application's name; none without a
  // session bus (or one that refused the name).
  const std::shared_ptr<linux_backend::SessionBus>& sessionBus() const { return bus_; }

  static std::filesystem::path lockFile(const Environment& environment);

 private:
  std::shared_ptr<linux_backend::SessionBus> bus_;
  int lock_ = -1;
  std::string otherCopy_;
};

}  // namespace vk
