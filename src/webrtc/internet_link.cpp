#include "webrtc/internet_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/offers.hpp"
#include "webrtc/signaling.hpp"

namespace calvenmoor {

boost::asio::awaitable<void> run_internet_link(std::shared_ptr<CryptoState> state, InternetLinkSettings settings) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto offers = std::make_shared<WebRtcOffers>(state, settings.stun_server, executor);
  // The signaling socket's reader and writer share one strand. The manager's task is built
  // before the co_await: GCC 12 destroys temporaries inside a co_await expression twice.
  auto manager = run_webrtc_manager(std::move(state), std::move(settings.signaling), std::move(offers));
  co_await boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(manager), boost::asio::use_awaitable);
}

}  // namespace calvenmoor
