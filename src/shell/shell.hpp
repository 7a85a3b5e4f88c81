#pragma once
// The desktop shell: one window with the embedded web interface, a tray icon, and the
// bridge through which the page calls the program's commands and the shell's facilities.
// This header is free of GTK so that the program's handlers can be driven by tests; the
// GTK and WebKit side lives in the shell's .cpp files.
//
// Threads: `run`, the window and tray handlers, the command handler and every App/Window
// call happen on the main thread. `Invocation::reply` may be called from any thread; the
// reply is delivered on the main thread.
#include <any>
#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/app_context.hpp"
#include "util/json.hpp"

namespace calvenmoor::shell {

// The application's managed state: one value per type.
class ManagedState {
 public:
  template <typename T>
  std::expected<void, std::string> manage(T value) {
    auto [it, inserted] = values_.try_emplace(typeid(T), std::move(value));
    if (!inserted)
      return std::unexpected(std::string("state for type '") + typeid(T).name() + "' is already managed");
    return {};
  }
  template <typename T>
  const T* get() const {
    auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::map<std::type_index, std::any> values_;
};

// A call's outcome: the reply as JSON text, or the error text. Callable from any thread.
using Reply = std::function<void(std::expected<std::string, std::string>)>;

// One call of a program command from the page.
struct Invocation {
  std::string command;
  Json args;  // the argument object
  const ManagedState* state = nullptr;
  boost::asio::any_io_executor async_runtime;  // the shell's own runtime, for commands that run as tasks
  Reply reply;
};

// Answers whether it handled the call; the shell fails an unhandled call with "Command {} not found".
using CommandHandler = std::function<bool(Invocation&)>;

// How the shell hands one call to the program: `handler`, and the not-found error for a call
// that it did not handle.
void dispatch_command(const CommandHandler& handler, Invocation& call);

class WindowEvent {
 public:
  enum class Kind { close_requested, other };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};
struct Menu {
  std::vector<MenuItem> items;  // in menu order
};

class App;
using TrayMenuHandler = std::function<void(App&, std::string_view item_id)>;
using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;

struct TrayIconSpec {
  const IconPixels* icon = nullptr;
  Menu menu;
  std::string tooltip;
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
};

// A window found by its label. Requests answer whether they were carried out.
class Window {
 public:
  virtual ~Window() = default;
  virtual bool show() = 0;
  virtual bool set_focus() = 0;
  virtual bool hide() = 0;
  virtual bool minimize() = 0;
  virtual void on_window_event(WindowEventHandler handler) = 0;
};

// The running application.
class App {
 public:
  virtual ~App() = default;
  virtual Window* get_window(std::string_view label) = 0;
  // The tray icon; the shell keeps it until the process ends.
  virtual std::expected<void, std::string> build_tray(TrayIconSpec spec) = 0;
  // Whether a StatusNotifierWatcher shows the tray icon, so a hidden window can be reached.
  virtual bool tray_hosted() const = 0;
  // Leaves the event loop; `run` then answers `code`.
  virtual void exit(int code) = 0;
  virtual const AppContext& context() const = 0;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;

enum class Facility { dialog, opener };

// Web engine settings that only the environment carries; call before any thread starts. Turns
// off WebKit's poll of the system's memory figures in this process, a wake-up and a read of
// /proc every second even when the window is hidden (the web process still watches its own
// memory). A value the user set is kept.
void prepare_web_engine_environment();

class Builder {
 public:
  Builder& facility(Facility which);
  template <typename T>
  Builder& manage(T value) {
    if (auto done = state_.manage(std::move(value)); !done && error_.empty()) error_ = done.error();
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);

  // Starts the event loop; once it runs, creates the windows of the context and runs the
  // setup hook once. Answers the code given to App::exit, or the error that stopped it.
  std::expected<int, std::string> run(AppContext context);

 private:
  std::vector<Facility> facilities_;
  ManagedState state_;
  CommandHandler handler_;
  SetupHook setup_;
  std::string error_;
};

}  // namespace calvenmoor::shell
