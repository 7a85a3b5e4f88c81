#pragma once
// Printed lines are the program's only log. Each call writes one whole line
// (text plus "\n") atomically, so lines of concurrent tasks never interleave. Characters that
// break a line or disguise text are written escaped (util/line_text.hpp), so text from
// outside quoted in a line can never start a line of its own.
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace calvenmoor {

void print_line(std::string_view text);   // standard output
void eprint_line(std::string_view text);  // standard error

// Tests only: every printed line (without its "\n") is also handed to `observer`, with true
// for the standard error; an empty function removes it.
void set_print_observer(std::function<void(bool to_stderr, std::string_view line)> observer);

template <typename... Args>
void print_fmt(fmt::format_string<Args...> format, Args&&... args) {
  print_line(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void eprint_fmt(fmt::format_string<Args...> format, Args&&... args) {
  eprint_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace calvenmoor
