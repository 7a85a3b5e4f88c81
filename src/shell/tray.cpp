// The tray icon as a StatusNotifierItem of our own on the session bus: Activate is the
// left click, the tooltip and icon pixels are properties, and the menu is exported with
// libdbusmenu. The item registers with the StatusNotifierWatcher whenever one appears or
// announces a new host, retrying a refused call until it holds: a restarting watcher owns its
// name before it has exported its object.
#include <fmt/format.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>

#include "shell/gtk_shell.hpp"
#include "util/print.hpp"

namespace calvenmoor::shell {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Used both as the watcher's bus name and as its interface name in the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Introspection data for the exported item: its first interface is registered in start, and
// on_property and on_method answer the members it declares.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// One exported StatusNotifierItem, created on the heap by create_tray_icon; every callback that
// start registers gets this object as user data, so it stays at one address until the destructor
// removes them.
class TrayIcon {
 public:
  TrayIcon(App& app, TrayIconSpec spec) : app_(app), spec_(std::move(spec)) {}
  ~TrayIcon();
  std::expected<void, std::string> start();
  bool hosted() const { return hosted_; }

 private:
  // Answers D-Bus method calls on the item; the unnamed parameters are the sender, object path,
  // interface and arguments.
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                               GError**, gpointer self);
  // Runs when the host activates an exported menu entry; the entry's id is read back from the
  // object data set in start.
  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self);
  void register_with_watcher();
  void on_registration_reply(bool registered);
  void retry_registration_later();
  void cancel_retry();
  GVariant* icon_pixmaps() const;

  App& app_;
  TrayIconSpec spec_;
  // The well-known name owned for the item, also the argument of every registration call.
  std::string bus_name_;
  GDBusConnection* bus_ = nullptr;
  // Each id here is zero while its registration does not exist, which lets the destructor undo
  // only what start managed to set up.
  guint object_id_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  guint host_signal_id_ = 0;
  // The pending retry timer, zero when none; at most one is scheduled at a time.
  guint retry_source_id_ = 0;
  // The delay of the next retry; zero means the first step.
  unsigned retry_delay_ms_ = 0;
  // Whether the watcher name has an owner; a retry only fires while it is true.
  bool watcher_present_ = false;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  // Set only by a successful registration reply; cleared when the watcher vanishes or the bus
  // closes.
  bool hosted_ = false;
};

// Defined here because TrayIcon is a complete type only in this file.
void TrayIconDeleter::operator()(TrayIcon* tray) const { delete tray; }

bool tray_icon_hosted(const TrayIcon& tray) { return tray.hosted(); }

// A failed start destroys the half-built icon through the deleter, whose destructor releases
// whatever start had created.
std::expected<TrayIconPtr, std::string> create_tray_icon(App& app, TrayIconSpec spec) {
  TrayIconPtr tray(new TrayIcon(app, std::move(spec)));
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  return tray;
}

// The back-off between refused registrations: from a tenth of a second up to two seconds.
constexpr unsigned kFirstRetryMs = 100;
// Example: successive refusals wait 100, 200, 400, 800 and 1600 ms, then 2000 ms each time after.
constexpr unsigned kLongestRetryMs = 2000;

// The retry timer goes first so it cannot fire on a freed object; the bus reference goes last
// because the ids above belong to that connection.
TrayIcon::~TrayIcon() {
  cancel_retry();
  if (host_signal_id_) g_dbus_connection_signal_unsubscribe(bus_, host_signal_id_);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (owner_id_) g_bus_unown_name(owner_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (menu_root_) g_object_unref(menu_root_);
  if (menu_server_) g_object_unref(menu_server_);
  if (bus_) g_object_unref(bus_);
}

std::expected<void, std::string> TrayIcon::start() {
  GError* error = nullptr;
  // The shared session connection, with a reference of its own that the destructor releases.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) {
    std::string text =
        fmt::format("failed to create the tray icon: {}", error ? error->message : "no session bus");
    g_clear_error(&error);
    return std::unexpected(text);
  }
  // GLib ends the whole process when the shared session bus connection closes; only the tray
  // depends on it, so the window and the services to phones go on without it.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  // Once the bus is closed no registration can succeed, so the item is marked unhosted and any
  // pending retry is dropped.
  g_signal_connect(bus_, "closed",
                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                     auto* tray = static_cast<TrayIcon*>(self);
                     tray->watcher_present_ = false;
                     tray->hosted_ = false;
                     tray->cancel_retry();
                     eprint_line("⚠️ Lost the session bus: the tray icon is gone; the window and the "
                                 "connections to phones go on");
                   }),
                   this);

  menu_server_ = dbusmenu_server_new(kMenuPath);
  menu_root_ = dbusmenu_menuitem_new();
  // Each entry becomes a child of the root in the spec's order, with its label and enabled state.
  for (const auto& entry : spec_.menu.items) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
    // The entry's id rides on the item as a copied string, freed with the item; on_item_activated
    // reads it back.
    g_object_set_data_full(G_OBJECT(item), "calvenmoor-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
    dbusmenu_menuitem_child_append(menu_root_, item);
    // The local reference is dropped once the root holds the child.
    g_object_unref(item);
  }
  dbusmenu_server_set_root(menu_server_, menu_root_);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  // Static because GDBus keeps using the vtable pointer for as long as the object stays
  // registered.
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  // A node that fails to parse leaves object_id_ at zero and reaches the same error path as a
  // refused registration.
  object_id_ = node ? g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                                        nullptr, &error)
                    : 0;
  if (node) g_dbus_node_info_unref(node);
  if (object_id_ == 0) {
    std::string text =
        fmt::format("failed to create the tray icon: {}", error ? error->message : "D-Bus refused");
    g_clear_error(&error);
    return std::unexpected(text);
  }

  // The item name carries the process id, so two running instances own different names.
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", getpid());
  // Ownership is requested without callbacks, so registration never waits on it.
  owner_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                           nullptr, nullptr, nullptr);
  // The watcher appearing starts a fresh registration at the shortest delay; the watcher vanishing
  // clears the hosted state and stops retries.
  watch_id_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer self) {
        auto* tray = static_cast<TrayIcon*>(self);
        tray->watcher_present_ = true;
        tray->retry_delay_ms_ = kFirstRetryMs;
        tray->register_with_watcher();
      },
      +[](GDBusConnection*, const char*, gpointer self) {
        auto* tray = static_cast<TrayIcon*>(self);
        tray->watcher_present_ = false;
        tray->hosted_ = false;
        tray->cancel_retry();
      },
      this, nullptr);
  // A host that starts after the watcher (a panel restarting alone) asks items to register again.
  host_signal_id_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kWatcherName, "StatusNotifierHostRegistered", "/StatusNotifierWatcher", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer self) {
        // A new host resets the back-off and registers again even when the item already counts as
        // hosted.
        auto* tray = static_cast<TrayIcon*>(self);
        tray->retry_delay_ms_ = kFirstRetryMs;
        tray->register_with_watcher();
      },
      this, nullptr);
  return {};
}

// Each attempt first cancels a pending retry, so a timer and a watcher or host event never both
// register; the reply arrives later through the main loop.
void TrayIcon::register_with_watcher() {
  cancel_retry();
  g_dbus_connection_call(
      bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Any error, a refusal or a timed-out call alike, counts as not registered; its text is
        // dropped.
        const bool registered = reply != nullptr;
        if (reply) g_variant_unref(reply);
        g_clear_error(&error);
        static_cast<TrayIcon*>(self)->on_registration_reply(registered);
      },
      this);
}

// Success marks the item hosted and leaves the back-off as it is; the next watcher or host event
// resets it anyway.
void TrayIcon::on_registration_reply(bool registered) {
  if (registered) {
    hosted_ = true;
    return;
  }
  // Refused (the object is not exported yet) or unanswered: try again while a watcher is there.
  if (watcher_present_ && !g_dbus_connection_is_closed(bus_)) retry_registration_later();
}

void TrayIcon::retry_registration_later() {
  // A retry already scheduled stays the only one, with its delay unchanged.
  if (retry_source_id_ != 0) return;
  // A zero delay, as when no watcher event has set one, starts at the shortest step.
  const unsigned delay = retry_delay_ms_ == 0 ? kFirstRetryMs : retry_delay_ms_;
  // Doubles the delay for the next refusal, capped at the longest step.
  retry_delay_ms_ = std::min(delay * 2, kLongestRetryMs);
  retry_source_id_ = g_timeout_add(
      delay,
      +[](gpointer self) -> gboolean {
        auto* tray = static_cast<TrayIcon*>(self);
        // Cleared before registering, because returning G_SOURCE_REMOVE removes the source and
        // cancel_retry must not remove it again.
        tray->retry_source_id_ = 0;
        // A watcher that vanished meanwhile ends the chain here.
        if (tray->watcher_present_) tray->register_with_watcher();
        return G_SOURCE_REMOVE;
      },
      this);
}

void TrayIcon::cancel_retry() {
  if (retry_source_id_ != 0) g_source_remove(retry_source_id_);
  retry_source_id_ = 0;
}

// Builds the IconPixmap array: one pixmap of kIconSize by kIconSize when an icon is set, an empty
// array otherwise.
GVariant* TrayIcon::icon_pixmaps() const {
  // StatusNotifierItem pixmaps are ARGB32 in network byte order.
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  if (spec_.icon != nullptr) {
    // Source bytes are taken four at a time as R, G, B, A and written as A, R, G, B; for example
    // 10, 20, 30, 255 becomes 255, 10, 20, 30.
    std::string argb(spec_.icon->size(), '\0');
    // A trailing group shorter than four bytes stays zero.
    for (std::size_t i = 0; i + 3 < spec_.icon->size(); i += 4) {
      argb[i] = static_cast<char>((*spec_.icon)[i + 3]);
      argb[i + 1] = static_cast<char>((*spec_.icon)[i]);
      argb[i + 2] = static_cast<char>((*spec_.icon)[i + 1]);
      argb[i + 3] = static_cast<char>((*spec_.icon)[i + 2]);
    }
    // The fixed array copies the bytes, so argb may go out of scope afterwards.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // The @ay format consumes the floating variant, so the builder owns it.
    g_variant_builder_add(&pixmaps, "(ii@ay)", kIconSize, kIconSize, bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

// Answers each property read with a new variant; Id and Title come from the app context, the
// pixmaps and tooltip from the spec, the rest are fixed.
GVariant* TrayIcon::on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                GError**, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  std::string_view property = name;
  const std::string& product = tray->app_.context().product.name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(tray->app_.context().config.identifier.c_str());
  if (property == "Title") return g_variant_new_string(product.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName") return g_variant_new_string("");
  if (property == "IconPixmap") return tray->icon_pixmaps();
  if (property == "ToolTip") {
    // The tooltip has no icon name or description: only the pixmaps and the spec's tooltip as its
    // title.
    return g_variant_new("(s@a(iiay)ss)", "", tray->icon_pixmaps(), tray->spec_.tooltip.c_str(), "");
  }
  // False tells hosts that a left click means Activate rather than a request for the menu.
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void TrayIcon::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                         GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  // Every method call is answered at once with an empty reply, before the handler runs, so a slow
  // handler never keeps the host waiting.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  std::string_view name = method;
  TrayIconEvent event;
  if (name == "Activate") {
    event.button = TrayIconEvent::Button::left;
  } else if (name == "SecondaryActivate") {
    // SecondaryActivate is reported as the middle button.
    event.button = TrayIconEvent::Button::middle;
  } else if (name == "ContextMenu") {
    event.button = TrayIconEvent::Button::right;  // the host shows the exported menu itself
  } else {
    return;  // Scroll
  }
  // The event keeps its default kind, click, and state, up, for all three methods.
  if (tray->spec_.on_icon) tray->spec_.on_icon(tray->app_, event);
}

// An item without an id, or a spec without a menu handler, is ignored.
void TrayIcon::on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "calvenmoor-id"));
  if (id != nullptr && tray->spec_.on_menu) tray->spec_.on_menu(tray->app_, id);
}

}  // namespace calvenmoor::shell
