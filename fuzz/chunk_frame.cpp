// Any byte string as an upload chunk frame: split it and read its header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/chunk_frame.hpp"
#include "files/chunk_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  auto parts = calvenmoor::split_chunk_frame(message);
  if (parts) (void)calvenmoor::parse_chunk_metadata(parts->header);
  // The header parser on its own, without a valid length prefix in front.
  (void)calvenmoor::parse_chunk_metadata(message);
  return 0;
}
