#include "discovery/avahi_responder.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "util/print.hpp"

namespace calvenmoor {

struct MdnsResponder::Avahi {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::shared_ptr<MdnsEventChannel> events;
};

namespace {

using Avahi = MdnsResponder::Avahi;

std::unexpected<std::string> avahi_error(int code) { return std::unexpected(std::string(avahi_strerror(code))); }

// Holds the event loop's lock for calls from outside its thread.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

// "_calvenmoor._tcp.local." as "_calvenmoor._tcp" and "local".
std::pair<std::string, std::string> split_service_type(std::string_view full) {
  if (full.ends_with('.')) full.remove_suffix(1);
  auto first = full.find('.');
  auto second = first == std::string_view::npos ? first : full.find('.', first + 1);
  if (second == std::string_view::npos) return {std::string(full), "local"};
  return {std::string(full.substr(0, second)), std::string(full.substr(second + 1))};
}

// The client's callbacks run on the event loop's thread with its lock held.
void on_client_state(AvahiClient*, AvahiClientState state, void* userdata) {
  auto* avahi = static_cast<Avahi*>(userdata);
  // The daemon went away: nothing more will be found.
  if (state == AVAHI_CLIENT_FAILURE && avahi->events) avahi->events->disconnect();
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
  } else if (event == AVAHI_BROWSER_FAILURE && avahi->events) {
    avahi->events->disconnect();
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

std::expected<std::shared_ptr<MdnsResponder>, std::string> MdnsResponder::create() {
  std::shared_ptr<MdnsResponder> responder(new MdnsResponder());
  Avahi& avahi = *responder->avahi_;
  avahi.poll = avahi_threaded_poll_new();
  if (avahi.poll == nullptr) return avahi_error(AVAHI_ERR_NO_MEMORY);
  int error = 0;
  avahi.client = avahi_client_new(avahi_threaded_poll_get(avahi.poll), static_cast<AvahiClientFlags>(0),
                                  on_client_state, &avahi, &error);
  if (avahi.client == nullptr) return avahi_error(error);
  if (avahi_threaded_poll_start(avahi.poll) < 0) return avahi_error(AVAHI_ERR_FAILURE);
  return responder;
}

MdnsResponder::~MdnsResponder() {
  // A resolver callback may be waiting for room in the channel while it holds the loop.
  if (avahi_->events) avahi_->events->disconnect();
  if (avahi_->poll != nullptr) avahi_threaded_poll_stop(avahi_->poll);
  if (avahi_->client != nullptr) avahi_client_free(avahi_->client);  // frees the group and browser too
  if (avahi_->poll != nullptr) avahi_threaded_poll_free(avahi_->poll);
}

std::expected<void, std::string> MdnsResponder::register_service(const MdnsServiceRecord& record) {
  PollLock lock(avahi_->poll);
  if (avahi_->group == nullptr) {
    avahi_->group = avahi_entry_group_new(avahi_->client, on_group_state, nullptr);
    if (avahi_->group == nullptr) return avahi_error(avahi_client_errno(avahi_->client));
  }
  AvahiStringList* txt = nullptr;
  for (const auto& [key, value] : record.properties) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
  int result = avahi_entry_group_add_service_strlst(avahi_->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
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
    result = avahi_entry_group_add_address(avahi_->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                           record.host.c_str(), &address);
  }
  if (result >= 0) result = avahi_entry_group_commit(avahi_->group);
  if (result < 0) {
    avahi_entry_group_reset(avahi_->group);
    return avahi_error(result);
  }
  return {};
}

std::expected<std::shared_ptr<MdnsEventChannel>, std::string> MdnsResponder::browse(std::string_view service_type) {
  auto [type, domain] = split_service_type(service_type);
  PollLock lock(avahi_->poll);
  if (!avahi_->events) avahi_->events = std::make_shared<MdnsEventChannel>();
  avahi_->browser = avahi_service_browser_new(avahi_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                              domain.c_str(), static_cast<AvahiLookupFlags>(0), on_browse,
                                              avahi_.get());
  if (avahi_->browser == nullptr) return avahi_error(avahi_client_errno(avahi_->client));
  return avahi_->events;
}

}  // namespace calvenmoor
