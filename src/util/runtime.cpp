#include "util/runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace calvenmoor {
namespace {

// Ties an io_context to the blocking pool of the runtime that owns both.
class BlockingPoolOwner : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit BlockingPoolOwner(boost::asio::execution_context& context) : service(context) {}
  // Set once, before the context's executor is handed to anyone.
  BlockingPool* pool = nullptr;

 private:
  void shutdown() override {}
};

}  // namespace

std::expected<std::unique_ptr<ProgramRuntime>, std::string> ProgramRuntime::create(unsigned worker_count) {
  try {
    std::unique_ptr<ProgramRuntime> runtime(new ProgramRuntime());
    boost::asio::use_service<BlockingPoolOwner>(runtime->context_).pool = &runtime->blocking_;
    if (worker_count == 0) worker_count = default_worker_count();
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
}

unsigned ProgramRuntime::default_worker_count() { return std::thread::hardware_concurrency() / 2 + 1; }

BlockingPool& blocking_pool(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (boost::asio::has_service<BlockingPoolOwner>(context)) {
    if (auto* pool = boost::asio::use_service<BlockingPoolOwner>(context).pool) return *pool;
  }
  return shared_blocking_pool();
}

BlockingPool& shared_blocking_pool() {
  static BlockingPool pool;
  return pool;
}

}  // namespace calvenmoor
