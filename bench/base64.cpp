// Base64 encoding of 512 KiB chunks: our table-driven codec against libsodium's
// sodium_bin2base64, measured in the same run. Goal: at least 4x.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "identity/base64.hpp"

namespace {

// Calls `round` until at least 700 ms of steady-clock time have passed and returns decimal
// megabytes per second; for example, 1000 rounds of 524288 bytes in 0.7 s give about 749 MB/s.
template <typename Fn>
double megabytes_per_second(std::size_t bytes_per_round, Fn&& round) {
  using clock = std::chrono::steady_clock;
  int rounds = 0;
  auto start = clock::now();
  auto elapsed = clock::duration::zero();
  while (elapsed < std::chrono::milliseconds(700)) {
    round();
    ++rounds;
    // Time is checked only after each round, so the last round may run past 700 ms; it still
    // counts, and its time is in the divisor.
    elapsed = clock::now() - start;
  }
  double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(bytes_per_round) * rounds / seconds / 1e6;
}

}  // namespace

int main() {
  constexpr std::size_t kChunk = 512 * 1024;
  std::string chunk(kChunk, '\0');
  randombytes_buf(chunk.data(), chunk.size());

  std::string ours;
  double ours_rate = megabytes_per_second(kChunk, [&] {
    ours.clear();
    calvenmoor::base64_encode_append(chunk, ours);
  });
  // sodium_base64_ENCODED_LEN counts the terminating NUL, so the buffer is one byte longer than
  // the base64 text.
  std::string theirs(sodium_base64_ENCODED_LEN(kChunk, sodium_base64_VARIANT_ORIGINAL), '\0');
  double sodium_rate = megabytes_per_second(kChunk, [&] {
    sodium_bin2base64(theirs.data(), theirs.size(), reinterpret_cast<const unsigned char*>(chunk.data()), kChunk,
                      sodium_base64_VARIANT_ORIGINAL);
  });
  std::string decoded;
  // Decodes the output of the last encode round; the rate counts bytes of base64 text, and
  // .value() throws if decoding fails.
  double decode_rate = megabytes_per_second(ours.size(), [&] { decoded = calvenmoor::base64_decode(ours).value(); });

  // Drops the NUL so the comparison with `ours` is over the text alone.
  theirs.resize(theirs.size() - 1);
  std::printf("base64 encode, 512 KiB chunks: ours %.0f MB/s, libsodium %.0f MB/s, ratio %.2fx (goal >= 4x)%s\n",
              ours_rate, sodium_rate, ours_rate / sodium_rate, ours == theirs ? "" : "  OUTPUT DIFFERS");
  std::printf("base64 decode, 512 KiB chunks: ours %.0f MB/s of text%s\n", decode_rate,
              decoded == chunk ? "" : "  ROUND TRIP FAILED");
  // The exit status reflects only correctness; the speed goal is never checked.
  return ours == theirs && decoded == chunk ? 0 : 1;
}
