#pragma once
// What the page may ask of the shell's own facilities. Every facility call names a key
// "facility|command"; it runs only when a grant of that key matches the calling window's
// label and the page is the program's own content, and no denial matches. The opener's
// open_url is further confined to its URL scope. The program's own UI commands are not
// subject to these rules.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace calvenmoor::shell {

struct CommandGrant {
  bool local_only = true;            // the program's own content only, no remote site
  std::vector<std::string> windows;  // window label patterns ("*" matches any text)
};

struct UrlScope {
  std::vector<std::string> allow;  // URL patterns
  std::vector<std::string> deny;
};

struct AccessRules {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // by "facility|command"
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::string, UrlScope> facility_scopes;  // by facility name

  // Empty when the call may run; otherwise the refusal text for the page.
  std::expected<void, std::string> check(std::string_view key, std::string_view window_label,
                                         bool own_content) const;
  // Whether `url` lies in the facility's URL scope (denials win over allowances).
  bool url_in_scope(std::string_view facility, std::string_view url) const;
};

// The permission set of window "main".
AccessRules main_window_access_rules();

// Glob match where "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace calvenmoor::shell
