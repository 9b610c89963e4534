#pragma once

// The fake server's state, private to its sources: routing and recording
// (fake_server.cpp), and the serving of one connection's HTTP exchange
// (fake_http_connection.cpp), which hands upgrades to fake_ws_session.cpp.

#include "fake_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace sorvanel::fakes {

class FakeServer::Impl {
 public:
  using tcp = boost::asio::ip::tcp;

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

  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::optional<boost::asio::ssl::context> tls_;

  FakeServer* owner_ = nullptr;

  bool stopping() const;
  // Sets the stop flag and wakes every blocked connection; joins nothing.
  void begin_stop();
  void record(std::string event);
  bool wait_gate(const std::string& name) const;
  // False when the server stopped while waiting.
  bool sleep_for(std::chrono::milliseconds d) const;
  // Holds a reply back until the gate opens or the server stops; notices a
  // client that goes away meanwhile.
  void stall(int fd, const std::string& gate);
  void track(int fd, bool add);

  std::optional<HttpHandler> find_http(const std::string& method, const std::string& path);
  std::optional<WsRoute> find_ws(const std::string& path);
  void record_request(const RecordedRequest& rec);
  void answered(const RecordedRequest& rec, int status);

  // One connection from its accept to its end, on the connection's thread.
  void serve(tcp::socket sock);
  template <class Stream>
  void serve_stream(Stream& s, int fd);
  template <class Stream>
  bool write_all(Stream& s, std::string_view bytes);
  // Writes one scripted reply; false when the connection must end.
  template <class Stream>
  bool write_reply(Stream& s, int fd, const HttpReply& r);

  // Takes the threads of ended connections out of the list; the caller joins
  // them without the lock.
  std::vector<std::thread> take_done_connections();
  void accept_loop();
};

}  // namespace sorvanel::fakes
