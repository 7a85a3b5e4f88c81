#include "discovery/mdns.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "discovery/avahi_responder.hpp"
#include "identity/keys.hpp"
#include "identity/pairing.hpp"
#include "platform/network.hpp"
#include "util/blocking_task.hpp"
#include "util/print.hpp"
#include "util/runtime.hpp"

namespace calvenmoor {
namespace {

// Responders live until the process ends: the service is never withdrawn and the browse
// never stopped. Made after the blocking pool, so destroyed before it: that disconnects the
// consumers' channels, and the pool's threads can then be joined.
class ResponderKeeper {
 public:
  static ResponderKeeper& instance() {
    blocking_pool();
    static ResponderKeeper keeper;
    return keeper;
  }
  void keep(std::shared_ptr<MdnsResponder> responder) {
    std::lock_guard lock(mutex_);
    responders_.push_back(std::move(responder));
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<MdnsResponder>> responders_;
};

void start_mdns_discovery(const CryptoState& state) {
  auto responder = MdnsResponder::create();
  if (!responder) {
    eprint_fmt("Failed to create mdns daemon: {}", responder.error());
    return;
  }
  const std::string address = default_route_ipv4().value_or("127.0.0.1");
  auto record = make_mdns_service_record(MDNS_SERVICE_TYPE, state.device_id, state.device_id + ".local.", address,
                                         LAN_PORT, {{"publicKey", encode_key(state.public_key)}});
  if (!record) {
    eprint_fmt("Failed to build mdns service record: {}", record.error());
    return;
  }
  ResponderKeeper::instance().keep(*responder);

  if (auto registered = (*responder)->register_service(*record); registered) {
    print_fmt("✅ mDNS Service registered: {}", state.device_id);
  } else {
    eprint_fmt("❌ mDNS Registration failed: {}", registered.error());
  }

  auto events = (*responder)->browse(MDNS_SERVICE_TYPE);
  if (!events) {
    eprint_fmt("❌ mDNS Browse failed: {}", events.error());
    return;
  }
  print_fmt("🔍 Browsing for mDNS services of type {}", MDNS_SERVICE_TYPE);
  boost::asio::post(blocking_pool(), [events = std::move(*events), address] { log_mdns_discoveries(*events, address); });
}

}  // namespace

boost::asio::awaitable<void> run_mdns_discovery(std::shared_ptr<CryptoState> state) {
  // The responder's calls are blocking round trips to the daemon: kept off the workers.
  // The lambda holds only a reference: the state lives in this frame until it returns.
  co_await run_blocking([&state] {
    start_mdns_discovery(*state);
    return true;
  });
}

}  // namespace calvenmoor
