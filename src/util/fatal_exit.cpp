/*
 * Prints the line to standard error, then exits with FATAL_EXIT_CODE.
 */
#include "util/fatal_exit.hpp"

#include <cstdlib>

#include "util/print.hpp"

namespace calvenmoor {

void exit_on_fatal_error(std::string_view line) {
  eprint_line(line);
  std::exit(FATAL_EXIT_CODE);
}

}  // namespace calvenmoor
