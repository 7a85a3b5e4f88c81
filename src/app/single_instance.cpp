#include "app/single_instance.hpp"

#include <gio/gio.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/data_folder_lock.hpp"
#include "platform/folders.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

constexpr const char* kObjectPath = "/app/calvenmoor/Desktop";
constexpr const char* kInterface = "app.calvenmoor.Desktop";
constexpr const char* kInterfaceXml = R"XML(<node>
 <interface name="app.calvenmoor.Desktop">
  <method name="ShowWindow"/>
 </interface>
</node>)XML";
// How long a later launch waits for the running program to answer.
constexpr int kShowTimeoutMs = 10000;

// "app.calvenmoor.Desktop.d<first 16 bytes of SHA-256 of the folder, in hex>".
std::string bus_name_for(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string name = "app.calvenmoor.Desktop.d";
  for (int i = 0; i < 16; ++i) name += fmt::format("{:02x}", digest[i]);
  return name;
}

// Asks the owner of `bus_name` to show its window; false without a session bus or an owner.
bool show_running_instance(const std::string& bus_name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, bus_name.c_str(), kObjectPath, kInterface, "ShowWindow", nullptr,
                                                nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kShowTimeoutMs, nullptr,
                                                nullptr);
  const bool shown = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  return shown;
}

}  // namespace

std::string claim_data_folder() {
  const auto folder = app_data_dir();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const auto absolute = std::filesystem::weakly_canonical(folder, ignored);
  const std::string bus_name = bus_name_for(absolute.empty() ? folder : absolute);
  auto lock = lock_data_folder(folder);
  if (!lock) {
    // A folder that cannot hold the lock (read-only, say) does not keep the program from running.
    eprint_fmt("Could not lock the data folder {}: {}", folder.string(), lock.error());
    return bus_name;
  }
  if (!*lock) {
    if (show_running_instance(bus_name)) {
      print_fmt("Calvenmoor is already running for {}: its window is shown", folder.string());
    } else {
      print_fmt("Calvenmoor is already running for {}", folder.string());
    }
    // A second launch is no failure (code 0). The runtime's threads already run, so the
    // process ends without unwinding, as at Quit.
    std::fflush(nullptr);
    ::_exit(0);
  }
  // Held for the rest of the process.
  static FileHandle held = std::move(**lock);
  return bus_name;
}

void serve_running_instance(const std::string& bus_name, std::function<void()> show) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  if (node == nullptr) return;
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
          GDBusMethodInvocation* invocation, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr, nullptr, {}};
  // Both live as long as the process.
  auto* handler = new std::function<void()>(std::move(show));
  const guint object = g_dbus_connection_register_object(bus, kObjectPath, node->interfaces[0], &vtable, handler,
                                                         nullptr, nullptr);
  g_dbus_node_info_unref(node);
  if (object == 0) return;
  g_bus_own_name_on_connection(bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, nullptr, nullptr,
                               nullptr);
}

}  // namespace calvenmoor
