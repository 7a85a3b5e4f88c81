/*
 * Keeps the unauthenticated connections in one Registry behind a mutex, shared by
 * PendingConnections and every Place it hands out, so a Place can still release itself after the
 * PendingConnections is gone. Each source address has a deque of connections in progress and a
 * deque of waiting ones; total counts both across all addresses, and an address that holds nothing
 * is erased from the map. admit and Place::release decide under the lock and collect the close and
 * start calls, which run only after the lock is released: a start may drop its Place at once, and
 * that release locks the mutex again.
 */
#include "lan/pending_connections.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace calvenmoor {

struct PendingConnections::Registry {
  struct InProgress {
    std::uint64_t id;  // rises with every place given, so the front of a list is its oldest
    // Set when the place is given and by note_progress; oldest_quiet compares it with now minus
    // the quiet period.
    TimePoint last_progress;
    std::function<void()> close;
  };
  struct Waiting {
    std::function<void()> close;
    // The waiting connection's start is kept here until admit or release hands it a fresh Place.
    std::function<void(Place)> start;
  };
  struct Source {
    std::deque<InProgress> in_progress;
    std::deque<Waiting> waiting;
    std::size_t held() const { return in_progress.size() + waiting.size(); }
  };
  using Sources = std::map<boost::asio::ip::address, Source>;

  // What to do once the lock is released: close the connections that lost their place or turn
  // (their `start` goes with them), start the one that got a place.
  struct Outcome {
    std::vector<std::function<void()>> closes;
    // The start functions of closed waiting connections, kept so that they are destroyed with the
    // Outcome, after the lock is released.
    std::vector<std::function<void(Place)>> dropped;
    std::function<void(Place)> start;
    std::optional<Place> place;
  };

  // Limits below 1 are raised to 1, and an empty clock is replaced by the steady clock.
  Registry(std::size_t total, std::size_t per_source, std::chrono::milliseconds quiet, Clock clock)
      : total_limit(std::max<std::size_t>(total, 1)),
        per_source_limit(std::max<std::size_t>(per_source, 1)),
        quiet_period(quiet),
        now(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

  void forget_if_empty(Sources::iterator source) {
    if (source->second.held() == 0) sources.erase(source);
  }

  // Waiting connections are pushed at the back, so the front is the address's oldest. The caller
  // must call forget_if_empty or keep using the source.
  void take_waiting(Sources::iterator source, Outcome& outcome) {
    auto& waiting = source->second.waiting;
    outcome.closes.push_back(std::move(waiting.front().close));
    outcome.dropped.push_back(std::move(waiting.front().start));
    waiting.pop_front();
    --total;
  }

  // The entry's start was already used when it got its place, so only its close is kept.
  void take_in_progress(Sources::iterator source, std::deque<InProgress>::iterator entry, Outcome& outcome) {
    outcome.closes.push_back(std::move(entry->close));
    source->second.in_progress.erase(entry);
    --total;
  }

  // Room in the total for one more, taken from the address that holds the most; false when
  // the newcomer's own address holds as many.
  bool make_room_in_total(std::size_t newcomer_holds, Outcome& outcome) {
    if (total < total_limit) return true;
    // sources is not empty here: a total at its limit of at least 1 means some address holds a
    // connection.
    auto largest = std::ranges::max_element(sources, {}, [](const auto& entry) { return entry.second.held(); });
    // Example with a total limit of 4: A holds 3 and the newcomer's address B holds 1, so A loses
    // a connection. If A held only 1, then 1 <= 1 and the newcomer is refused. Because largest
    // holds more than the newcomer's address, it is never that address, and the caller's iterator
    // stays valid.
    if (largest->second.held() <= newcomer_holds) return false;
    if (!largest->second.waiting.empty()) {
      take_waiting(largest, outcome);
    } else {
      take_in_progress(largest, largest->second.in_progress.begin(), outcome);
    }
    forget_if_empty(largest);
    return true;
  }

  std::optional<std::deque<InProgress>::iterator> oldest_quiet(Source& source) {
    // The search runs front to back, in order of id, so it picks the oldest place that is quiet,
    // not the one quiet longest. A zero period makes every connection quiet.
    const TimePoint quiet_since = now() - quiet_period;
    auto entry = std::ranges::find_if(source.in_progress,
                                      [&](const InProgress& connection) { return connection.last_progress <= quiet_since; });
    if (entry == source.in_progress.end()) return std::nullopt;
    return entry;
  }

  Place give_place(std::shared_ptr<Registry> self, const boost::asio::ip::address& address, Source& source,
                   std::function<void()> close) {
    // give_place leaves total alone, and each caller accounts for it. The new place starts with
    // last_progress = now, so it is not quiet until the period has passed.
    const std::uint64_t id = next_id++;
    source.in_progress.push_back({id, now(), std::move(close)});
    return Place(std::move(self), address, id);
  }

  const std::size_t total_limit;
  const std::size_t per_source_limit;
  const std::chrono::milliseconds quiet_period;
  const Clock now;
  mutable std::mutex mutex;
  Sources sources;
  std::size_t total = 0;
  std::uint64_t next_id = 0;
  bool stopped = false;
};

PendingConnections::Place::Place(std::shared_ptr<Registry> registry, boost::asio::ip::address source, std::uint64_t id)
    : registry_(std::move(registry)), source_(source), id_(id) {}

PendingConnections::Place& PendingConnections::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // This place is released first, which may start a waiting connection. The moved-from registry_
    // of other is left empty, so its destructor releases nothing.
    release();
    registry_ = std::move(other.registry_);
    source_ = other.source_;
    id_ = other.id_;
  }
  return *this;
}

void PendingConnections::Place::note_progress() noexcept {
  // Nothing to do once released or moved from. A place taken by a newcomer is no longer found by
  // its id below.
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex);
  auto source = registry_->sources.find(source_);
  if (source == registry_->sources.end()) return;
  auto& in_progress = source->second.in_progress;
  auto entry = std::ranges::find(in_progress, id_, &Registry::InProgress::id);
  if (entry != in_progress.end()) entry->last_progress = registry_->now();
}

void PendingConnections::Place::release() noexcept {
  if (!registry_) return;
  // Moving registry_ out makes a second release, such as the destructor's after operator=, do
  // nothing.
  const auto registry = std::move(registry_);
  std::function<void()> unused;  // destroyed after the lock is released
  std::function<void(Place)> start;
  std::optional<Place> next;
  {
    std::lock_guard lock(registry->mutex);
    auto source = registry->sources.find(source_);
    if (source == registry->sources.end()) return;  // its place was given to a newcomer
    auto& in_progress = source->second.in_progress;
    auto entry = std::ranges::find(in_progress, id_, &Registry::InProgress::id);
    // Not found: a newcomer took this place, and take_in_progress has already lowered the total.
    if (entry == in_progress.end()) return;
    unused = std::move(entry->close);
    in_progress.erase(entry);
    --registry->total;
    auto& waiting = source->second.waiting;
    if (!waiting.empty() && !registry->stopped) {
      // The address's oldest waiting connection takes the place; it stays counted in the total.
      start = std::move(waiting.front().start);
      auto close = std::move(waiting.front().close);
      waiting.pop_front();
      next = registry->give_place(registry, source_, source->second, std::move(close));
    }
    registry->forget_if_empty(source);
  }
  // next is set whenever start is, and start runs on the releasing thread.
  if (start) start(std::move(*next));
}

PendingConnections::PendingConnections(std::size_t total, std::size_t per_source,
                                       std::chrono::milliseconds quiet_period, Clock clock)
    : registry_(std::make_shared<Registry>(total, per_source, quiet_period, std::move(clock))) {}

PendingConnections::~PendingConnections() {
  std::vector<std::function<void(Place)>> dropped;  // destroyed after the lock is released
  // Places in progress stay registered: their Place objects hold the registry and release
  // themselves later, and stopped keeps those releases from starting anyone.
  std::lock_guard lock(registry_->mutex);
  registry_->stopped = true;
  for (auto source = registry_->sources.begin(); source != registry_->sources.end();) {
    for (auto& waiting : source->second.waiting) dropped.push_back(std::move(waiting.start));
    registry_->total -= source->second.waiting.size();
    source->second.waiting.clear();
    source = source->second.held() == 0 ? registry_->sources.erase(source) : std::next(source);
  }
}

bool PendingConnections::admit(const boost::asio::ip::address& address, std::function<void()> close,
                               std::function<void(Place)> start) {
  Registry::Outcome outcome;
  {
    std::lock_guard lock(registry_->mutex);
    Registry& registry = *registry_;
    auto source = registry.sources.find(address);
    const std::size_t held = source == registry.sources.end() ? 0 : source->second.held();
    // Example with per_source 2: A has 2 in progress and none is quiet, so the newcomer waits. If
    // 2 were already waiting, A's oldest waiting one is closed instead, and the total is unchanged
    // net.
    const bool at_bound = source != registry.sources.end() && source->second.in_progress.size() >= registry.per_source_limit;
    if (!at_bound) {
      if (!registry.make_room_in_total(held, outcome)) return false;
      // sources[address] creates the entry for an address's first connection.
      outcome.place = registry.give_place(registry_, address, registry.sources[address], std::move(close));
      outcome.start = std::move(start);
    } else if (auto quiet = registry.oldest_quiet(source->second)) {
      // A connection that has done nothing for a while gives up its place: to the address's
      // oldest waiting connection if one waits (the newcomer queues behind the others), else
      // to the newcomer.
      registry.take_in_progress(source, *quiet, outcome);
      auto& waiting = source->second.waiting;
      if (waiting.empty()) {
        outcome.place = registry.give_place(registry_, address, source->second, std::move(close));
        outcome.start = std::move(start);
      } else {
        // The freed place goes to the oldest waiting connection, and the newcomer joins the back
        // of the queue. take_in_progress removed one from the total, and the newcomer adds one
        // below.
        outcome.start = std::move(waiting.front().start);
        outcome.place = registry.give_place(registry_, address, source->second, std::move(waiting.front().close));
        waiting.pop_front();
        waiting.push_back({std::move(close), std::move(start)});
      }
    } else {
      // Every connection of the address is making progress: the newcomer waits its turn.
      if (source->second.waiting.size() >= registry.per_source_limit) {
        // A full waiting list gives up its oldest entry, so the total needs no room.
        registry.take_waiting(source, outcome);
      } else if (!registry.make_room_in_total(held, outcome)) {
        return false;
      }
      source = registry.sources.find(address);  // still there: it holds at least the bound
      source->second.waiting.push_back({std::move(close), std::move(start)});
    }
    // One for the newcomer, whether it got a place or waits. Any removals above have already
    // lowered the total.
    ++registry.total;
  }
  for (auto& closing : outcome.closes) {
    if (closing) closing();
  }
  // outcome.place is set in each branch that sets outcome.start.
  if (outcome.start) outcome.start(std::move(*outcome.place));
  return true;
}

std::size_t PendingConnections::size() const {
  // Counts both places in progress and waiting connections. The destructor subtracts the waiting
  // ones it drops.
  std::lock_guard lock(registry_->mutex);
  return registry_->total;
}

}  // namespace calvenmoor
