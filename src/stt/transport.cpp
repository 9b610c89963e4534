#include "stt/transport.hpp"

#include <boost/asio/this_coro.hpp>
#include <type_traits>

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
  if (auto* pong = std::get_if<command::Pong>(&command)) {
    co_return co_await link.send_pong(std::move(pong->payload));
  }
  co_return co_await link.send_close();
}

// Turns commands into frames until Close, a write failure, or every command
// sender is gone.
rt::Task<void> run_writer(std::shared_ptr<TransportLink> link, CommandReceiver commands,
                          ResultSender results, Flag connected) {
  for (;;) {
    std::optional<TransportCommand> next = co_await commands.recv();
    if (!next) break;
    const bool is_close = std::holds_alternative<command::Close>(*next);
    auto sent = co_await send_frame(*link, std::move(*next));
    if (!sent) {
      // A closed result queue means nobody is listening any more.
      TransportEntry error = transport_error("stt_write_failed", sent.error());
      (void)co_await results.send(std::move(error));
      break;
    }
    if (is_close) break;
  }
  connected->store(false);
  commands.close();
}

// Turns frames into results until the conversation ends or fails.
rt::Task<void> run_reader(std::shared_ptr<TransportLink> link, ResultSender results,
                          CommandSender pongs, Flag connected) {
  for (;;) {
    LinkRead read = co_await link->receive();
    if (auto* text = std::get_if<LinkText>(&read)) {
      if (text->text.empty()) {
        TransportEntry closed = ServerClosed{};
        (void)co_await results.send(std::move(closed));
        break;
      }
      auto parsed = parse_server_message(text->text);
      if (!parsed) {
        TransportEntry error = std::move(parsed.error());
        (void)co_await results.send(std::move(error));
        break;
      }
      TransportEntry result = std::move(*parsed);
      if (!co_await results.send(std::move(result))) break;
    } else if (std::holds_alternative<LinkClosed>(read)) {
      TransportEntry closed = ServerClosed{};
      (void)co_await results.send(std::move(closed));
      break;
    } else if (auto* ping = std::get_if<LinkPing>(&read)) {
      // Answering a ping does not look at the connected flag: a half-open
      // connection still keeps the service's liveness check satisfied.
      TransportCommand pong = command::Pong{std::move(ping->payload)};
      if (!co_await pongs.send(std::move(pong))) break;
    } else if (auto* failed = std::get_if<LinkFailed>(&read)) {
      TransportEntry error = transport_error("stt_read_failed", failed->description);
      (void)co_await results.send(std::move(error));
      break;
    } else if (std::holds_alternative<LinkEnded>(read)) {
      break;
    }
    // Binary frames carry nothing for us.
  }
  connected->store(false);
}

// The queue and the flag are held by the task itself, so a command in flight
// never depends on the transport object outliving it.
rt::Task<std::expected<void, AppError>> queue_command(CommandSender commands, Flag connected,
                                                      TransportCommand command) {
  if (!connected->load()) {
    AppError error("stt_not_connected", "stt", "The STT WebSocket is not connected", true,
                   "Reconnect the STT session");
    co_return std::unexpected(std::move(error));
  }
  const bool queued = co_await commands.send(std::move(command));
  if (!queued) {
    AppError error = transport_error("stt_command_failed", "channel closed");
    co_return std::unexpected(std::move(error));
  }
  co_return std::expected<void, AppError>{};
}

}  // namespace

AppError transport_error(std::string_view code, std::string_view text) {
  return AppError(std::string(code), "stt", redact(text), true, "Reconnect the STT session");
}

// Values handed to a co_await are named first: g++ 12 copies an aggregate
// temporary in a co_await expression bit by bit, corrupting what it owns.
rt::Task<std::expected<std::shared_ptr<SonioxTransport>, AppError>> SonioxTransport::connect(
    LinkOpener open, std::string endpoint, SonioxConfig config) {
  auto opened = co_await open(std::move(endpoint));
  if (!opened) co_return std::unexpected(transport_error("stt_connect_failed", opened.error()));
  std::shared_ptr<TransportLink> link = std::move(*opened);

  // The configuration is always the connection's first frame.
  auto sent = co_await link->send_text(config.to_json());
  if (!sent) co_return std::unexpected(transport_error("stt_config_send_failed", sent.error()));

  // Plain variables rather than structured bindings: g++ 12 loses track of
  // bindings kept across a suspension in a coroutine frame.
  auto commands = rt::Mpsc<TransportCommand>::channel(kTransportQueueCapacity);
  auto results = rt::Mpsc<TransportEntry>::channel(kTransportQueueCapacity);
  auto connected = std::make_shared<std::atomic<bool>>(true);

  auto executor = co_await boost::asio::this_coro::executor;
  rt::spawn(executor, run_writer(link, std::move(commands.second), results.first, connected));
  rt::spawn(executor, run_reader(link, std::move(results.first), commands.first, connected));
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

rt::Task<std::expected<std::shared_ptr<SttTransport>, AppError>> SonioxTransportFactory::connect(
    lease::TempKey key, SessionSettings settings, std::uint32_t sample_rate) {
  SonioxConfig config =
      SonioxConfig::two_way(key.key(), std::move(settings.lang_a), std::move(settings.lang_b),
                            sample_rate, settings.max_endpoint_delay_ms);
  auto transport = co_await SonioxTransport::connect(open_, endpoint_, std::move(config));
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto queued = co_await (*transport)->keep_alive();
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return std::shared_ptr<SttTransport>(std::move(*transport));
}

}  // namespace sorvanel::stt
