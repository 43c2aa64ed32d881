// vantrel-kesto-im: the input method that shows Vantrel Kesto's live drafts
// as IBus pre-edit text in the focused field and commits the final text.

#include <glib-unix.h>
#include <ibus.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "IBusEngineAdapter.h"
#include "core/InputMethodProtocol.h"
#include "core/Log.h"
#include "core/LogRateLimit.h"
#include "platform/linux/DBusNotificationCenter.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/EwmhWorkspace.h"
#include "platform/linux/GLibMainQueue.h"
#include "platform/linux/LinuxDesktop.h"
#include "platform/linux/SessionBus.h"
#include "platform/linux/X11Connection.h"

using namespace vk;
using namespace vk::linux_backend;

namespace {

// Our lines go to standard error: whoever started us (the application, or
// IBus) keeps them.
class StandardErrorLog : public SystemLog {
 public:
  bool isDebugEnabled() const override { return true; }
  void debug(const std::string&, const std::string&, const std::string& message) override {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
  }
};

// How long IBus may take to take our component.
constexpr int registerTimeoutMilliseconds = 3000;

IBusComponent* makeComponent(const char* executable) {
  IBusComponent* component = ibus_component_new_varargs(
      "name", im_protocol::inputMethodBusName, "description", "Vantrel Kesto live dictation drafts", "version", "1.0",
      "license", "Proprietary", "author", "Vantrel Kesto", "homepage", "https://vantrelkesto.com", "command-line",
      executable, "textdomain", "vantrel-kesto", nullptr);
  ibus_component_add_engine(
      component, ibus_engine_desc_new_varargs("name", engineName, "longname", "Vantrel Kesto", "description",
                                              "Shows Vantrel Kesto's dictation as you speak", "language", "other",
                                              "license", "Proprietary", "author", "Vantrel Kesto", "layout", "default",
                                              "rank", 0, nullptr));
  return component;
}

// IBus answers on our loop; we wait for it, but not for ever.
bool registerWithIBus(IBusBus* ibus, GLibMainQueue& mainQueue, bool startedByIBus, const char* executable) {
  struct Answer {
    bool done = false, ok = false;
  };
  auto answer = std::make_shared<Answer>();
  // Kept alive by the callback until IBus answers, even after we stopped waiting.
  auto* pending = new std::shared_ptr<Answer>(answer);
  if (startedByIBus) {
    ibus_bus_request_name_async(
        ibus, im_protocol::inputMethodBusName, 0, registerTimeoutMilliseconds, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Answer>> a(static_cast<std::shared_ptr<Answer>*>(data));
          GError* error = nullptr;
          (*a)->ok = ibus_bus_request_name_async_finish(IBUS_BUS(source), result, &error) != 0;
          g_clear_error(&error);
          (*a)->done = true;
        },
        pending);
  } else {
    IBusComponent* component = IBUS_COMPONENT(g_object_ref_sink(makeComponent(executable)));
    ibus_bus_register_component_async(
        ibus, component, registerTimeoutMilliseconds, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Answer>> a(static_cast<std::shared_ptr<Answer>*>(data));
          GError* error = nullptr;
          (*a)->ok = ibus_bus_register_component_async_finish(IBUS_BUS(source), result, &error);
          g_clear_error(&error);
          (*a)->done = true;
        },
        pending);
    g_object_unref(component);
  }
  mainQueue.runUntil(registerTimeoutMilliseconds / 1000.0 + 0.5, [&] { return answer->done; });
  return answer->ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Started by IBus itself from a component description, IBus already knows
  // our engine: we only take the component's name.
  bool startedByIBus = false;
  for (int i = 1; i < argc; ++i) startedByIBus = startedByIBus || std::strcmp(argv[i], "--ibus") == 0;

  auto clock = std::make_shared<SystemClock>();
  auto queues = std::make_shared<ThreadQueueFactory>();
  installLogger(std::make_shared<Logger>(LogSwitches{true, false, false}, std::make_shared<StandardErrorLog>(), queues,
                                         clock, std::filesystem::path()));
  auto mainQueue = std::make_shared<GLibMainQueue>();

  ibus_init();
  IBusBus* ibus = IBUS_BUS(g_object_ref_sink(ibus_bus_new()));
  if (!ibus_bus_is_connected(ibus)) {
    log("VantrelKestoIM: IBus is not running");
    g_object_unref(ibus);
    return 1;
  }
  // Our name on the login session's bus: the application hears only its owner.
  auto sessionBus = SessionBus::connect(std::nullopt, std::string(im_protocol::inputMethodBusName));
  if (!sessionBus) {
    log("VantrelKestoIM: no session bus, or another input method holds its name");
    g_object_unref(ibus);
    return 1;
  }
  auto center = DBusNotificationCenter::create(mainQueue, sessionBus);
  if (!center) {
    log("VantrelKestoIM: the session bus refused our notifications");
    g_object_unref(ibus);
    return 1;
  }
  // Any program on the bus can make us refuse it, as often as it likes.
  center->setReporter([refusals = std::make_shared<LogRateLimit>(mainQueue, "VantrelKestoIM: NotificationCenter refusals")](
                          const std::string& line) { refusals->log("VantrelKestoIM: " + line); });
  auto bridge = VantrelKestoIMNotificationBridge::create(center, mainQueue, clock);
  // Closed the moment IBus goes, before its "disconnected" reaches our loop.
  bridge->setFrameworkConnected([ibus] { return ibus_bus_is_connected(ibus) != FALSE; });
  auto x = X11Connection::open();
  setEngineServices({bridge, x ? std::make_shared<EwmhWorkspace>(x) : nullptr});

  IBusFactory* factory = IBUS_FACTORY(g_object_ref_sink(ibus_factory_new(ibus_bus_get_connection(ibus))));
  serveEngines(factory);
  const bool registered = registerWithIBus(ibus, *mainQueue, startedByIBus, argv[0]);
  if (!registered) {
    log("VantrelKestoIM: IBus did not take our engine");
  } else {
    log(std::string("VantrelKestoIM: ") + (startedByIBus ? "serving the engine IBus started" : "registered our engine with IBus"));
    bridge->start();
    // IBus going away or a request to stop ends us; our engine goes with our connection.
    g_signal_connect_swapped(ibus, "disconnected", G_CALLBACK(+[](gpointer queue) {
                               static_cast<GLibMainQueue*>(queue)->quit();
                             }),
                             mainQueue.get());
    for (int signal : {SIGTERM, SIGINT}) {
      g_unix_signal_add(signal, +[](gpointer queue) -> gboolean {
        static_cast<GLibMainQueue*>(queue)->quit();
        return G_SOURCE_CONTINUE;
      }, mainQueue.get());
    }
    mainQueue->run();
  }

  clearEngineServices();
  bridge.reset();
  g_object_unref(factory);
  g_object_unref(ibus);
  center.reset();
  sessionBus.reset();
  installLogger(nullptr);
  return registered ? 0 : 1;
}
