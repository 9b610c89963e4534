#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts.hpp"
#include "error.hpp"
#include "lease/client.hpp"
#include "net/tls_trust.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "stt/protocol.hpp"

namespace sorvanel::stt {

// The service ended the conversation (a close frame, or an empty text frame).
struct ServerClosed {
  bool operator==(const ServerClosed&) const = default;
};

// One entry of a connection's result queue: a result, the end of the
// conversation, or an error that ended the reading or writing side.
using TransportEntry = std::variant<SonioxResult, ServerClosed, AppError>;

// One open recognition connection, used for one session and never reopened.
// The four senders succeed once the command is queued; a frame that later
// cannot be written comes back through next_result.
class SttTransport {
 public:
  virtual ~SttTransport() = default;
  virtual rt::Task<std::expected<void, AppError>> send_audio(std::vector<std::uint8_t> pcm) = 0;
  virtual rt::Task<std::expected<void, AppError>> finalize() = 0;
  virtual rt::Task<std::expected<void, AppError>> keep_alive() = 0;
  virtual rt::Task<std::expected<void, AppError>> close() = 0;
  // The next entry, waiting for one; nothing once the connection has fully
  // ended and every entry was taken. One caller at a time.
  virtual rt::Task<std::optional<TransportEntry>> next_result() = 0;
};

// Opens recognition connections. The connect may be abandoned at any wait;
// what it built so far is then released.
class SttTransportFactory {
 public:
  virtual ~SttTransportFactory() = default;
  virtual rt::Task<std::expected<std::shared_ptr<SttTransport>, AppError>> connect(
      lease::TempKey key, SessionSettings settings, std::uint32_t sample_rate) = 0;
};

// The recognition service's real-time address, the one place it is defined.
// The key never appears in it: it travels only in the upgrade request's
// Authorization header.
inline constexpr std::string_view kSonioxEndpoint = "wss://stt-rt.soniox.com/transcribe-websocket";

// How long a closing handshake may take before the connection is dropped.
inline constexpr std::chrono::milliseconds kLinkCloseLimit{5000};

// What the transport needs of one WebSocket connection. Sending and receiving
// may run at the same time from two tasks; failures are the client's own
// description of what went wrong. Pings never reach this layer: the WebSocket
// client answers them itself, so the transport queues no pong of its own.
struct LinkText {
  std::string text;
};
struct LinkBinary {};
struct LinkClosed {};  // the service sent a close frame
struct LinkEnded {
};  // nothing more to read after our own close; a stream that breaks off is LinkFailed
struct LinkFailed {
  std::string description;
};
using LinkRead = std::variant<LinkText, LinkBinary, LinkClosed, LinkEnded, LinkFailed>;

class TransportLink {
 public:
  virtual ~TransportLink() = default;
  // Each completes once the frame was written and flushed.
  virtual rt::Task<std::expected<void, std::string>> send_text(std::string text) = 0;
  virtual rt::Task<std::expected<void, std::string>> send_binary(
      std::vector<std::uint8_t> bytes) = 0;
  // A close frame without status code or reason, queued behind the frames
  // already sent; the service's answer arrives through receive().
  virtual rt::Task<std::expected<void, std::string>> send_close() = 0;
  virtual rt::Task<LinkRead> receive() = 0;
};

// Opens a connection to an address: name resolution, TCP, TLS and the
// upgrade, which presents `key` as its bearer credential and adds nothing
// else. Failure: the client's description.
using LinkOpener =
    std::function<rt::Task<std::expected<std::shared_ptr<TransportLink>, std::string>>(
        std::string endpoint, std::string key)>;

// Links over the WebSocket client, trusting `trust` for wss addresses. The
// connect has no time limit of its own (the manager bounds it) and gives up
// at once, releasing the socket, when its caller is cancelled. `close_limit`
// bounds the closing handshake, ours or the service's.
LinkOpener websocket_link_opener(net::TlsTrust trust,
                                 std::chrono::milliseconds close_limit = kLinkCloseLimit);

namespace command {
struct Audio {
  std::vector<std::uint8_t> pcm;
};
struct Finalize {};
struct KeepAlive {};
struct Close {};
}  // namespace command
using TransportCommand =
    std::variant<command::Audio, command::Finalize, command::KeepAlive, command::Close>;

inline constexpr std::size_t kTransportQueueCapacity = 32;

// The error every failure of a connection is reported with.
AppError transport_error(std::string_view code, std::string_view text);

// One recognition connection run by a writer task (commands to frames) and a
// reader task (frames to results). It keeps no timers and never reconnects.
class SonioxTransport final : public SttTransport {
 public:
  // Opens the connection with the key on its upgrade request, sends the
  // configuration as its first frame and starts both tasks on the caller's
  // executor.
  static rt::Task<std::expected<std::shared_ptr<SonioxTransport>, AppError>> connect(
      LinkOpener open, std::string endpoint, std::string key, SonioxConfig config);

  rt::Task<std::expected<void, AppError>> send_audio(std::vector<std::uint8_t> pcm) override;
  rt::Task<std::expected<void, AppError>> finalize() override;
  rt::Task<std::expected<void, AppError>> keep_alive() override;
  rt::Task<std::expected<void, AppError>> close() override;
  rt::Task<std::optional<TransportEntry>> next_result() override;

  bool connected() const { return connected_->load(); }

  SonioxTransport(rt::Mpsc<TransportCommand>::Sender commands,
                  rt::Mpsc<TransportEntry>::Receiver results,
                  std::shared_ptr<std::atomic<bool>> connected)
      : commands_(std::move(commands)),
        results_(std::move(results)),
        connected_(std::move(connected)) {}

 private:
  rt::Task<std::expected<void, AppError>> send_command(TransportCommand command);

  rt::Mpsc<TransportCommand>::Sender commands_;
  rt::Mpsc<TransportEntry>::Receiver results_;
  rt::AsyncMutex results_lock_;
  std::shared_ptr<std::atomic<bool>> connected_;
};

class SonioxTransportFactory final : public SttTransportFactory {
 public:
  // The recognition service over the WebSocket client, trusting
  // SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store.
  SonioxTransportFactory();
  // Another address of the same protocol (a loopback stand-in), and the
  // authorities trusted when it is wss.
  explicit SonioxTransportFactory(std::string endpoint,
                                  net::TlsTrust trust = net::TlsTrust::from_environment(),
                                  std::chrono::milliseconds close_limit = kLinkCloseLimit);
  // Connections made by `open` instead of the WebSocket client.
  SonioxTransportFactory(LinkOpener open, std::string endpoint)
      : open_(std::move(open)), endpoint_(std::move(endpoint)) {}

  rt::Task<std::expected<std::shared_ptr<SttTransport>, AppError>> connect(
      lease::TempKey key, SessionSettings settings, std::uint32_t sample_rate) override;

 private:
  LinkOpener open_;
  std::string endpoint_;
};

}  // namespace sorvanel::stt
