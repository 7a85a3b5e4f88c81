/*
 * Builds the tray with Show Window and Quit items, sends its menu and icon events and the main
 * window's close requests to the handlers below, and starts the four background services on the
 * program runtime. Show, a left click on the icon and a later launch all end in show_main_window.
 * Quit releases sleep prevention, then ends the shell's loop with code 0. Closing the window never
 * ends the program.
 */
#include "app/tray_setup.hpp"


#include "discovery/mdns.hpp"
#include "files/transfer_registry.hpp"
#include "lan/daemon.hpp"
#include "util/spawn.hpp"
#include "webrtc/internet_link.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

void show_main_window(shell::App& app) {
  if (shell::Window* window = app.get_window(kMainWindowLabel)) {
    window->show();
    window->set_focus();
  }
}

}  // namespace

std::expected<void, std::string> setup_tray_and_tasks(shell::App& app, std::shared_ptr<CryptoState> state,
                                                      TrayServices services) {
  shell::MenuItem quit{"quit", "Quit Calvenmoor", true};
  shell::MenuItem show{"show", "Show Window", true};
  shell::TrayIconSpec tray;
  tray.icon = app.context().default_icon;
  tray.menu = shell::Menu{{show, quit}};
  tray.tooltip = std::string(kTrayTooltip);
  tray.on_menu = [clear = services.clear_sleep_prevention](shell::App& a, std::string_view id) {
    on_tray_menu_event(a, id, clear);
  };
  tray.on_icon = on_tray_icon_event;
  // A tray that cannot be built ends setup here, so no close hook is set and no background service
  // is started.
  if (auto built = app.build_tray(std::move(tray)); !built) return std::unexpected(built.error());

  if (shell::Window* window = app.get_window(kMainWindowLabel)) {
    window->on_window_event([&app](shell::WindowEvent& event) { on_main_window_event(app, event); });
  }

  // The background services: LAN daemon, internet link, multicast DNS discovery, and the
  // sweep that abandons uploads left idle.
  spawn_task(services.program_runtime, run_lan_daemon(state), "LAN daemon");
  spawn_task(services.program_runtime, run_internet_link(state, services.internet_link), "internet link");
  spawn_task(services.program_runtime, run_mdns_discovery(state), "multicast DNS discovery");
  spawn_task(services.program_runtime,
             run_upload_idle_sweep(state->transfers, UPLOAD_SWEEP_INTERVAL, UPLOAD_IDLE_LIMIT), "upload idle sweep");
  return {};
}

void on_tray_menu_event(shell::App& app, std::string_view item_id,
                        const std::function<void()>& clear_sleep_prevention) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "quit") {
    // The callable may be empty, as when a later launch asks for "show" with {}; an empty one is
    // skipped.
    if (clear_sleep_prevention) clear_sleep_prevention();
    print_line(kQuitLine);
    app.exit(0);
  }
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  // Only the release of a left-button click shows the window; presses, other buttons and other
  // event kinds do nothing.
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::TrayIconEvent::Button::left &&
      event.state == shell::TrayIconEvent::ButtonState::up) {
    show_main_window(app);
  }
}

void on_main_window_event(shell::App& app, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEvent::Kind::close_requested) return;
  // The close is cancelled before the window is looked up, so it stays cancelled even when no main
  // window is found.
  event.prevent_close();
  shell::Window* window = app.get_window(kMainWindowLabel);
  if (window == nullptr) return;
  // Without a tray host a hidden window could not be reached again.
  if (app.tray_hosted()) {
    window->hide();
  } else {
    window->minimize();
  }
}

}  // namespace calvenmoor
