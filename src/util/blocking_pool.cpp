#include "util/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace calvenmoor {

// Shared with every thread of the pool, so a thread that is ending never touches freed memory.
struct BlockingPool::State {
  std::size_t max_threads;
  std::chrono::milliseconds keep_alive;
  std::mutex mutex;
  std::condition_variable work_ready;  // a call was queued, or the pool is stopping
  std::condition_variable settled;     // a call ended, or a thread ended
  std::deque<Call> calls;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

thread_local const BlockingPool::State* current_pool = nullptr;

void run_thread(std::shared_ptr<BlockingPool::State> state) {
  current_pool = state.get();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->calls.empty()) {
      BlockingPool::Call call = std::move(state->calls.front());
      state->calls.pop_front();
      lock.unlock();
      try {
        call();
      } catch (...) {
      }
      call = nullptr;  // what the call holds goes before the pool counts it as done
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    state->settled.notify_all();
    const bool woken = state->work_ready.wait_for(lock, state->keep_alive,
                                                  [&] { return !state->calls.empty() || state->stopping; });
    --state->idle;
    if (!woken) break;  // idle for the whole keep-alive
  }
  --state->threads;
  state->settled.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() {
  std::deque<Call> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->calls);
  state_->work_ready.notify_all();
  state_->settled.wait(lock, [&] { return state_->threads == 0; });
  lock.unlock();
  // Destroyed outside the lock: what a call holds may post to this pool as it goes.
  dropped.clear();
}

void BlockingPool::post(Call call) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  state_->calls.push_back(std::move(call));
  // Each idle thread takes one queued call; calls beyond them get threads of their own.
  if (state_->calls.size() <= state_->idle) {
    state_->work_ready.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // the call waits for a thread
  try {
    std::thread(run_thread, state_).detach();
    ++state_->threads;
  } catch (const std::system_error&) {
    // No thread now: the call waits for one that is running (there is none only when
    // nothing runs at all, and then the next post tries again).
  }
}

void BlockingPool::join() {
  std::unique_lock lock(state_->mutex);
  state_->settled.wait(lock, [&] { return state_->calls.empty() && state_->idle == state_->threads; });
}

bool BlockingPool::running_in_this_thread() const { return current_pool == state_.get(); }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace calvenmoor
