#include "lan/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "files/sealed_command.hpp"
#include "lan/download_stream.hpp"
#include "lan/handshake.hpp"
#include "util/blocking_task.hpp"
#include "util/print.hpp"
#include "util/sleep.hpp"
#include "util/spawn.hpp"
#include "util/utf8.hpp"
#include "wire/lan_messages.hpp"

namespace calvenmoor {
namespace {

namespace asio = boost::asio;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A read buffer that grew for one large message is given back rather than kept per idle
// connection; upload frames (512 KiB and a header) fit below this.
constexpr std::size_t kKeptReadCapacity = 2 * 1024 * 1024;

// Downloads run beside the connection, not on its strand.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  return executor;
}

asio::ip::address remote_address(LanWebSocket& socket) {
  boost::system::error_code error;
  const auto endpoint = boost::beast::get_lowest_layer(socket).remote_endpoint(error);
  return error ? asio::ip::address() : endpoint.address();
}

}  // namespace

LanSession::LanSession(std::shared_ptr<LanWebSocket> socket, std::shared_ptr<CryptoState> state,
                       LanConnectionLimits limits, std::optional<PendingConnections::Place> pending)
    : socket_(std::move(socket)),
      state_(std::move(state)),
      limits_(limits),
      task_executor_(unstranded(socket_->get_executor())),
      pending_(std::move(pending)),
      handshake_pace_(lan_address_paces(), remote_address(*socket_)),
      uploads_(task_executor_, state_->transfers, upload_owner_, [](const std::string& failure) {
        eprint_fmt("Error handling incoming WebSocket chunk: {}", failure);
      }) {
  auto [sender, receiver] = LanOutboundQueue::create(socket_->get_executor(), LAN_OUTBOUND_CAPACITY);
  outbound_ = std::move(sender);
  writer_queue_.emplace(std::move(receiver));
}

asio::awaitable<void> LanSession::run() {
  // One WebSocket frame per message: phones read whole messages, and large chunks go out
  // without being cut and copied.
  socket_->auto_fragment(false);
  // A stranger can neither make the daemon hold large messages nor keep the connection.
  socket_->read_message_max(LAN_UNAUTHENTICATED_MESSAGE_MAX);
  auto authenticated = std::make_shared<bool>(false);
  asio::steady_timer authentication_deadline(socket_->get_executor(), limits_.authentication_timeout);
  authentication_deadline.async_wait([socket = socket_, authenticated](boost::system::error_code error) {
    if (error || *authenticated) return;
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(*socket).close(ignored);
  });
  spawn_task(socket_->get_executor(), run_lan_writer(socket_, std::move(*writer_queue_)), "LAN writer");
  writer_queue_.reset();

  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await socket_->async_read(buffer, kAwait);
    if (error) break;
    if (pending_) pending_->note_progress();
    std::string_view message(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    if (socket_->got_text()) {
      co_await uploads_.wait_until_settled();  // in order behind the upload frames before it
      co_await on_text(message);
    } else {
      co_await on_binary(message);
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptReadCapacity) buffer.shrink_to_fit();
    if (pending_) pending_->note_progress();
    if (device_id_ && !*authenticated) {
      *authenticated = true;
      authentication_deadline.cancel();
      socket_->read_message_max(LAN_MESSAGE_MAX);
      pending_.reset();
    }
  }
  authentication_deadline.cancel();
  deregister_device();
  uploads_.close();
  co_await abandon_uploads_of(*state_->transfers, upload_owner_);
}

asio::awaitable<void> LanSession::on_text(std::string_view text) {
  auto message = parse_lenient(text);
  if (!message || !message->is_object()) co_return;
  const LanMessageKind kind = lan_message_kind(*message);
  if (kind == LanMessageKind::ping) {
    co_await send_text(std::string(kPongText));
  } else if (kind == LanMessageKind::handshake) {
    co_await on_handshake(*message);
  } else if (device_id_) {
    if (auto envelope = EncryptedEnvelope::from_json(*message)) co_await on_sealed_command(*envelope);
  }
}

asio::awaitable<void> LanSession::on_handshake(const Json& message) {
  // Past a few refusals, this connection's or its address's next handshake waits its turn.
  // The real clock: the pairing token's clock may be set by tests.
  if (const auto wait = handshake_pace_.before_check(std::chrono::steady_clock::now()); wait > wait.zero()) {
    co_await sleep_for(wait);
  }
  // The trusted devices and config.json are read and saved on the blocking pool.
  auto check = [&] { return check_handshake(*state_, message); };
  auto checked = co_await run_blocking(check);
  handshake_pace_.after_check(checked && checked->refusal, std::chrono::steady_clock::now());
  if (!checked) co_return;
  HandshakeVerdict& verdict = *checked;
  if (verdict.refusal) {
    lan_refusal_lines().print(verdict.refusal->kind, std::move(verdict.refusal->line), task_executor_);
    co_await send_text(std::move(verdict.refusal->answer));
  }
  if (!verdict.accepted) co_return;
  device_id_ = verdict.accepted->device_id;
  register_device();
  end_when_revoked();
  auto pin = [&] {
    pin_accepted_device(*state_, *verdict.accepted);
    return true;
  };
  co_await run_blocking(pin);
  for (auto& answer : handshake_answers(*state_, verdict.accepted->box_key)) co_await send_text(std::move(answer));
}

asio::awaitable<void> LanSession::on_sealed_command(const EncryptedEnvelope& envelope) {
  // A command that does not open or parse, or names another action, is dropped without a line.
  auto opened = open_sealed_command(*state_, *device_id_, envelope.nonce, envelope.ciphertext);
  if (!opened || !*opened) co_return;
  co_await carry_out_command(*state_, **opened, *this, upload_owner_);
}

asio::awaitable<void> LanSession::on_binary(std::string_view bytes) {
  // Upload frames only on an authenticated connection; others are dropped unread.
  if (!device_id_) co_return;
  CryptoState& state = *state_;
  // Frames read before a Revoke closed the connection are not written.
  if (!pinned_key(state, *device_id_)) {
    eprint_fmt("Error handling incoming WebSocket chunk: {}", no_pinned_key_text(*device_id_));
    co_return;
  }
  const auto roots = state.shared_folders.read([](const auto& folders) { return shared_folder_strings(folders); });
  const bool entire_pc = state.share_entire_pc.copy();
  // Handed to the upload's lane: a frame waits here only while its upload's backlog is full.
  co_await uploads_.submit(bytes, *device_id_, roots, entire_pc);
}

asio::awaitable<void> LanSession::send_text(std::string text) {
  ChannelMessage message = ChannelMessage::text(std::move(text));
  co_await outbound_.send(std::move(message));
}

void LanSession::register_device() {
  state_->connected_peers.write([&](ConnectedPeers& peers) { peers[*device_id_] = outbound_; });
}

void LanSession::deregister_device() {
  if (!device_id_) return;
  state_->connected_peers.write([&](ConnectedPeers& peers) {
    auto entry = peers.find(*device_id_);
    if (entry != peers.end() && entry->second.same_queue(outbound_)) peers.erase(entry);
  });
}

void LanSession::end_when_revoked() {
  revocation_ = state_->device_links.add(
      [device = *device_id_, weak = std::weak_ptr<LanWebSocket>(socket_), executor = socket_->get_executor()](
          const std::string& revoked) {
        if (revoked != device) return;
        asio::post(executor, [weak] {
          if (auto socket = weak.lock()) {
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(*socket).close(ignored);
          }
        });
      });
}

void LanSession::print_read_dir(const ReadDirDecision& decision) {
  print_fmt("🔐 [Decrypted] READ_DIR: '{}' (allowed roots: {}, full PC: {})", decision.target->path, decision.roots.size(),
            decision.share_entire_pc);
}

asio::awaitable<void> LanSession::send_reply(std::string envelope_text) { co_await send_text(std::move(envelope_text)); }

void LanSession::start_stream(DownloadRequest request, const BoxKey& command_key) {
  print_fmt("🔐 [Decrypted] DOWNLOAD_FILE: '{}' is allowed.", path_text(request.path));
  // The stream holds its own sender, so the queue and its writer outlive this loop until it ends.
  LanDownload download{std::move(request), command_key, outbound_, state_};
  spawn_task(task_executor_, stream_file_over_lan(std::move(download)), "LAN download");
}

}  // namespace calvenmoor
