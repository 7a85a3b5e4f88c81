/*
 * Turns an upload frame's JSON header into ChunkMetadata. parse_chunk_metadata checks UTF-8 and
 * parses strictly, then read_metadata reads the fields. It reads them through field_values, which
 * maps both the object form and the array form onto six slots in kFields order. Each field reader
 * returns a bare error text. read_metadata adds the field's name to it, and parse_chunk_metadata
 * adds the "Failed to parse metadata: " prefix, so only the first bad field in kFields order is
 * reported.
 */
#include "files/chunk_metadata.hpp"

#include <array>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {
namespace {

// This order is both the array form's positional order and the order in which fields are checked
// and reported.
constexpr std::array<const char*, 6> kFields = {"transferId", "fileName",    "fileSize",
                                                "chunkIndex", "totalChunks", "destinationFolder"};
// The first five of kFields are required, so the one optional field, destinationFolder, must stay
// last.
constexpr std::size_t kRequiredFields = 5;

std::expected<std::string, std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected("invalid type: " + describe_value(value) + ", expected a string");
  return value.get<std::string>();
}

// Both the unsigned and the signed integer forms are accepted. A signed value of 0 or more is
// converted; -1, for example, gives "invalid value: …, expected u64", and any other type gives
// "invalid type".
std::expected<std::uint64_t, std::string> read_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::unexpected("invalid value: " + describe_value(value) + ", expected u64");
  }
  return std::unexpected("invalid type: " + describe_value(value) + ", expected u64");
}

// A null pointer (key absent, or past the end of a five-element array) and a JSON null both give
// an empty optional. Any other non-string is an error.
std::expected<std::optional<std::string>, std::string> read_optional_string(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto text = read_string(*value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The six values in field order, from either form; a missing optional one is null.
std::expected<std::array<const Json*, 6>, std::string> field_values(const Json& header) {
  // Slots start null, so a slot never filled stays null. On success only slot 5 can be null, and
  // read_optional_string takes that as absent.
  std::array<const Json*, 6> values{};
  if (header.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto found = header.find(kFields[i]);
      if (found != header.end()) {
        values[i] = &*found;
      } else if (i < kRequiredFields) {
        return std::unexpected(std::string("missing field `") + kFields[i] + "`");
      }
    }
    return values;
  }
  if (header.is_array()) {
    // The array must have 5 or 6 elements. With 4, the error is "invalid length 4, expected struct
    // ChunkMetadata with 6 elements"; with 7, it is "invalid length 7, expected fewer elements in
    // array".
    if (header.size() < kRequiredFields) {
      return std::unexpected("invalid length " + std::to_string(header.size()) +
                             ", expected struct ChunkMetadata with 6 elements");
    }
    if (header.size() > kFields.size()) {
      return std::unexpected("invalid length " + std::to_string(header.size()) + ", expected fewer elements in array");
    }
    for (std::size_t i = 0; i < header.size(); ++i) values[i] = &header[i];
    return values;
  }
  return std::unexpected("invalid type: " + describe_value(header) + ", expected struct ChunkMetadata");
}

std::expected<ChunkMetadata, std::string> read_metadata(const Json& header) {
  auto values = field_values(header);
  if (!values) return std::unexpected(values.error());
  // For example, a fileSize given as a string ends as "invalid type: …, expected u64 for field
  // `fileSize`".
  auto fail = [](std::size_t field, const std::string& why) {
    return std::unexpected(why + " for field `" + kFields[field] + "`");
  };
  ChunkMetadata out;
  auto transfer_id = read_string(*(*values)[0]);
  if (!transfer_id) return fail(0, transfer_id.error());
  auto file_name = read_string(*(*values)[1]);
  if (!file_name) return fail(1, file_name.error());
  // Slots 2, 3 and 4 of kFields feed these members in this order, so the two lists must stay
  // aligned.
  std::array<std::uint64_t*, 3> numbers = {&out.file_size, &out.chunk_index, &out.total_chunks};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto number = read_u64(*(*values)[2 + i]);
    if (!number) return fail(2 + i, number.error());
    *numbers[i] = *number;
  }
  auto destination = read_optional_string((*values)[5]);
  if (!destination) return fail(5, destination.error());
  out.transfer_id = std::move(*transfer_id);
  out.file_name = std::move(*file_name);
  out.destination_folder = std::move(*destination);
  return out;
}

}  // namespace

std::expected<ChunkMetadata, std::string> parse_chunk_metadata(std::string_view header) {
  // This runs on the raw bytes before parsing, so bad UTF-8 is reported as such rather than as a
  // parse error.
  if (auto error = utf8_error(header)) return std::unexpected("Invalid utf8 in metadata: " + *error);
  // Repeated keys are refused in the header object itself, not inside ignored values.
  auto parsed = parse_strict(header, 1);
  // Parser errors get the expected-type suffix here. Field errors already name their field and are
  // passed through as they are.
  if (!parsed) return std::unexpected("Failed to parse metadata: " + parsed.error() + ", expected struct ChunkMetadata");
  auto metadata = read_metadata(*parsed);
  if (!metadata) return std::unexpected("Failed to parse metadata: " + metadata.error());
  return metadata;
}

}  // namespace calvenmoor
