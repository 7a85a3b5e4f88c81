/*
 * Maps a permitted "facility|command" key to the operation the shell provides for it.
 * resolve_facility_call first applies the access rules. Next it checks the table of provided
 * operations and the facilities they need registered. Finally, for open_url only, it checks the
 * call's "url" argument against the opener's URL scope.
 */
#include "shell/facility_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

namespace calvenmoor::shell {
namespace {

struct Provided {
  FacilityOperation operation;
  std::optional<Facility> needs;  // a facility that must be registered
};

const std::map<std::string_view, Provided>& provided_operations() {
  static const std::map<std::string_view, Provided> operations = {
      {"application|version", {FacilityOperation::app_version, {}}},
      {"application|name", {FacilityOperation::app_name, {}}},
      {"application|identifier", {FacilityOperation::app_identifier, {}}},
      {"application|shell_version", {FacilityOperation::shell_version, {}}},
      {"event|listen", {FacilityOperation::event_listen, {}}},
      {"event|unlisten", {FacilityOperation::event_unlisten, {}}},
      {"event|emit", {FacilityOperation::event_emit, {}}},
      {"event|emit_to", {FacilityOperation::event_emit, {}}},
      {"window|title", {FacilityOperation::window_title, {}}},
      {"window|is_visible", {FacilityOperation::window_is_visible, {}}},
      {"dialog|open", {FacilityOperation::dialog_open, Facility::dialog}},
      {"opener|open_url", {FacilityOperation::opener_open_url, Facility::opener}},
      {"opener|reveal_item_in_dir", {FacilityOperation::opener_reveal_item_in_dir, Facility::opener}},
  };
  return operations;
}

}  // namespace

std::expected<FacilityOperation, std::string> resolve_facility_call(const AccessRules& rules,
                                                                    std::span<const Facility> registered,
                                                                    std::string_view key,
                                                                    std::string_view window_label,
                                                                    bool own_content, const Json& args) {
  // The access check comes first, so a refused key gets the access refusal even when no operation
  // is provided for it.
  if (auto allowed = rules.check(key, window_label, own_content); !allowed)
    return std::unexpected(allowed.error());
  auto found = provided_operations().find(key);
  // An allowed key still fails when no operation is provided for it, or when its needed facility
  // was not registered, for example dialog|open without Facility::dialog.
  if (found == provided_operations().end() ||
      (found->second.needs &&
       std::find(registered.begin(), registered.end(), *found->second.needs) == registered.end())) {
    return std::unexpected(fmt::format("{} is not available", key));
  }
  if (found->second.operation == FacilityOperation::opener_open_url) {
    const std::string* member = string_member(args, "url");
    const std::string url = member ? *member : std::string();
    if (!rules.url_in_scope("opener", url)) {
      return std::unexpected(fmt::format("url `{}` is not in the opener's scope", url));
    }
  }
  return found->second.operation;
}

}  // namespace calvenmoor::shell
