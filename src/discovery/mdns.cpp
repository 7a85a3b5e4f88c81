#include "discovery/mdns.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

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
// never stopped. Made after the process-wide blocking pool, so destroyed before it at exit:
// that disconnects the channels of consumers that run there, and its threads can be joined.
class ResponderKeeper {
 public:
  static ResponderKeeper& instance() {
    shared_blocking_pool();
    static ResponderKeeper keeper;
    return keeper;
  }
  // False once discovery has ended: the responder is not kept and goes with its last handle.
  bool keep(std::shared_ptr<MdnsResponder> responder) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    responders_.push_back(std::move(responder));
    return true;
  }
  void release_all() {
    std::vector<std::shared_ptr<MdnsResponder>> released;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      released.swap(responders_);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<MdnsResponder>> responders_;
  bool ended_ = false;
};

// Starts the responder, which publishes and browses whenever the daemon runs, and the
// browse consumer on `consumers` (the blocking pool of the caller's runtime).
void start_mdns_discovery(const CryptoState& state, BlockingPool& consumers) {
  const std::string address = default_route_ipv4().value_or("127.0.0.1");
  auto record = make_mdns_service_record(MDNS_SERVICE_TYPE, state.device_id, state.device_id + ".local.", address,
                                         LAN_PORT, {{"publicKey", encode_key(state.public_key)}});
  if (!record) {
    eprint_fmt("Failed to build mdns service record: {}", record.error());
    return;
  }
  auto responder = MdnsResponder::start(std::move(*record), MDNS_SERVICE_TYPE);
  if (!responder) {
    eprint_fmt("Failed to create mdns daemon: {}", responder.error());
    return;
  }
  if (!ResponderKeeper::instance().keep(*responder)) return;
  consumers.post([events = (*responder)->events(), address] { log_mdns_discoveries(*events, address); });
}

}  // namespace

void end_mdns_discovery() { ResponderKeeper::instance().release_all(); }

boost::asio::awaitable<void> run_mdns_discovery(std::shared_ptr<CryptoState> state) {
  // The responder's calls are blocking round trips to the daemon: kept off the workers.
  // The lambda holds only a reference: the state lives in this frame until it returns.
  auto& consumers = blocking_pool(co_await boost::asio::this_coro::executor);
  co_await run_blocking([&state, &consumers] {
    start_mdns_discovery(*state, consumers);
    return true;
  });
}

}  // namespace calvenmoor
