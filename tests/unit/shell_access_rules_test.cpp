// The permission set of window "main": what it may call, what stays refused, the opener's
// URL scope, and that other windows or foreign content match no grant.
#include <gtest/gtest.h>

#include "shell/access_rules.hpp"
#include "shell/facility_calls.hpp"

namespace calvenmoor::shell {
namespace {

// The grant list has 98 entries and the deny list is empty, so every refusal here comes from a key
// missing from the grants.
TEST(AccessRules, AllowedAndRefusedCallsOfTheMainWindow) {
  const AccessRules rules = main_window_access_rules();
  EXPECT_EQ(rules.allowed.size(), 98u);
  EXPECT_TRUE(rules.denied.empty());
  const char* allowed[] = {"dialog|open",
                           "process|restart",
                           "updater|check",
                           "updater|download_and_install",
                           "opener|open_url",
                           "opener|reveal_item_in_dir",
                           "event|listen",
                           "event|unlisten",
                           "event|emit",
                           "application|version",
                           "application|name",
                           "window|inner_size",
                           "window|title",
                           "window|is_visible",
                           "window|internal_toggle_maximize",
                           "webview|webview_size",
                           "menu|popup",
                           "tray|set_tooltip"};
  // Matching is exact. A trailing space and an empty key are refused, and so are sibling commands
  // of granted ones, such as dialog|save next to dialog|open or updater|download next to
  // updater|download_and_install.
  const char* refused[] = {"dialog|message",
                           "dialog|save",
                           "process|exit",
                           "updater|download",
                           "updater|install",
                           "opener|open_path",
                           "window|close",
                           "window|hide",
                           "window|show",
                           "window|set_size",
                           "window|set_title",
                           "window|minimize",
                           "window|start_dragging",
                           "webview|create_webview",
                           "webview|set_webview_zoom",
                           "application|app_hide",
                           "application|default_window_icon",
                           "shell|execute",
                           "dialog|open ",
                           ""};
  // The third argument true marks a call from the app's own content; it is false for foreign
  // content, as in the tests below.
  for (const char* key : allowed) {
    EXPECT_TRUE(rules.check(key, "main", true)) << key;
  }
  for (const char* key : refused) {
    auto result = rules.check(key, "main", true);
    ASSERT_FALSE(result) << key;
    // Only the phrase is checked; the full message, with the window's name, is pinned in
    // FacilityCalls below.
    EXPECT_NE(result.error().find("not allowed"), std::string::npos);
  }
}

TEST(AccessRules, OtherWindowsAndForeignContentMatchNoGrant) {
  const AccessRules rules = main_window_access_rules();
  EXPECT_FALSE(rules.check("dialog|open", "settings", true));
  // Window labels match whole: "main2" does not take the grants of "main", and an empty label
  // matches nothing.
  EXPECT_FALSE(rules.check("dialog|open", "main2", true));
  EXPECT_FALSE(rules.check("dialog|open", "", true));
  // Foreign content is refused even for granted keys in window "main".
  EXPECT_FALSE(rules.check("dialog|open", "main", false));
  EXPECT_FALSE(rules.check("event|listen", "main", false));
}

TEST(AccessRules, OpenerScopeAdmitsFourSchemesOnly) {
  const AccessRules rules = main_window_access_rules();
  for (const char* url :
       {"mailto:ann@example.org", "tel:+441234", "http://example.org/x", "https://example.org", "http://"}) {
    EXPECT_TRUE(rules.url_in_scope("opener", url)) << url;
  }
  // Scheme matching is case-sensitive and anchored at the first character. Uppercase HTTPS fails,
  // and so does a leading space. The app's own calvenmoor scheme and file URLs are outside the
  // scope too.
  for (const char* url :
       {"file:///etc/passwd", "ftp://example.org", "HTTPS://example.org", "javascript:alert(1)",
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

// What the bridge makes of a page's facility call: refused, out of scope, not provided, or
// the operation it runs.
TEST(FacilityCalls, EveryCallIsCheckedThenRunOnlyWhenProvided) {
  // Registering only dialog and opener leaves updater, process and window without a provider.
  const AccessRules rules = main_window_access_rules();
  const Facility both[] = {Facility::dialog, Facility::opener};
  struct Case {
    std::string key;
    Json args;
    std::string error;  // empty: runs
    // The default operation is never compared for cases that expect an error.
    FacilityOperation operation = FacilityOperation::app_version;
  };
  // The order of checks shows in the results. The grant check comes first: dialog|message is
  // refused as "not allowed" whatever is registered. Then comes the opener's URL scope; a missing
  // url argument is treated as an empty URL. Last comes availability: a granted key with no
  // provider is "not available". window|title still runs and window|inner_size does not, so
  // availability is decided per operation, not per registered facility. event|emit_to resolves to
  // the same operation as event|emit.
  const Case cases[] = {
      {"dialog|open", {{"directory", true}, {"multiple", true}}, "", FacilityOperation::dialog_open},
      {"dialog|message", Json::object(), "dialog|message not allowed for window `main`"},
      {"dialog|save", Json::object(), "dialog|save not allowed for window `main`"},
      {"opener|open_url", {{"url", "https://example.org"}}, "", FacilityOperation::opener_open_url},
      {"opener|open_url",
       {{"url", "file:///etc/passwd"}},
       "url `file:///etc/passwd` is not in the opener's scope"},
      {"opener|open_url", Json::object(), "url `` is not in the opener's scope"},
      {"opener|open_path", {{"path", "/etc"}}, "opener|open_path not allowed for window `main`"},
      {"updater|check", Json::object(), "updater|check is not available"},
      {"updater|download_and_install", Json::object(), "updater|download_and_install is not available"},
      {"updater|download", Json::object(), "updater|download not allowed for window `main`"},
      {"process|restart", Json::object(), "process|restart is not available"},
      {"process|exit", Json::object(), "process|exit not allowed for window `main`"},
      {"window|inner_size", Json::object(), "window|inner_size is not available"},
      {"window|hide", Json::object(), "window|hide not allowed for window `main`"},
      {"window|title", Json::object(), "", FacilityOperation::window_title},
      {"event|listen", {{"event", "x"}, {"handler", 1}}, "", FacilityOperation::event_listen},
      {"event|emit_to", Json::object(), "", FacilityOperation::event_emit},
      {"application|version", Json::object(), "", FacilityOperation::app_version},
  };
  for (const auto& c : cases) {
    // both converts to the list of registered facilities passed to resolve_facility_call.
    auto result = resolve_facility_call(rules, both, c.key, "main", true, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.key << ": " << result.error();
      EXPECT_EQ(*result, c.operation) << c.key;
    } else {
      ASSERT_FALSE(result) << c.key;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(FacilityCalls, UnregisteredFacilitiesAndForeignCallersGetNothing) {
  const AccessRules rules = main_window_access_rules();
  const Facility dialog_only[] = {Facility::dialog};
  // The URL is inside the opener's scope, so the only failure left is that the opener is not
  // registered.
  EXPECT_EQ(resolve_facility_call(rules, dialog_only, "opener|open_url", "main", true, {{"url", "https://x"}})
                .error(),
            "opener|open_url is not available");
  EXPECT_TRUE(resolve_facility_call(rules, dialog_only, "dialog|open", "main", true, Json::object()));
  // Registration does not lift the caller check: foreign content and another window are still
  // refused.
  EXPECT_FALSE(resolve_facility_call(rules, dialog_only, "dialog|open", "main", false, Json::object()));
  EXPECT_FALSE(resolve_facility_call(rules, dialog_only, "dialog|open", "other", true, Json::object()));
}

}  // namespace
}  // namespace calvenmoor::shell
