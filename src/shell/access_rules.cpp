/*
 * Decides which shell facility calls a page may make and which URLs the opener may reach. check
 * looks up the "facility|command" key in the allowed and denied tables. Each table holds grants
 * that match on a window label pattern and, for local-only grants, on the page being the program's
 * own content. url_in_scope tests a URL against a facility's deny patterns, then its allow
 * patterns. Both rest on glob_match, where "*" is the only special character, and
 * main_window_access_rules fills the tables for window "main".
 */
#include "shell/access_rules.hpp"

#include <fmt/format.h>

namespace calvenmoor::shell {
namespace {

bool grant_matches(const CommandGrant& grant, std::string_view window_label, bool own_content) {
  // A local-only grant fails for remote content before any window pattern is tried, and a grant
  // with no patterns never matches.
  if (grant.local_only && !own_content) return false;
  for (const auto& pattern : grant.windows) {
    if (glob_match(pattern, window_label)) return true;
  }
  return false;
}

bool any_grant_matches(const std::map<std::string, std::vector<CommandGrant>>& table, std::string_view key,
                       std::string_view window_label, bool own_content) {
  // An absent key matches nothing, so a command missing from the table is refused.
  auto it = table.find(std::string(key));
  if (it == table.end()) return false;
  for (const auto& grant : it->second) {
    if (grant_matches(grant, window_label, own_content)) return true;
  }
  return false;
}

}  // namespace

// Example: pattern "a*c" against "abbc". "a" matches, then "*" records star=1 and mark=1. "c"
// fails against "b" twice, each time retrying one character later, and then matches at t=3. The
// pattern is used up, so the result is true.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Lets the last "*" swallow one more character and retries the rest of the pattern from
      // there.
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars were skipped above, so "*" matches empty text, while an empty pattern matches
  // only empty text.
  return p == pattern.size();
}

std::expected<void, std::string> AccessRules::check(std::string_view key, std::string_view window_label,
                                                    bool own_content) const {
  // A matching denial overrides any allowance, and a key with no matching allowance is refused
  // whatever the denials say.
  if (any_grant_matches(allowed, key, window_label, own_content) &&
      !any_grant_matches(denied, key, window_label, own_content)) {
    return {};
  }
  return std::unexpected(fmt::format("{} not allowed for window `{}`", key, window_label));
}

bool AccessRules::url_in_scope(std::string_view facility, std::string_view url) const {
  auto it = facility_scopes.find(std::string(facility));
  if (it == facility_scopes.end()) return false;
  // Denials are tried first and win. A URL that matches no allow pattern is out of scope, and so
  // is any URL of a facility with no scope.
  for (const auto& pattern : it->second.deny) {
    if (glob_match(pattern, url)) return false;
  }
  for (const auto& pattern : it->second.allow) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

AccessRules main_window_access_rules() {
  static const std::map<std::string, std::vector<std::string>> kAllowed = {
      {"application",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "theme",
        "title",
        "internal_toggle_maximize"}},
      {"dialog", {"open"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"restart"}},
      {"updater", {"check", "download_and_install"}},
  };
  AccessRules rules;
  // Every listed command gets exactly this one grant: window label "main" and the program's own
  // content only. The denied table stays empty.
  const CommandGrant main_only{true, {"main"}};
  for (const auto& [facility, commands] : kAllowed) {
    for (const auto& command : commands) rules.allowed[facility + "|" + command] = {main_only};
  }
  rules.facility_scopes["opener"] = UrlScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  return rules;
}

}  // namespace calvenmoor::shell
