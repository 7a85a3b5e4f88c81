#include "util/runtime.hpp"

#include <exception>

namespace calvenmoor {

std::expected<std::unique_ptr<ProgramRuntime>, std::string> ProgramRuntime::create(unsigned worker_count) {
  try {
    std::unique_ptr<ProgramRuntime> runtime(new ProgramRuntime());
    if (worker_count == 0) worker_count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < worker_count; ++i) {
      runtime->workers_.emplace_back([ctx = &runtime->context_] { ctx->run(); });
    }
    return runtime;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

ProgramRuntime::~ProgramRuntime() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace calvenmoor
