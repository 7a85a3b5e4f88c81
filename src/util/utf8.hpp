#pragma once
// UTF-8 checks and the lossy conversion used wherever a file-system path becomes text.
#include <string>
#include <string_view>

namespace calvenmoor {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal ill-formed subsequence with U+FFFD, as the Unicode standard
// recommends; valid text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace calvenmoor
