#pragma once
// Calls one UI command the way the shell does and waits (generously) for its reply.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/ui_commands.hpp"

namespace calvenmoor::testing {

using UiOutcome = std::expected<std::string, std::string>;

// Starts the call and answers the reply's future; tasks run on `runtime`.
inline std::future<UiOutcome> start_ui_command(const std::string& name, Json args,
                                               const shell::ManagedState& state,
                                               boost::asio::any_io_executor runtime) {
  auto promise = std::make_shared<std::promise<UiOutcome>>();
  auto future = promise->get_future();
  shell::Invocation invocation{name, std::move(args), &state, std::move(runtime),
                               [promise](UiOutcome outcome) { promise->set_value(std::move(outcome)); }};
  shell::dispatch_command(dispatch_ui_command, invocation);
  return future;
}

inline UiOutcome call_ui_command(const std::string& name, Json args, const shell::ManagedState& state,
                                 boost::asio::any_io_executor runtime) {
  auto future = start_ui_command(name, std::move(args), state, std::move(runtime));
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return std::unexpected("no reply");
  return future.get();
}

}  // namespace calvenmoor::testing
