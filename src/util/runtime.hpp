#pragma once
// The program's asynchronous runtime: one io_context run by a pool of worker threads, and
// a separate pool for blocking work (file I/O that must not stall the workers; it grows
// with the calls waiting, so a hung file system holds only the calls that touch it). Each runtime
// owns its blocking pool, and blocking work started from its context runs there, so that
// shutting the runtime down waits for that work before the io_context that it completes
// into goes away. Runtimes made side by side (the program's and the shell's) share nothing.
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "util/blocking_pool.hpp"

namespace calvenmoor {

class ProgramRuntime {
 public:
  // Starts `worker_count` threads (0: default_worker_count()).
  static std::expected<std::unique_ptr<ProgramRuntime>, std::string> create(unsigned worker_count = 0);
  // Stops the context, joins the workers, then waits for the blocking pool to finish.
  ~ProgramRuntime();

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  // Half the cores and one more. A LAN download seals its chunks on every worker it can get;
  // with one worker per core, those threads crowd out the connections' writers and whatever
  // else runs on the machine, and downloads were slower (measured with the phone on the same
  // machine: 930 MB/s with 8 workers, 1190 MB/s with 5).
  static unsigned default_worker_count();

  ProgramRuntime(const ProgramRuntime&) = delete;
  ProgramRuntime& operator=(const ProgramRuntime&) = delete;

 private:
  ProgramRuntime() = default;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::vector<std::thread> workers_;
  BlockingPool blocking_;
};

// The blocking pool for work started from `executor`: the pool of the ProgramRuntime whose
// context the executor belongs to, else the process-wide pool below.
BlockingPool& blocking_pool(const boost::asio::any_io_executor& executor);

// The pool for blocking work started from an executor of no ProgramRuntime (a bare
// io_context, as in unit tests). Made on first use, destroyed at exit.
BlockingPool& shared_blocking_pool();

}  // namespace calvenmoor
