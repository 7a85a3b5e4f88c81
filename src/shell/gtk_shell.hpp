#pragma once
// The GTK and WebKit side of the shell (internal to src/shell/).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/page_calls.hpp"
#include "shell/shell.hpp"
#include "util/runtime.hpp"

namespace calvenmoor::shell {

class TrayIcon;
struct TrayIconDeleter {
  void operator()(TrayIcon* tray) const;
};
using TrayIconPtr = std::unique_ptr<TrayIcon, TrayIconDeleter>;

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(std::string label, GtkWindow* window) : label_(std::move(label)), window_(window) {}
  void set_view(WebKitWebView* view) { view_ = view; }
  bool show() override;
  bool set_focus() override;
  bool hide() override;
  bool minimize() override;
  void on_window_event(WindowEventHandler handler) override { handlers_.push_back(std::move(handler)); }

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Runs the handlers; true when one of them stopped the closing.
  bool dispatch_close_request();
  // What the page was last sent for each call without arguments.
  ReplyMemo& reply_memo() { return reply_memo_; }

 private:
  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_ = nullptr;
  std::vector<WindowEventHandler> handlers_;
  ReplyMemo reply_memo_;
};

class GtkShellApp final : public App {
 public:
  GtkShellApp(AppContext context, std::vector<Facility> facilities, ManagedState state,
              CommandHandler handler);
  ~GtkShellApp() override;

  Window* get_window(std::string_view label) override;
  std::expected<void, std::string> build_tray(TrayIconSpec spec) override;
  bool tray_hosted() const override;
  void exit(int code) override;
  const AppContext& context() const override { return context_; }

  std::expected<void, std::string> create_window(const MainWindowSettings& settings);
  int exit_code() const { return exit_code_; }

  // The bridge (webview.cpp): one call of a message of the page, answered through `reply`.
  void handle_page_call(GtkShellWindow& window, const PageCall& call, Reply reply);

 private:
  void call_facility(GtkShellWindow& window, const std::string& key, const Json& args, Reply reply);
  boost::asio::any_io_executor async_runtime();

  AppContext context_;
  std::vector<Facility> facilities_;
  ManagedState state_;
  CommandHandler handler_;
  std::vector<std::unique_ptr<GtkShellWindow>> windows_;
  TrayIconPtr tray_;
  std::unique_ptr<ProgramRuntime> runtime_;  // the shell's own, created on first use
  WebKitWebContext* web_context_ = nullptr;
  int exit_code_ = 0;
};

// The scheme under which the asset table is served: calvenmoor://localhost/<path>.
inline constexpr const char* kAssetScheme = "calvenmoor";
inline constexpr const char* kAssetOrigin = "calvenmoor://localhost";

// The one web context: persistent storage under the data folder and the asset scheme.
WebKitWebContext* create_web_context(GtkShellApp& app);
// The web view of `window`, its bridge wired to `app`; loads `url` of the asset scheme.
WebKitWebView* create_web_view(GtkShellApp& app, WebKitWebContext* context, GtkShellWindow& window,
                               const std::string& url);

// The tray icon: a StatusNotifierItem on the session bus with a dbusmenu menu (tray.cpp).
std::expected<TrayIconPtr, std::string> create_tray_icon(App& app, TrayIconSpec spec);
bool tray_icon_hosted(const TrayIcon& tray);

// Calls `fn` on the main thread (from any thread).
void invoke_on_main(std::function<void()> fn);

}  // namespace calvenmoor::shell
