#pragma once
// SIGTERM, SIGINT and SIGHUP (the session ending, `kill`, Ctrl+C in a terminal) end the
// program the way the tray's Quit does, instead of by the signals' default action.
#include <functional>

namespace calvenmoor {

// From now on each of the three signals runs `quit` on the main loop. Signals that arrive
// before the loop runs wait for it.
void quit_on_end_signals(std::function<void()> quit);

}  // namespace calvenmoor
