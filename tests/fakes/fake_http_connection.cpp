#include "fake_server_impl.hpp"
#include "fake_ws_session.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>

namespace sorvanel::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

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

void reset_on_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

RecordedRequest to_record(const http::request<http::string_body>& req) {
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

}  // namespace

bool FakeServer::Impl::sleep_for(std::chrono::milliseconds d) const {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeServer::Impl::stall(int fd, const std::string& gate) {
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

template <class Stream>
bool FakeServer::Impl::write_all(Stream& s, std::string_view bytes) {
  error_code ec;
  asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) {
    if (!stopping()) record("http:client-closed");
    return false;
  }
  return true;
}

template <class Stream>
bool FakeServer::Impl::write_reply(Stream& s, int fd, const HttpReply& r) {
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
    head += "Content-Length: " + std::to_string(r.declared_length.value_or(r.body.size())) + "\r\n";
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
        run_ws_session(*owner_, rec, s, fd, req, [&](WsSession& session) {
          answered(rec, 101);
          try {
            route->handler(session);
          } catch (const std::exception& e) {
            record(std::string("handler-error:") + e.what());
          }
        });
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

void FakeServer::Impl::serve(tcp::socket sock) {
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

}  // namespace sorvanel::fakes
