#pragma once
// The process's limit of open file descriptors. Every LAN connection holds one, so the soft
// limit (commonly 1,024) is raised to the hard limit at start, as servers do.
#include <expected>
#include <string>

#include <sys/resource.h>

namespace calvenmoor {

// Sets the soft limit to the hard limit (or to the kernel's largest, fs.nr_open, when the
// hard limit is unlimited). The soft limit now in force; the error is the system's text.
std::expected<rlim_t, std::string> raise_descriptor_limit();

}  // namespace calvenmoor
