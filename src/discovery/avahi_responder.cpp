#include "discovery/avahi_responder.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include "util/print.hpp"

#include <tuple>

namespace calvenmoor {

struct MdnsResponder::Avahi {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  AvahiTimeout* reconnect = nullptr;
  bool making_client = false;  // inside avahi_client_new, which frees a client that fails there
  std::shared_ptr<MdnsEventChannel> events;
  MdnsServiceRecord record;
  std::string browse_type;    // "_calvenmoor._tcp"
  std::string browse_domain;  // "local"
  std::string browse_full;    // as printed
};

namespace {

using Avahi = MdnsResponder::Avahi;

std::unexpected<std::string> avahi_error(int code) { return std::unexpected(std::string(avahi_strerror(code))); }

// "_calvenmoor._tcp.local." as "_calvenmoor._tcp" and "local".
std::pair<std::string, std::string> split_service_type(std::string_view full) {
  if (full.ends_with('.')) full.remove_suffix(1);
  auto first = full.find('.');
  auto second = first == std::string_view::npos ? first : full.find('.', first + 1);
  if (second == std::string_view::npos) return {std::string(full), "local"};
  return {std::string(full.substr(0, second)), std::string(full.substr(second + 1))};
}

// Between attempts to reach a daemon (or a system bus) that is not there.
constexpr unsigned kReconnectDelayMs = 2000;

void on_client_state(AvahiClient* client, AvahiClientState state, void* userdata);

// Makes a client that waits for the daemon; without a system bus none can be made, and the
// next attempt follows after a pause. True when a client was made.
bool connect(Avahi& avahi, int* error) {
  avahi.making_client = true;
  avahi.client = avahi_client_new(avahi_threaded_poll_get(avahi.poll), AVAHI_CLIENT_NO_FAIL, on_client_state, &avahi,
                                  error);
  avahi.making_client = false;
  if (avahi.client != nullptr) return true;
  struct timeval when {};
  avahi_elapse_time(&when, kReconnectDelayMs, 0);
  const AvahiPoll* api = avahi_threaded_poll_get(avahi.poll);
  if (avahi.reconnect == nullptr) {
    avahi.reconnect = api->timeout_new(
        api, &when,
        +[](AvahiTimeout*, void* userdata) {
          int ignored = 0;
          connect(*static_cast<Avahi*>(userdata), &ignored);
        },
        &avahi);
  } else {
    api->timeout_update(avahi.reconnect, &when);
  }
  return false;
}

void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void*) {
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    eprint_fmt("❌ mDNS Registration failed: {}", avahi_strerror(AVAHI_ERR_COLLISION));
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    eprint_fmt("❌ mDNS Registration failed: {}",
               avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
  }
}

void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                 const char*, const char*, const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                 AvahiLookupResultFlags, void* userdata) {
  auto* avahi = static_cast<Avahi*>(userdata);
  if (event == AVAHI_RESOLVER_FOUND && avahi->events) {
    MdnsResolvedService service;
    service.port = port;
    if (address != nullptr) {
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      if (avahi_address_snprint(text, sizeof text, address) != nullptr) service.addresses.emplace_back(text);
    }
    avahi->events->send(std::move(service));
  }
  avahi_service_resolver_free(resolver);
}

void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* userdata) {
  auto* avahi = static_cast<Avahi*>(userdata);
  if (event == AVAHI_BROWSER_NEW) {
    // A resolver that cannot be started is one service less; the browse goes on.
    avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
                               AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0), on_resolved, avahi);
  }
  // A failed browse ends with its client; the next client browses again into the same channel.
}

// Adds the service and its host's address record to the group and commits it.
int add_and_commit(Avahi& avahi) {
  const MdnsServiceRecord& record = avahi.record;
  AvahiStringList* txt = nullptr;
  for (const auto& [key, value] : record.properties) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
  int result = avahi_entry_group_add_service_strlst(avahi.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    static_cast<AvahiPublishFlags>(0), record.instance.c_str(),
                                                    record.type.c_str(), record.domain.c_str(), record.host.c_str(),
                                                    record.port, txt);
  avahi_string_list_free(txt);
  AvahiAddress address;
  if (result >= 0 && avahi_address_parse(record.address.c_str(), AVAHI_PROTO_INET, &address) == nullptr) {
    result = AVAHI_ERR_INVALID_ADDRESS;
  }
  // The host's reverse entry belongs to the machine's own host name; ours would collide with it.
  if (result >= 0) {
    result = avahi_entry_group_add_address(avahi.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                           record.host.c_str(), &address);
  }
  if (result >= 0) result = avahi_entry_group_commit(avahi.group);
  return result;
}

// The daemon runs: publish the service and browse, unless already done with this client.
void publish_and_browse(Avahi& avahi) {
  if (avahi.group == nullptr) avahi.group = avahi_entry_group_new(avahi.client, on_group_state, nullptr);
  if (avahi.group != nullptr && avahi_entry_group_is_empty(avahi.group)) {
    if (int result = add_and_commit(avahi); result < 0) {
      avahi_entry_group_reset(avahi.group);
      eprint_fmt("❌ mDNS Registration failed: {}", avahi_strerror(result));
    } else {
      print_fmt("✅ mDNS Service registered: {}", avahi.record.instance);
    }
  } else if (avahi.group == nullptr) {
    eprint_fmt("❌ mDNS Registration failed: {}", avahi_strerror(avahi_client_errno(avahi.client)));
  }
  if (avahi.browser == nullptr) {
    avahi.browser = avahi_service_browser_new(avahi.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                              avahi.browse_type.c_str(), avahi.browse_domain.c_str(),
                                              static_cast<AvahiLookupFlags>(0), on_browse, &avahi);
    if (avahi.browser == nullptr) {
      eprint_fmt("❌ mDNS Browse failed: {}", avahi_strerror(avahi_client_errno(avahi.client)));
    } else {
      print_fmt("🔍 Browsing for mDNS services of type {}", avahi.browse_full);
    }
  }
}

// The client's callbacks run on the event loop's thread with its lock held (or, during
// avahi_client_new, on the thread that makes the client).
void on_client_state(AvahiClient* client, AvahiClientState state, void* userdata) {
  auto* avahi = static_cast<Avahi*>(userdata);
  avahi->client = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      publish_and_browse(*avahi);
      break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      // The daemon renames its host: what we published goes and is published again once it runs.
      if (avahi->group != nullptr) avahi_entry_group_reset(avahi->group);
      break;
    case AVAHI_CLIENT_FAILURE: {
      if (avahi->making_client) break;  // avahi_client_new fails and frees it; `connect` retries
      // Whatever the flags, a client that lost its daemon stays failed: a new one waits for the next.
      eprint_fmt("❌ mDNS daemon went away: {}; waiting for it to come back",
                 avahi_strerror(avahi_client_errno(client)));
      avahi_client_free(client);  // with its group, browser and resolvers
      avahi->client = nullptr;
      avahi->group = nullptr;
      avahi->browser = nullptr;
      int ignored = 0;
      connect(*avahi, &ignored);
      break;
    }
    case AVAHI_CLIENT_CONNECTING:
      break;
  }
}

}  // namespace

std::expected<MdnsServiceRecord, std::string> make_mdns_service_record(
    std::string_view service_type, std::string instance, std::string host, std::string address, std::uint16_t port,
    std::vector<std::pair<std::string, std::string>> properties) {
  auto [type, domain] = split_service_type(service_type);
  if (!avahi_is_valid_service_type_strict(type.c_str())) return avahi_error(AVAHI_ERR_INVALID_SERVICE_TYPE);
  if (!avahi_is_valid_domain_name(domain.c_str())) return avahi_error(AVAHI_ERR_INVALID_DOMAIN_NAME);
  if (!avahi_is_valid_service_name(instance.c_str())) return avahi_error(AVAHI_ERR_INVALID_SERVICE_NAME);
  if (!avahi_is_valid_fqdn(host.c_str())) return avahi_error(AVAHI_ERR_INVALID_HOST_NAME);
  AvahiAddress parsed;
  if (avahi_address_parse(address.c_str(), AVAHI_PROTO_INET, &parsed) == nullptr) {
    return avahi_error(AVAHI_ERR_INVALID_ADDRESS);
  }
  return MdnsServiceRecord{std::move(type), std::move(domain), std::move(instance), std::move(host),
                           std::move(address), port, std::move(properties)};
}

MdnsResponder::MdnsResponder() : avahi_(std::make_unique<Avahi>()) {}

std::expected<std::shared_ptr<MdnsResponder>, std::string> MdnsResponder::start(MdnsServiceRecord record,
                                                                                std::string_view browse_type) {
  std::shared_ptr<MdnsResponder> responder(new MdnsResponder());
  Avahi& avahi = *responder->avahi_;
  avahi.record = std::move(record);
  std::tie(avahi.browse_type, avahi.browse_domain) = split_service_type(browse_type);
  avahi.browse_full = std::string(browse_type);
  avahi.events = std::make_shared<MdnsEventChannel>();
  avahi.poll = avahi_threaded_poll_new();
  if (avahi.poll == nullptr) return avahi_error(AVAHI_ERR_NO_MEMORY);
  // Before the loop's thread runs, the callbacks of a daemon that is there run here.
  int error = 0;
  if (!connect(avahi, &error)) {
    eprint_fmt("Failed to create mdns daemon: {}", avahi_strerror(error));
  } else if (avahi_client_get_state(avahi.client) == AVAHI_CLIENT_CONNECTING) {
    eprint_fmt("Failed to create mdns daemon: {}", avahi_strerror(AVAHI_ERR_NO_DAEMON));
  }
  if (avahi_threaded_poll_start(avahi.poll) < 0) return avahi_error(AVAHI_ERR_FAILURE);
  return responder;
}

MdnsResponder::~MdnsResponder() {
  // A resolver callback may be waiting for room in the channel while it holds the loop.
  if (avahi_->events) avahi_->events->disconnect();
  if (avahi_->poll != nullptr) avahi_threaded_poll_stop(avahi_->poll);
  if (avahi_->client != nullptr) avahi_client_free(avahi_->client);  // frees the group and browser too
  if (avahi_->poll != nullptr) avahi_threaded_poll_free(avahi_->poll);  // and the pending reconnection
}

std::shared_ptr<MdnsEventChannel> MdnsResponder::events() const { return avahi_->events; }

}  // namespace calvenmoor
