#pragma once
// The end of the process on a failure that the program cannot run past: the failure's line on
// the error output, then exit code 101.
#include <string_view>

namespace calvenmoor {

inline constexpr int FATAL_EXIT_CODE = 101;

[[noreturn]] void exit_on_fatal_error(std::string_view line);

}  // namespace calvenmoor
