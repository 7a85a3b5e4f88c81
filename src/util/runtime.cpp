#include "util/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

namespace calvenmoor {
namespace {

std::atomic<ProgramRuntime*> current_runtime{nullptr};

}  // namespace

std::expected<std::unique_ptr<ProgramRuntime>, std::string> ProgramRuntime::create(unsigned worker_count) {
  try {
    std::unique_ptr<ProgramRuntime> runtime(new ProgramRuntime());
    current_runtime.store(runtime.get());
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
  // Blocking work still running completes into the stopped (but still living) context.
  blocking_.join();
  ProgramRuntime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
}

unsigned ProgramRuntime::blocking_thread_count() { return std::max(4u, std::thread::hardware_concurrency()); }

boost::asio::thread_pool& blocking_pool() {
  if (ProgramRuntime* runtime = current_runtime.load()) return runtime->blocking();
  static boost::asio::thread_pool fallback(ProgramRuntime::blocking_thread_count());
  return fallback;
}

}  // namespace calvenmoor
