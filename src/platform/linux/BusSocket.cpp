/*
 * Turns a D-Bus address string into values that connect() can take. The entries are split at
 * semicolons and then at commas, each value is unescaped and checked for length, and a malformed
 * entry is passed over so that later ones still count. That length check is what lets the copying
 * into sockaddr_un go without one of its own.
 */
#include "platform/linux/BusSocket.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/Unicode.h"

namespace vk::linux_backend {

namespace {

// Gives no value for a broken escape rather than a guess: "%2f" becomes "/", while "%2" at the end
// and "%zz" are refused. The digits are tested first because strtol alone would also accept a sign
// or a space.
std::optional<std::string> unescaped(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const std::string hex = value.substr(i + 1, 2);
    if (!std::isxdigit(static_cast<unsigned char>(hex[0])) || !std::isxdigit(static_cast<unsigned char>(hex[1])))
      return std::nullopt;
    out += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace

std::vector<BusSocket> BusSocket::all(const std::string& address) {
  std::vector<BusSocket> sockets;
  for (const auto& entry : unicode::split(address, ';')) {
    const size_t colon = entry.find(':');
    if (colon == std::string::npos || entry.substr(0, colon) != "unix") continue;
    for (const auto& pair : unicode::split(entry.substr(colon + 1), ',')) {
      const size_t equals = pair.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = pair.substr(0, equals);
      if (key != "path" && key != "abstract") continue;
      auto value = unescaped(pair.substr(equals + 1));
      // One byte of sun_path stays free, for the zero that ends a path or the one that starts an
      // abstract name.
      if (value && !value->empty() && value->size() < sizeof(sockaddr_un::sun_path) - 1) {
        sockets.push_back(BusSocket{key == "abstract", *value});
        // One socket per entry: the first usable key wins.
        break;
      }
    }
  }
  return sockets;
}

std::optional<BusSocket> BusSocket::of(const std::string& address) {
  auto sockets = all(address);
  if (sockets.empty()) return std::nullopt;
  return std::move(sockets.front());
}

socklen_t BusSocket::address(sockaddr_un& where) const {
  where = sockaddr_un{};
  where.sun_family = AF_UNIX;
  // An abstract name starts after a zero byte and has no terminator, so the length must end
  // exactly with it; counting more would name another socket.
  if (abstract) {
    std::memcpy(where.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  std::memcpy(where.sun_path, name.data(), name.size());
  return sizeof where;
}

}  // namespace vk::linux_backend
