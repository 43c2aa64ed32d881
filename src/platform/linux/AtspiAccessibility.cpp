#include "platform/linux/AtspiAccessibility.h"

#include <atspi/atspi.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Unicode.h"

namespace vk::linux_backend {

// Named, not anonymous: the worker class of the header holds a ThreadState.
namespace atspi_support {

// Elements looked at when an application offers no search of its own.
constexpr int searchLimit = 2000;

// How long an edit may take to show after the application answered it;
// within the main thread's wait for the answer.
constexpr double editShowSeconds = 0.3;
static_assert(editShowSeconds < AtspiAccessibility::answerTimeoutSeconds);

// GLib references and memory, each given back by the function the library
// names for it when the holder goes.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
template <typename T>
using GMemoryPtr = std::unique_ptr<T, GFree>;
struct GHashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct GMainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct GMainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

// The error slot of one library call: cleared before each use and at the end.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ~ErrorSlot() { clear(); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  GError** out() {
    clear();
    return &error_;
  }
  bool failed() const { return error_ != nullptr; }

 private:
  void clear() {
    if (error_) g_error_free(std::exchange(error_, nullptr));
  }
  GError* error_ = nullptr;
};

// A GArray of accessibles from a search: frees the array and every element
// not taken out of it.
class AccessibleArray {
 public:
  explicit AccessibleArray(GArray* array) : array_(array) {}
  ~AccessibleArray() {
    if (!array_) return;
    for (guint i = 0; i < array_->len; ++i)
      if (auto* accessible = g_array_index(array_, AtspiAccessible*, i)) g_object_unref(accessible);
    g_array_free(array_, TRUE);
  }
  AccessibleArray(const AccessibleArray&) = delete;
  AccessibleArray& operator=(const AccessibleArray&) = delete;
  GObjectPtr<AtspiAccessible> takeFirst() {
    if (!array_ || array_->len == 0) return nullptr;
    return GObjectPtr<AtspiAccessible>(std::exchange(g_array_index(array_, AtspiAccessible*, 0), nullptr));
  }

 private:
  GArray* array_;
};

struct ThreadState {
  std::unique_ptr<GMainContext, GMainContextUnref> context{g_main_context_new()};
  std::unique_ptr<GMainLoop, GMainLoopUnref> loop{g_main_loop_new(context.get(), FALSE)};
  bool available = false;
  std::promise<void> ended;
  // Jobs for the thread, behind a lock of our own rather than only GLib's, so
  // that thread checkers see the hand-over.
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
};

std::optional<std::string> takeString(gchar* text) {
  GMemoryPtr<gchar> owned(text);
  if (!owned) return std::nullopt;
  std::string value = unicode::sanitizeUtf8(owned.get());
  if (value.empty()) return std::nullopt;
  return value;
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

bool hasState(AtspiStateSet* states, AtspiStateType state) {
  return states && atspi_state_set_contains(states, state);
}

GObjectPtr<AtspiAccessible> focusedThroughCollection(AtspiAccessible* application) {
  GObjectPtr<AtspiCollection> collection(atspi_accessible_get_collection_iface(application));
  if (!collection) return nullptr;
  GObjectPtr<AtspiStateSet> states(atspi_state_set_new(nullptr));
  atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
  GObjectPtr<AtspiMatchRule> rule(atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                       ATSPI_Collection_MATCH_NONE, nullptr,
                                                       ATSPI_Collection_MATCH_NONE, nullptr,
                                                       ATSPI_Collection_MATCH_NONE, FALSE));
  ErrorSlot error;
  AccessibleArray matches(atspi_collection_get_matches(collection.get(), rule.get(),
                                                       ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, error.out()));
  return matches.takeFirst();
}

// The children of `node` in their order; none past `room`.
std::vector<GObjectPtr<AtspiAccessible>> childrenOf(AtspiAccessible* node, size_t room) {
  std::vector<GObjectPtr<AtspiAccessible>> children;
  ErrorSlot error;
  gint count = atspi_accessible_get_child_count(node, error.out());
  for (gint i = 0; i < count && children.size() < room; ++i) {
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, error.out()))
      children.emplace_back(child);
  }
  return children;
}

// For applications without the collection interface (Qt's): each control
// looked at is a round trip to the application's main thread, so the walk
// goes depth first in the order a collection would answer, through what is
// shown in the active window, and only then through closed menus, hidden
// pages and other windows. A control that can take the focus wins; Qt also
// says the current tab and an editor's viewport are focused, so those count
// only when nothing else is.
GObjectPtr<AtspiAccessible> focusedThroughTree(AtspiAccessible* application) {
  struct Control {
    GObjectPtr<AtspiAccessible> accessible;
    // One of the application's windows.
    bool window = false;
  };
  // Controls to look at, the next one last; controls whose children wait
  // until nothing shown is left.
  std::vector<Control> next, later;
  size_t found = 0;
  auto expand = [&](AtspiAccessible* node, bool windows) {
    auto children = childrenOf(node, static_cast<size_t>(searchLimit) - found);
    found += children.size();
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      next.push_back({std::move(*child), windows});
  };
  GObjectPtr<AtspiAccessible> fallback;
  expand(application, true);
  for (size_t laterDone = 0; !next.empty() || laterDone < later.size();) {
    if (next.empty()) {
      expand(later[laterDone++].accessible.get(), false);
      continue;
    }
    Control control = std::move(next.back());
    next.pop_back();
    AtspiAccessible* node = control.accessible.get();
    GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(node));
    if (hasState(states.get(), ATSPI_STATE_FOCUSED)) {
      ErrorSlot error;
      if (hasState(states.get(), ATSPI_STATE_FOCUSABLE) &&
          atspi_accessible_get_role(node, error.out()) != ATSPI_ROLE_PAGE_TAB)
        return std::move(control.accessible);
      if (!fallback) fallback.reset(static_cast<AtspiAccessible*>(g_object_ref(node)));
    }
    // A window counts as shown only while it is the active one.
    if (hasState(states.get(), ATSPI_STATE_SHOWING) && (!control.window || hasState(states.get(), ATSPI_STATE_ACTIVE)))
      expand(node, false);
    else
      later.push_back(std::move(control));
  }
  return fallback;
}

GObjectPtr<AtspiAccessible> focusedElementOf(int32_t pid) {
  GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  ErrorSlot error;
  gint count = atspi_accessible_get_child_count(desktop.get(), error.out());
  for (gint i = 0; i < count; ++i) {
    GObjectPtr<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
    if (!application) continue;
    guint applicationPid = atspi_accessible_get_process_id(application.get(), error.out());
    if (error.failed() || static_cast<int32_t>(applicationPid) != pid) continue;
    if (auto found = focusedThroughCollection(application.get())) return found;
    if (auto found = focusedThroughTree(application.get())) return found;
  }
  return nullptr;
}

std::optional<std::u32string> textOf(AtspiAccessible* accessible) {
  GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(accessible));
  if (!text) return std::nullopt;
  ErrorSlot error;
  gint count = atspi_text_get_character_count(text.get(), error.out());
  if (error.failed() || count < 0) return std::nullopt;
  GMemoryPtr<gchar> characters(atspi_text_get_text(text.get(), 0, count, error.out()));
  if (error.failed() || !characters) return std::nullopt;
  return unicode::toUtf32(unicode::sanitizeUtf8(characters.get()));
}

std::optional<std::string> attributeOf(AtspiAccessible* accessible, const char* name) {
  ErrorSlot error;
  std::unique_ptr<GHashTable, GHashTableUnref> attributes(atspi_accessible_get_attributes(accessible, error.out()));
  if (!attributes) return std::nullopt;
  auto* found = static_cast<const gchar*>(g_hash_table_lookup(attributes.get(), name));
  return found ? takeString(g_strdup(found)) : std::nullopt;
}

std::optional<std::string> stringAttributeOf(AtspiAccessible* accessible, AccessibilityAttribute attribute) {
  atspi_accessible_clear_cache(accessible);
  ErrorSlot error;
  switch (attribute) {
    case AccessibilityAttribute::value:
      if (auto text = textOf(accessible)) return unicode::fromUtf32(*text);
      return std::nullopt;
    case AccessibilityAttribute::role:
      return takeString(atspi_accessible_get_role_name(accessible, error.out()));
    case AccessibilityAttribute::title:
      return takeString(atspi_accessible_get_name(accessible, error.out()));
    case AccessibilityAttribute::description:
      return takeString(atspi_accessible_get_description(accessible, error.out()));
    case AccessibilityAttribute::identifier:
      return takeString(atspi_accessible_get_accessible_id(accessible, error.out()));
    case AccessibilityAttribute::placeholder:
      return attributeOf(accessible, "placeholder-text");
    case AccessibilityAttribute::subrole:
      // AT-SPI has roles only.
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<AccessibilityRange> selectionOf(AtspiAccessible* accessible) {
  auto value = textOf(accessible);
  GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(accessible));
  if (!value || !text) return std::nullopt;
  ErrorSlot error;
  gint selections = atspi_text_get_n_selections(text.get(), error.out());
  if (selections > 0) {
    GMemoryPtr<AtspiRange> selection(atspi_text_get_selection(text.get(), 0, error.out()));
    if (!selection || error.failed()) return std::nullopt;
    int64_t start = std::min(selection->start_offset, selection->end_offset);
    int64_t end = std::max(selection->start_offset, selection->end_offset);
    int64_t location = utf16Offset(*value, start);
    return AccessibilityRange{location, utf16Offset(*value, end) - location};
  }
  gint caret = atspi_text_get_caret_offset(text.get(), error.out());
  if (error.failed()) return std::nullopt;
  return caret < 0 ? AccessibilityRange{AccessibilityRange::notFound, 0}
                   : AccessibilityRange{utf16Offset(*value, caret), 0};
}

std::optional<bool> takesTextOf(AtspiAccessible* accessible) {
  atspi_accessible_clear_cache(accessible);
  GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
  // A control that answered has some state (focusable at least); none is no answer.
  if (!states || atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT)) return std::nullopt;
  GArray* all = atspi_state_set_get_states(states.get());
  const bool answered = all && all->len > 0;
  if (all) g_array_free(all, TRUE);
  if (!answered) return std::nullopt;
  return atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE) != FALSE;
}

bool setValueOf(AtspiAccessible* accessible, const std::string& value) {
  GObjectPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible));
  if (!editable) return false;
  const std::string text = unicode::sanitizeUtf8(value);
  ErrorSlot error;
  bool done = atspi_editable_text_set_text_contents(editable.get(), text.c_str(), error.out());
  if (!done || error.failed()) return false;
  // Browsers make the edit in another process after they answered: a moment
  // for it to show, so that a read right after tells whether it was made.
  const std::u32string expected = unicode::toUtf32(text);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(editShowSeconds);
  while (textOf(accessible) != expected && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

bool setSelectionOf(AtspiAccessible* accessible, AccessibilityRange range) {
  auto value = textOf(accessible);
  GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(accessible));
  if (!value || !text || range.location < 0 || range.length < 0) return false;
  int start = characterOffset(*value, range.location);
  int end = characterOffset(*value, range.location + range.length);
  ErrorSlot error;
  bool done = false;
  if (start == end) {
    done = atspi_text_set_caret_offset(text.get(), start, error.out());
  } else {
    gint selections = atspi_text_get_n_selections(text.get(), error.out());
    done = selections > 0 ? atspi_text_set_selection(text.get(), 0, start, end, error.out())
                          : atspi_text_add_selection(text.get(), start, end, error.out());
  }
  return done && !error.failed();
}

void postTo(const std::shared_ptr<ThreadState>& state, std::function<void()> job) {
  {
    std::lock_guard lock(state->mutex);
    state->jobs.push_back(std::move(job));
  }
  // The loop runs only while its thread holds the state, so the pointer is
  // good whenever the wake-up is dispatched.
  g_main_context_invoke(
      state->context.get(),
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
      g_main_context_push_thread_default(state->context.get());
      // 1: someone else set AT-SPI up already; 2: there is no accessibility bus.
      int initialised = atspi_init();
      state->available = initialised <= 1;
      if (state->available) {
        atspi_set_main_context(state->context.get());
        atspi_set_timeout(static_cast<gint>(answerTimeoutSeconds * 1000), 1000);
      }
      g_main_loop_run(state->loop.get());
      // A failed start also counts as started inside libatspi, which would
      // then report "already set up" with no bus behind it.
      if (initialised != 1) atspi_exit();
      g_main_context_pop_thread_default(state->context.get());
      state->ended.set_value();
    }).detach();
  }

  ~Worker() {
    g_main_loop_quit(state_->loop.get());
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

// What the inserter reads of an element, read on the AT-SPI thread when the
// element is found without waiting, so that reading it later asks nothing.
struct Prefetched {
  std::map<AccessibilityAttribute, std::optional<std::string>> strings;
  std::optional<AccessibilityRange> selection;
  std::optional<bool> takesText;
};

// A focused control as found on the AT-SPI thread.
struct FoundElement {
  AccessibleRef accessible;
  // Who the element is on the bus: the same control always has the same pair.
  std::string busName, path;
  std::optional<Prefetched> prefetched;
};

std::optional<FoundElement> findOnThread(int32_t pid, const std::shared_ptr<ThreadState>& state) {
  GObjectPtr<AtspiAccessible> accessible = focusedElementOf(pid);
  if (!accessible) return std::nullopt;
  FoundElement element;
  auto* object = ATSPI_OBJECT(accessible.get());
  if (object->app && object->app->bus_name) element.busName = object->app->bus_name;
  if (object->path) element.path = object->path;
  element.accessible = adopt(state, accessible.release());
  return element;
}

void prefetch(FoundElement& element) {
  Prefetched values;
  using A = AccessibilityAttribute;
  for (A attribute : {A::role, A::subrole, A::title, A::description, A::identifier, A::placeholder, A::value})
    values.strings[attribute] = stringAttributeOf(element.accessible.get(), attribute);
  values.selection = selectionOf(element.accessible.get());
  values.takesText = takesTextOf(element.accessible.get());
  element.prefetched = std::move(values);
}

class AtspiElement : public AccessibilityElement {
 public:
  AtspiElement(std::shared_ptr<AtspiAccessibility::Worker> worker, FoundElement found)
      : worker_(std::move(worker)), found_(std::move(found)) {}

  std::optional<std::string> stringAttribute(AccessibilityAttribute attribute) const override {
    if (found_.prefetched) {
      auto it = found_.prefetched->strings.find(attribute);
      if (it != found_.prefetched->strings.end()) return it->second;
    }
    return worker_->ask<std::string>(
        [accessible = found_.accessible, attribute] { return stringAttributeOf(accessible.get(), attribute); });
  }
  std::optional<AccessibilityRange> selectedTextRange() const override {
    if (found_.prefetched) return found_.prefetched->selection;
    return worker_->ask<AccessibilityRange>(
        [accessible = found_.accessible] { return selectionOf(accessible.get()); });
  }
  std::optional<bool> takesText() const override {
    if (found_.prefetched) return found_.prefetched->takesText;
    return worker_
        ->ask<std::optional<bool>>([accessible = found_.accessible]() -> std::optional<std::optional<bool>> {
          return takesTextOf(accessible.get());
        })
        .value_or(std::nullopt);
  }
  bool setValue(const std::string& value) override {
    // What was read before is out of date from here on.
    found_.prefetched.reset();
    return worker_
        ->ask<bool>([accessible = found_.accessible, value]() -> std::optional<bool> {
          return setValueOf(accessible.get(), value);
        })
        .value_or(false);
  }
  bool setSelectedTextRange(AccessibilityRange range) override {
    found_.prefetched.reset();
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
  // From who the element is on the bus, so that finding it again names it the same.
  uintptr_t address() const override {
    if (found_.path.empty()) return reinterpret_cast<uintptr_t>(found_.accessible.get());
    return std::hash<std::string>{}(found_.busName + found_.path);
  }

 private:
  std::shared_ptr<AtspiAccessibility::Worker> worker_;
  FoundElement found_;
};

}  // namespace

// Questions asked without waiting whose answers have not come yet, by number.
// Main thread only: the AT-SPI thread never holds an answer handler.
struct AtspiAccessibility::PendingAnswers {
  std::map<uint64_t, ElementAnswer> byNumber;
  uint64_t next = 0;
};

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<MainQueue> mainQueue, bool busAnswered)
    : worker_(busAnswered ? std::make_shared<Worker>() : nullptr),
      mainQueue_(std::move(mainQueue)),
      pending_(std::make_shared<PendingAnswers>()) {}

AtspiAccessibility::~AtspiAccessibility() = default;

std::shared_ptr<AccessibilityElement> AtspiAccessibility::focusedElement(int32_t pid) {
  if (!worker_) return nullptr;
  auto found = worker_->ask<FoundElement>(
      [pid, state = worker_->state()]() -> std::optional<FoundElement> { return findOnThread(pid, state); });
  if (!found) return nullptr;
  return std::make_shared<AtspiElement>(worker_, std::move(*found));
}

void AtspiAccessibility::findFocusedElement(int32_t pid, ElementAnswer answer) {
  // A bus that never answers must not pile questions up: the oldest gives up.
  if (pending_->byNumber.size() >= maxPendingQuestions) {
    auto oldest = pending_->byNumber.extract(pending_->byNumber.begin());
    oldest.mapped()(nullptr);
  }
  const uint64_t number = pending_->next++;
  pending_->byNumber.emplace(number, std::move(answer));
  if (!worker_) {
    // Still answered on the main queue, never before the question returns.
    mainQueue_->async([number, pending = std::weak_ptr<PendingAnswers>(pending_)] {
      auto answers = pending.lock();
      if (!answers) return;
      auto entry = answers->byNumber.extract(number);
      if (!entry.empty()) entry.mapped()(nullptr);
    });
    return;
  }
  std::weak_ptr<MainQueue> queue = mainQueue_;
  std::weak_ptr<PendingAnswers> pending = pending_;
  std::weak_ptr<Worker> worker = worker_;
  postTo(worker_->state(), [pid, number, queue, pending, worker, state = worker_->state()] {
    std::optional<FoundElement> found = state->available ? findOnThread(pid, state) : std::nullopt;
    if (found) prefetch(*found);
    auto main = queue.lock();
    if (!main) return;
    main->async([number, pending, worker, found = std::move(found)]() mutable {
      auto answers = pending.lock();
      auto owner = worker.lock();
      if (!answers || !owner) return;
      auto entry = answers->byNumber.extract(number);
      if (entry.empty()) return;
      entry.mapped()(found ? std::make_shared<AtspiElement>(owner, std::move(*found)) : nullptr);
    });
  });
}

}  // namespace vk::linux_backend
