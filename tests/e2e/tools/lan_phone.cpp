// Test tool: a phone on the LAN that pairs as a trusted device and downloads a file.
//   lan_phone public-key <secret key>
//     prints the public key of a base64 secret key (the key to pin before the PC starts)
//   lan_phone download <secret key> <device id> <PC public key> <path>
//     connects to 127.0.0.1:8765, handshakes as <device id> (trusted, with its key pinned),
//     asks for <path>, prints "downloading" once FILE_START and the first chunk have come,
//     and then holds the connection without reading until it is killed or the PC goes away.
//   lan_phone fetch <secret key> <device id> <PC public key> <path> <output>
//     the same, but reads every chunk, opens it and writes its bytes to <output> in order;
//     prints "fetched <bytes> bytes in <chunks> chunks".
//   lan_phone list <secret key> <device id> <PC public key> <path>
//     the handshake (HANDSHAKE_ACK), then READ_DIR of <path>; prints "listed <n> entries".
//   lan_phone upload-half <secret key> <device id> <PC public key> <folder> <name>
//     uploads the first 5 of 10 chunks of 256 KiB as <folder>/<name>, prints "uploading" once
//     a PING after them is answered (so the PC has written them), and then holds the
//     connection until it is killed or the PC goes away.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

#include "files/chunk_frame.hpp"
#include "identity/keys.hpp"
#include "integration/phone_client.hpp"

namespace {

using namespace calvenmoor;

int fail(const std::string& why) {
  std::fprintf(stderr, "lan_phone: %s\n", why.c_str());
  return 1;
}

const boost::asio::ip::tcp::endpoint kDaemon(boost::asio::ip::make_address("127.0.0.1"), 8765);

// Pairs `phone` with `secret` and asks for `path`: its FILE_START.
Json start_download(testing::Phone& phone, const SecretKey& secret, const std::string& path) {
  phone.use_secret_key(secret);
  if (!phone.pair()) throw std::runtime_error("the handshake was not accepted");
  phone.send_command({{"action", "DOWNLOAD_FILE"}, {"path", path}});
  Json start = phone.read_sealed();
  if (start.value("type", "") != "FILE_START") throw std::runtime_error("no FILE_START: " + start.dump());
  return start;
}

int fetch(const SecretKey& secret, const std::string& device_id, const PublicKey& pc_key, const std::string& path,
          const std::string& output) {
  testing::Phone phone(kDaemon, device_id, pc_key);
  const Json start = start_download(phone, secret, path);
  const std::uint64_t chunks = start.at("totalChunks");
  std::ofstream out(output, std::ios::binary);
  std::uint64_t bytes = 0;
  for (std::uint64_t index = 0; index < chunks; ++index) {
    Json chunk = phone.read_sealed();
    if (chunk.value("type", "") != "FILE_CHUNK" || chunk.value("chunkIndex", -1) != static_cast<std::int64_t>(index)) {
      return fail("chunk " + std::to_string(index) + " is not next: " + chunk.dump().substr(0, 200));
    }
    const std::string data = phone.open(chunk.at("nonce").get<std::string>(), chunk.at("data").get<std::string>());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    bytes += data.size();
  }
  if (!out.flush()) return fail("cannot write " + output);
  std::printf("fetched %llu bytes in %llu chunks\n", static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(chunks));
  return 0;
}

int download(const SecretKey& secret, const std::string& device_id, const PublicKey& pc_key, const std::string& path) {
  testing::Phone phone(kDaemon, device_id, pc_key);
  start_download(phone, secret, path);
  if (!phone.read()) return fail("no first chunk");
  std::printf("downloading\n");
  std::fflush(stdout);
  // The PC sees a phone that has stopped reading; its socket stays open until the end.
  ::pause();
  return 0;
}

int list(const SecretKey& secret, const std::string& device_id, const PublicKey& pc_key, const std::string& path) {
  testing::Phone phone(kDaemon, device_id, pc_key);
  phone.use_secret_key(secret);
  if (!phone.pair()) return fail("the handshake was not accepted");
  phone.send_command({{"action", "READ_DIR"}, {"path", path}});
  const Json reply = phone.read_sealed();
  if (reply.value("status", "") != "SUCCESS") return fail("READ_DIR failed: " + reply.dump());
  std::printf("listed %zu entries\n", reply.at("files").size());
  return 0;
}

int upload_half(const SecretKey& secret, const std::string& device_id, const PublicKey& pc_key,
                const std::string& folder, const std::string& name) {
  constexpr std::uint64_t kChunks = 10;
  const std::string payload(256 * 1024, 'u');
  testing::Phone phone(kDaemon, device_id, pc_key);
  phone.use_secret_key(secret);
  if (!phone.pair()) return fail("the handshake was not accepted");
  for (std::uint64_t index = 0; index < kChunks / 2; ++index) {
    const Json header = {{"transferId", "half-upload"}, {"fileName", name},
                         {"fileSize", kChunks * payload.size()}, {"chunkIndex", index},
                         {"totalChunks", kChunks}, {"destinationFolder", folder}};
    phone.send_binary(build_chunk_frame(header.dump(), payload));
  }
  // Messages of one connection are handled in order: the answer comes after the chunks.
  phone.send_ping();
  if (!phone.next_is_pong()) return fail("no answer to the PING after the chunks");
  std::printf("uploading\n");
  std::fflush(stdout);
  ::pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return fail("libsodium");
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "public-key" && argc == 3) || ((mode == "download" || mode == "list") && argc == 6) ||
        ((mode == "fetch" || mode == "upload-half") && argc == 7))) {
    std::fprintf(stderr,
                 "usage: lan_phone public-key SECRET | lan_phone download SECRET DEVICE_ID PC_KEY PATH\n"
                 "       lan_phone fetch SECRET DEVICE_ID PC_KEY PATH OUTPUT | lan_phone list SECRET DEVICE_ID PC_KEY PATH\n"
                 "       lan_phone upload-half SECRET DEVICE_ID PC_KEY FOLDER NAME\n");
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
    if (mode == "fetch") return fetch(*secret, argv[3], *pc_key, argv[5], argv[6]);
    if (mode == "list") return list(*secret, argv[3], *pc_key, argv[5]);
    if (mode == "upload-half") return upload_half(*secret, argv[3], *pc_key, argv[5], argv[6]);
    return download(*secret, argv[3], *pc_key, argv[5]);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
