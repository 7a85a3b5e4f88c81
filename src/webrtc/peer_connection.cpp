#include "webrtc/peer_connection.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/spawn.hpp"
#include "webrtc/sctp_stop.hpp"

namespace calvenmoor {
namespace {

namespace asio = boost::asio;

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

struct StructureDeleter {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using Structure = std::unique_ptr<GstStructure, StructureDeleter>;
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Structure)>;

// A signal handler's data: freed by GLib once the handler is disconnected and no call of it
// is running any more.
template <typename T>
gulong connect_signal(gpointer instance, const char* signal, GCallback callback, std::shared_ptr<T> data) {
  return g_signal_connect_data(instance, signal, callback, new std::shared_ptr<T>(std::move(data)),
                               [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<T>*>(d); },
                               GConnectFlags(0));
}
template <typename T>
T& signal_data(gpointer d) {
  return **static_cast<std::shared_ptr<T>*>(d);
}

// Emits an action signal that takes a promise and waits for the promise's reply without
// blocking the runtime.
template <typename Emit>
asio::awaitable<std::expected<Structure, std::string>> await_promise(Emit emit) {
  auto channel = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, 1);
  auto* holder = new std::shared_ptr<ReplyChannel>(channel);
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        auto* channel = static_cast<std::shared_ptr<ReplyChannel>*>(d);
        const GstStructure* reply = gst_promise_get_reply(p);
        (*channel)->try_send(boost::system::error_code{}, Structure(reply ? gst_structure_copy(reply) : nullptr));
      },
      holder, [](gpointer d) { delete static_cast<std::shared_ptr<ReplyChannel>*>(d); });
  emit(promise);
  gst_promise_unref(promise);
  auto [ec, reply] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  if (reply && gst_structure_has_field(reply.get(), "error")) {
    GError* error = nullptr;
    gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    co_return std::unexpected(std::move(text));
  }
  co_return std::move(reply);
}

std::expected<GstSDPMessage*, std::string> sdp_message(std::string_view sdp) {
  ensure_gstreamer();
  constexpr std::string_view kNotSdp = "SDP text is not a session description";
  if (sdp.empty()) return std::unexpected(std::string(kNotSdp));  // the parser asserts on it
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                   message) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message) == 0 || gst_sdp_message_get_version(message) == nullptr) {
    gst_sdp_message_free(message);
    return std::unexpected(std::string(kNotSdp));
  }
  return message;
}

// Download chunk frames (512 KiB plus header) go out as single messages, as the phones expect.
// webrtcbin refuses to send a message larger than the remote description's max-message-size,
// which is 64 KiB when the offer names none, so the offer's limit is raised to this before it
// is applied. What the PC itself advertises in its answer is not changed.
constexpr std::uint64_t kLargestSentMessage = 1'048'576;

void allow_large_messages(GstSDPMessage* message) {
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
    const gchar* proto = gst_sdp_media_get_proto(media);
    if (!proto || !std::string_view(proto).contains("SCTP")) continue;
    const gchar* current = gst_sdp_media_get_attribute_val(media, "max-message-size");
    if (current) {
      const std::uint64_t limit = g_ascii_strtoull(current, nullptr, 10);
      if (limit == 0 || limit >= kLargestSentMessage) continue;  // 0: no limit
      for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        if (std::string_view(gst_sdp_media_get_attribute(media, a)->key) == "max-message-size") {
          gst_sdp_media_remove_attribute(media, a);
          break;
        }
      }
    }
    gst_sdp_media_add_attribute(media, "max-message-size", std::to_string(kLargestSentMessage).c_str());
  }
}

// Parses `sdp`, raises its message-size limit and hands it to webrtcbin through `signal`
// ("set-remote-description" or "set-local-description").
asio::awaitable<std::expected<void, std::string>> apply_description(GstElement* webrtc, std::string sdp,
                                                                    GstWebRTCSDPType type, const char* signal) {
  auto message = sdp_message(sdp);
  if (!message) co_return std::unexpected(message.error());
  allow_large_messages(*message);
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(type, *message);
  auto reply = co_await await_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(webrtc, signal, description, promise); });
  gst_webrtc_session_description_free(description);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, std::string>{};
}

// --- data channel ---

// The incoming side of one channel: the stack's thread hands each message to the runtime and
// blocks while the queue is full, so messages stay in order and a slow handler holds the phone
// back. That thread holds the connection's lock meanwhile: the connection's stop ends the wait.
struct Inbox {
  std::mutex mutex;
  MessageSender sender;
  std::stop_token connection_stopping;

  void push(ChannelMessage message) {
    MessageSender copy;
    {
      std::lock_guard lock(mutex);
      copy = sender;
    }
    (void)copy.send_blocking(std::move(message), connection_stopping);
  }
  void close() {
    std::lock_guard lock(mutex);
    sender = {};
  }
};

constexpr std::chrono::milliseconds kCloseNoticeTime{2000};
constexpr std::chrono::milliseconds kCloseNoticePoll{50};

struct ChannelUnref {
  void operator()(GstWebRTCDataChannel* c) const { g_object_unref(c); }
};
using ChannelRef = std::unique_ptr<GstWebRTCDataChannel, ChannelUnref>;

GstWebRTCDataChannelState ready_state_of(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel, "ready-state", &state, nullptr);
  return state;
}

// Stops `owner` once none of `channels` is open or closing any more (the phone acknowledged
// their closes) or after kCloseNoticeTime.
asio::awaitable<void> stop_after_close_notice(std::vector<ChannelRef> channels, std::shared_ptr<PeerConnection> owner) {
  const auto until = std::chrono::steady_clock::now() + kCloseNoticeTime;
  auto closing = [&] {
    return std::ranges::any_of(channels, [](const ChannelRef& channel) {
      const auto state = ready_state_of(channel.get());
      return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING;
    });
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (closing() && std::chrono::steady_clock::now() < until) {
    timer.expires_after(kCloseNoticePoll);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) break;
  }
  owner->close();
}

class GstDataChannel : public DataChannel {
 public:
  GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<PeerConnection> owner,
                 asio::any_io_executor executor, std::stop_token connection_stopping)
      : channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))), owner_(std::move(owner)) {
    auto [sender, receiver] = MessageQueue::create(executor, 16);
    inbox_ = std::make_shared<Inbox>();
    inbox_->sender = std::move(sender);
    inbox_->connection_stopping = std::move(connection_stopping);
    receiver_.emplace(std::move(receiver));
    handlers_.push_back(connect_signal(channel_, "on-message-string",
                                       G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer d) {
                                         signal_data<Inbox>(d).push(ChannelMessage::text(text ? std::string(text) : std::string()));
                                       }),
                                       inbox_));
    handlers_.push_back(connect_signal(channel_, "on-message-data",
                                       G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
                                         gsize size = 0;
                                         const char* data =
                                             bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
                                         signal_data<Inbox>(d).push(ChannelMessage::binary(std::string(data ? data : "", size)));
                                       }),
                                       inbox_));
    handlers_.push_back(connect_signal(channel_, "on-close",
                                       G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) { signal_data<Inbox>(d).close(); }),
                                       inbox_));
  }
  ~GstDataChannel() override {
    for (gulong id : handlers_) g_signal_handler_disconnect(channel_, id);
    inbox_->close();
    g_object_unref(channel_);
  }

  std::string label() const override {
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    std::string out = label ? label : "";
    g_free(label);
    return out;
  }
  std::uint16_t id() const override {
    gint id = 0;
    g_object_get(channel_, "id", &id, nullptr);
    return static_cast<std::uint16_t>(id);
  }
  DataChannelState ready_state() const override {
    switch (ready_state_of(channel_)) {
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::closed;
      default: return DataChannelState::connecting;
    }
  }
  std::uint64_t buffered_amount() const override {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }
  bool send_text(std::string_view text) override {
    const std::string copy(text);
    GError* error = nullptr;
    const bool sent = gst_webrtc_data_channel_send_string_full(channel_, copy.c_str(), &error);
    if (error) g_error_free(error);
    return sent;
  }
  bool send_binary(std::string_view bytes) override {
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    const bool sent = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
    if (error) g_error_free(error);
    g_bytes_unref(data);
    return sent;
  }
  asio::awaitable<std::optional<ChannelMessage>> receive() override { return receiver_->receive(); }
  bool has_ended() const override { return ready_state() == DataChannelState::closed || owner_->has_ended(); }
  // The connection's reason comes first: a channel that the PC closed because a new offer
  // replaced its connection also reads closed once the phone has answered the close.
  std::string why_ended() const override { return owner_->why_ended().value_or("closed"); }
  // The queue closes first: a stack thread blocked on a full inbox returns before the pipeline
  // stops, which waits for that thread.
  void close() override {
    inbox_->close();
    receiver_->close();
    if (ready_state() == DataChannelState::open) gst_webrtc_data_channel_close(channel_);
  }
  // The phone is told first (see PeerConnection::close_after_notice).
  void close_with_connection() override {
    inbox_->close();
    receiver_->close();
    owner_->close_after_notice();
  }

 private:
  GstWebRTCDataChannel* channel_;
  std::shared_ptr<PeerConnection> owner_;  // the channel lives inside the connection's pipeline
  std::shared_ptr<Inbox> inbox_;
  std::optional<MessageQueue::Receiver> receiver_;
  std::vector<gulong> handlers_;
};

const char* connection_state_name(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "Unspecified";
}


// What the signal handlers of one connection reach.
struct PeerConnectionEvents {
  PeerConnectionHandlers handlers;
  asio::any_io_executor executor;
  std::weak_ptr<PeerConnection> owner;
  GstElement* webrtc = nullptr;  // valid while the handlers are connected
  std::stop_source stopping;     // requested when the connection stops

  // The data channels the phone opened, so that the connection can close them all.
  std::vector<ChannelRef> channels_copy() {
    std::lock_guard lock(channels_mutex);
    std::vector<ChannelRef> out;
    for (const auto& channel : channels) out.emplace_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel.get())));
    return out;
  }
  void add_channel(GstWebRTCDataChannel* channel) {
    std::lock_guard lock(channels_mutex);
    channels.emplace_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
  }

 private:
  std::mutex channels_mutex;
  std::vector<ChannelRef> channels;
};

void on_ice_candidate_signal(GstElement* element, guint mline, gchar* candidate, gpointer d) {
  auto& events = signal_data<PeerConnectionEvents>(d);
  if (!events.handlers.on_ice_candidate) return;
  if (!candidate || !*candidate) {
    events.handlers.on_ice_candidate(std::nullopt);
    return;
  }
  LocalIceCandidate local{candidate, static_cast<std::uint16_t>(mline), std::nullopt};
  // webrtcbin gives the media line's index only; its mid comes from the local description.
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(element, "local-description", &description, nullptr);
  if (description) {
    if (mline < gst_sdp_message_medias_len(description->sdp)) {
      const GstSDPMedia* media = gst_sdp_message_get_media(description->sdp, mline);
      if (const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid")) local.sdp_mid = mid;
    }
    gst_webrtc_session_description_free(description);
  }
  events.handlers.on_ice_candidate(std::move(local));
}

void on_connection_state_signal(GstElement* element, GParamSpec*, gpointer d) {
  auto& events = signal_data<PeerConnectionEvents>(d);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(element, "connection-state", &state, nullptr);
  if (events.handlers.on_state_change) events.handlers.on_state_change(connection_state_name(state));
}

void on_data_channel_signal(GstElement*, GstWebRTCDataChannel* channel, gpointer d) {
  auto& events = signal_data<PeerConnectionEvents>(d);
  auto owner = events.owner.lock();
  if (!owner || !events.handlers.on_data_channel) return;
  events.add_channel(channel);
  events.handlers.on_data_channel(
      std::make_shared<GstDataChannel>(channel, std::move(owner), events.executor, events.stopping.get_token()));
}

// --- remote candidates ---
// webrtcbin's "add-ice-candidate" takes only a media line index and reports nothing: a
// candidate that it cannot use is dropped with a debug warning. So the media line is found
// here from the mid, and the candidate line is checked with webrtcbin's own ICE agent first.

// The index of the remote description's media line that `candidate` belongs to.
std::expected<guint, std::string> remote_media_line(GstElement* webrtc, const RemoteIceCandidate& candidate) {
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(webrtc, "remote-description", &remote, nullptr);
  if (remote == nullptr) return std::unexpected(std::string("no remote description is set"));
  const guint count = gst_sdp_message_medias_len(remote->sdp);
  std::optional<guint> found;
  if (candidate.sdp_mid.empty()) {
    if (candidate.sdp_mline_index < count) found = candidate.sdp_mline_index;
  } else {
    for (guint i = 0; i < count && !found; ++i) {
      const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(remote->sdp, i), "mid");
      if (mid != nullptr && candidate.sdp_mid == mid) found = i;
    }
  }
  gst_webrtc_session_description_free(remote);
  if (found) return *found;
  if (candidate.sdp_mid.empty()) {
    return std::unexpected(fmt::format("no media line has the index {}", candidate.sdp_mline_index));
  }
  return std::unexpected(fmt::format("no media line has the mid '{}'", candidate.sdp_mid));
}

// The candidate line as webrtcbin takes it ("candidate:..." or "a=candidate:..."), parsed by
// the ICE agent's own parser. A host name ending in ".local" may stand for the address:
// webrtcbin resolves it before the agent sees it. An empty line (end of candidates) passes.
std::expected<void, std::string> check_candidate_line(GstElement* webrtc, const std::string& line) {
  if (line.empty()) return {};
  std::string attribute = line;
  if (!attribute.starts_with("a=")) attribute.insert(0, "a=");
  if (!attribute.starts_with("a=candidate:")) return std::unexpected(std::string("not a candidate line"));

  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  NiceAgent* agent = nullptr;
  if (ice != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  if (ice != nullptr) g_object_unref(ice);
  if (agent == nullptr) return {};  // another ICE implementation: it judges the line itself

  auto parses = [agent](const std::string& text) {
    NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(agent, 1, text.c_str());
    if (parsed != nullptr) nice_candidate_free(parsed);
    return parsed != nullptr;
  };
  bool usable = parses(attribute);
  if (!usable) {
    // The address is the fifth field: foundation, component, transport, priority, address.
    std::vector<std::string> fields;
    for (std::string_view rest(attribute); !rest.empty();) {
      const auto space = rest.find(' ');
      fields.emplace_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    if (fields.size() > 4 && fields[4].ends_with(".local")) {
      fields[4] = "127.0.0.1";
      std::string substituted;
      for (const auto& field : fields) substituted += (substituted.empty() ? "" : " ") + field;
      usable = parses(substituted);
    }
  }
  g_object_unref(agent);
  if (!usable) return std::unexpected(fmt::format("the candidate cannot be parsed: {}", line));
  return {};
}

}  // namespace

struct PeerConnection::Impl {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::shared_ptr<PeerConnectionEvents> events;
  std::vector<gulong> handlers;
  std::atomic<bool> closed{false};
  std::mutex ending_mutex;
  std::optional<std::string> ending_why;  // set once the connection began to end here
  // An element of the pipeline reported an error. The phone's SCTP ABORT (or retransmissions
  // that went unanswered) shows only this way: webrtcbin's SCTP transport still reads
  // connected once the association went into its error state.
  std::atomic<bool> failed{false};

  // Takes the error messages off the pipeline's bus, where nothing else reads them.
  bool pipeline_failed() {
    if (failed.load()) return true;
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    while (GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      gst_message_unref(error);
      failed.store(true);
    }
    gst_object_unref(bus);
    return failed.load();
  }
};

std::expected<void, std::string> parse_sdp(std::string_view sdp) {
  auto message = sdp_message(sdp);
  if (!message) return std::unexpected(message.error());
  gst_sdp_message_free(*message);
  return {};
}

PeerConnection::PeerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<PeerConnection>, std::string> PeerConnection::create(const std::string& stun_server,
                                                                                   asio::any_io_executor executor,
                                                                                   PeerConnectionHandlers handlers) {
  ensure_gstreamer();
  auto impl = std::make_unique<Impl>();
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl->pipeline || !impl->webrtc) {
    if (impl->pipeline) gst_object_unref(impl->pipeline);
    if (impl->webrtc) gst_object_unref(impl->webrtc);
    return std::unexpected(std::string("webrtcbin is not available"));
  }
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
  if (!stun_server.empty()) {
    const std::string url = "stun://" + stun_server;
    g_object_set(impl->webrtc, "stun-server", url.c_str(), nullptr);
  }
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  auto connection = std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
  auto events = std::make_shared<PeerConnectionEvents>();
  events->handlers = std::move(handlers);
  events->executor = executor;
  events->owner = connection;
  events->webrtc = connection->impl_->webrtc;
  connection->impl_->events = events;
  auto& ids = connection->impl_->handlers;
  GstElement* webrtc = connection->impl_->webrtc;

  ids.push_back(connect_signal(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate_signal), events));
  ids.push_back(connect_signal(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state_signal), events));
  ids.push_back(connect_signal(webrtc, "on-data-channel", G_CALLBACK(on_data_channel_signal), events));

  if (gst_element_set_state(connection->impl_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return std::unexpected(std::string("the WebRTC pipeline cannot start"));
  }
  return connection;
}

PeerConnection::~PeerConnection() {
  close();
  for (gulong id : impl_->handlers) g_signal_handler_disconnect(impl_->webrtc, id);

  gst_object_unref(impl_->pipeline);
}

void PeerConnection::close() {
  if (impl_->closed.exchange(true)) return;
  impl_->events->stopping.request_stop();  // ends a stack thread's wait on a full inbox
  flush_sctp_sends(impl_->webrtc);
  stop_sctp_input(impl_->webrtc);
  gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
}

void PeerConnection::close_after_notice(std::string why) {
  {
    std::lock_guard lock(impl_->ending_mutex);
    if (impl_->ending_why || impl_->closed.load()) return;
    impl_->ending_why = std::move(why);
  }
  auto channels = impl_->events->channels_copy();
  bool told = false;
  if (impl_->pipeline_failed()) channels.clear();  // nothing reaches the phone any more
  for (const auto& channel : channels) {
    if (ready_state_of(channel.get()) != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) continue;
    gst_webrtc_data_channel_close(channel.get());
    told = true;
  }
  if (!told) {
    close();
    return;
  }
  spawn_task(impl_->events->executor, stop_after_close_notice(std::move(channels), shared_from_this()),
             "peer connection close");
}

namespace {

// An enum property of `object`, if it has one of that name.
template <typename Enum>
std::optional<Enum> enum_property(gpointer object, const char* name) {
  if (object == nullptr || g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) == nullptr) return std::nullopt;
  Enum value{};
  g_object_get(object, name, &value, nullptr);
  return value;
}

// An object property of `object` (a new reference), if it has one of that name.
GObject* object_property(gpointer object, const char* name) {
  if (object == nullptr || g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) == nullptr) return nullptr;
  GObject* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  return value;
}

// How the phone ended the association of `webrtc`, whichever layer tells first: an orderly
// close (SCTP shutdown or abort, DTLS close) shows only in the transports' own states.
std::optional<std::string> transport_end(GstElement* webrtc) {
  std::optional<std::string> why;
  const auto connection = enum_property<GstWebRTCPeerConnectionState>(webrtc, "connection-state");
  const auto ice = enum_property<GstWebRTCICEConnectionState>(webrtc, "ice-connection-state");
  if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || ice == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
    return "failed";
  }
  if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED || ice == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED) {
    return "closed";
  }
  GObject* sctp = object_property(webrtc, "sctp-transport");
  if (sctp == nullptr) return std::nullopt;
  if (enum_property<GstWebRTCSCTPTransportState>(sctp, "state") == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) why = "closed";
  if (GObject* dtls = object_property(sctp, "transport")) {
    const auto state = enum_property<GstWebRTCDTLSTransportState>(dtls, "state");
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) why = "failed";
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED && !why) why = "closed";
    g_object_unref(dtls);
  }
  g_object_unref(sctp);
  return why;
}

}  // namespace

std::optional<std::string> PeerConnection::why_ended() const {
  {
    std::lock_guard lock(impl_->ending_mutex);
    if (impl_->ending_why) return impl_->ending_why;
  }
  if (impl_->closed.load()) return "closed";
  if (impl_->pipeline_failed()) return "failed";
  return transport_end(impl_->webrtc);
}

asio::awaitable<std::expected<void, std::string>> PeerConnection::set_remote_offer(std::string sdp) {
  co_return co_await apply_description(impl_->webrtc, std::move(sdp), GST_WEBRTC_SDP_TYPE_OFFER,
                                       "set-remote-description");
}

asio::awaitable<std::expected<std::string, std::string>> PeerConnection::create_answer() {
  GstElement* webrtc = impl_->webrtc;
  auto reply = co_await await_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise); });
  if (!reply) co_return std::unexpected(reply.error());
  GstWebRTCSessionDescription* answer = nullptr;
  if (!*reply || !gst_structure_get(reply->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr) ||
      !answer) {
    co_return std::unexpected(std::string("no answer was created"));
  }
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string out = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(answer);
  co_return out;
}

asio::awaitable<std::expected<void, std::string>> PeerConnection::set_local_answer(std::string sdp) {
  co_return co_await apply_description(impl_->webrtc, std::move(sdp), GST_WEBRTC_SDP_TYPE_ANSWER,
                                       "set-local-description");
}

std::expected<void, std::string> PeerConnection::add_ice_candidate(const RemoteIceCandidate& candidate) {
  auto mline = remote_media_line(impl_->webrtc, candidate);
  if (!mline) return std::unexpected(mline.error());
  if (auto usable = check_candidate_line(impl_->webrtc, candidate.candidate); !usable) {
    return std::unexpected(usable.error());
  }
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", *mline, candidate.candidate.c_str());
  return {};
}

}  // namespace calvenmoor
