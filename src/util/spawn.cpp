/*
 * Inspects an escaped exception by rethrowing it and catching it by type: one function prints it
 * with the task's name, the other tells cancellation from failure.
 */
#include "util/spawn.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "util/print.hpp"

namespace calvenmoor {

void report_escaped_exception(const std::string& task_name, const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& error) {
    eprint_fmt("Task {} ended by an exception: {}", task_name, error.what());
  } catch (...) {
    eprint_fmt("Task {} ended by an unknown exception", task_name);
  }
}

bool is_cancellation(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const boost::system::system_error& error) {
    // Any other system error code counts as a failure, not a cancellation.
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace calvenmoor
