/*
 * Turns the two environment values into the link's server settings, keeping the built-in value
 * whenever a value is unset or malformed. Both URL kinds share one host-and-port check: no path,
 * query, fragment or user, a host name or dotted IPv4 address, and an optional port from 1 to
 * 65535. `link_settings_from_environment` reads the variables, `choose_link_settings` decides, and
 * each rejected value yields one error line naming the value still in use.
 */
#include "webrtc/link_settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "util/print.hpp"

namespace calvenmoor {
namespace {

// `port` is set only when the authority had a colon.
struct HostPort {
  std::string host;
  std::optional<std::string> port;  // digits, 1 to 65535, without leading zeros
};

// Dot-separated labels of letters, digits and hyphens, each 1 to 63 characters, 253 in all;
// "a..b", ".a" and "a." fail because a label ends empty.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label != 0;
}

std::optional<std::string> port_number(std::string_view text) {
  // Five digits at most, so the value stays below 100000 and cannot overflow; "0443" is rebuilt by
  // to_string as "443".
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return std::to_string(value);
}

// "HOST" or "HOST:PORT", the part of a URL after its scheme.
std::expected<HostPort, std::string> parse_host_port(std::string_view authority) {
  if (authority.find_first_of("/?#") != std::string_view::npos) {
    return std::unexpected(std::string("a path, query or fragment is not allowed"));
  }
  if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("a user is not allowed"));
  // The first colon splits host and port, so an IPv6 literal such as "[::1]" leaves the host "["
  // and fails the host check.
  const auto colon = authority.find(':');
  HostPort out{std::string(authority.substr(0, colon)), std::nullopt};
  if (out.host.empty()) return std::unexpected(std::string("no host"));
  if (!is_host_name(out.host)) return std::unexpected(std::string("the host is not a host name or IPv4 address"));
  if (colon != std::string_view::npos) {
    // "host:" gives an empty port text, which is rejected.
    out.port = port_number(authority.substr(colon + 1));
    if (!out.port) return std::unexpected(std::string("the port is not a number from 1 to 65535"));
  }
  return out;
}

}  // namespace

std::expected<SignalingEndpoint, std::string> parse_signaling_url(std::string_view url) {
  constexpr std::string_view scheme = "wss://";
  if (!url.starts_with(scheme)) return std::unexpected(std::string("not a wss:// URL"));
  auto parsed = parse_host_port(url.substr(scheme.size()));
  if (!parsed) return std::unexpected(parsed.error());
  // Without a port the signaling endpoint uses 443.
  return SignalingEndpoint{std::move(parsed->host), parsed->port.value_or("443")};
}

std::expected<std::string, std::string> parse_stun_url(std::string_view url) {
  // Checked before the scheme, so an empty value means no STUN server rather than an error.
  if (url.empty()) return std::string();
  constexpr std::string_view scheme = "stun:";
  if (!url.starts_with(scheme)) return std::unexpected(std::string("not a stun: URL"));
  auto parsed = parse_host_port(url.substr(scheme.size()));
  if (!parsed) return std::unexpected(parsed.error());
  // Unlike the signaling URL, a STUN URL must name its port: "stun:host" is refused.
  if (!parsed->port) return std::unexpected(std::string("no port"));
  return parsed->host + ":" + *parsed->port;
}

ChosenLinkSettings choose_link_settings(std::optional<std::string_view> signaling_url,
                                        std::optional<std::string_view> stun_url) {
  ChosenLinkSettings out;
  auto& settings = out.settings;
  // An empty signaling URL is treated like an unset one, with no error line.
  if (signaling_url && !signaling_url->empty()) {
    if (auto endpoint = parse_signaling_url(*signaling_url)) {
      settings.signaling = std::move(*endpoint);
    } else {
      out.errors.push_back(fmt::format("Ignoring {}=\"{}\": {}; using {}", kSignalingUrlVariable, *signaling_url,
                                       endpoint.error(), settings.signaling.url()));
    }
  }
  // Any set STUN value is parsed, so an empty one clears `stun_server` and disables STUN.
  if (stun_url) {
    if (auto server = parse_stun_url(*stun_url)) {
      settings.stun_server = std::move(*server);
    } else {
      out.errors.push_back(fmt::format("Ignoring {}=\"{}\": {}; using {}", kStunUrlVariable, *stun_url,
                                       server.error(), "stun:" + settings.stun_server));
    }
  }
  return out;
}

InternetLinkSettings link_settings_from_environment() {
  // A null result from getenv means the variable is unset.
  auto variable = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  auto chosen = choose_link_settings(variable(kSignalingUrlVariable), variable(kStunUrlVariable));
  for (const auto& line : chosen.errors) eprint_line(line);
  return std::move(chosen.settings);
}

}  // namespace calvenmoor
