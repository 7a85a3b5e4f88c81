#pragma once
// Where the program keeps its files and where the user's own folders are.
#include <filesystem>
#include <optional>

namespace calvenmoor {

// $XDG_DATA_HOME, else $HOME/.local/share; nothing when neither can be found.
std::optional<std::filesystem::path> local_data_dir();

// The program's data folder: <local data dir>/Calvenmoor, else ./Calvenmoor. Creates nothing.
std::filesystem::path app_data_dir();

enum class UserFolder { downloads, desktop, documents };

// The XDG user directory, as GLib reports it; nothing when it is not configured.
std::optional<std::filesystem::path> user_folder(UserFolder which);

}  // namespace calvenmoor
