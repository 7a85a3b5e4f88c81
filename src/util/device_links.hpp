#pragma once
// The live links of devices (LAN connections, the internet channel) as the owner's Revoke
// sees them: each link registers how to end itself, and revoking a device ends every link
// that then speaks for it. A link decides itself whether it speaks for the device, since a
// connection may authenticate again under another id and the internet channel follows the
// peer that signaling names.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace calvenmoor {

class DeviceLinks {
  struct Registry;

 public:
  // Told the id of each revoked device; ends the link when it speaks for that device. Called on
  // the revoking thread, so it hands the ending to the link's own executor, and must not block.
  using EndIfDevice = std::function<void(const std::string& device_id)>;

  // A link's entry until the link ends: removed when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class DeviceLinks;
    void release() noexcept;
    Registration(std::weak_ptr<Registry> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
    std::weak_ptr<Registry> registry_;
    std::uint64_t id_ = 0;
  };

  DeviceLinks();

  [[nodiscard]] Registration add(EndIfDevice end_if_device);

  // Tells every registered link, outside the registry's lock.
  void end_links_of(const std::string& device_id);

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace calvenmoor
