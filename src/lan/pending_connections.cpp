#include "lan/pending_connections.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace calvenmoor {

struct PendingConnections::Registry {
  struct Waiting {
    std::uint64_t id;  // rises with every admission, so the front of a source's list is its oldest
    std::function<void()> close;
  };

  Registry(std::size_t total, std::size_t per_source)
      : total_limit(std::max<std::size_t>(total, 1)), per_source_limit(std::max<std::size_t>(per_source, 1)) {}

  // The oldest waiting connection of `source`, taken out of the registry.
  std::function<void()> take_oldest(std::map<boost::asio::ip::address, std::deque<Waiting>>::iterator source) {
    auto close = std::move(source->second.front().close);
    source->second.pop_front();
    if (source->second.empty()) sources.erase(source);
    --total;
    return close;
  }

  const std::size_t total_limit;
  const std::size_t per_source_limit;
  mutable std::mutex mutex;
  std::map<boost::asio::ip::address, std::deque<Waiting>> sources;
  std::size_t total = 0;
  std::uint64_t next_id = 0;
};

PendingConnections::Place::Place(std::shared_ptr<Registry> registry, boost::asio::ip::address source, std::uint64_t id)
    : registry_(std::move(registry)), source_(source), id_(id) {}

PendingConnections::Place& PendingConnections::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    source_ = other.source_;
    id_ = other.id_;
  }
  return *this;
}

void PendingConnections::Place::release() noexcept {
  if (!registry_) return;
  const auto registry = std::move(registry_);
  std::function<void()> unused;  // destroyed after the lock is released
  std::lock_guard lock(registry->mutex);
  auto source = registry->sources.find(source_);
  if (source == registry->sources.end()) return;  // its place was given to a newcomer
  auto& waiting = source->second;
  auto entry = std::ranges::find(waiting, id_, &Registry::Waiting::id);
  if (entry == waiting.end()) return;
  unused = std::move(entry->close);
  waiting.erase(entry);
  if (waiting.empty()) registry->sources.erase(source);
  --registry->total;
}

PendingConnections::PendingConnections(std::size_t total, std::size_t per_source)
    : registry_(std::make_shared<Registry>(total, per_source)) {}

std::optional<PendingConnections::Place> PendingConnections::admit(const boost::asio::ip::address& source,
                                                                   std::function<void()> close) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(registry_->mutex);
    Registry& registry = *registry_;
    auto mine = registry.sources.find(source);
    const std::size_t held = mine == registry.sources.end() ? 0 : mine->second.size();
    if (held >= registry.per_source_limit) {
      evicted = registry.take_oldest(mine);
    } else if (registry.total >= registry.total_limit) {
      auto largest = std::ranges::max_element(registry.sources, {}, [](const auto& entry) { return entry.second.size(); });
      if (largest->second.size() <= held) return std::nullopt;
      evicted = registry.take_oldest(largest);
    }
    id = registry.next_id++;
    registry.sources[source].push_back({id, std::move(close)});
    ++registry.total;
  }
  if (evicted) evicted();
  return Place(registry_, source, id);
}

std::size_t PendingConnections::size() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->total;
}

}  // namespace calvenmoor
