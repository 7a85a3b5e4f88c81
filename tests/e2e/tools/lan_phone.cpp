// Test tool: a phone on the LAN that pairs as a trusted device and starts a download, then
// stops reading, so the download stays in flight with the PC waiting on it.
//   lan_phone public-key <secret key>
//     prints the public key of a base64 secret key (the key to pin before the PC starts)
//   lan_phone download <secret key> <device id> <PC public key> <path>
//     connects to 127.0.0.1:8765, handshakes as <device id> (trusted, with its key pinned),
//     asks for <path>, prints "downloading" once FILE_START and the first chunk have come,
//     and then holds the connection without reading until it is killed or the PC goes away.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "identity/keys.hpp"
#include "integration/phone_client.hpp"

namespace {

using namespace calvenmoor;

int fail(const std::string& why) {
  std::fprintf(stderr, "lan_phone: %s\n", why.c_str());
  return 1;
}

int download(const SecretKey& secret, const std::string& device_id, const PublicKey& pc_key, const std::string& path) {
  testing::Phone phone(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8765), device_id,
                       pc_key);
  phone.use_secret_key(secret);
  if (!phone.pair()) return fail("the handshake was not accepted");
  phone.send_command({{"action", "DOWNLOAD_FILE"}, {"path", path}});
  Json start = phone.read_sealed();
  if (start.value("type", "") != "FILE_START") return fail("no FILE_START: " + start.dump());
  if (!phone.read()) return fail("no first chunk");
  std::printf("downloading\n");
  std::fflush(stdout);
  // The PC sees a phone that has stopped reading; its socket stays open until the end.
  ::pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return fail("libsodium");
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "public-key" && argc == 3) || (mode == "download" && argc == 6))) {
    std::fprintf(stderr, "usage: lan_phone public-key SECRET | lan_phone download SECRET DEVICE_ID PC_KEY PATH\n");
    return 2;
  }
  auto secret = decode_key(argv[2]);
  if (!secret) return fail("the secret key is not base64 of 32 bytes");
  if (mode == "public-key") {
    std::printf("%s\n", encode_key(derive_public_key(*secret)).c_str());
    return 0;
  }
  auto pc_key = decode_key(argv[4]);
  if (!pc_key) return fail("the PC's public key is not base64 of 32 bytes");
  try {
    return download(*secret, argv[3], *pc_key, argv[5]);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
