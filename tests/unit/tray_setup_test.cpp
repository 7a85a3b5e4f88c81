// The setup hook and the tray and window handlers, driven through a fake shell.
#include "app/tray_setup.hpp"
#include "discovery/mdns.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "files/transfer_registry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "util/print.hpp"
#include "util/runtime.hpp"

namespace calvenmoor {
namespace {

using shell::TrayIconEvent;
using shell::WindowEvent;

// A shell window that records what the handlers do to it; every action reports success.
struct FakeWindow : shell::Window {
  bool visible = true;
  bool minimized = false;
  int focus_requests = 0;
  std::vector<shell::WindowEventHandler> handlers;
  // Showing also clears the minimised flag, so the tests can tell a minimise from a hide.
  bool show() override { return visible = true, minimized = false, true; }
  bool set_focus() override { return ++focus_requests, true; }
  bool hide() override { return visible = false, true; }
  bool minimize() override { return minimized = true, true; }
  void on_window_event(shell::WindowEventHandler handler) override { handlers.push_back(std::move(handler)); }

  // A close request as the shell delivers it; true when it was stopped.
  bool request_close() {
    WindowEvent event(WindowEvent::Kind::close_requested);
    // Handlers run in registration order on one shared event, and any of them may stop the close.
    for (auto& handler : handlers) handler(event);
    return event.close_prevented();
  }
};

// A shell app with at most one window, labelled "main". It keeps the tray spec it was given, so
// tests can call its handlers directly.
struct FakeApp : shell::App {
  FakeWindow window;
  bool has_window = true;
  std::optional<shell::TrayIconSpec> tray;
  std::string tray_error;  // a non-empty text makes tray creation fail
  bool hosted = true;
  std::optional<int> exit_code;
  // A context built from an empty asset table; build_app_context is expected to succeed without
  // assets.
  shell::AppContext context_value = *shell::build_app_context({});

  shell::Window* get_window(std::string_view label) override {
    return has_window && label == "main" ? &window : nullptr;
  }
  std::expected<void, std::string> build_tray(shell::TrayIconSpec spec) override {
    if (!tray_error.empty()) return std::unexpected(tray_error);
    tray = std::move(spec);
    return {};
  }
  bool tray_hosted() const override { return hosted; }
  void exit(int code) override { exit_code = code; }
  const shell::AppContext& context() const override { return context_value; }
};

class TraySetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // The data directory is moved under the test's temporary directory, so no real user data is
    // touched.
    env_.set("XDG_DATA_HOME", (temp_.path() / "data").string());
    SecretKey secret{};
    state_ =
        make_test_state({.secret_key = secret});
    auto runtime = ProgramRuntime::create(1);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    // Lines are printed from runtime threads as well as the test thread, so the list is guarded by
    // mutex_.
    set_print_observer([this](bool, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The multicast DNS browse consumer waits on the blocking pool until discovery ends.
    end_mdns_discovery();
    // The runtime is destroyed before the print observer is cleared, so no runtime thread still
    // calls the lambda that captures this.
    runtime_.reset();
    set_print_observer({});
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::expected<void, std::string> setup(FakeApp& app) {
    // The callback stands in for clearing sleep prevention; the quit test counts its calls through
    // cleared_.
    return setup_tray_and_tasks(app, state_, TrayServices{runtime_->executor(), [this] { ++cleared_; }});
  }

  testing::TempDir temp_;
  testing::ScopedEnv env_;
  std::shared_ptr<CryptoState> state_;
  std::unique_ptr<ProgramRuntime> runtime_;
  int cleared_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(TraySetupTest, TrayCarriesIconTooltipAndTheTwoItemsInMenuOrder) {
  FakeApp app;
  ASSERT_TRUE(setup(app));
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->icon, &shell::kDefaultIconRgba);
  EXPECT_EQ(app.tray->tooltip, "Calvenmoor — Running in background");
  EXPECT_EQ(app.tray->tooltip.size(), 36u);
  ASSERT_EQ(app.tray->menu.items.size(), 2u);
  EXPECT_EQ(app.tray->menu.items[0].id, "show");
  EXPECT_EQ(app.tray->menu.items[0].text, "Show Window");
  EXPECT_EQ(app.tray->menu.items[1].id, "quit");
  EXPECT_EQ(app.tray->menu.items[1].text, "Quit Calvenmoor");
  EXPECT_TRUE(app.tray->menu.items[0].enabled && app.tray->menu.items[1].enabled);
  // Setup registers exactly one window event handler.
  EXPECT_EQ(app.window.handlers.size(), 1u);
}

TEST_F(TraySetupTest, QuitClearsSleepPreventionPrintsAndExitsZero) {
  FakeApp app;
  ASSERT_TRUE(setup(app));
  app.tray->on_menu(app, "quit");
  EXPECT_EQ(cleared_, 1);
  // Quit clears sleep prevention before exiting with code 0.
  EXPECT_EQ(app.exit_code, 0);
  auto printed = lines();
  EXPECT_NE(std::find(printed.begin(), printed.end(), "😴 Windows sleep prevention cleared (ES_CONTINUOUS)"),
            printed.end());
}

TEST_F(TraySetupTest, ShowAndLeftReleaseBringTheWindowBackOtherEventsDoNothing) {
  FakeApp app;
  ASSERT_TRUE(setup(app));
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  // Only the release of the left button on a plain click shows the window. A press, other buttons,
  // double clicks and pointer movement do nothing.
  for (Case c : {Case{{K::click, B::left, S::up}, true}, Case{{K::click, B::left, S::down}, false},
                 Case{{K::click, B::right, S::up}, false}, Case{{K::click, B::middle, S::up}, false},
                 Case{{K::double_click, B::left, S::up}, false}, Case{{K::enter, B::left, S::up}, false},
                 Case{{K::move, B::left, S::up}, false}, Case{{K::leave, B::left, S::up}, false}}) {
    // The flags are reset before each case, so each expectation sees only that event's effect.
    app.window.visible = false;
    app.window.focus_requests = 0;
    app.tray->on_icon(app, c.event);
    EXPECT_EQ(app.window.visible, c.shows);
    // Showing always comes with exactly one focus request.
    EXPECT_EQ(app.window.focus_requests, c.shows ? 1 : 0);
  }
  app.window.visible = false;
  app.tray->on_menu(app, "show");
  EXPECT_TRUE(app.window.visible);
  EXPECT_EQ(app.window.focus_requests, 1);
  app.tray->on_menu(app, "show");  // already shown: brought to the front again
  EXPECT_EQ(app.window.focus_requests, 2);
  app.tray->on_menu(app, "Quit");  // ids compare exactly
  app.tray->on_menu(app, "other");
  EXPECT_FALSE(app.exit_code);
}

TEST_F(TraySetupTest, CloseHidesWhileATrayHostShowsTheIconElseMinimises) {
  FakeApp app;
  ASSERT_TRUE(setup(app));
  // With a tray host present, closing hides the window and stops the close. The app keeps running,
  // so no exit code is set.
  EXPECT_TRUE(app.window.request_close());
  EXPECT_FALSE(app.window.visible);
  EXPECT_FALSE(app.exit_code);

  app.window.visible = true;
  app.hosted = false;
  // Without a tray host, the close is still stopped, but the window is minimised instead of
  // hidden.
  EXPECT_TRUE(app.window.request_close());
  EXPECT_TRUE(app.window.visible);
  EXPECT_TRUE(app.window.minimized);

  WindowEvent other(WindowEvent::Kind::other);
  // The handler leaves events that are not close requests alone.
  app.window.handlers[0](other);
  EXPECT_FALSE(other.close_prevented());
}

TEST_F(TraySetupTest, MissingWindowOnlySkipsTheCloseHandler) {
  FakeApp app;
  app.has_window = false;
  ASSERT_TRUE(setup(app));
  app.tray->on_menu(app, "show");  // nothing to show, nothing fails
  // No window means no close handler, while the tray is still built.
  EXPECT_TRUE(app.window.handlers.empty());
}

// The daemon binds the LAN port; inside the test's private network namespace it is free.
TEST_F(TraySetupTest, LanDaemonStartsAfterTheTrayAndNotAtAllWhenTheTrayFails) {
  FakeApp broken;
  broken.tray_error = "failed to create the tray icon: no session bus";
  auto failed = setup(broken);
  ASSERT_FALSE(failed);
  // The tray's error text is passed back unchanged, and nothing is registered on the window.
  EXPECT_EQ(failed.error(), "failed to create the tray icon: no session bus");
  EXPECT_TRUE(broken.window.handlers.empty());

  FakeApp app;
  ASSERT_TRUE(setup(app));
  const std::string started = "Starting Calvenmoor Desktop Local P2P daemon...";
  // The daemon starts asynchronously, so the test polls for its start line for up to 300 × 100 ms,
  // that is 30 seconds.
  for (int i = 0; i < 300; ++i) {
    auto printed = lines();
    if (std::find(printed.begin(), printed.end(), started) != printed.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto printed = lines();
  // The line must appear exactly once. The broken app above printed none, so a failed tray keeps
  // the daemon from starting.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), started), 1);
}

}  // namespace
}  // namespace calvenmoor
