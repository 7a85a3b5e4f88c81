/*
 * A mutex-guarded stack of at most `kept` cleared buffers: take pops the newest, or returns an
 * empty string when none is spare.
 */
#include "util/channel_message.hpp"

namespace calvenmoor {

std::string MessageBuffers::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::string buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void MessageBuffers::give_back(std::string buffer) {
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (spare_.size() < kept_) spare_.push_back(std::move(buffer));
}

}  // namespace calvenmoor
