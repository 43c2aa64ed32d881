/*
 * Lists, reads, selects and enables IBus engines through blocking D-Bus calls. Each of these
 * operations starts at connection(), which hands back the open connection or makes a new one, so
 * none of them has to come first. Property values arrive through getProperty, and
 * descriptionString unpacks the engine descriptions in them, directly or through engineNames. A
 * failure reaches the caller as an empty result or false. The watch for a starting daemon is
 * separate and uses the session bus and main queue given to the constructor.
 */
#include "platform/linux/IBusInputSources.h"

#include <gio/gio.h>

#include "platform/linux/BusNameWatch.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

namespace vk::linux_backend {

namespace {

constexpr const char* busName = "org.freedesktop.IBus";
constexpr const char* objectPath = "/org/freedesktop/IBus";
constexpr const char* interfaceName = "org.freedesktop.IBus";

// Drops one reference, so a Variant must own the reference it is made from, as those returned by
// the GLib getters here are; a borrowed pointer needs g_variant_ref first.
struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// An engine description travels as ("IBusEngineDesc", attachments, name, long name, ...).
// The property wraps it in a variant of its own: unwrap as deep as it goes.
std::optional<std::string> descriptionString(GVariant* description, size_t index) {
  Variant inner(g_variant_ref(description));
  for (int depth = 0; g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT); ++depth) {
    // At most four wrappers are taken off; a value still wrapped after that gives none, which
    // bounds the loop for any reply.
    if (depth == 4) return std::nullopt;
    inner.reset(g_variant_get_variant(inner.get()));
  }
  // GLib counts children of containers only, so the type is tested first. With index 3, a tuple of
  // three fields gives none.
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_TUPLE) || g_variant_n_children(inner.get()) <= index)
    return std::nullopt;
  Variant child(g_variant_get_child_value(inner.get(), index));
  if (!g_variant_is_of_type(child.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(child.get(), nullptr));
}

// The value of one of IBus's properties; none on any failure.
Variant getProperty(GDBusConnection* connection, const char* name) {
  if (!connection) return nullptr;
  GError* error = nullptr;
  // The expected type "(v)" turns a reply of another shape into an error, so child 0 below exists
  // and is a variant.
  GVariant* reply = g_dbus_connection_call_sync(connection, busName, objectPath, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", interfaceName, name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                                IBusInputSources::callTimeoutMilliseconds, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return nullptr;
  }
  Variant owned(reply);
  // The child has a reference of its own and outlives `owned`. It is still the "v" wrapper, which
  // callers take off themselves.
  return Variant(g_variant_get_child_value(owned.get(), 0));
}

// Null, a value that is not "av" and an empty array all give no names, so a caller cannot tell a
// failed read from an empty list.
std::vector<std::string> engineNames(GVariant* engines) {
  std::vector<std::string> names;
  if (!engines) return names;
  Variant list(g_variant_get_variant(engines));
  if (!g_variant_is_of_type(list.get(), G_VARIANT_TYPE("av"))) return names;
  for (size_t i = 0; i < g_variant_n_children(list.get()); ++i) {
    Variant entry(g_variant_get_child_value(list.get(), i));
    if (auto name = descriptionString(entry.get(), 2)) names.push_back(*name);
  }
  return names;
}

}  // namespace

void IBusInputSources::ConnectionRelease::operator()(GDBusConnection* connection) const { g_object_unref(connection); }

IBusInputSources::IBusInputSources(std::shared_ptr<const Environment> environment, std::optional<std::string> address,
                                   std::shared_ptr<SessionBus> sessionBus, std::shared_ptr<MainQueue> mainQueue)
    : environment_(std::move(environment)),
      address_(std::move(address)),
      sessionBus_(std::move(sessionBus)),
      mainQueue_(std::move(mainQueue)) {}

IBusInputSources::~IBusInputSources() = default;

Subscription IBusInputSources::onServiceStarted(std::function<void()> handler) {
  if (!sessionBus_ || !mainQueue_) return Subscription();
  return watchNameOwner(sessionBus_, mainQueue_, sessionBusName, [handler = std::move(handler)](const std::string& owner) {
    // A daemon that went away is noticed at the next call; only its successor matters here.
    if (!owner.empty() && handler) handler();
  });
}

// With machine id "abc" and DISPLAY ":0.1", the host is empty and becomes "unix", the screen ".1"
// is cut off, and the file read is "abc-unix-0".
std::optional<std::string> IBusInputSources::discoverAddress(const Environment& environment) {
  if (auto address = environment.get("IBUS_ADDRESS"); address && !address->empty()) return address;
  // IBus names the file after the machine, the display's host ("unix" when
  // local) and its number.
  std::string machine;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, machine) && !machine.empty()) break;
  }
  auto display = environment.get("DISPLAY");
  if (machine.empty() || !display || display->empty()) return std::nullopt;
  const size_t colon = display->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = display->substr(0, colon);
  if (host.empty()) host = "unix";
  std::string number = display->substr(colon + 1);
  number = number.substr(0, number.find('.'));
  std::filesystem::path config;
  if (auto xdg = environment.get("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    config = *xdg;
  } else if (auto home = environment.get("HOME"); home && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  std::ifstream file(config / "ibus" / "bus" / (machine + "-" + host + "-" + number));
  std::string line;
  while (file && std::getline(file, line)) {
    // The prefix is 13 characters long. Cutting by length keeps later equals signs:
    // "IBUS_ADDRESS=unix:path=/tmp/x" gives "unix:path=/tmp/x".
    if (line.rfind("IBUS_ADDRESS=", 0) == 0) return line.substr(13);
  }
  return std::nullopt;
}

// The pointer is borrowed from connection_, so callers must not release it. A failed attempt
// leaves connection_ null, and the next call tries again.
GDBusConnection* IBusInputSources::connection() {
  if (connection_ && !g_dbus_connection_is_closed(connection_.get())) return connection_.get();
  connection_.reset();
  // A daemon started anew listens elsewhere: its address is read again.
  auto address = address_ ? address_ : discoverAddress(*environment_);
  if (!address) return nullptr;
  GError* error = nullptr;
  // The peer is a message bus, so GDBus has to say Hello to it before calls can be addressed by
  // name; the second flag asks for that.
  connection_.reset(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  g_clear_error(&error);
  // With exit-on-close set, GDBus would end the whole process when the daemon goes away.
  if (connection_) g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
  return connection_.get();
}

std::vector<std::string> IBusInputSources::activeEngineNames() {
  auto active = getProperty(connection(), "ActiveEngines");
  return engineNames(active.get());
}

std::vector<InputSource> IBusInputSources::list() {
  std::vector<InputSource> sources;
  auto engines = getProperty(connection(), "Engines");
  if (!engines) return sources;
  auto active = getProperty(connection(), "ActiveEngines");
  const auto activeNames = engineNames(active.get());
  // Engines A and B with active engines B and C give A disabled, B enabled and, from the second
  // pass, C enabled. Ids already listed are skipped in that pass alone.
  auto add = [&](GVariant* property, bool onlyNew) {
    if (!property) return;
    Variant list(g_variant_get_variant(property));
    if (!g_variant_is_of_type(list.get(), G_VARIANT_TYPE("av"))) return;
    for (size_t i = 0; i < g_variant_n_children(list.get()); ++i) {
      Variant entry(g_variant_get_child_value(list.get(), i));
      auto name = descriptionString(entry.get(), 2);
      if (!name) continue;
      if (onlyNew && std::any_of(sources.begin(), sources.end(), [&](const InputSource& s) { return s.id == *name; }))
        continue;
      InputSource source;
      source.id = *name;
      source.enabled = std::find(activeNames.begin(), activeNames.end(), *name) != activeNames.end();
      // Every engine IBus knows can be made the global one.
      source.selectCapable = true;
      source.localizedName = descriptionString(entry.get(), 3);
      sources.push_back(std::move(source));
    }
  };
  add(engines.get(), false);
  // An engine a running program registered with the daemon is listed only
  // among the active ones.
  add(active.get(), true);
  return sources;
}

std::optional<std::string> IBusInputSources::current() {
  // IBus answers an error while no engine is global yet.
  auto engine = getProperty(connection(), "GlobalEngine");
  if (!engine) return std::nullopt;
  return descriptionString(engine.get(), 2);
}

bool IBusInputSources::select(const std::string& id) {
  GDBusConnection* c = connection();
  if (!c) return false;
  GError* error = nullptr;
  // GDBus takes over the floating argument tuple, so it is not released here. No reply type is
  // demanded: a reply of any shape counts as success.
  Variant reply(g_dbus_connection_call_sync(c, busName, objectPath, interfaceName, "SetGlobalEngine",
                                            g_variant_new("(s)", id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            callTimeoutMilliseconds, nullptr, &error));
  g_clear_error(&error);
  return reply != nullptr;
}

bool IBusInputSources::enable(const std::string& id) {
  GDBusConnection* c = connection();
  if (!c) return false;
  auto names = activeEngineNames();
  if (std::find(names.begin(), names.end(), id) != names.end()) return true;
  // Set replaces the whole property, so the active names are sent along with the new one: active A
  // and B with id C write A, B, C.
  names.push_back(id);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& name : names) g_variant_builder_add(&builder, "s", name.c_str());
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      c, busName, objectPath, "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", interfaceName, "PreloadEngines", g_variant_builder_end(&builder)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr, &error));
  g_clear_error(&error);
  return reply != nullptr;
}

}  // namespace vk::linux_backend
