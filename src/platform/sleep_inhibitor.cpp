/*
 * Takes a systemd-logind "sleep" inhibitor lock over the system bus with blocking GIO calls and
 * hands the lock's descriptor to a SleepInhibitor, whose handle owns it. Every failure path yields
 * -1 instead of an error.
 */
#include "platform/sleep_inhibitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace calvenmoor {
namespace {

// Asks logind for the lock; -1 when there is no system bus, no logind, or a refusal.
int take_logind_lock() {
  if (g_getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr &&
      !g_file_test("/run/dbus/system_bus_socket", G_FILE_TEST_EXISTS)) {
    return -1;  // no system bus: skip the connection attempt
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return -1;
  }
  GUnixFDList* fds = nullptr;
  // Blocks for up to 5000 ms. The "(h)" reply is an index into the returned descriptor list, not
  // the descriptor itself.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "sleep", "Calvenmoor", "Serving paired devices", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
  int fd = -1;
  if (reply != nullptr && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The list hands back a duplicate, so unreferencing the list below leaves this descriptor
    // open.
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  g_clear_error(&error);
  if (reply != nullptr) g_variant_unref(reply);
  if (fds != nullptr) g_object_unref(fds);
  g_object_unref(bus);
  return fd;
}

}  // namespace

std::unique_ptr<SleepInhibitor> SleepInhibitor::acquire() {
  return std::unique_ptr<SleepInhibitor>(new SleepInhibitor(take_logind_lock()));
}

}  // namespace calvenmoor
