/*
 * Runs the GTK side of the shell. Builder collects facilities, the command handler and a setup
 * hook. run names the program, starts GTK and builds a GtkShellApp, then a one-shot idle callback
 * on the running loop creates each configured window and calls the setup hook. GtkShellApp owns
 * the windows, the lazily made web context, the tray and the async runtime. GtkShellWindow wraps
 * one GtkWindow with its webview and forwards close requests to its handlers, and invoke_on_main
 * queues work onto the GLib main loop.
 */
#include <glib.h>

#include "shell/gtk_shell.hpp"

namespace calvenmoor::shell {
namespace {

// The pixbuf is RGBA with 8 bits per channel, 32 by 32 pixels, in rows of 32 * 4 = 128 bytes. It
// has no destroy function because the pixels are static.
GdkPixbuf* icon_pixbuf(const IconPixels& pixels) {
  // The pixbuf refers to the static pixels; nothing is copied.
  return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                  kIconSize * 4, nullptr, nullptr);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // Returning TRUE stops GTK's default handler, so the window stays open when a close handler
  // prevented the close.
  return static_cast<GtkShellWindow*>(data)->dispatch_close_request() ? TRUE : FALSE;
}

// The window's class (X11) and application id (Wayland) are the identifier, as the desktop
// entry's StartupWMClass and file name say, so docks and task bars find its icon and name.
// The program name is set before GTK starts; the class after, as GTK's start sets it from the
// program name with a capital first letter.
void name_program(const AppContext& context) {
  g_set_prgname(context.config.identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());
}

void name_program_class(const AppContext& context) {
  gdk_set_program_class(context.config.identifier.c_str());
}

}  // namespace

void invoke_on_main(std::function<void()> fn) {
  // The function is moved to the heap so it outlives this call. GLib runs it once on the default
  // main context, at once if the calling thread owns that context, and the destroy callback
  // deletes it afterwards.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool GtkShellWindow::show() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  return true;
}

bool GtkShellWindow::set_focus() {
  gtk_window_present(window_);
  return true;
}

bool GtkShellWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  return true;
}

bool GtkShellWindow::minimize() {
  gtk_window_iconify(window_);
  return true;
}

bool GtkShellWindow::dispatch_close_request() {
  WindowEvent event(WindowEvent::Kind::close_requested);
  // Every handler sees the same event, so a close prevented by any one of them stays prevented.
  for (auto& handler : handlers_) handler(event);
  return event.close_prevented();
}

GtkShellApp::GtkShellApp(AppContext context, std::vector<Facility> facilities, ManagedState state,
                         CommandHandler handler)
    : context_(std::move(context)),
      facilities_(std::move(facilities)),
      state_(std::move(state)),
      handler_(std::move(handler)) {}

GtkShellApp::~GtkShellApp() = default;

Window* GtkShellApp::get_window(std::string_view label) {
  for (auto& window : windows_) {
    if (window->label() == label) return window.get();
  }
  return nullptr;
}

std::expected<void, std::string> GtkShellApp::build_tray(TrayIconSpec spec) {
  auto tray = create_tray_icon(*this, std::move(spec));
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  return {};
}

bool GtkShellApp::tray_hosted() const { return tray_ && tray_icon_hosted(*tray_); }

void GtkShellApp::exit(int code) {
  exit_code_ = code;
  gtk_main_quit();
}

boost::asio::any_io_executor GtkShellApp::async_runtime() {
  // The runtime is made on first use. When creation fails, an empty executor is returned and the
  // next call tries again.
  if (!runtime_) {
    auto runtime = ProgramRuntime::create(2);
    if (!runtime) return {};
    runtime_ = std::move(*runtime);
  }
  return runtime_->executor();
}

std::expected<void, std::string> GtkShellApp::create_window(const MainWindowSettings& settings) {
  // One web context, made by the first window, is shared by all later windows.
  if (!web_context_) web_context_ = create_web_context(*this);
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) return std::unexpected("failed to create window `" + settings.label + "`");
  GtkWindow* gtk_window = GTK_WINDOW(widget);
  gtk_window_set_title(gtk_window, settings.title.c_str());
  gtk_window_set_default_size(gtk_window, static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
  gtk_window_set_resizable(gtk_window, settings.resizable);
  gtk_window_set_decorated(gtk_window, settings.decorations);
  gtk_window_set_deletable(gtk_window, settings.closable);
  gtk_window_set_keep_above(gtk_window, settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(gtk_window, settings.skip_taskbar);
  gtk_window_set_accept_focus(gtk_window, settings.focus);
  if (settings.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = icon_pixbuf(*context_.default_icon);
  gtk_window_set_icon(gtk_window, icon);
  g_object_unref(icon);

  auto window = std::make_unique<GtkShellWindow>(settings.label, gtk_window);
  WebKitWebView* view = create_web_view(*this, web_context_, *window, settings.url);
  if (view == nullptr) {
    // The widget is destroyed here because the window object is dropped on return and never enters
    // windows_.
    gtk_widget_destroy(widget);
    return std::unexpected("failed to create the webview of window `" + settings.label + "`");
  }
  window->set_view(view);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  // The raw pointer stays valid because the GtkShellWindow itself does not move when its
  // unique_ptr is moved into windows_.
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), window.get());
  if (settings.maximized) gtk_window_maximize(gtk_window);
  if (settings.fullscreen) gtk_window_fullscreen(gtk_window);
  if (settings.visible) gtk_widget_show_all(widget);
  windows_.push_back(std::move(window));
  return {};
}

Builder& Builder::facility(Facility which) {
  facilities_.push_back(which);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::expected<int, std::string> Builder::run(AppContext context) {
  // An error recorded while building stops the run before GTK is touched.
  if (!error_.empty()) return std::unexpected(error_);
  name_program(context);
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("failed to initialise GTK: no display"));
  name_program_class(context);
  GtkShellApp app(std::move(context), std::move(facilities_), std::move(state_), std::move(handler_));

  // Once the loop runs: the windows, then the setup hook, once.
  struct Start {
    GtkShellApp* app;
    SetupHook* setup;
    std::string error;
  } start{&app, &setup_, {}};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* start = static_cast<Start*>(data);
        for (const auto& settings : start->app->context().config.windows) {
          // Windows are made in configuration order. The first failure quits the loop and skips
          // both the remaining windows and the setup hook.
          if (!settings.create) continue;
          if (auto made = start->app->create_window(settings); !made) {
            start->error = made.error();
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }
        }
        // The hook runs only after every created window exists, and an empty hook is skipped.
        if (*start->setup) {
          if (auto done = (*start->setup)(*start->app); !done) {
            start->error = done.error();
            gtk_main_quit();
          }
        }
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  gtk_main();
  // A start-up error wins over any exit code set through exit().
  if (!start.error.empty()) return std::unexpected(start.error);
  return app.exit_code();
}

}  // namespace calvenmoor::shell
