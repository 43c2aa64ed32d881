#include "platform/linux/AtspiAccessibility.h"

#include <atspi/atspi.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <future>
#include <string>
#include <thread>

#include "platform/Unicode.h"

namespace vk::linux_backend {

// Named, not anonymous: the worker class of the header holds a ThreadState.
namespace atspi_support {

// Elements looked at when an application offers no search of its own.
constexpr int searchLimit = 2000;

struct ThreadState {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  bool available = false;
  std::promise<void> ended;
  // Jobs for the thread, behind a lock of our own rather than only GLib's, so
  // that thread checkers see the hand-over.
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  ~ThreadState() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

std::optional<std::string> takeString(gchar* text) {
  if (!text) return std::nullopt;
  std::string value = unicode::sanitizeUtf8(text);
  g_free(text);
  if (value.empty()) return std::nullopt;
  return value;
}

void clearError(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

// UTF-16 offset of a character offset into `text`, clamped to the text.
int64_t utf16Offset(const std::u32string& text, int64_t characters) {
  int64_t units = 0;
  for (int64_t i = 0; i < characters && i < static_cast<int64_t>(text.size()); ++i) {
    units += text[static_cast<size_t>(i)] > 0xFFFF ? 2 : 1;
  }
  return units;
}

int characterOffset(const std::u32string& text, int64_t units) {
  int64_t seen = 0;
  int characters = 0;
  for (char32_t c : text) {
    if (seen >= units) break;
    seen += c > 0xFFFF ? 2 : 1;
    ++characters;
  }
  return characters;
}

bool isFocused(AtspiAccessible* accessible) {
  AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
  if (!states) return false;
  bool focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
  g_object_unref(states);
  return focused;
}

AtspiAccessible* focusedThroughCollection(AtspiAccessible* application) {
  AtspiCollection* collection = atspi_accessible_get_collection_iface(application);
  if (!collection) return nullptr;
  AtspiStateSet* states = atspi_state_set_new(nullptr);
  atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
  AtspiMatchRule* rule =
      atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                           ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
  GError* error = nullptr;
  GArray* matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE,
                                                 &error);
  AtspiAccessible* found = nullptr;
  if (matches) {
    if (matches->len > 0) found = g_array_index(matches, AtspiAccessible*, 0);
    for (guint i = 1; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
    g_array_free(matches, TRUE);
  }
  clearError(error);
  g_object_unref(rule);
  g_object_unref(states);
  g_object_unref(collection);
  return found;
}

// Breadth first, for applications without the collection interface.
AtspiAccessible* focusedThroughTree(AtspiAccessible* application) {
  std::vector<AtspiAccessible*> queue{static_cast<AtspiAccessible*>(g_object_ref(application))};
  AtspiAccessible* found = nullptr;
  size_t next = 0;
  for (; next < queue.size() && static_cast<int>(next) < searchLimit && !found; ++next) {
    AtspiAccessible* node = queue[next];
    if (next > 0 && isFocused(node)) {
      found = static_cast<AtspiAccessible*>(g_object_ref(node));
      break;
    }
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(node, &error);
    clearError(error);
    for (gint i = 0; i < count && static_cast<int>(queue.size()) < searchLimit; ++i) {
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error)) queue.push_back(child);
      clearError(error);
    }
  }
  for (AtspiAccessible* node : queue) g_object_unref(node);
  return found;
}

AtspiAccessible* focusedElementOf(int32_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return nullptr;
  GError* error = nullptr;
  gint count = atspi_accessible_get_child_count(desktop, &error);
  clearError(error);
  AtspiAccessible* found = nullptr;
  for (gint i = 0; i < count && !found; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, &error);
    clearError(error);
    if (!application) continue;
    guint applicationPid = atspi_accessible_get_process_id(application, &error);
    clearError(error);
    if (static_cast<int32_t>(applicationPid) == pid) {
      found = focusedThroughCollection(application);
      if (!found) found = focusedThroughTree(application);
    }
    g_object_unref(application);
  }
  g_object_unref(desktop);
  return found;
}

std::optional<std::u32string> textOf(AtspiAccessible* accessible) {
  AtspiText* text = atspi_accessible_get_text_iface(accessible);
  if (!text) return std::nullopt;
  GError* error = nullptr;
  gint count = atspi_text_get_character_count(text, &error);
  std::optional<std::u32string> value;
  if (!error && count >= 0) {
    gchar* characters = atspi_text_get_text(text, 0, count, &error);
    if (!error && characters) value = unicode::toUtf32(unicode::sanitizeUtf8(characters));
    g_free(characters);
  }
  clearError(error);
  g_object_unref(text);
  return value;
}

std::optional<std::string> attributeOf(AtspiAccessible* accessible, const char* name) {
  GError* error = nullptr;
  GHashTable* attributes = atspi_accessible_get_attributes(accessible, &error);
  clearError(error);
  if (!attributes) return std::nullopt;
  std::optional<std::string> value;
  if (auto* found = static_cast<const gchar*>(g_hash_table_lookup(attributes, name))) {
    value = takeString(g_strdup(found));
  }
  g_hash_table_unref(attributes);
  return value;
}

std::optional<std::string> stringAttributeOf(AtspiAccessible* accessible, const std::string& name) {
  atspi_accessible_clear_cache(accessible);
  GError* error = nullptr;
  std::optional<std::string> value;
  if (name == "AXValue") {
    if (auto text = textOf(accessible)) return unicode::fromUtf32(*text);
  } else if (name == "AXRole") {
    value = takeString(atspi_accessible_get_role_name(accessible, &error));
  } else if (name == "AXTitle") {
    value = takeString(atspi_accessible_get_name(accessible, &error));
  } else if (name == "AXDescription") {
    value = takeString(atspi_accessible_get_description(accessible, &error));
  } else if (name == "AXIdentifier") {
    value = takeString(atspi_accessible_get_accessible_id(accessible, &error));
  } else if (name == "AXPlaceholderValue") {
    value = attributeOf(accessible, "placeholder-text");
  }
  clearError(error);
  return value;
}

std::optional<AccessibilityRange> selectionOf(AtspiAccessible* accessible) {
  auto value = textOf(accessible);
  AtspiText* text = atspi_accessible_get_text_iface(accessible);
  if (!value || !text) {
    if (text) g_object_unref(text);
    return std::nullopt;
  }
  GError* error = nullptr;
  std::optional<AccessibilityRange> range;
  gint selections = atspi_text_get_n_selections(text, &error);
  clearError(error);
  if (selections > 0) {
    AtspiRange* selection = atspi_text_get_selection(text, 0, &error);
    if (selection && !error) {
      int64_t start = std::min(selection->start_offset, selection->end_offset);
      int64_t end = std::max(selection->start_offset, selection->end_offset);
      int64_t location = utf16Offset(*value, start);
      range = AccessibilityRange{location, utf16Offset(*value, end) - location};
    }
    g_free(selection);
  } else {
    gint caret = atspi_text_get_caret_offset(text, &error);
    if (!error) {
      range = caret < 0 ? AccessibilityRange{AccessibilityRange::notFound, 0}
                        : AccessibilityRange{utf16Offset(*value, caret), 0};
    }
  }
  clearError(error);
  g_object_unref(text);
  return range;
}

bool setValueOf(AtspiAccessible* accessible, const std::string& value) {
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(accessible);
  if (!editable) return false;
  GError* error = nullptr;
  bool done = atspi_editable_text_set_text_contents(editable, unicode::sanitizeUtf8(value).c_str(), &error);
  done = done && !error;
  clearError(error);
  g_object_unref(editable);
  return done;
}

bool setSelectionOf(AtspiAccessible* accessible, AccessibilityRange range) {
  auto value = textOf(accessible);
  AtspiText* text = atspi_accessible_get_text_iface(accessible);
  if (!value || !text || range.location < 0 || range.length < 0) {
    if (text) g_object_unref(text);
    return false;
  }
  int start = characterOffset(*value, range.location);
  int end = characterOffset(*value, range.location + range.length);
  GError* error = nullptr;
  bool done = false;
  if (start == end) {
    done = atspi_text_set_caret_offset(text, start, &error);
  } else {
    gint selections = atspi_text_get_n_selections(text, &error);
    clearError(error);
    done = selections > 0 ? atspi_text_set_selection(text, 0, start, end, &error)
                          : atspi_text_add_selection(text, start, end, &error);
  }
  done = done && !error;
  clearError(error);
  g_object_unref(text);
  return done;
}

void postTo(const std::shared_ptr<ThreadState>& state, std::function<void()> job) {
  {
    std::lock_guard lock(state->mutex);
    state->jobs.push_back(std::move(job));
  }
  // The loop runs only while its thread holds the state, so the pointer is
  // good whenever the wake-up is dispatched.
  g_main_context_invoke(
      state->context,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<ThreadState*>(data);
        for (;;) {
          std::function<void()> next;
          {
            std::lock_guard lock(s->mutex);
            if (s->jobs.empty()) break;
            next = std::move(s->jobs.front());
            s->jobs.pop_front();
          }
          next();
        }
        return G_SOURCE_REMOVE;
      },
      state.get());
}

// A reference of ours to an accessible object, given back on the AT-SPI thread.
using AccessibleRef = std::shared_ptr<AtspiAccessible>;

AccessibleRef adopt(const std::shared_ptr<ThreadState>& state, AtspiAccessible* accessible) {
  return AccessibleRef(accessible, [state](AtspiAccessible* a) { postTo(state, [a] { g_object_unref(a); }); });
}

}  // namespace atspi_support

using namespace atspi_support;

// The thread all AT-SPI work runs on, with its own GLib main loop.
class AtspiAccessibility::Worker {
 public:
  Worker() : state_(std::make_shared<ThreadState>()) {
    ended_ = state_->ended.get_future();
    std::thread([state = state_] {
      g_main_context_push_thread_default(state->context);
      // 1: someone else set AT-SPI up already; 2: there is no accessibility bus.
      int initialised = atspi_init();
      state->available = initialised <= 1;
      if (state->available) {
        atspi_set_main_context(state->context);
        atspi_set_timeout(static_cast<gint>(answerTimeoutSeconds * 1000), 1000);
      }
      g_main_loop_run(state->loop);
      // A failed start also counts as started inside libatspi, which would
      // then report "already set up" with no bus behind it.
      if (initialised != 1) atspi_exit();
      g_main_context_pop_thread_default(state->context);
      state->ended.set_value();
    }).detach();
  }

  ~Worker() {
    g_main_loop_quit(state_->loop);
    // A call stuck on an unresponsive application must not hold up shutdown:
    // the thread owns its state and finishes on its own.
    ended_.wait_for(std::chrono::seconds(1));
  }

  const std::shared_ptr<ThreadState>& state() const { return state_; }

  // The answer of `question` asked on the AT-SPI thread; none when AT-SPI is
  // not there or the answer takes too long.
  template <typename T>
  std::optional<T> ask(std::function<std::optional<T>()> question) {
    auto answer = std::make_shared<std::promise<std::optional<T>>>();
    auto future = answer->get_future();
    postTo(state_, [answer, question = std::move(question), state = state_] {
      answer->set_value(state->available ? question() : std::nullopt);
    });
    if (future.wait_for(std::chrono::duration<double>(answerTimeoutSeconds)) != std::future_status::ready) {
      return std::nullopt;
    }
    return future.get();
  }

 private:
  std::shared_ptr<ThreadState> state_;
  std::future<void> ended_;
};

namespace {

// A focused control as found on the AT-SPI thread.
struct FoundElement {
  AccessibleRef accessible;
  // Who the element is on the bus: the same control always has the same pair.
  std::string busName, path;
};

class AtspiElement : public AccessibilityElement {
 public:
  AtspiElement(std::shared_ptr<AtspiAccessibility::Worker> worker, FoundElement found)
      : worker_(std::move(worker)), found_(std::move(found)) {}

  std::optional<std::string> stringAttribute(const std::string& name) const override {
    return worker_->ask<std::string>(
        [accessible = found_.accessible, name] { return stringAttributeOf(accessible.get(), name); });
  }
  std::optional<AccessibilityRange> selectedTextRange() const override {
    return worker_->ask<AccessibilityRange>(
        [accessible = found_.accessible] { return selectionOf(accessible.get()); });
  }
  bool setValue(const std::string& value) override {
    return worker_
        ->ask<bool>([accessible = found_.accessible, value]() -> std::optional<bool> {
          return setValueOf(accessible.get(), value);
        })
        .value_or(false);
  }
  bool setSelectedTextRange(AccessibilityRange range) override {
    return worker_
        ->ask<bool>([accessible = found_.accessible, range]() -> std::optional<bool> {
          return setSelectionOf(accessible.get(), range);
        })
        .value_or(false);
  }
  bool isSameElement(const AccessibilityElement& other) const override {
    const auto* element = dynamic_cast<const AtspiElement*>(&other);
    return element && !found_.path.empty() && element->found_.busName == found_.busName &&
           element->found_.path == found_.path;
  }
  uintptr_t address() const override { return reinterpret_cast<uintptr_t>(found_.accessible.get()); }

 private:
  std::shared_ptr<AtspiAccessibility::Worker> worker_;
  FoundElement found_;
};

}  // namespace

AtspiAccessibility::AtspiAccessibility() : worker_(std::make_shared<Worker>()) {}

AtspiAccessibility::~AtspiAccessibility() = default;

std::shared_ptr<AccessibilityElement> AtspiAccessibility::focusedElement(int32_t pid) {
  auto found = worker_->ask<FoundElement>([pid, state = worker_->state()]() -> std::optional<FoundElement> {
    AtspiAccessible* accessible = focusedElementOf(pid);
    if (!accessible) return std::nullopt;
    FoundElement element{adopt(state, accessible), {}, {}};
    auto* object = ATSPI_OBJECT(accessible);
    if (object->app && object->app->bus_name) element.busName = object->app->bus_name;
    if (object->path) element.path = object->path;
    return element;
  });
  if (!found) return nullptr;
  return std::make_shared<AtspiElement>(worker_, std::move(*found));
}

}  // namespace vk::linux_backend
