#pragma once
// The web interface embedded in the program: every built file of ui/, compressed with
// Brotli when the program is built, looked up by exact path through a perfect-hash table
// that the build generates (gen/asset_table_gen.cpp).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace calvenmoor::shell {

struct Asset {
  std::string_view path;  // begins with "/"
  std::string_view mime_type;
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0;  // bytes after decompression
};

// The descriptor handed to the shell; everything points into static data.
struct AssetTable {
  std::span<const Asset> assets;        // in stored order
  std::span<const std::int32_t> slots;  // perfect-hash slot to asset index, -1 when empty
  std::uint32_t seed = 0;
  std::span<const std::string_view> script_hashes;  // 'sha256-...' sources of the scripts

  // The asset stored under exactly `path`, or null.
  const Asset* find(std::string_view path) const;
};

// The hash shared by the generator and the lookup (FNV-1a, seeded).
constexpr std::uint32_t asset_path_hash(std::string_view path, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
  for (unsigned char c : path) {
    h ^= c;
    h *= 16777619u;
  }
  return h ^ (h >> 15);
}

// The table built into the program.
AssetTable embedded_assets();

// The asset's bytes; the error says why Brotli refused them.
std::expected<std::string, std::string> decompress_asset(const Asset& asset);

}  // namespace calvenmoor::shell
