/*
 * Hands a page call to the handler and replies "Command <name> not found" when there is no handler
 * or it declines.
 */
#include <fmt/format.h>

#include "shell/shell.hpp"

namespace calvenmoor::shell {

void dispatch_command(const CommandHandler& handler, Invocation& call) {
  if (!handler || !handler(call))
    call.reply(std::unexpected(fmt::format("Command {} not found", call.command)));
}

}  // namespace calvenmoor::shell
