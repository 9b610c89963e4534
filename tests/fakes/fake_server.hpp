#pragma once

// A scripted loopback server for tests: HTTP routes and WebSocket routes on
// 127.0.0.1, optionally over TLS, with a recorder of every request.
//
// Adding a fake service
//   FakeServer server;                                   // or FakeServer(options)
//   server.route("POST", "/api/v1/thing", [](const RecordedRequest& req) {
//     if (!req.header("authorization")) return HttpReply::json(401, R"({"error":{}})");
//     return HttpReply::json(200, R"({"ok":true})");
//   });
//   server.websocket("/ws/tts", [](WsSession& ws) {
//     auto first = ws.read();                            // the client's request
//     ws.send_text(R"({"type":"audio_end"})");
//     ws.close(1000);
//   });
//   server.start();                                      // binds 127.0.0.1:<ephemeral>
//   client.get(server.url("/api/v1/thing"));
//
// Every route handler runs on the thread of its connection (one thread per
// connection), so a handler that keeps state across requests must guard it.
// HttpReply scripts the misbehaviour a client must survive: delays, stalls
// before or after the head, a stall part-way through the body, a lying
// Content-Length, chunked or close-delimited bodies, redirects and TCP resets.
// Stalls end when the server stops or when their named gate opens
// (open_gate), so tests never sleep for a fixed time.
//
// The server never connects anywhere, binds 127.0.0.1 only, accepts a bounded
// number of connections and requests, and stops by itself when its lifetime
// ends (or when it is destroyed).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::fakes {

struct Header {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string target;           // as on the request line (absolute form when sent to a proxy)
  std::string path;             // the path alone: no scheme, host or query
  std::string query;            // without '?'
  std::vector<Header> headers;  // in the order received
  std::string body;
  std::string raw;         // the request exactly as it arrived: head and body
  bool websocket = false;  // an upgrade request of a WebSocket route

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name were sent.
  std::size_t header_count(std::string_view name) const;
};

struct HttpReply {
  enum class Reset { None, BeforeHead, AfterHead };

  int status = 200;
  std::vector<Header> headers;
  std::string body;

  std::chrono::milliseconds delay{0};                 // wait before the head
  bool stall_before_head = false;                     // send nothing
  bool stall_after_head = false;                      // send the head, then nothing
  std::optional<std::size_t> stall_after_body_bytes;  // head and this many body bytes, then nothing
  std::optional<std::uint64_t> declared_length;       // Content-Length to announce (may lie)
  bool omit_length = false;               // no Content-Length: the body ends with the connection
  std::optional<std::size_t> chunk_size;  // chunked coding in pieces of this size
  Reset reset = Reset::None;              // drop the connection with a TCP reset
  bool close = false;                     // close the connection after this reply
  std::string gate;  // a stall ends when this gate opens (or when the server stops)

  static HttpReply json(int status, std::string body);
  static HttpReply text(int status, std::string body);
  static HttpReply redirect(int status, std::string location);
  // A body of `bytes` bytes of `fill`.
  static HttpReply sized(int status, std::size_t bytes, char fill = 'x');
};

using HttpHandler = std::function<HttpReply(const RecordedRequest&)>;

class FakeServer;

// One accepted WebSocket connection, handed to its route's handler. Every call
// blocks the connection's thread and returns false / nullopt once the
// connection is gone or the server stops.
class WsSession {
 public:
  struct Frame {
    bool text = true;
    std::string data;
  };

  virtual ~WsSession() = default;

  const RecordedRequest& request() const { return request_; }
  FakeServer& server() { return server_; }

  // The next text or binary message. Pongs and pings seen meanwhile are
  // recorded as events "ws:pong:<payload>" / "ws:ping:<payload>"; a close
  // from the client is recorded as "ws:close:<code>" ("none" without one) and
  // answered, and read returns nullopt.
  virtual std::optional<Frame> read() = 0;
  // After read returned nullopt: the close frame's code ("none" without
  // one) when a close frame ended it, nothing when the connection broke.
  virtual std::optional<std::string> close_received() const = 0;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view bytes) = 0;
  virtual bool ping(std::string_view payload) = 0;
  // Sends a close frame and waits for the client's answer.
  virtual bool close(std::uint16_t code = 1000, std::string_view reason = {}) = 0;
  // Drops the TCP connection without a close frame (an orderly end of the
  // stream; over TLS without close_notify, so the client sees it truncated).
  virtual void drop() = 0;
  // Resets the TCP connection: the client's next read or write fails.
  virtual void reset() = 0;

  // The next frame read below the WebSocket layer, so that a close frame is
  // seen but not answered (the client's closing handshake then waits). Only
  // for a frame the client sends after everything read so far, which holds
  // for a close that answers the server's last message. Records
  // "ws:close:<code>" ("none" without one) for a close frame.
  struct RawFrame {
    bool fin = true;          // the last frame of its message
    std::uint8_t opcode = 0;  // 0x1 text, 0x2 binary, 0x8 close, 0x9 ping, 0xA pong
    std::string payload;      // unmasked
  };
  virtual std::optional<RawFrame> read_raw() = 0;
  // Bytes written to the connection as they are, outside any frame, for a
  // peer that breaks the protocol.
  virtual bool send_raw(std::string_view bytes) = 0;

  // Sends nothing and reads nothing until the gate opens (or the server
  // stops); with an empty name, until the server stops.
  bool stall(const std::string& gate = {});

 protected:
  WsSession(FakeServer& server, RecordedRequest request)
      : server_(server), request_(std::move(request)) {}

  FakeServer& server_;
  RecordedRequest request_;
};

using WsHandler = std::function<void(WsSession&)>;

// Decides on an upgrade request before it is accepted: nothing accepts it; a
// reply answers it instead, as a plain HTTP reply (a refusal such as 401, or
// a stall that never answers).
using WsAdmission = std::function<std::optional<HttpReply>(const RecordedRequest&)>;

struct TlsIdentity {
  std::string cert_pem;  // the server certificate (chain), PEM
  std::string key_pem;   // its private key, PEM
};

struct FakeServerOptions {
  std::optional<TlsIdentity> tls;
  // The server stops by itself after this; milliseconds::max() never.
  std::chrono::milliseconds lifetime{60000};
  std::size_t max_connections = 256;
  std::size_t max_requests_per_connection = 100;
  std::size_t max_request_body = 8 * 1024 * 1024;
  // When set, every TLS connection waits for this gate before its handshake
  // (event "tls:held"), so a client can be caught in the TLS step.
  std::optional<std::string> tls_handshake_gate{};
  // Keeps every request for requests() and wait_for_requests(). A server
  // that runs for hours turns it off, so that it does not grow with each
  // request.
  bool record_requests = true;
  // Told once per request how it was answered: the reply's status, 101 for
  // an accepted upgrade. Runs on the connection's thread.
  std::function<void(const RecordedRequest&, int status)> on_answer{};
};

class FakeServer {
 public:
  explicit FakeServer(FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Routes match the method (empty: any) and the exact path; the latest
  // matching registration wins. Requests that match no route go to the mount
  // with the longest matching prefix, then to the fallback, else get 404.
  void route(std::string method, std::string path, HttpHandler handler);
  void reply(std::string method, std::string path, HttpReply reply);
  void websocket(std::string path, WsHandler handler);
  void websocket(std::string path, WsHandler handler, WsAdmission admission);
  // Answers every request under `prefix` ("/functions/v1/usage": that path
  // and every path below it, whatever the method), so several fake services
  // with their own routing rules share one origin. Mounting the same prefix
  // again replaces the handler.
  void mount(std::string prefix, HttpHandler handler);
  // Answers the requests that match no route (instead of 404), so a fake
  // service can route by its own rules (path parameters, prefixes).
  void fallback(HttpHandler handler);

  // Binds 127.0.0.1:port (0 = ephemeral). Returns false when it cannot.
  bool start(std::uint16_t port = 0);
  void stop();
  bool stopping() const;

  std::uint16_t port() const;
  bool tls() const;
  // "http(s)://127.0.0.1:<port>" + path, and the ws(s) form.
  std::string url(std::string_view path = "/") const;
  std::string ws_url(std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Connection-level happenings: "http:client-closed" (the client went away
  // before a reply was complete), "ws:pong:<payload>", "ws:close:<code>"...
  std::vector<std::string> events() const;
  bool wait_for_event(std::string_view event, std::chrono::milliseconds timeout) const;
  void record_event(std::string event);

  void open_gate(const std::string& name);
  // Blocks until the gate opens (true) or the server stops (false). An empty
  // name waits for the stop.
  bool wait_gate(const std::string& name) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback port whose TCP connects never complete: its one-place accept
// queue is filled by a connection of its own and never accepted, so the
// kernel drops every further connection request. Catches a client in its
// connect step.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace sorvanel::fakes
