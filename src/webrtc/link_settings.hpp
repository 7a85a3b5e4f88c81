#pragma once
// Where the internet link connects: the signaling server and the STUN server. Built-in values,
// which the environment may replace at start ("CALVENMOOR_SIGNALING_URL", "CALVENMOOR_STUN_URL").
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/signaling.hpp"

namespace calvenmoor {

inline constexpr const char* kSignalingUrlVariable = "CALVENMOOR_SIGNALING_URL";
inline constexpr const char* kStunUrlVariable = "CALVENMOOR_STUN_URL";

struct InternetLinkSettings {
  SignalingEndpoint signaling{"signal.calvenmoor.app", "443"};
  std::string stun_server = "stun.l.google.com:19302";  // "host:port"; empty: no STUN server
};

// "wss://HOST" or "wss://HOST:PORT": a host name or IPv4 address, no user, path, query or
// fragment. The error says what is wrong.
std::expected<SignalingEndpoint, std::string> parse_signaling_url(std::string_view url);
// "stun:HOST:PORT" gives "HOST:PORT"; the empty text gives the empty text (no STUN server).
std::expected<std::string, std::string> parse_stun_url(std::string_view url);

struct ChosenLinkSettings {
  InternetLinkSettings settings;
  std::vector<std::string> errors;  // one line per malformed value, which was not used
};

// The settings for the two variables' values (nothing: unset). An unset variable, and an empty
// signaling URL, keep the built-in value; a malformed one keeps it too and adds its line.
ChosenLinkSettings choose_link_settings(std::optional<std::string_view> signaling_url,
                                        std::optional<std::string_view> stun_url);

// Reads the two variables once and prints each malformed value's line to the error output.
InternetLinkSettings link_settings_from_environment();

}  // namespace calvenmoor
