#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/MainQueue.h"

// Debug builds stop at once when a main-queue-only operation is called from
// another thread: such a call races every field of its component, and the
// race would otherwise show only as a rare corrupted session.
#ifndef NDEBUG
#define VK_ASSERT_MAIN_QUEUE(queue)                                                                   \
  do {                                                                                                \
    if (!(queue).isMainThread()) {                                                                    \
      std::fprintf(stderr, "%s:%d: %s called off the main queue\n", __FILE__, __LINE__, __func__);    \
      std::abort();                                                                                   \
    }                                                                                                 \
  } while (false)
#else
#define VK_ASSERT_MAIN_QUEUE(queue) static_cast<void>(queue)
#endif
