/*
 * Keeps each link's callback in a shared registry map under an increasing id. add returns a
 * Registration holding a weak pointer and the id, which erases the entry when destroyed or
 * assigned over. A Registration may outlive DeviceLinks; once the registry is gone, release does
 * nothing.
 */
#include "util/device_links.hpp"

#include <utility>
#include <vector>

namespace calvenmoor {

struct DeviceLinks::Registry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, EndIfDevice> links;
};

DeviceLinks::DeviceLinks() : registry_(std::make_shared<Registry>()) {}

DeviceLinks::Registration::Registration(Registration&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

DeviceLinks::Registration& DeviceLinks::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DeviceLinks::Registration::~Registration() { release(); }

void DeviceLinks::Registration::release() noexcept {
  auto registry = registry_.lock();
  if (!registry || id_ == 0) return;
  std::lock_guard lock(registry->mutex);
  registry->links.erase(id_);
  id_ = 0;
}

DeviceLinks::Registration DeviceLinks::add(EndIfDevice end_if_device) {
  std::lock_guard lock(registry_->mutex);
  // Ids start at 1 because id 0 marks an empty or moved-from Registration.
  const std::uint64_t id = registry_->next_id++;
  registry_->links.emplace(id, std::move(end_if_device));
  return Registration(registry_, id);
}

void DeviceLinks::end_links_of(const std::string& device_id) {
  std::vector<EndIfDevice> links;
  {
    std::lock_guard lock(registry_->mutex);
    // Callbacks are copied out so they run without the lock, and links may register or release
    // meanwhile.
    for (const auto& [id, link] : registry_->links) links.push_back(link);
  }
  for (const auto& link : links) link(device_id);
}

}  // namespace calvenmoor
