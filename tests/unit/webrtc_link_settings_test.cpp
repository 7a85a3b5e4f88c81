/*
 * Checks how the signaling and STUN settings are read from text. The tests cover which URLs are
 * accepted and the host, port and printed URL each one gives, and the exact reason for each URL
 * that is refused. They then check how choose_link_settings falls back to the built-in servers and
 * words one error line per bad value. Last, link_settings_from_environment is run with real
 * environment variables, and its error line is caught through the print observer.
 */
#include "webrtc/link_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LinkSettings, SignalingUrlsThatAreUsed) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* printed;  // the URL of "Connecting to Signaling Server at {}"
  };
  for (const Case& c : {
           Case{"wss://localhost:44123", "localhost", "44123", "wss://localhost:44123"},
           Case{"wss://signal.example.org", "signal.example.org", "443", "wss://signal.example.org"},
           Case{"wss://signal.example.org:443", "signal.example.org", "443", "wss://signal.example.org"},
           Case{"wss://127.0.0.1:8443", "127.0.0.1", "8443", "wss://127.0.0.1:8443"},
           Case{"wss://my-server:1", "my-server", "1", "wss://my-server:1"},
           Case{"wss://host:65535", "host", "65535", "wss://host:65535"},
           Case{"wss://host:08443", "host", "8443", "wss://host:8443"},
       }) {
    auto endpoint = parse_signaling_url(c.url);
    // ASSERT here ends the whole test at the first URL that is refused, so later cases are not
    // run. The streamed error names the reason.
    ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error();
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->url(), c.printed) << c.url;
  }
}

TEST(LinkSettings, MalformedSignalingUrlsAreRefused) {
  struct Case {
    const char* url;
    const char* error;
  };
  for (const Case& c : {
           Case{"http://localhost:8080", "not a wss:// URL"},
           Case{"ws://localhost", "not a wss:// URL"},
           Case{"WSS://localhost", "not a wss:// URL"},
           Case{"localhost:443", "not a wss:// URL"},
           Case{" wss://localhost", "not a wss:// URL"},
           Case{"wss://", "no host"},
           Case{"wss://:443", "no host"},
           Case{"wss://localhost/", "a path, query or fragment is not allowed"},
           Case{"wss://localhost/signal", "a path, query or fragment is not allowed"},
           Case{"wss://localhost?room=1", "a path, query or fragment is not allowed"},
           Case{"wss://localhost#x", "a path, query or fragment is not allowed"},
           Case{"wss://user@localhost", "a user is not allowed"},
           Case{"wss://local host", "the host is not a host name or IPv4 address"},
           Case{"wss://[::1]:443", "the host is not a host name or IPv4 address"},
           Case{"wss://a..b", "the host is not a host name or IPv4 address"},
           Case{"wss://localhost.", "the host is not a host name or IPv4 address"},
           Case{"wss://localhost:", "the port is not a number from 1 to 65535"},
           Case{"wss://localhost:0", "the port is not a number from 1 to 65535"},
           Case{"wss://localhost:65536", "the port is not a number from 1 to 65535"},
           Case{"wss://localhost:123456", "the port is not a number from 1 to 65535"},
           Case{"wss://localhost:-1", "the port is not a number from 1 to 65535"},
           Case{"wss://localhost:44a", "the port is not a number from 1 to 65535"},
           Case{"wss://localhost:443:1", "the port is not a number from 1 to 65535"},
       }) {
    auto endpoint = parse_signaling_url(c.url);
    ASSERT_FALSE(endpoint) << c.url;
    EXPECT_EQ(endpoint.error(), c.error) << c.url;
  }
}

TEST(LinkSettings, StunUrls) {
  struct Case {
    const char* url;
    const char* server;  // nullptr: refused with `error`
    const char* error;
  };
  for (const Case& c : {
           Case{"stun:127.0.0.1:3478", "127.0.0.1:3478", ""},
           Case{"stun:stun.example.org:19302", "stun.example.org:19302", ""},
           Case{"", "", ""},
           Case{"stun:localhost", nullptr, "no port"},
           Case{"stun:", nullptr, "no host"},
           Case{"stun::3478", nullptr, "no host"},
           Case{"turn:localhost:3478", nullptr, "not a stun: URL"},
           Case{"localhost:3478", nullptr, "not a stun: URL"},
           Case{"stun://localhost:3478", nullptr, "a path, query or fragment is not allowed"},
           Case{"stun:localhost:3478?transport=udp", nullptr, "a path, query or fragment is not allowed"},
           Case{"stun:user@localhost:3478", nullptr, "a user is not allowed"},
           Case{"stun:localhost:0", nullptr, "the port is not a number from 1 to 65535"},
           Case{"stun:localhost:99999", nullptr, "the port is not a number from 1 to 65535"},
           Case{"stun:bad_host:3478", nullptr, "the host is not a host name or IPv4 address"},
       }) {
    auto server = parse_stun_url(c.url);
    // A non-null `server` means the URL must be accepted and give that text. Only a null `server`
    // expects the refusal in `error`.
    if (c.server) {
      ASSERT_TRUE(server) << c.url << ": " << server.error();
      EXPECT_EQ(*server, c.server) << c.url;
    } else {
      ASSERT_FALSE(server) << c.url;
      EXPECT_EQ(server.error(), c.error) << c.url;
    }
  }
}

TEST(LinkSettings, UnsetAndEmptyValuesKeepOrDropTheBuiltInServers) {
  // std::nullopt stands for an unset variable: both built-in servers are used and no error line is
  // given.
  auto unset = choose_link_settings(std::nullopt, std::nullopt);
  EXPECT_THAT(unset.errors, IsEmpty());
  EXPECT_EQ(unset.settings.signaling.url(), "wss://signal.calvenmoor.app");
  EXPECT_EQ(unset.settings.stun_server, "stun.l.google.com:19302");

  // An empty signaling URL is the built-in one; an empty STUN URL is no STUN server at all.
  auto empty = choose_link_settings("", "");
  EXPECT_THAT(empty.errors, IsEmpty());
  EXPECT_EQ(empty.settings.signaling.url(), "wss://signal.calvenmoor.app");
  EXPECT_EQ(empty.settings.stun_server, "");

  // Accepted values replace both built-ins, and the STUN server is stored without its "stun:"
  // prefix.
  auto chosen = choose_link_settings("wss://localhost:44123", "stun:127.0.0.1:3478");
  EXPECT_THAT(chosen.errors, IsEmpty());
  EXPECT_EQ(chosen.settings.signaling.url(), "wss://localhost:44123");
  EXPECT_EQ(chosen.settings.stun_server, "127.0.0.1:3478");
}

// A bad value is not fatal: its built-in server is used instead, and it adds one line to `errors`,
// in the order signaling then STUN. Each line quotes the variable and its value, gives the
// parser's reason and names the fallback. The STUN fallback is printed with "stun:" even though it
// is stored without it.
TEST(LinkSettings, EachMalformedValueGivesOneLineAndTheBuiltInServer) {
  auto chosen = choose_link_settings("http://localhost:44123", "stun:localhost");
  EXPECT_EQ(chosen.settings.signaling.url(), "wss://signal.calvenmoor.app");
  EXPECT_EQ(chosen.settings.stun_server, "stun.l.google.com:19302");
  EXPECT_THAT(chosen.errors,
              ElementsAre("Ignoring CALVENMOOR_SIGNALING_URL=\"http://localhost:44123\": not a wss:// URL; "
                          "using wss://signal.calvenmoor.app",
                          "Ignoring CALVENMOOR_STUN_URL=\"stun:localhost\": no port; "
                          "using stun:stun.l.google.com:19302"));

  // One malformed value leaves the other one in use.
  auto mixed = choose_link_settings("wss://localhost:44123", "stun:");
  EXPECT_EQ(mixed.settings.signaling.url(), "wss://localhost:44123");
  EXPECT_EQ(mixed.settings.stun_server, "stun.l.google.com:19302");
  // Only the STUN value was bad, so exactly one line is given.
  EXPECT_EQ(mixed.errors.size(), 1u);
}

// The observer records whether each printed line went to the error output, along with its text.
// The STUN variable is set but empty, so it turns STUN off without printing anything. That leaves
// the signaling path error as the only line.
TEST(LinkSettings, TheEnvironmentIsReadAndMalformedValuesPrintedToTheErrorOutput) {
  std::vector<std::pair<bool, std::string>> lines;
  set_print_observer([&](bool to_stderr, std::string_view text) { lines.emplace_back(to_stderr, text); });
  testing::ScopedEnv env;
  env.set(kSignalingUrlVariable, "wss://localhost/path").set(kStunUrlVariable, "");
  auto settings = link_settings_from_environment();
  // The observer is cleared before the checks, so only lines from link_settings_from_environment
  // are recorded, and nothing writes into `lines` after this point.
  set_print_observer({});
  EXPECT_EQ(settings.signaling.url(), "wss://signal.calvenmoor.app");
  EXPECT_EQ(settings.stun_server, "");
  ASSERT_EQ(lines.size(), 1u);
  // true means the line went to the error output rather than the normal output.
  EXPECT_TRUE(lines[0].first);
  EXPECT_EQ(lines[0].second,
            "Ignoring CALVENMOOR_SIGNALING_URL=\"wss://localhost/path\": a path, query or fragment is not allowed; "
            "using wss://signal.calvenmoor.app");
}

}  // namespace
}  // namespace calvenmoor
