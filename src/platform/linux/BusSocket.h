#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <vector>

namespace vk::linux_backend {

// The Unix socket a D-Bus address names.
struct BusSocket {
  bool abstract = false;
  std::string name;  // the socket's path, or its abstract name

  // The Unix sockets `address` names ("unix:path=" or "unix:abstract=", its
  // value unescaped), in its order: a client tries them one after the other.
  static std::vector<BusSocket> all(const std::string& address);
  // The first of them; none when it names none.
  static std::optional<BusSocket> of(const std::string& address);

  // Fills `where` for connect(), and says how much of it counts.
  socklen_t address(sockaddr_un& where) const;
};

}  // namespace vk::linux_backend
