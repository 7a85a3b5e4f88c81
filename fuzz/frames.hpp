#pragma once
// A fuzz input read as a sequence of frames, for the targets that feed a whole conversation:
// each frame is a kind byte, a two-byte big-endian length and that many bytes (the last one
// cut short where the input ends).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace calvenmoor::fuzzing {

struct Frame {
  std::uint8_t kind = 0;
  std::string_view bytes;
};

inline std::vector<Frame> split_frames(const std::uint8_t* data, std::size_t size, std::size_t max_frames) {
  std::vector<Frame> frames;
  std::size_t pos = 0;
  while (pos + 3 <= size && frames.size() < max_frames) {
    const std::uint8_t kind = data[pos];
    const std::size_t length = (std::size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    const std::size_t taken = length < size - pos ? length : size - pos;
    frames.push_back({kind, {reinterpret_cast<const char*>(data + pos), taken}});
    pos += taken;
  }
  return frames;
}

}  // namespace calvenmoor::fuzzing
