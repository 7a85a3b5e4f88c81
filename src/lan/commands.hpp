#pragma once
// Sealed commands on an authenticated LAN connection: opened with the key pinned for the
// device at that moment, then READ_DIR answered on this connection, DOWNLOAD_FILE and
// RESUME_STREAM started as streaming tasks. Anything that does not open or parse, or names
// another action, is ignored without a line.
#include <boost/asio/awaitable.hpp>

#include "identity/sealing.hpp"
#include "lan/connection.hpp"

namespace calvenmoor {

boost::asio::awaitable<void> handle_sealed_command(LanConnection& connection, const EncryptedEnvelope& envelope);

}  // namespace calvenmoor
