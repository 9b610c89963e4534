#include "fake_server.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace sorvanel::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

std::string reason_for(int status) {
  const auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string("Status") : std::string(r);
}

// Reads through to a stream and keeps a copy of every byte read, so that each
// request can be recorded exactly as it arrived.
template <class Next>
class RecordingReader {
 public:
  RecordingReader(Next& next, std::string& log) : next_(next), log_(log) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    const std::size_t n = next_.read_some(buffers, ec);
    std::size_t left = n;
    for (auto it = asio::buffer_sequence_begin(buffers);
         left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer piece = *it;
      const std::size_t k = std::min(left, piece.size());
      log_.append(static_cast<const char*>(piece.data()), k);
      left -= k;
    }
    return n;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Next& next_;
  std::string& log_;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (util::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const Header& h) { return util::ascii_iequals(h.name, name); }));
}

namespace {
HttpReply typed_reply(int status, std::string content_type, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}
}  // namespace

HttpReply HttpReply::json(int status, std::string body) {
  return typed_reply(status, "application/json", std::move(body));
}

HttpReply HttpReply::text(int status, std::string body) {
  return typed_reply(status, "text/plain", std::move(body));
}

HttpReply HttpReply::redirect(int status, std::string location) {
  HttpReply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

HttpReply HttpReply::sized(int status, std::size_t bytes, char fill) {
  HttpReply r;
  r.status = status;
  r.body.assign(bytes, fill);
  return r;
}

bool WsSession::stall(const std::string& gate) { return server_.wait_gate(gate); }

class FakeServer::Impl {
 public:
  explicit Impl(FakeServerOptions options) : options_(std::move(options)) {}

  struct HttpRoute {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  struct WsRoute {
    std::string path;
    WsHandler handler;
    WsAdmission admission;
  };
  struct Mount {
    std::string prefix;  // without a trailing "/"
    HttpHandler handler;
  };

  FakeServerOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<HttpRoute> http_routes_;
  std::vector<WsRoute> ws_routes_;
  std::vector<Mount> mounts_;
  std::optional<HttpHandler> fallback_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> events_;
  std::set<std::string> open_gates_;
  std::set<int> live_fds_;
  bool stopping_ = false;
  bool started_ = false;
  std::size_t accepted_ = 0;
  // Each connection's thread, joined once it is done (or at the stop), so
  // that a server running for hours does not keep every ended thread.
  struct Connection {
    std::thread thread;
    bool done = false;
  };
  std::list<Connection> connections_;
  std::thread acceptor_thread_;

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::optional<ssl::context> tls_;

  FakeServer* owner_ = nullptr;

  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Sets the stop flag and wakes every blocked connection; joins nothing.
  void begin_stop() {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }

  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  bool wait_gate(const std::string& name) const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_ || (!name.empty() && open_gates_.count(name) > 0); });
    return !name.empty() && open_gates_.count(name) > 0;
  }

  // False when the server stopped while waiting.
  bool sleep_for(std::chrono::milliseconds d) const {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  }

  // Holds a reply back until the gate opens or the server stops; notices a
  // client that goes away meanwhile.
  void stall(int fd, const std::string& gate) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || (!gate.empty() && open_gates_.count(gate) > 0)) return;
      }
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        record("http:client-closed");
        return;
      }
    }
  }

  void track(int fd, bool add) {
    std::lock_guard lock(mutex_);
    if (add) {
      live_fds_.insert(fd);
      if (stopping_) ::shutdown(fd, SHUT_RDWR);
    } else {
      live_fds_.erase(fd);
    }
  }

  static void reset_on_close(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  std::optional<HttpHandler> find_http(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = http_routes_.rbegin(); it != http_routes_.rend(); ++it) {
      if (it->path == path && (it->method.empty() || it->method == method)) return it->handler;
    }
    const Mount* best = nullptr;
    for (const auto& m : mounts_) {
      const bool under = path == m.prefix || (path.starts_with(m.prefix) &&
                                              (m.prefix.empty() || path[m.prefix.size()] == '/'));
      if (under && (best == nullptr || m.prefix.size() > best->prefix.size())) best = &m;
    }
    if (best != nullptr) return best->handler;
    return fallback_;
  }

  std::optional<WsRoute> find_ws(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = ws_routes_.rbegin(); it != ws_routes_.rend(); ++it) {
      if (it->path == path) return *it;
    }
    return std::nullopt;
  }

  static RecordedRequest to_record(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    std::string_view t = r.target;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (t.starts_with(scheme)) {
        t.remove_prefix(scheme.size());
        const auto slash = t.find('/');
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      }
    }
    const auto q = t.find('?');
    r.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
    for (const auto& f : req)
      r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    r.body = req.body();
    return r;
  }

  template <class Stream>
  bool write_all(Stream& s, std::string_view bytes) {
    error_code ec;
    asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) {
      if (!stopping()) record("http:client-closed");
      return false;
    }
    return true;
  }

  // Writes one scripted reply; false when the connection must end.
  template <class Stream>
  bool write_reply(Stream& s, int fd, const HttpReply& r) {
    if (r.delay.count() > 0 && !sleep_for(r.delay)) return false;
    if (r.stall_before_head) {
      stall(fd, r.gate);
      return false;
    }
    if (r.reset == HttpReply::Reset::BeforeHead) {
      reset_on_close(fd);
      return false;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_for(r.status) + "\r\n";
    for (const auto& h : r.headers) head += h.name + ": " + h.value + "\r\n";
    if (r.chunk_size) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!r.omit_length) {
      head +=
          "Content-Length: " + std::to_string(r.declared_length.value_or(r.body.size())) + "\r\n";
    }
    const bool lying = r.declared_length && *r.declared_length != r.body.size();
    if (r.close || r.omit_length || lying) head += "Connection: close\r\n";
    head += "\r\n";
    if (!write_all(s, head)) return false;
    if (r.stall_after_head) {
      stall(fd, r.gate);
      return false;
    }
    if (r.reset == HttpReply::Reset::AfterHead) {
      reset_on_close(fd);
      return false;
    }
    std::string_view body = r.body;
    if (r.stall_after_body_bytes) body = body.substr(0, *r.stall_after_body_bytes);
    if (r.chunk_size && *r.chunk_size > 0) {
      for (std::size_t off = 0; off < body.size(); off += *r.chunk_size) {
        const auto piece = body.substr(off, *r.chunk_size);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        if (!write_all(s, size_line) || !write_all(s, piece) || !write_all(s, "\r\n")) return false;
      }
      if (!r.stall_after_body_bytes && !write_all(s, "0\r\n\r\n")) return false;
    } else if (!write_all(s, body)) {
      return false;
    }
    if (r.stall_after_body_bytes) {
      stall(fd, r.gate);
      return false;
    }
    return !(r.close || r.omit_length || lying);
  }

  template <class Stream>
  void serve_stream(Stream& s, int fd);

  void serve(tcp::socket sock) {
    const int fd = sock.native_handle();
    track(fd, true);
    if (tls_) {
      if (options_.tls_handshake_gate) {
        record("tls:held");
        stall(fd, *options_.tls_handshake_gate);
      }
      ssl::stream<tcp::socket&> tls(sock, *tls_);
      error_code ec;
      tls.handshake(ssl::stream_base::server, ec);
      if (!ec) {
        serve_stream(tls, fd);
      } else {
        record("tls:handshake-failed");
      }
    } else {
      serve_stream(sock, fd);
    }
    track(fd, false);
    error_code ignored;
    sock.close(ignored);
  }

  void record_request(const RecordedRequest& rec) {
    if (!options_.record_requests) return;
    std::lock_guard lock(mutex_);
    requests_.push_back(rec);
    cv_.notify_all();
  }

  void answered(const RecordedRequest& rec, int status) {
    if (options_.on_answer) options_.on_answer(rec, status);
  }

  // Takes the threads of ended connections out of the list; the caller joins
  // them without the lock.
  std::vector<std::thread> take_done_connections() {
    std::vector<std::thread> done;
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done) {
        done.push_back(std::move(it->thread));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    return done;
  }

  void accept_loop() {
    // A lifetime too long to add to the clock has no deadline.
    const auto start = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    std::optional<Clock::time_point> deadline;
    if (options_.lifetime < room) deadline = start + options_.lifetime;
    const int lfd = acceptor_.native_handle();
    while (!stopping()) {
      if (deadline && Clock::now() >= *deadline) {
        record("server:lifetime-ended");
        begin_stop();
        break;
      }
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 25) <= 0) continue;
      tcp::socket sock(ioc_);
      error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) continue;
      std::vector<std::thread> ended;
      {
        std::lock_guard lock(mutex_);
        ended = take_done_connections();
        // Otherwise the socket closes as it goes out of scope.
        if (!stopping_ && accepted_ < options_.max_connections) {
          ++accepted_;
          // The thread marks its entry under the lock, so never before the
          // entry holds it.
          auto entry = connections_.emplace(connections_.end());
          entry->thread = std::thread([this, entry, s = std::move(sock)]() mutable {
            serve(std::move(s));
            std::lock_guard done_lock(mutex_);
            entry->done = true;
          });
        }
      }
      for (auto& t : ended) t.join();
    }
  }
};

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

  bool accept(const http::request<http::string_body>& req) {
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
void FakeServer::Impl::serve_stream(Stream& s, int fd) {
  beast::flat_buffer buffer;
  // Bytes read from the connection that belong to no recorded request yet;
  // what the parser left in `buffer` is always its tail.
  std::string wire;
  RecordingReader<Stream> reader(s, wire);
  for (std::size_t n = 0; n < options_.max_requests_per_connection && !stopping(); ++n) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(options_.max_request_body);
    error_code ec;
    http::read(reader, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    RecordedRequest rec = to_record(req);
    const std::size_t end = wire.size() - buffer.size();
    rec.raw = wire.substr(0, end);
    wire.erase(0, end);
    if (websocket::is_upgrade(req)) {
      if (auto route = find_ws(rec.path)) {
        rec.websocket = true;
        record_request(rec);
        if (route->admission) {
          std::optional<HttpReply> answer;
          try {
            answer = route->admission(rec);
          } catch (const std::exception& e) {
            record(std::string("handler-error:") + e.what());
            answer = HttpReply::text(500, "admission failed");
          }
          if (answer) {
            answered(rec, answer->status);
            write_reply(s, fd, *answer);
            return;
          }
        }
        WsSessionImpl<Stream> session(*owner_, rec, s, fd);
        if (!session.accept(req)) return;
        answered(rec, 101);
        try {
          route->handler(session);
        } catch (const std::exception& e) {
          record(std::string("handler-error:") + e.what());
        }
        return;
      }
    }
    record_request(rec);
    HttpReply reply;
    if (auto handler = find_http(rec.method, rec.path)) {
      try {
        reply = (*handler)(rec);
      } catch (const std::exception& e) {
        record(std::string("handler-error:") + e.what());
        reply = HttpReply::text(500, "handler failed");
      }
    } else {
      reply = HttpReply::text(404, "no route");
    }
    answered(rec, reply.status);
    if (!write_reply(s, fd, reply)) return;
    if (!req.keep_alive()) return;
  }
}

FakeServer::FakeServer(FakeServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->owner_ = this;
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::route(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->http_routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeServer::reply(std::string method, std::string path, HttpReply reply) {
  route(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeServer::fallback(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->fallback_ = std::move(handler);
}

void FakeServer::mount(std::string prefix, HttpHandler handler) {
  while (prefix.ends_with('/')) prefix.pop_back();
  std::lock_guard lock(impl_->mutex_);
  for (auto& m : impl_->mounts_) {
    if (m.prefix == prefix) {
      m.handler = std::move(handler);
      return;
    }
  }
  impl_->mounts_.push_back({std::move(prefix), std::move(handler)});
}

void FakeServer::websocket(std::string path, WsHandler handler) {
  websocket(std::move(path), std::move(handler), nullptr);
}

void FakeServer::websocket(std::string path, WsHandler handler, WsAdmission admission) {
  std::lock_guard lock(impl_->mutex_);
  impl_->ws_routes_.push_back({std::move(path), std::move(handler), std::move(admission)});
}

bool FakeServer::start(std::uint16_t port) {
  auto& d = *impl_;
  if (d.started_) return false;
  error_code ec;
  if (d.options_.tls) {
    d.tls_.emplace(ssl::context::tls_server);
    d.tls_->use_certificate_chain(asio::buffer(d.options_.tls->cert_pem), ec);
    if (!ec) d.tls_->use_private_key(asio::buffer(d.options_.tls->key_pem), ssl::context::pem, ec);
    if (ec) return false;
  }
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  d.acceptor_.open(ep.protocol(), ec);
  if (!ec) d.acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) d.acceptor_.bind(ep, ec);
  if (!ec) d.acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) d.acceptor_.non_blocking(true, ec);
  if (ec) return false;
  d.port_ = d.acceptor_.local_endpoint(ec).port();
  d.started_ = true;
  d.acceptor_thread_ = std::thread([&d] { d.accept_loop(); });
  return true;
}

void FakeServer::stop() {
  auto& d = *impl_;
  d.begin_stop();
  if (d.acceptor_thread_.joinable()) d.acceptor_thread_.join();
  std::list<Impl::Connection> connections;
  {
    std::lock_guard lock(d.mutex_);
    connections.swap(d.connections_);
  }
  for (auto& c : connections) c.thread.join();
  error_code ignored;
  d.acceptor_.close(ignored);
}

bool FakeServer::stopping() const { return impl_->stopping(); }
std::uint16_t FakeServer::port() const { return impl_->port_; }
bool FakeServer::tls() const { return impl_->options_.tls.has_value(); }

std::string FakeServer::url(std::string_view path) const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::string FakeServer::ws_url(std::string_view path) const {
  return std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->requests_;
}

bool FakeServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex_);
  return impl_->cv_.wait_for(lock, timeout, [&] { return impl_->requests_.size() >= count; });
}

std::vector<std::string> FakeServer::events() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->events_;
}

bool FakeServer::wait_for_event(std::string_view event, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex_);
  return impl_->cv_.wait_for(lock, timeout, [&] {
    return std::find(impl_->events_.begin(), impl_->events_.end(), event) != impl_->events_.end();
  });
}

void FakeServer::record_event(std::string event) { impl_->record(std::move(event)); }

void FakeServer::open_gate(const std::string& name) {
  std::lock_guard lock(impl_->mutex_);
  impl_->open_gates_.insert(name);
  impl_->cv_.notify_all();
}

bool FakeServer::wait_gate(const std::string& name) const { return impl_->wait_gate(name); }

UnansweredListener::UnansweredListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  // The accept queue holds one connection beyond a backlog of 0.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler_ < 0 ||
      ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
}

UnansweredListener::~UnansweredListener() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace sorvanel::fakes
