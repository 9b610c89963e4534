#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "contracts.hpp"
#include "error.hpp"
#include "lease/client.hpp"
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

}  // namespace sorvanel::stt
