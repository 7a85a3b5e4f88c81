/*
 * Finds embedded assets by exact path through the generated perfect-hash slots and inflates their
 * Brotli data to the recorded size.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

namespace calvenmoor::shell {

const Asset* AssetTable::find(std::string_view path) const {
  if (slots.empty()) return nullptr;
  // The hash picks exactly one candidate slot. The path comparison below rejects other paths that
  // land on an occupied slot.
  std::int32_t index = slots[asset_path_hash(path, seed) % slots.size()];
  if (index < 0 || static_cast<std::size_t>(index) >= assets.size()) return nullptr;
  const Asset& asset = assets[static_cast<std::size_t>(index)];
  return asset.path == path ? &asset : nullptr;
}

std::expected<std::string, std::string> decompress_asset(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &out_size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // Output larger than asset.size fails inside Brotli, and this size check catches output that
  // ends short.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
    return std::unexpected("corrupt embedded asset " + std::string(asset.path));
  }
  return out;
}

}  // namespace calvenmoor::shell
