#pragma once
// Every task of the program is started through `spawn_task`, so that an exception escaping a
// coroutine is printed once on the error output, naming the task, instead of being dropped
// the way `boost::asio::detached` drops it: a fault that ends a connection's loop, a stream or
// a service then shows in the output and in the tests.
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace calvenmoor {

// Prints "Task {name} ended by an exception: {what}" (or "... an unknown exception").
void report_escaped_exception(const std::string& task_name, const std::exception_ptr& escaped);

// Whether `escaped` is how a cancelled task stops: the operation_aborted system error that its
// next co_await throws. A task that ends so on purpose prints nothing.
bool is_cancellation(const std::exception_ptr& escaped);

// The completion handler of a spawned task: the task's result, if any, is dropped.
struct ReportEscapedException {
  std::string task_name;
  template <typename... Result>
  void operator()(const std::exception_ptr& escaped, Result&&...) const {
    if (escaped) report_escaped_exception(task_name, escaped);
  }
};

// Starts `task` (an awaitable or a function returning one, as co_spawn takes) on `executor`.
template <typename Executor, typename Task>
void spawn_task(Executor&& executor, Task&& task, std::string task_name) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Task>(task),
                        ReportEscapedException{std::move(task_name)});
}

}  // namespace calvenmoor
