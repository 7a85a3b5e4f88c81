#include "app/startup.hpp"

#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/end_signals.hpp"
#include "app/single_instance.hpp"
#include "app/tray_setup.hpp"
#include "app/ui_commands.hpp"
#include "files/transfer_registry.hpp"
#include "files/upload_temporaries.hpp"
#include "identity/config.hpp"
#include "identity/keys.hpp"
#include "identity/pairing.hpp"
#include "identity/trusted_devices.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/folders.hpp"
#include "platform/large_buffers.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "shell/shell.hpp"
#include "sync/sync_watcher.hpp"
#include "platform/atomic_file.hpp"
#include "util/fatal_exit.hpp"
#include "util/print.hpp"
#include "util/utf8.hpp"
#include "webrtc/link_settings.hpp"

namespace calvenmoor {
namespace {

PeerMap pinned_keys(const std::map<std::string, std::string>& saved) {
  PeerMap peers;
  for (const auto& [id, text] : saved) {
    if (auto key = decode_key(text)) peers.emplace(id, *key);
  }
  return peers;
}

void pin_environment_peer(CryptoState& state) {
  const char* value = std::getenv(kEnvPeerVariable);
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return;
  auto key = decode_key(value);
  if (!key) return;
  state.peers.write([&](PeerMap& peers) { peers[kEnvPeerId] = *key; });
  print_line("Pre-loaded peer public key from environment");
}

// The shell's loop has ended (Quit, or a failure). The background services are never stopped
// one by one and some never end by themselves (the multicast DNS consumer waits on the
// daemon, a download on its phone), so the process ends here without unwinding: no runtime
// is torn down and nothing waits for them. Printed lines are written unbuffered; the flush
// is for the libraries' own output.
// Unfinished uploads take their temporary files with them.
[[noreturn]] void end_process(int code) {
  remove_unfinished_upload_temporaries();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

std::expected<std::shared_ptr<CryptoState>, std::string> build_crypto_state() {
  // A save cut short by a killed process leaves its temporary copy (with the secret key) behind.
  TrustedDeviceStore store = trusted_devices_path();
  remove_leftover_temporary_files(config_path());
  remove_leftover_temporary_files(store.file());
  auto loaded = load_or_create_config();
  if (!loaded) return std::unexpected(loaded.error());
  const SavedConfig& config = *loaded;
  // The load refuses a record without a 32-byte secret key.
  auto secret = decode_key(config.secret_key_b64);
  if (!secret) return std::unexpected("config.json: the secret key is not 32 bytes");
  PublicKey public_key = derive_public_key(*secret);
  print_fmt("Device ID: {}", config.device_id);
  print_fmt("Public Key: {}", encode_key(public_key));

  PeerMap peers = pinned_keys(config.peers);
  std::string pin = draw_session_pin();
  auto transfers = new_transfer_registry();
  auto roots = to_shared_folder_paths(config.shared_folders);

  auto state = std::make_shared<CryptoState>(config.device_id, std::move(pin), *secret, std::move(store),
                                             std::move(peers), std::move(roots), config.share_entire_pc,
                                             std::move(transfers));
  wipe_key(*secret);
  pin_environment_peer(*state);
  return state;
}

shell::AppContext create_app_context(shell::AssetTable assets) {
  struct Job {
    shell::AssetTable assets;
    std::optional<std::expected<shell::AppContext, std::string>> result;
  } job{assets, std::nullopt};
  constexpr std::size_t kStackSize = 8 * 1024 * 1024;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attributes, kStackSize) == 0 &&
                 pthread_create(
                     &thread, &attributes,
                     [](void* data) -> void* {
                       pthread_setname_np(pthread_self(), "app-context");
                       auto* job = static_cast<Job*>(data);
                       job->result = shell::build_app_context(job->assets);
                       return nullptr;
                     },
                     &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) exit_on_fatal_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    exit_on_fatal_error(fmt::format("the application context failed during its creation: {}",
                                    job.result ? job.result->error() : std::string("no result")));
  }
  return std::move(**job.result);
}

void start_application(ProgramRuntime& runtime) {
  const std::string instance_name = claim_data_folder();
  keep_upload_temporaries_list(app_data_dir() / "unfinished-uploads");
  auto built = build_crypto_state();
  if (!built) {
    // The runtime's threads already run: the process ends as at Quit, without unwinding.
    eprint_line(built.error());
    end_process(FATAL_EXIT_CODE);
  }
  auto state = std::move(*built);

  // The watch lives as long as this function, that is the rest of the process.
  auto sync_watcher = start_sync_watcher(state, runtime.executor());
  if (sync_watcher) print_line("Started Auto-Sync Watcher on shared folders");

  // Sleep prevention: held until "quit" releases it; a missing bus or logind is ignored.
  auto inhibitor = std::make_shared<std::unique_ptr<SleepInhibitor>>(SleepInhibitor::acquire());
  print_line("💡 Windows sleep prevention enabled (ES_SYSTEM_REQUIRED)");

  shell::Builder builder;
  builder.facility(shell::Facility::dialog).facility(shell::Facility::opener);
  builder.manage(state);
  builder.invoke_handler(dispatch_ui_command);
  auto clear_sleep_prevention = [inhibitor] { inhibitor->reset(); };
  // A signal ends the program as Quit does, also before the window is up.
  quit_on_end_signals([clear_sleep_prevention] {
    clear_sleep_prevention();
    print_line(kQuitLine);
    end_process(0);
  });
  builder.setup([state, executor = runtime.executor(), clear_sleep_prevention, instance_name,
                 internet_link = link_settings_from_environment()](shell::App& app) {
    auto done = setup_tray_and_tasks(app, state, TrayServices{executor, clear_sleep_prevention, internet_link});
    if (done) serve_running_instance(instance_name, [&app] { on_tray_menu_event(app, "show", {}); });
    return done;
  });
  auto code = builder.run(create_app_context(shell::embedded_assets()));
  if (!code) eprint_line(code.error());
  end_process(code ? *code : 101);
}

int run() {
  shell::prepare_web_engine_environment();
  // Every LAN connection holds a descriptor; a failure leaves the limit as it was.
  (void)raise_descriptor_limit();
  map_large_buffers_apart();
  // Selects libsodium's fast implementations and seeds its state; required before first use.
  if (sodium_init() < 0) exit_on_fatal_error("Failed to initialise libsodium");
  auto runtime = ProgramRuntime::create();
  if (!runtime) exit_on_fatal_error(fmt::format("Failed building the Runtime: {}", runtime.error()));
  start_application(**runtime);
}

}  // namespace calvenmoor
