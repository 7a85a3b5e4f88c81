#include "app/end_signals.hpp"

#include <glib-unix.h>

#include <csignal>

namespace calvenmoor {

void quit_on_end_signals(std::function<void()> quit) {
  // Lives as long as the process, like the signal sources.
  auto* handler = new std::function<void()>(std::move(quit));
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        handler);
  }
}

}  // namespace calvenmoor
