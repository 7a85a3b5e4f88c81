/*
 * Turns errno values into the system's message text through std::system_category, optionally
 * prefixed with the step that failed.
 */
#include "platform/system_error.hpp"

#include <system_error>

namespace calvenmoor {

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::string system_error_text(std::string_view what, int error) {
  return std::string(what) + ": " + system_error_text(error);
}

}  // namespace calvenmoor
