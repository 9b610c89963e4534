#include "fake_ws_session.hpp"

#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace sorvanel::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

bool WsSession::stall(const std::string& gate) { return server_.wait_gate(gate); }

namespace {

template <class Stream>
class WsSessionImpl final : public WsSession {
 public:
  WsSessionImpl(FakeServer& server, RecordedRequest request, Stream& stream, int fd)
      : WsSession(server, std::move(request)), ws_(stream), fd_(fd) {
    ws_.control_callback([this](websocket::frame_type kind, std::string_view payload) {
      if (kind == websocket::frame_type::pong)
        server_.record_event("ws:pong:" + std::string(payload));
      if (kind == websocket::frame_type::ping)
        server_.record_event("ws:ping:" + std::string(payload));
    });
  }

  bool accept(const WsUpgrade& req) {
    error_code ec;
    ws_.accept(req, ec);
    return !ec;
  }

  std::optional<Frame> read() override {
    beast::flat_buffer buffer;
    error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto code = ws_.reason().code;
        close_received_ = code == websocket::close_code::none
                              ? std::string("none")
                              : std::to_string(static_cast<int>(code));
        server_.record_event("ws:close:" + *close_received_);
      } else if (!server_.stopping()) {
        server_.record_event("ws:read-ended");
      }
      return std::nullopt;
    }
    return Frame{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  std::optional<std::string> close_received() const override { return close_received_; }

  bool send_text(std::string_view text) override { return write(true, text); }
  bool send_binary(std::string_view bytes) override { return write(false, bytes); }

  bool ping(std::string_view payload) override {
    error_code ec;
    ws_.ping(websocket::ping_data(payload.data(), payload.size()), ec);
    return !ec;
  }

  bool close(std::uint16_t code, std::string_view reason) override {
    error_code ec;
    websocket::close_reason r;
    r.code = code;
    r.reason.assign(reason.data(), reason.size());
    ws_.close(r, ec);
    return !ec;
  }

  void drop() override { ::shutdown(fd_, SHUT_RDWR); }

  void reset() override {
    // Disconnecting with a zero linger sends a reset at once and leaves the
    // descriptor to its owner.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    ::connect(fd_, &none, sizeof none);
  }

  std::optional<RawFrame> read_raw() override {
    auto& next = ws_.next_layer();
    error_code ec;
    std::uint8_t head[2];
    asio::read(next, asio::buffer(head), ec);
    if (ec) return ended();
    RawFrame frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0F;
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      std::uint8_t extended[8];
      const std::size_t n = length == 126 ? 2 : 8;
      asio::read(next, asio::buffer(extended, n), ec);
      if (ec) return ended();
      length = 0;
      for (std::size_t i = 0; i < n; ++i) length = length << 8 | extended[i];
    }
    std::uint8_t mask[4] = {0, 0, 0, 0};
    if ((head[1] & 0x80) != 0) {
      asio::read(next, asio::buffer(mask), ec);
      if (ec) return ended();
    }
    if (length > (1u << 24)) return ended();
    frame.payload.resize(length);
    asio::read(next, asio::buffer(frame.payload), ec);
    if (ec) return ended();
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
    if (frame.opcode == 0x8) {
      std::string code = "none";
      if (frame.payload.size() >= 2) {
        code = std::to_string(static_cast<std::uint8_t>(frame.payload[0]) << 8 |
                              static_cast<std::uint8_t>(frame.payload[1]));
      }
      server_.record_event("ws:close:" + code);
    }
    return frame;
  }

  bool send_raw(std::string_view bytes) override {
    error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

 private:
  bool write(bool text, std::string_view data) {
    error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  std::optional<RawFrame> ended() {
    if (!server_.stopping()) server_.record_event("ws:read-ended");
    return std::nullopt;
  }

  websocket::stream<Stream&> ws_;
  int fd_;
  std::optional<std::string> close_received_;
};

}  // namespace

template <class Stream>
void run_ws_session(FakeServer& server, const RecordedRequest& request, Stream& stream, int fd,
                    const WsUpgrade& upgrade, const std::function<void(WsSession&)>& run) {
  WsSessionImpl<Stream> session(server, request, stream, fd);
  if (session.accept(upgrade)) run(session);
}

template void run_ws_session(FakeServer&, const RecordedRequest&, tcp::socket&, int,
                             const WsUpgrade&, const std::function<void(WsSession&)>&);
template void run_ws_session(FakeServer&, const RecordedRequest&, asio::ssl::stream<tcp::socket&>&,
                             int, const WsUpgrade&, const std::function<void(WsSession&)>&);

}  // namespace sorvanel::fakes
