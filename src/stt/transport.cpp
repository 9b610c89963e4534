#include "stt/transport.hpp"

#include <boost/asio/this_coro.hpp>
#include <type_traits>

#include "errors/stt.hpp"
#include "net/websocket_client.hpp"
#include "runtime/spawn.hpp"

namespace sorvanel::stt {

namespace {

using CommandSender = rt::Mpsc<TransportCommand>::Sender;
using CommandReceiver = rt::Mpsc<TransportCommand>::Receiver;
using ResultSender = rt::Mpsc<TransportEntry>::Sender;
using Flag = std::shared_ptr<std::atomic<bool>>;

constexpr std::string_view kFinalizeText = R"({"type":"finalize"})";
constexpr std::string_view kKeepAliveText = R"({"type":"keepalive"})";

rt::Task<std::expected<void, std::string>> send_frame(TransportLink& link,
                                                      TransportCommand command) {
  if (auto* audio = std::get_if<command::Audio>(&command)) {
    co_return co_await link.send_binary(std::move(audio->pcm));
  }
  if (std::holds_alternative<command::Finalize>(command)) {
    co_return co_await link.send_text(std::string(kFinalizeText));
  }
  if (std::holds_alternative<command::KeepAlive>(command)) {
    co_return co_await link.send_text(std::string(kKeepAliveText));
  }
  co_return co_await link.send_close();
}

// Turns commands into frames until Close, a write failure, or every command
// sender is gone.
rt::Task<void> run_writer(std::shared_ptr<TransportLink> link, CommandReceiver commands,
                          ResultSender results, Flag connected) {
  std::optional<TransportEntry> failure;
  for (;;) {
    std::optional<TransportCommand> next = co_await commands.recv();
    if (!next) break;
    const bool is_close = std::holds_alternative<command::Close>(*next);
    auto sent = co_await send_frame(*link, std::move(*next));
    if (!sent) {
      // A write given up because the reader's end stopped us is no failure
      // of its own: the reader reports how the conversation ended.
      const boost::asio::cancellation_state stop =
          co_await boost::asio::this_coro::cancellation_state;
      if (stop.cancelled() == boost::asio::cancellation_type::none) {
        failure = transport_error(stt_errors::kWriteFailed, sent.error());
      }
      break;
    }
    if (is_close) break;
  }
  // Lowered before the failure is delivered, so that whoever takes it finds
  // further commands refused.
  connected->store(false);
  commands.close();
  // A closed result queue means nobody is listening any more.
  if (failure) (void)co_await results.send(std::move(*failure));
}

// Turns frames into results until the conversation ends or fails. It holds
// no command sender: pings are answered inside the WebSocket client. Its end
// stops the writer: with commands refused from then on, a writer that had
// already written everything would otherwise wait for one forever, keeping
// the result queue open, so that a consumer waiting for the end after the
// service went away would never get it.
rt::Task<void> run_reader(std::shared_ptr<TransportLink> link, ResultSender results, Flag connected,
                          rt::AbortHandle writer) {
  std::optional<TransportEntry> last;  // what ends the conversation, when anything
  for (;;) {
    LinkRead read = co_await link->receive();
    if (auto* text = std::get_if<LinkText>(&read)) {
      if (text->text.empty()) {
        last = ServerClosed{};
        break;
      }
      auto parsed = parse_server_message(text->text);
      if (!parsed) {
        last = std::move(parsed.error());
        break;
      }
      TransportEntry result = std::move(*parsed);
      if (!co_await results.send(std::move(result))) break;
    } else if (std::holds_alternative<LinkClosed>(read)) {
      last = ServerClosed{};
      break;
    } else if (auto* failed = std::get_if<LinkFailed>(&read)) {
      last = transport_error(stt_errors::kReadFailed, failed->description);
      break;
    } else if (std::holds_alternative<LinkEnded>(read)) {
      break;
    }
    // Binary frames carry nothing for us.
  }
  // Lowered before the last entry is delivered, so that a consumer that has
  // seen the end finds further commands refused.
  connected->store(false);
  // Frames still queued have nowhere to go now; what ended the conversation
  // is the last thing the consumer hears.
  writer.abort();
  if (last) (void)co_await results.send(std::move(*last));
}

// The queue and the flag are held by the task itself, so a command in flight
// never depends on the transport object outliving it.
rt::Task<std::expected<void, AppError>> queue_command(CommandSender commands, Flag connected,
                                                      TransportCommand command) {
  if (!connected->load()) {
    AppError error = stt_errors::reconnect_needed(stt_errors::kNotConnected,
                                                  "The STT WebSocket is not connected");
    co_return std::unexpected(std::move(error));
  }
  const bool queued = co_await commands.send(std::move(command));
  if (!queued) {
    AppError error = transport_error(stt_errors::kCommandFailed, "channel closed");
    co_return std::unexpected(std::move(error));
  }
  co_return std::expected<void, AppError>{};
}

// One recognition connection over the WebSocket client. The client's reader
// and writer share the stream's strand, so the transport's two tasks may call
// in at the same time. Dropping the last owner without a close drops the
// socket without a close frame.
class WebSocketLink final : public TransportLink {
 public:
  explicit WebSocketLink(net::WebSocketConnection connection)
      : connection_(std::move(connection)) {}

  rt::Task<std::expected<void, std::string>> send_text(std::string text) override {
    auto sent = co_await connection_.send_text(std::move(text));
    if (!sent) co_return std::unexpected(std::move(sent.error().message));
    co_return std::expected<void, std::string>{};
  }

  rt::Task<std::expected<void, std::string>> send_binary(std::vector<std::uint8_t> bytes) override {
    auto sent = co_await connection_.send_binary(std::move(bytes));
    if (!sent) co_return std::unexpected(std::move(sent.error().message));
    co_return std::expected<void, std::string>{};
  }

  // The client queues the close frame behind the frames already queued and
  // finishes the closing handshake in the background; the service's answer
  // reaches the reader as the end of the conversation.
  rt::Task<std::expected<void, std::string>> send_close() override {
    closing_.store(true);
    connection_.close();
    co_return std::expected<void, std::string>{};
  }

  rt::Task<LinkRead> receive() override {
    auto got = co_await connection_.receive();
    LinkRead read = LinkBinary{};
    if (got) {
      if (got->kind == net::WsMessageKind::Text) read = LinkText{std::move(got->data)};
    } else if (got.error().kind == net::WsErrorKind::PeerClosed) {
      read = LinkClosed{};
    } else if (got.error().kind == net::WsErrorKind::Ended && closing_.load()) {
      // Once our close is on its way the conversation is over, whether or
      // not the service answers it before the stream ends.
      read = LinkEnded{};
    } else {
      // A protocol violation (text that is not UTF-8 included), a broken
      // stream, or a service that went away without a close frame: unless
      // reported, the manager would wait for results that never come.
      read = LinkFailed{std::move(got.error().message)};
    }
    co_return read;
  }

 private:
  net::WebSocketConnection connection_;
  std::atomic<bool> closing_{false};  // set by the writer, read by the reader
};

rt::Task<std::expected<std::shared_ptr<TransportLink>, std::string>> open_websocket_link(
    std::string endpoint, std::string key, net::TlsTrust trust,
    std::chrono::milliseconds close_limit) {
  net::WsConnectOptions options;
  options.trust = std::move(trust);
  options.close_timeout = close_limit;
  // No limit of our own: the manager bounds the connect. The service takes
  // the key only with the connection; the client never puts a header value
  // into its descriptions, and our errors pass through redact besides.
  options.connect_timeout = std::chrono::milliseconds(0);
  options.headers.push_back(net::HttpHeader{"Authorization", "Bearer " + key});
  auto opened = co_await net::WebSocketClient::connect(std::move(endpoint), std::move(options));
  if (!opened) co_return std::unexpected(std::move(opened.error().message));
  std::shared_ptr<TransportLink> link = std::make_shared<WebSocketLink>(std::move(*opened));
  co_return link;
}

}  // namespace

AppError transport_error(std::string_view code, std::string_view text) {
  return stt_errors::reconnect_needed(code, redact(text));
}

// Values handed to a co_await are named first (g++ 12 co_await temporaries,
// runtime/rt.hpp).
rt::Task<std::expected<std::shared_ptr<SonioxTransport>, AppError>> SonioxTransport::connect(
    LinkOpener open, std::string endpoint, std::string key, SonioxConfig config) {
  auto opened = co_await open(std::move(endpoint), std::move(key));
  if (!opened)
    co_return std::unexpected(transport_error(stt_errors::kConnectFailed, opened.error()));
  std::shared_ptr<TransportLink> link = std::move(*opened);

  // The configuration is always the connection's first frame.
  auto sent = co_await link->send_text(config.to_json());
  if (!sent)
    co_return std::unexpected(transport_error(stt_errors::kConfigSendFailed, sent.error()));

  // Plain variables rather than structured bindings (g++ 12 co_await
  // temporaries, runtime/rt.hpp).
  auto commands = rt::Mpsc<TransportCommand>::channel(kTransportQueueCapacity);
  auto results = rt::Mpsc<TransportEntry>::channel(kTransportQueueCapacity);
  auto connected = std::make_shared<std::atomic<bool>>(true);

  auto executor = co_await boost::asio::this_coro::executor;
  auto writer =
      rt::spawn(executor, run_writer(link, std::move(commands.second), results.first, connected));
  rt::spawn(executor, run_reader(link, std::move(results.first), connected, writer.abort_handle()));
  co_return std::make_shared<SonioxTransport>(std::move(commands.first), std::move(results.second),
                                              std::move(connected));
}

rt::Task<std::expected<void, AppError>> SonioxTransport::send_command(TransportCommand command) {
  return queue_command(commands_, connected_, std::move(command));
}

rt::Task<std::expected<void, AppError>> SonioxTransport::send_audio(std::vector<std::uint8_t> pcm) {
  return send_command(TransportCommand(command::Audio{std::move(pcm)}));
}

rt::Task<std::expected<void, AppError>> SonioxTransport::finalize() {
  return send_command(TransportCommand(command::Finalize{}));
}

rt::Task<std::expected<void, AppError>> SonioxTransport::keep_alive() {
  return send_command(TransportCommand(command::KeepAlive{}));
}

rt::Task<std::expected<void, AppError>> SonioxTransport::close() {
  return send_command(TransportCommand(command::Close{}));
}

rt::Task<std::optional<TransportEntry>> SonioxTransport::next_result() {
  auto guard = co_await results_lock_.lock();
  co_return co_await results_.recv();
}

LinkOpener websocket_link_opener(net::TlsTrust trust, std::chrono::milliseconds close_limit) {
  // The coroutine gets its own copies: nothing it uses lives in the closure.
  return [trust = std::move(trust), close_limit](std::string endpoint, std::string key) {
    return open_websocket_link(std::move(endpoint), std::move(key), trust, close_limit);
  };
}

SonioxTransportFactory::SonioxTransportFactory()
    : SonioxTransportFactory(std::string(kSonioxEndpoint)) {}

SonioxTransportFactory::SonioxTransportFactory(std::string endpoint, net::TlsTrust trust,
                                               std::chrono::milliseconds close_limit)
    : open_(websocket_link_opener(std::move(trust), close_limit)), endpoint_(std::move(endpoint)) {}

rt::Task<std::expected<std::shared_ptr<SttTransport>, AppError>> SonioxTransportFactory::connect(
    lease::TempKey key, SessionSettings settings, std::uint32_t sample_rate) {
  SonioxConfig config =
      SonioxConfig::two_way(std::move(settings.lang_a), std::move(settings.lang_b), sample_rate,
                            settings.max_endpoint_delay_ms);
  auto transport = co_await SonioxTransport::connect(open_, endpoint_, std::string(key.key()),
                                                     std::move(config));
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto queued = co_await (*transport)->keep_alive();
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return std::shared_ptr<SttTransport>(std::move(*transport));
}

}  // namespace sorvanel::stt
