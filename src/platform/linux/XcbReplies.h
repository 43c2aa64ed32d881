#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vk::linux_backend {

// A reply XCB hands out, freed with its handle.
template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
XcbReply<T> owned(T* reply) {
  return XcbReply<T>(reply, &std::free);
}

// The atom `name` stands for on `connection`; XCB_ATOM_NONE without an answer.
inline xcb_atom_t internedAtom(xcb_connection_t* connection, const char* name) {
  auto interned = owned(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return interned ? interned->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace vk::linux_backend
