#pragma once
// Everything the shell is handed at start: the built-in application configuration, the
// product record, the icon, the access rules of the page and the embedded web interface.
// Built once from constants and never changed afterwards.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/access_rules.hpp"
#include "shell/asset_table.hpp"
#include "shell/default_icon.hpp"
#include "util/json.hpp"

namespace calvenmoor::shell {

// The main window as the shell builds it: the settings it applies.
struct MainWindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // inside the application, served from the asset table
  std::string title = "Calvenmoor — Zero-Knowledge File Explorer";
  double width = 800;
  double height = 600;
  bool create = true;
  bool resizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool center = false;  // the system places the window
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file

  Json to_json() const;  // {"endpoints","pubkey"}
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<MainWindowSettings> windows;
  std::optional<std::string> content_security_policy;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::map<std::string, Json> facility_settings;  // by facility name
};

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);
std::string to_string(const SemanticVersion& version);

struct ProductInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  ProductInfo product;
  const IconPixels* default_icon = &kDefaultIconRgba;
  AccessRules access_rules;
  std::unique_ptr<AssetTable> assets;

  const MainWindowSettings* window(std::string_view label) const;
};

// The updater's public key, the public half of the program's update signing key.
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUUxMzMyOTRFOEVDRjBENwpSV1RYOE96b2xESVRY"
    "dUdTWEptanF5NnJJS3dKcEhvcjhkYVN6d1BVUXpOUGJ0cmpHVVNTdTRTeAo=";

// Builds the context from constants around `assets`; the error names the built-in constant
// that did not parse.
std::expected<AppContext, std::string> build_app_context(AssetTable assets);

}  // namespace calvenmoor::shell
