#pragma once
// The system's text for an errno value ("No such file or directory"), the one spelling of
// every system failure the program prints or returns.
#include <string>
#include <string_view>

namespace calvenmoor {

std::string system_error_text(int error);
// "<what>: <the system's text>", naming the step that failed.
std::string system_error_text(std::string_view what, int error);

}  // namespace calvenmoor
