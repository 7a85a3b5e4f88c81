#pragma once
// One program per data folder. The first program holds the data folder's lock and, on the
// session bus, a name derived from the folder (several programs with their own data folders
// may run on one machine); a later launch for the same folder asks that program to show its
// window, prints one line and ends with code 0, having read or written none of its files.
#include <functional>
#include <string>

namespace calvenmoor {

// Takes the data folder for this process before anything in it is read, so that two first
// starts cannot make two identities. When another program holds it, hands over to that one
// and ends this process (code 0). Returns the bus name for `serve_running_instance`.
std::string claim_data_folder();

// Owns `bus_name` on the session bus and shows the window through `show` (on the main loop)
// when a later launch asks. Nothing happens without a session bus.
void serve_running_instance(const std::string& bus_name, std::function<void()> show);

}  // namespace calvenmoor
