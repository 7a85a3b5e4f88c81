// Any byte string as an opened command's plaintext, and as a sealed message's envelope.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/command_protocol.hpp"
#include "wire/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = calvenmoor::parse_command_plaintext(text);
  // Input that parse_command_plaintext refuses ends here, so both the envelope reading and the
  // command reading see only a parsed value, the same one for each.
  if (!parsed) return 0;
  (void)calvenmoor::EncryptedEnvelope::from_json(*parsed);
  auto command = calvenmoor::read_file_command(*parsed);
  // Only a readable command supplies a path to resolve under "/srv/shared" and a resume offset for
  // first_chunk_index.
  if (command) {
    (void)calvenmoor::resolve_command_path({"/srv/shared"}, command->path);
    (void)calvenmoor::first_chunk_index(command->action == calvenmoor::CommandAction::ResumeStream,
                                        command->resume_offset);
  }
  return 0;
}
