#pragma once
// Which shell facility a page call may run. Every call is checked against the access rules
// first; a permitted call then runs only when the shell provides that operation (the
// updater and process restart are permitted but not provided, so they answer an error).
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/access_rules.hpp"
#include "shell/shell.hpp"

namespace calvenmoor::shell {

enum class FacilityOperation {
  app_version,
  app_name,
  app_identifier,
  shell_version,
  event_listen,
  event_unlisten,
  event_emit,
  window_title,
  window_is_visible,
  dialog_open,
  opener_open_url,
  opener_reveal_item_in_dir,
};

// `key` is "facility|command"; `registered` the facilities given to the builder. The error is
// the answer for the page: refused by the rules, a URL outside the opener's scope, or not
// provided ("{key} is not available").
std::expected<FacilityOperation, std::string> resolve_facility_call(const AccessRules& rules,
                                                                    std::span<const Facility> registered,
                                                                    std::string_view key,
                                                                    std::string_view window_label,
                                                                    bool own_content, const Json& args);

}  // namespace calvenmoor::shell
