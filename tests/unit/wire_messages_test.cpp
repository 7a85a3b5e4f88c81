/*
 * Pins the wire format of the messages this side writes and checks how incoming JSON is read. The
 * first test compares each builder's output with exact compact text. The READ_DIR builder that
 * streams entry by entry is checked against the reply built as a single JSON value, for several
 * block sizes. A FILE_CHUNK is opened in two layers, as a receiver would open it. Last, the
 * parsers and kind checks are checked to refuse members of the wrong type rather than fill in
 * defaults.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "identity/base64.hpp"
#include "wire/envelope.hpp"
#include "wire/file_messages.hpp"
#include "wire/internet_messages.hpp"
#include "wire/lan_messages.hpp"

namespace calvenmoor {
namespace {

// Every message this PC writes, with the exact text that phones and the tests of both channels
// rely on: compact, keys in alphabetical order, strings escaped as the JSON library does.
TEST(WireMessages, EachMessageHasItsExactText) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // `full` has both sdpMLineIndex and sdpMid, while `bare` has neither. The expected text shows
  // that absent values are written as JSON null, not left out.
  const LocalIceCandidate full{"candidate:1 1 UDP 2 10.0.0.2 5000 typ host", 0, "0"};
  const LocalIceCandidate bare{"candidate:2", std::nullopt, std::nullopt};
  const std::vector<Case> cases = {
      {"beacon", beacon_text("192.168.1.20", 8765, "pc-1", "S0VZ"),
       R"({"brokerUrl":"ws://192.168.1.20:8765","deviceId":"pc-1","publicKey":"S0VZ","type":"MORVANTIK_BEACON"})"},
      {"pong", std::string(kPongText), R"({"type":"PONG"})"},
      {"handshake ack", std::string(kHandshakeAckText), R"({"status":"SUCCESS","type":"HANDSHAKE_ACK"})"},
      {"wrong token", handshake_refusal_text(HandshakeRefusalReason::pairing_token),
       R"({"message":"AUTH_CHALLENGE","type":"ERROR"})"},
      {"key mismatch", handshake_refusal_text(HandshakeRefusalReason::key_mismatch),
       R"({"message":"KEY_MISMATCH","type":"ERROR"})"},
      {"config", config_text({"/srv/a \"b\"", "/srv/ü"}, true),
       R"({"shareEntirePc":true,"sharedFolders":["/srv/a \"b\"","/srv/ü"],"type":"CONFIG"})"},
      {"config sharing nothing", config_text({}, false), R"({"shareEntirePc":false,"sharedFolders":[],"type":"CONFIG"})"},
      {"directory entry", to_compact_text(directory_entry_message(true, "a\tb", "/srv/a\tb", 0)),
       R"({"is_dir":true,"name":"a\tb","path":"/srv/a\tb","size":0})"},
      {"read dir failure", to_compact_text(read_dir_failure_message("Access denied: \"x\"")),
       R"({"message":"Access denied: \"x\"","status":"ERROR"})"},
      {"file start", to_compact_text(file_start_message("a.bin", 3, 1'500'000, "id1")),
       R"({"fileName":"a.bin","totalChunks":3,"totalSize":1500000,"transferId":"id1","type":"FILE_START"})"},
      {"chunk header", to_compact_text(download_chunk_header(2, "a.bin", 1'500'000, 3, "id1")),
       R"({"chunkIndex":2,"fileName":"a.bin","fileSize":1500000,"totalChunks":3,"transferId":"id1"})"},
      {"sync delta", sync_delta_text("modified", "docs/a b.txt", 1'700'000'000'000),
       R"({"action":"modified","relative_path":"docs/a b.txt","timestamp":1700000000000,"type":"SYNC_DELTA"})"},
      {"sync file start", sync_file_start_text("a.txt", 1, 0, "u-1", "docs/a.txt"),
       R"({"fileName":"a.txt","relativePath":"docs/a.txt","totalChunks":1,"totalSize":0,"transferId":"u-1","type":"FILE_START"})"},
      {"sync chunk header", sync_chunk_header_text(0, "a.txt", 5, 1, "u-1", "docs/a.txt"),
       R"({"chunkIndex":0,"destinationFolder":"Downloads","fileName":"a.txt","fileSize":5,"relativePath":"docs/a.txt","totalChunks":1,"transferId":"u-1"})"},
      {"transfer id as JSON", transfer_id_json("a\"b"), R"("a\"b")"},
      {"chunk start", chunk_start_text(2), R"({"total":2,"type":"CHUNK_START"})"},
      {"chunk data", chunk_data_text("{\"k\":\"v\"}\n"), R"({"payload":"{\"k\":\"v\"}\n","type":"CHUNK_DATA"})"},
      {"chunk data, empty", chunk_data_text(""), R"({"payload":"","type":"CHUNK_DATA"})"},
      {"chunk end", std::string(kChunkEndText), R"({"type":"CHUNK_END"})"},
      {"register device", to_compact_text(register_device_message("pc-1")),
       R"({"deviceId":"pc-1","type":"register-device"})"},
      {"join room", to_compact_text(join_room_message("012345")), R"({"roomId":"012345","type":"join-room"})"},
      {"answer", to_compact_text(answer_message("012345", "v=0\r\n")),
       R"({"roomId":"012345","sdp":"v=0\r\n","type":"answer"})"},
      {"ice candidate", to_compact_text(ice_candidate_message(full, "012345")),
       R"({"candidate":{"candidate":"candidate:1 1 UDP 2 10.0.0.2 5000 typ host","sdpMLineIndex":0,"sdpMid":"0"},"roomId":"012345","type":"ice-candidate"})"},
      {"ice candidate without index or mid", to_compact_text(ice_candidate_message(bare, "012345")),
       R"({"candidate":{"candidate":"candidate:2","sdpMLineIndex":null,"sdpMid":null},"roomId":"012345","type":"ice-candidate"})"},
  };
  // The case name is streamed so a failure shows which message differs.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// Joins the blocks of a streamed reply in order, so they can be compared with the text of the
// whole reply.
std::string joined(const std::vector<std::string>& blocks) {
  std::string text;
  for (const auto& block : blocks) text += block;
  return text;
}

// The READ_DIR reply written entry by entry is the same text as the reply built as one JSON
// value, whatever the entries hold and however small the blocks.
TEST(WireMessages, ReadDirReplyTextIsTheReplysCompactText) {
  struct Entry {
    bool is_dir;
    std::string name;
    std::string path;
    std::uint64_t size;
  };
  // The listings are: none, one plain entry, and entries that push the escaping. These hold a
  // quote, control characters, the largest std::uint64_t size (18446744073709551615), a byte that
  // is not valid UTF-8, and a non-ASCII letter.
  const std::vector<std::vector<Entry>> listings = {
      {},
      {{false, "a.txt", "/srv/a.txt", 5}},
      {{true, "d\"q", "/srv/d\"q", 0}, {false, "\x01\x1f", "/srv/\x01\x1f", 18'446'744'073'709'551'615u},
       {false, "bad\xff.bin", "/srv/bad\xff.bin", 3}, {false, "ü", "/srv/ü", 1}},
  };
  const std::vector<std::string> shared = {"/srv", "/home/u/\"x\""};
  // A 1-byte block splits the text at every possible point, 40 splits it partway through entries,
  // and 1 << 20 (1048576 bytes) is longer than any reply built here.
  for (std::size_t block_bytes : {std::size_t{1}, std::size_t{40}, std::size_t{1} << 20}) {
    for (const auto& listing : listings) {
      Json entries = Json::array();
      ReadDirReplyText reply(block_bytes);
      for (const auto& e : listing) {
        entries.push_back(directory_entry_message(e.is_dir, e.name, e.path, e.size));
        reply.entry(e.is_dir, e.name, e.path, e.size);
      }
      // The expected text is built with the same entries, shared folders and flag as the streamed
      // reply.
      const std::string expected = to_compact_text(read_dir_success_message(entries, shared, true));
      // success() is called on an rvalue, so the builder is used up once it returns its blocks.
      EXPECT_EQ(joined(std::move(reply).success(shared, true)), expected) << block_bytes << " " << listing.size();
    }
    // The failure reply gets a fresh builder for each block size and must match
    // read_dir_failure_message's compact text.
    ReadDirReplyText failure(block_bytes);
    EXPECT_EQ(joined(std::move(failure).failure("Path \"x\" not found")),
              to_compact_text(read_dir_failure_message("Path \"x\" not found")))
        << block_bytes;
  }
}

// A FILE_CHUNK opens as the phone opens it: the envelope, then "data" under its own nonce.
TEST(WireMessages, FileChunkEnvelopeOpensToTheChunk) {
  Key32 bytes{};
  // The key bytes follow i * 7 + 1, so the key is fixed from run to run.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const BoxKey key(bytes);
  const std::string payload = "chunk \"bytes\"\n\x00\xff";
  // The chunk handed to the builder is the payload preceded by kSealTagBytes zero bytes. The
  // decrypted "data" later equals the payload alone.
  std::string chunk(kSealTagBytes, '\0');
  chunk += payload;
  std::string inner;
  std::string out;
  // 7 becomes chunkIndex. `inner` and `out` are buffers the builder fills, and `out` receives the
  // outer envelope text.
  ASSERT_TRUE(build_file_chunk_envelope(key, 7, transfer_id_json("id-1"), chunk, inner, out));

  const auto envelope = EncryptedEnvelope::from_json(Json::parse(out));
  ASSERT_TRUE(envelope);
  // The outer text must be exactly ciphertext then nonce, with no other members.
  EXPECT_EQ(out, R"({"ciphertext":")" + envelope->ciphertext + R"(","nonce":")" + envelope->nonce + R"("})");
  const auto text = decrypt_message(key, envelope->nonce, envelope->ciphertext);
  ASSERT_TRUE(text) << text.error();
  const Json message = Json::parse(*text);
  // The opened envelope holds the chunk message, with keys in alphabetical order and "data" and
  // "nonce" as strings.
  EXPECT_EQ(*text, R"({"chunkIndex":7,"data":")" + message["data"].get<std::string>() + R"(","nonce":")" +
                       message["nonce"].get<std::string>() + R"(","transferId":"id-1","type":"FILE_CHUNK"})");
  // "data" is opened with the same key but under the inner message's own nonce, not the
  // envelope's.
  const auto data = decrypt_message(key, message["nonce"].get<std::string>(), message["data"].get<std::string>());
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(*data, payload);
}

TEST(WireMessages, EnvelopeTextNamesThePublicKeyOnlyWhenGiven) {
  const BoxKey key(Key32{});
  // Runs once with no public key and once with one. "publicKey" must appear after "nonce" only in
  // the second run.
  for (const std::optional<std::string>& public_key : {std::optional<std::string>(), std::optional<std::string>("UEs=")}) {
    const auto text = seal_to_envelope_text(key, "{}", public_key);
    ASSERT_TRUE(text);
    const Json parsed = Json::parse(*text);
    std::string expected = R"({"ciphertext":")" + parsed["ciphertext"].get<std::string>() + R"(","nonce":")" +
                           parsed["nonce"].get<std::string>() + "\"";
    if (public_key) expected += R"(,"publicKey":"UEs=")";
    EXPECT_EQ(*text, expected + "}");
  }
}

// Each case's text parsed against what it should give, compared through `fields`.
template <typename Case, typename Parse, typename Fields>
void expect_parses(const std::vector<Case>& cases, Parse parse, Fields fields) {
  // Both the parsed result and the expected value go through `fields` before being compared. The
  // text is streamed to name the failing case.
  for (const auto& c : cases) EXPECT_EQ(fields(parse(Json::parse(c.text))), fields(c.expected)) << c.text;
}

// What the program reads: a member of the wrong type counts as missing, never as a default
// that would let a malformed message through.
TEST(WireMessages, ParsersTakeOnlyMembersOfTheirType) {
  // A non-string or missing "otp" is still accepted, with an empty otp. A non-string "deviceId", a
  // missing "publicKey" or a JSON array refuses the whole handshake.
  struct HandshakeCase {
    const char* text;
    std::optional<HandshakeMessage> expected;
  };
  const std::vector<HandshakeCase> handshakes = {
      {R"({"type":"HANDSHAKE","deviceId":"p","publicKey":"k","otp":"1"})", HandshakeMessage{"p", "k", "1"}},
      {R"({"type":"HANDSHAKE","deviceId":"p","publicKey":"k","otp":5})", HandshakeMessage{"p", "k", ""}},
      {R"({"type":"HANDSHAKE","deviceId":"p","publicKey":"k"})", HandshakeMessage{"p", "k", ""}},
      {R"({"type":"HANDSHAKE","deviceId":1,"publicKey":"k"})", std::nullopt},
      {R"({"type":"HANDSHAKE","deviceId":"p"})", std::nullopt},
      {R"(["p","k"])", std::nullopt},
  };
  // The projection turns an accepted handshake into a tuple of its three fields and keeps a
  // refusal as std::nullopt.
  expect_parses(handshakes, parse_handshake, [](const std::optional<HandshakeMessage>& m) {
    return m ? std::optional(std::tuple(m->device_id, m->public_key, m->otp)) : std::nullopt;
  });

  struct CandidateCase {
    const char* text;
    std::optional<RemoteIceCandidate> expected;
  };
  // sdpMLineIndex 65537 is read as 1, since 65537 - 65536 = 1. A negative or fractional index is
  // refused. So are a null or missing sdpMid and a candidate that is a string rather than an
  // object.
  const std::vector<CandidateCase> candidates = {
      {R"({"candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":1}})", RemoteIceCandidate{"c", "0", 1}},
      {R"({"candidate":{"candidate":"","sdpMid":"m","sdpMLineIndex":65537}})", RemoteIceCandidate{"", "m", 1}},
      {R"({"candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":-1}})", std::nullopt},
      {R"({"candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":1.5}})", std::nullopt},
      {R"({"candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":0}})", std::nullopt},
      {R"({"candidate":{"candidate":"c","sdpMLineIndex":0}})", std::nullopt},
      {R"({"candidate":"c"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  expect_parses(candidates, parse_remote_candidate, [](const std::optional<RemoteIceCandidate>& c) {
    return c ? std::optional(std::tuple(c->candidate, c->sdp_mid, c->sdp_mline_index)) : std::nullopt;
  });

  struct KindCase {
    const char* text;
    LanMessageKind lan;
    SignalingKind signaling;
    bool envelope;
  };
  // Each message is run through all three checks. The "type" match is case-sensitive, so "ping" is
  // not PING. A signaling type is never a LAN kind. has_envelope_keys looks only at whether both
  // keys are present, not their types, so "nonce" alone gives false.
  const std::vector<KindCase> kinds = {
      {R"({"type":"PING"})", LanMessageKind::ping, SignalingKind::other, false},
      {R"({"type":"HANDSHAKE"})", LanMessageKind::handshake, SignalingKind::other, false},
      {R"({"type":"ping"})", LanMessageKind::other, SignalingKind::other, false},
      {R"({"type":"offer","sdp":"v=0"})", LanMessageKind::other, SignalingKind::offer, false},
      {R"({"type":"ice-candidate"})", LanMessageKind::other, SignalingKind::ice_candidate, false},
      {R"({"type":"peer-connected"})", LanMessageKind::other, SignalingKind::peer_connected, false},
      {R"({"type":"peer-disconnected"})", LanMessageKind::other, SignalingKind::peer_disconnected, false},
      {R"({"nonce":1,"ciphertext":null})", LanMessageKind::other, SignalingKind::other, true},
      {R"({"nonce":"n"})", LanMessageKind::other, SignalingKind::other, false},
      {R"(["type","PING"])", LanMessageKind::other, SignalingKind::other, false},
  };
  for (const auto& c : kinds) {
    const Json message = Json::parse(c.text);
    EXPECT_EQ(lan_message_kind(message), c.lan) << c.text;
    EXPECT_EQ(signaling_kind(message), c.signaling) << c.text;
    EXPECT_EQ(has_envelope_keys(message), c.envelope) << c.text;
  }
  // An envelope is read only with both members as strings.
  EXPECT_FALSE(EncryptedEnvelope::from_json(Json::parse(R"({"nonce":1,"ciphertext":null})")));
  EXPECT_TRUE(EncryptedEnvelope::from_json(Json::parse(R"({"nonce":"n","ciphertext":"c"})")));
  // offer_sdp and announced_peer_id return a pointer to the string member, or nullptr when it is
  // missing or not a string.
  EXPECT_EQ(*offer_sdp(Json::parse(R"({"type":"offer","sdp":"v=0"})")), "v=0");
  EXPECT_EQ(offer_sdp(Json::parse(R"({"type":"offer","sdp":1})")), nullptr);
  EXPECT_EQ(*announced_peer_id(Json::parse(R"({"type":"peer-connected","peerDeviceId":"ph"})")), "ph");
  EXPECT_EQ(announced_peer_id(Json::parse(R"({"type":"peer-connected"})")), nullptr);
}

}  // namespace
}  // namespace calvenmoor
