#include "lan/tcp_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace calvenmoor {
namespace {

struct Recorder {
  int* calls;
  void operator()(boost::system::error_code, std::size_t) { ++*calls; }
};

// A read handler marked as a continuation must still complete on its own strand and be
// cancellable through its own slot: losing either would run the library's handlers off the
// connection's strand or leave a read that cannot be cancelled.
TEST(ContinuedRead, KeepsTheWrappedHandlersExecutorAndCancellationSlot) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  boost::asio::cancellation_signal cancel;
  int calls = 0;
  auto handler = boost::asio::bind_cancellation_slot(cancel.slot(),
                                                     boost::asio::bind_executor(strand, Recorder{&calls}));
  ContinuedRead<decltype(handler)> read{handler};

  EXPECT_TRUE(boost::asio::get_associated_executor(read, io.get_executor()) == strand);
  EXPECT_TRUE(boost::asio::get_associated_cancellation_slot(read).is_connected());
  EXPECT_TRUE(boost_asio_handler_cont_helpers::is_continuation(read));
  read({}, 0);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace calvenmoor
