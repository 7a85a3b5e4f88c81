/*
 * Parses version and port numbers strictly and assembles the AppContext from built-in constants.
 * The context holds the configuration, a product record whose version is parsed from the
 * configuration's version text, the main window's access rules and a heap copy of the asset table.
 * Any constant that fails to parse becomes the error of build_app_context instead of a context.
 */
#include "shell/app_context.hpp"

#include <charconv>

namespace calvenmoor::shell {
namespace {

std::expected<unsigned, std::string> parse_number(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, any non-digit or trailing character, values too large for unsigned, and
  // leading zeros. So "0" passes but "01" does not.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty() ||
      (text.size() > 1 && text.front() == '0')) {
    return std::unexpected("invalid version number `" + std::string(text) + "`");
  }
  return value;
}

// A plain-HTTP address of the local machine: "http://localhost:<port><path>".
std::expected<std::string, std::string> checked_local_http_url(std::string text) {
  constexpr std::string_view prefix = "http://localhost:";
  if (!text.starts_with(prefix)) return std::unexpected("invalid URL `" + text + "`");
  auto rest = std::string_view(text).substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || !parse_number(rest.substr(0, slash))) {
    return std::unexpected("invalid URL `" + text + "`");
  }
  return text;
}

}  // namespace

Json UpdaterSettings::to_json() const { return Json{{"endpoints", endpoints}, {"pubkey", pubkey}}; }

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  auto first = text.find('.');
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::unexpected("invalid version `" + std::string(text) + "`");
  auto major = parse_number(text.substr(0, first));
  auto minor = parse_number(text.substr(first + 1, second - first - 1));
  auto patch = parse_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::unexpected("invalid version `" + std::string(text) + "`");
  return SemanticVersion{*major, *minor, *patch};
}

std::string to_string(const SemanticVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

const MainWindowSettings* AppContext::window(std::string_view label) const {
  for (const auto& window : config.windows) {
    // Returns the first window with this label, or null when none has it.
    if (window.label == label) return &window;
  }
  return nullptr;
}

std::expected<AppContext, std::string> build_app_context(AssetTable assets) {
  AppContext context;
  AppConfig& config = context.config;
  config.product_name = "Calvenmoor Desktop";
  config.version = "1.1.0";
  config.identifier = "com.calvenmoor.desktop";
  config.windows = {MainWindowSettings{}};
  auto dev_url = checked_local_http_url("http://localhost:1420/");
  if (!dev_url) return std::unexpected(dev_url.error());
  config.dev_url = *dev_url;
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  UpdaterSettings updater{{"http://localhost:8080/downloads/update.json"}, std::string(kUpdaterPubkey)};
  config.facility_settings["updater"] = updater.to_json();

  // The product version is parsed from config.version so the product record and the configuration
  // agree. "1.1.0" gives {1, 1, 0}.
  auto version = parse_semantic_version(config.version);
  if (!version) return std::unexpected(version.error());
  context.product = ProductInfo{"Calvenmoor Desktop", *version, "you",
                                "A tray program that shares folders with paired phones", "calvenmoor"};
  context.access_rules = main_window_access_rules();
  // The unique_ptr makes AppContext move-only, so the context is moved out on return.
  context.assets = std::make_unique<AssetTable>(assets);
  return context;
}

}  // namespace calvenmoor::shell
