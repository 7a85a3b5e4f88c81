/*
 * Data locations come from environment variables following the XDG convention, with a relative
 * folder as the last resort; the user's own folders come from GLib.
 */
#include "platform/folders.hpp"

#include <cstdlib>

#include <glib.h>

namespace calvenmoor {
namespace {

std::optional<std::filesystem::path> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so HOME="" cannot yield the relative path ".local/share".
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> local_data_dir() {
  if (auto xdg = non_empty_env("XDG_DATA_HOME")) return xdg;
  if (auto home = non_empty_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path app_data_dir() {
  // With neither variable set, the result is the relative "./Calvenmoor", which resolves against
  // the working directory.
  return local_data_dir().value_or(std::filesystem::path(".")) / "Calvenmoor";
}

std::optional<std::filesystem::path> user_folder(UserFolder which) {
  // Initialised so that dir holds a value even if which is outside the listed cases.
  GUserDirectory dir = G_USER_DIRECTORY_DOWNLOAD;
  switch (which) {
    case UserFolder::downloads: dir = G_USER_DIRECTORY_DOWNLOAD; break;
    case UserFolder::desktop: dir = G_USER_DIRECTORY_DESKTOP; break;
    case UserFolder::documents: dir = G_USER_DIRECTORY_DOCUMENTS; break;
  }
  const char* path = g_get_user_special_dir(dir);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace calvenmoor
