#pragma once
// The setup hook that the shell runs once its loop has started: the tray icon and menu,
// the close handler that keeps the program running in the tray, and the background
// services. Also the tray's and the window's handlers.
#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "identity/crypto_state.hpp"
#include "shell/shell.hpp"
#include "webrtc/link_settings.hpp"

namespace calvenmoor {

inline constexpr std::string_view kTrayTooltip = "Calvenmoor — Running in background";
inline constexpr std::string_view kMainWindowLabel = "main";
// The last line of a program that is quitting.
inline constexpr std::string_view kQuitLine = "😴 Windows sleep prevention cleared (ES_CONTINUOUS)";

struct TrayServices {
  boost::asio::any_io_executor program_runtime;  // where the background services run
  std::function<void()> clear_sleep_prevention;  // called by "quit"
  InternetLinkSettings internet_link;            // signaling and STUN servers
};

// Tray first (its failure returns the error before any service starts), then the close
// handler, then the LAN daemon.
std::expected<void, std::string> setup_tray_and_tasks(shell::App& app, std::shared_ptr<CryptoState> state,
                                                      TrayServices services);

// "show": shows and focuses the main window. "quit": clears sleep prevention, prints the
// cleared line and exits with code 0. Other ids do nothing.
void on_tray_menu_event(shell::App& app, std::string_view item_id,
                        const std::function<void()>& clear_sleep_prevention);
// A released left click does what "show" does; everything else nothing.
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
// A close request hides the window instead (minimises it where no tray host shows the icon).
void on_main_window_event(shell::App& app, shell::WindowEvent& event);

}  // namespace calvenmoor
