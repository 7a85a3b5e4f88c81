#pragma once
// Test helper: a phone's reading of what the PC sends on the data channel: the texts of the
// CHUNK_* framed messages and the download chunk frames.
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace calvenmoor::testing {

// The texts that CHUNK_START, CHUNK_DATA ... CHUNK_END sequences carry, in order; an unfinished
// sequence at the end is left out.
std::vector<std::string> framed_texts(const std::vector<std::string>& messages);

struct Download {
  std::vector<Json> headers;  // one per chunk frame
  std::string bytes;          // the file's bytes from the first frame's chunk on
};
// The download chunk frames in the binary messages `pieces` (the receiving webrtcbin hands a
// large message over in several), once the whole file (by the headers' "fileSize") has arrived;
// nothing before that.
std::optional<Download> complete_download(const std::vector<std::string>& pieces);

}  // namespace calvenmoor::testing
