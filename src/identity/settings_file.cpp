/*
 * Wraps the size-limited read, the move-aside of a damaged file and the atomic save used for the
 * settings files, adding the lines printed on the error output.
 */
#include "identity/settings_file.hpp"

#include <fmt/format.h>

#include "util/print.hpp"

namespace calvenmoor {

std::expected<std::string, FileReadError> read_settings_file(const std::filesystem::path& file) {
  return read_regular_file(file, kMaxSettingsFileSize);
}

std::expected<void, std::string> keep_damaged_file(const std::filesystem::path& file, std::string_view reason,
                                                   std::string_view what_follows) {
  auto aside = move_aside_as_damaged(file);
  if (!aside) {
    return std::unexpected(fmt::format("Cannot use {} ({}) and cannot move it aside ({}); it was left as it is",
                                       file.string(), reason, aside.error()));
  }
  // The notice is printed only after the move succeeded, naming where the file now is.
  eprint_fmt("⚠️ Cannot use {} ({}): kept it as {}; {}", file.string(), reason, aside->string(), what_follows);
  return {};
}

std::expected<void, std::string> save_settings_file(const std::filesystem::path& file, std::string_view contents,
                                                    mode_t mode) {
  auto written = write_file_atomically(file, contents, mode);
  if (written) return {};
  std::string error = fmt::format("Could not save {}: {}", file.string(), written.error());
  // The same text is printed and returned, so callers need not print it again.
  eprint_fmt("⚠️ {}", error);
  return std::unexpected(error);
}

}  // namespace calvenmoor
