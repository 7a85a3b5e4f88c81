#pragma once
// The process start: the runtime, then the start-up sequence that builds the shared state
// and starts the services.
#include <expected>
#include <memory>
#include <string>

#include "identity/crypto_state.hpp"
#include "shell/app_context.hpp"
#include "util/runtime.hpp"

namespace calvenmoor {

inline constexpr const char* kEnvPeerVariable = "MORVANTIK_PEER_PUBLIC_KEY";
inline constexpr const char* kEnvPeerId = "env-peer";

// Builds the program runtime and runs the start-up sequence on the main thread. Returns
// (with 101) only when the runtime cannot be had; otherwise the process ends in
// `start_application`.
int run();

// The shared state as start-up builds it: the identity loaded or created, its lines printed,
// the pinned keys, the environment peer and a fresh session PIN. Fails when a config.json
// that cannot be used cannot be moved aside either (it is left untouched).
std::expected<std::shared_ptr<CryptoState>, std::string> build_crypto_state();

// Builds the application context on a thread of its own with an 8 MiB stack and waits for
// it. Failing to create that thread or to build the context ends the process (code 101).
shell::AppContext create_app_context(shell::AssetTable assets);

// The whole start-up sequence on `runtime`. Once the shell's loop has ended, ends the process
// at once with the shell's exit code (101 when the shell failed), leaving the background
// services running to the end.
[[noreturn]] void start_application(ProgramRuntime& runtime);

}  // namespace calvenmoor
