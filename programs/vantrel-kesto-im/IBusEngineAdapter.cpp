#include "IBusEngineAdapter.h"

#include <optional>
#include <string>
#include <utility>

#include "core/Log.h"

namespace vk {

namespace {

IBusEngineServices& services() {
  static IBusEngineServices shared;
  return shared;
}

// Pre-edit colour of the animation after a draft: a quiet grey.
constexpr guint animationColour = 0x808080;

// One input context's field, as the controller sees it.
class IBusClient : public InputMethodClient {
 public:
  explicit IBusClient(IBusEngine* engine) : engine_(engine) {}
  // The engine is going: nothing reaches it any more.
  void detach() { engine_ = nullptr; }

  std::optional<std::string> bundleIdentifier() override {
    auto workspace = services().workspace;
    if (!workspace) return std::nullopt;
    auto pid = workspace->frontmostApplicationPID();
    if (!pid) return std::nullopt;
    auto application = workspace->runningApplication(*pid);
    return application ? application->bundleIdentifier : std::nullopt;
  }

  void setMarkedText(const std::string& text, size_t decorationStart) override {
    if (!engine_) return;
    const std::string valid = validUtf8(text);
    const guint length = static_cast<guint>(g_utf8_strlen(valid.c_str(), -1));
    // The animation's start in characters; a start inside a character rounds down.
    const guint decorated =
        static_cast<guint>(g_utf8_strlen(valid.c_str(), static_cast<gssize>(std::min(decorationStart, valid.size()))));
    IBusText* preedit = ibus_text_new_from_string(valid.c_str());
    if (length > 0) ibus_text_append_attribute(preedit, IBUS_ATTR_TYPE_UNDERLINE, IBUS_ATTR_UNDERLINE_SINGLE, 0, length);
    if (decorated < length) ibus_text_append_attribute(preedit, IBUS_ATTR_TYPE_FOREGROUND, animationColour, decorated, length);
    // A field that loses the focus drops the draft instead of keeping it as typed text.
    ibus_engine_update_preedit_text_with_mode(engine_, preedit, length, length > 0, IBUS_ENGINE_PREEDIT_CLEAR);
  }

  void insertText(const std::string& text) override {
    if (!engine_) return;
    ibus_engine_hide_preedit_text(engine_);
    insertTextBeforeMarkedText(text);
  }

  // IBus puts a commit in at the caret; the pre-edit text stays after it.
  void insertTextBeforeMarkedText(const std::string& text) override {
    if (!engine_) return;
    ibus_engine_commit_text(engine_, ibus_text_new_from_string(validUtf8(text).c_str()));
  }

  void unmarkText() override {
    if (!engine_) return;
    ibus_engine_update_preedit_text_with_mode(engine_, ibus_text_new_from_string(""), 0, FALSE,
                                              IBUS_ENGINE_PREEDIT_CLEAR);
  }

 private:
  static std::string validUtf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(valid);
    g_free(valid);
    return result;
  }

  IBusEngine* engine_;
};

struct EngineState {
  std::shared_ptr<IBusClient> client;
  std::shared_ptr<VantrelKestoInputController> controller;
};

}  // namespace

}  // namespace vk

extern "C" {

typedef struct {
  IBusEngine parent;
  vk::EngineState* state;
} VkEngine;

typedef struct {
  IBusEngineClass parent;
} VkEngineClass;

G_DEFINE_TYPE(VkEngine, vk_engine, IBUS_TYPE_ENGINE)

static VkEngine* asEngine(gpointer p) { return reinterpret_cast<VkEngine*>(p); }

static void vk_engine_init(VkEngine* engine) {
  engine->state = new vk::EngineState();
  engine->state->client = std::make_shared<vk::IBusClient>(reinterpret_cast<IBusEngine*>(engine));
  if (auto bridge = vk::services().bridge) engine->state->controller = bridge->makeController(engine->state->client);
}

static void vk_engine_destroy(IBusObject* object) {
  VkEngine* engine = asEngine(object);
  if (engine->state) {
    engine->state->client->detach();
    if (engine->state->controller) engine->state->controller->clientGone();
    delete engine->state;
    engine->state = nullptr;
  }
  IBUS_OBJECT_CLASS(vk_engine_parent_class)->destroy(object);
}

static void activate(IBusEngine* e) {
  VkEngine* engine = asEngine(e);
  if (engine->state && engine->state->controller) engine->state->controller->activateServer();
}

static void deactivate(IBusEngine* e) {
  VkEngine* engine = asEngine(e);
  if (engine->state && engine->state->controller) engine->state->controller->deactivateServer();
}

static void focusOnNoField(IBusEngine* e) {
  VkEngine* engine = asEngine(e);
  if (engine->state && engine->state->controller) engine->state->controller->focusOnNoField();
}

// IBus names the input context that gets the focus (focus_in_id) once it has
// asked our engine whether it wants to know; its first focus of an engine it
// has not met before comes unnamed. That one could be a window without an
// input context: it is not taken for a field unless IBus turns out never to
// name contexts (a second unnamed focus).
static bool contextsNamed = false;
static bool unnamedFocusSeen = false;

static void vk_engine_focus_in(IBusEngine* e) {
  IBUS_ENGINE_CLASS(vk_engine_parent_class)->focus_in(e);
  if (!contextsNamed && !std::exchange(unnamedFocusSeen, true)) {
    vk::log("VantrelKestoIM: focus in an input context IBus did not name; waiting for the next focus");
    return;
  }
  activate(e);
}

static void vk_engine_focus_out(IBusEngine* e) {
  deactivate(e);
  IBUS_ENGINE_CLASS(vk_engine_parent_class)->focus_out(e);
}

static void vk_engine_focus_in_id(IBusEngine* e, const gchar* path, const gchar* client) {
  IBUS_ENGINE_CLASS(vk_engine_parent_class)->focus_in_id(e, path, client);
  contextsNamed = true;
  vk::log(std::string("VantrelKestoIM: focus in client=") + (client ? client : "none"));
  // IBus's stand-in context, focused in windows that have none of their own.
  if (g_strcmp0(client, "fake") == 0) {
    focusOnNoField(e);
  } else {
    activate(e);
  }
}

static void vk_engine_focus_out_id(IBusEngine* e, const gchar* path) {
  deactivate(e);
  IBUS_ENGINE_CLASS(vk_engine_parent_class)->focus_out_id(e, path);
}

static void vk_engine_disable(IBusEngine* e) {
  deactivate(e);
  IBUS_ENGINE_CLASS(vk_engine_parent_class)->disable(e);
}

// Typing goes on to the application as if no input method were there.
static gboolean vk_engine_process_key_event(IBusEngine*, guint, guint, guint) { return FALSE; }

static void vk_engine_class_init(VkEngineClass* klass) {
  IBUS_OBJECT_CLASS(klass)->destroy = vk_engine_destroy;
  IBusEngineClass* engine = IBUS_ENGINE_CLASS(klass);
  engine->focus_in = vk_engine_focus_in;
  engine->focus_out = vk_engine_focus_out;
  engine->focus_in_id = vk_engine_focus_in_id;
  engine->focus_out_id = vk_engine_focus_out_id;
  engine->disable = vk_engine_disable;
  engine->process_key_event = vk_engine_process_key_event;
}

}  // extern "C"

namespace vk {

// Our engines ask IBus to name the input context each focus goes to.
static IBusEngine* createEngine(IBusFactory* factory, const gchar* name, gpointer) {
  if (g_strcmp0(name, engineName) != 0) return nullptr;
  static unsigned created = 0;
  const std::string path = "/com/vantrelkesto/IBus/Engine/" + std::to_string(++created);
  return IBUS_ENGINE(g_object_new(vk_engine_get_type(), "engine-name", name, "object-path", path.c_str(), "connection",
                                  ibus_service_get_connection(IBUS_SERVICE(factory)), "has-focus-id", TRUE, nullptr));
}

void serveEngines(IBusFactory* factory) {
  g_signal_connect(factory, "create-engine", G_CALLBACK(createEngine), nullptr);
}

void setEngineServices(IBusEngineServices s) { services() = std::move(s); }

void clearEngineServices() { services() = {}; }

}  // namespace vk
