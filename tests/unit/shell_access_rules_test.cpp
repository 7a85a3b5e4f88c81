// The permission set of window "main": what it may call, what stays refused, the opener's
// URL scope, and that other windows or foreign content match no grant.
#include <gtest/gtest.h>

#include "shell/access_rules.hpp"

namespace calvenmoor::shell {
namespace {

TEST(AccessRules, AllowedAndRefusedCallsOfTheMainWindow) {
  const AccessRules rules = main_window_access_rules();
  EXPECT_EQ(rules.allowed.size(), 98u);
  EXPECT_TRUE(rules.denied.empty());
  const char* allowed[] = {"dialog|open",           "process|restart",     "updater|check",
                           "updater|download_and_install", "opener|open_url", "opener|reveal_item_in_dir",
                           "event|listen",          "event|unlisten",      "event|emit",
                           "application|version",   "application|name",    "window|inner_size",
                           "window|title",          "window|is_visible",   "window|internal_toggle_maximize",
                           "webview|webview_size",  "menu|popup",          "tray|set_tooltip"};
  const char* refused[] = {"dialog|message",   "dialog|save",         "process|exit",         "updater|download",
                           "updater|install",  "opener|open_path",    "window|close",         "window|hide",
                           "window|show",      "window|set_size",     "window|set_title",     "window|minimize",
                           "window|start_dragging", "webview|create_webview", "webview|set_webview_zoom",
                           "application|app_hide", "application|default_window_icon", "shell|execute",
                           "dialog|open ",     ""};
  for (const char* key : allowed) {
    EXPECT_TRUE(rules.check(key, "main", true)) << key;
  }
  for (const char* key : refused) {
    auto result = rules.check(key, "main", true);
    ASSERT_FALSE(result) << key;
    EXPECT_NE(result.error().find("not allowed"), std::string::npos);
  }
}

TEST(AccessRules, OtherWindowsAndForeignContentMatchNoGrant) {
  const AccessRules rules = main_window_access_rules();
  EXPECT_FALSE(rules.check("dialog|open", "settings", true));
  EXPECT_FALSE(rules.check("dialog|open", "main2", true));
  EXPECT_FALSE(rules.check("dialog|open", "", true));
  EXPECT_FALSE(rules.check("dialog|open", "main", false));
  EXPECT_FALSE(rules.check("event|listen", "main", false));
}

TEST(AccessRules, OpenerScopeAdmitsFourSchemesOnly) {
  const AccessRules rules = main_window_access_rules();
  for (const char* url : {"mailto:ann@example.org", "tel:+441234", "http://example.org/x", "https://example.org",
                          "http://"}) {
    EXPECT_TRUE(rules.url_in_scope("opener", url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "ftp://example.org", "HTTPS://example.org", "javascript:alert(1)",
                          " https://example.org", "calvenmoor://localhost/index.html", ""}) {
    EXPECT_FALSE(rules.url_in_scope("opener", url)) << url;
  }
  EXPECT_FALSE(rules.url_in_scope("dialog", "https://example.org"));  // no scope for other facilities
}

TEST(AccessRules, GlobStarMatchesAnyRun) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (Case c : {Case{"main", "main", true}, Case{"main", "mains", false}, Case{"*", "", true},
                 Case{"a*c", "abbbc", true}, Case{"a*c", "abcd", false}, Case{"*b*", "aaba", true},
                 Case{"http://*", "http:/", false}, Case{"**x", "yx", true}}) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace calvenmoor::shell
