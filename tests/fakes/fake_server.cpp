/*
 * Runs the fake server's life cycle, route lookup and recording. start binds the loopback port and
 * launches one acceptor thread, which gives each accepted socket a thread of its own; stop wakes
 * them all and joins them. Routes, requests, events, gates and the connection list are shared
 * between those threads and the test, so they are touched under one mutex, and one condition
 * variable wakes every kind of waiter. Handlers are copied out of the tables under the lock, which
 * lets them run without it.
 */
#include "fake_server_impl.hpp"
#include "util/text.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace sorvanel::fakes {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Returns a copy of the value; nullopt means the header is absent, as opposed to present with an
// empty value.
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

bool FakeServer::Impl::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// Only the first call acts. Shutting the sockets down ends reads and writes that block on them,
// and the notification wakes threads waiting at a gate. It joins nothing, so the acceptor thread
// can call it on itself.
void FakeServer::Impl::begin_stop() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
}

void FakeServer::Impl::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  cv_.notify_all();
}

// The result is worked out again after the wait, so a gate that is already open gives true even
// while the server stops. An empty name can only be woken by the stop and gives false.
bool FakeServer::Impl::wait_gate(const std::string& name) const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return stopping_ || (!name.empty() && open_gates_.count(name) > 0); });
  return !name.empty() && open_gates_.count(name) > 0;
}

void FakeServer::Impl::track(int fd, bool add) {
  std::lock_guard lock(mutex_);
  if (add) {
    live_fds_.insert(fd);
    // A socket registered after begin_stop has walked the set would miss its shutdown and could
    // keep its thread blocked, so it gets it here.
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
  } else {
    live_fds_.erase(fd);
  }
}

std::optional<HttpHandler> FakeServer::Impl::find_http(const std::string& method,
                                                       const std::string& path) {
  std::lock_guard lock(mutex_);
  // Walked backwards so that the latest registration wins, which lets a test override an earlier
  // route.
  for (auto it = http_routes_.rbegin(); it != http_routes_.rend(); ++it) {
    if (it->path == path && (it->method.empty() || it->method == method)) return it->handler;
  }
  const Mount* best = nullptr;
  for (const auto& m : mounts_) {
    // The character after the prefix must be a slash: "/api" covers "/api" and "/api/x" but not
    // "/apix". Indexing there is in range, because an equal path was accepted before and a longer
    // one remains. An empty prefix covers every path.
    const bool under = path == m.prefix || (path.starts_with(m.prefix) &&
                                            (m.prefix.empty() || path[m.prefix.size()] == '/'));
    if (under && (best == nullptr || m.prefix.size() > best->prefix.size())) best = &m;
  }
  if (best != nullptr) return best->handler;
  return fallback_;
}

std::optional<FakeServer::Impl::WsRoute> FakeServer::Impl::find_ws(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = ws_routes_.rbegin(); it != ws_routes_.rend(); ++it) {
    if (it->path == path) return *it;
  }
  return std::nullopt;
}

void FakeServer::Impl::record_request(const RecordedRequest& rec) {
  if (!options_.record_requests) return;
  std::lock_guard lock(mutex_);
  requests_.push_back(rec);
  cv_.notify_all();
}

void FakeServer::Impl::answered(const RecordedRequest& rec, int status) {
  // Called without the mutex, so the callback may itself use the server's methods.
  if (options_.on_answer) options_.on_answer(rec, status);
}

// The caller must hold the mutex. Threads are handed back instead of joined here, so that the
// waiting can happen after the lock is released.
std::vector<std::thread> FakeServer::Impl::take_done_connections() {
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

void FakeServer::Impl::accept_loop() {
  // A lifetime too long to add to the clock has no deadline.
  const auto start = Clock::now();
  // Adding milliseconds::max() to the clock would overflow, so the lifetime is first compared with
  // the time left until the clock's maximum. If it does not fit, the deadline stays empty and the
  // loop runs until stop.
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
    // The 25 ms timeout bounds how long an idle loop takes to notice a stop or the end of the
    // lifetime.
    if (::poll(&p, 1, 25) <= 0) continue;
    tcp::socket sock(ioc_);
    error_code ec;
    acceptor_.accept(sock, ec);
    // The acceptor is non-blocking, so a connection that vanished between poll and accept gives an
    // error here instead of hanging the loop.
    if (ec) continue;
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      ended = take_done_connections();
      // Otherwise the socket closes as it goes out of scope.
      if (!stopping_ && accepted_ < options_.max_connections) {
        // Finished connections do not lower this count, so max_connections limits the total
        // accepted, not how many are open at once.
        ++accepted_;
        // The thread marks its entry under the lock, so never before the
        // entry holds it.
        auto entry = connections_.emplace(connections_.end());
        // The thread keeps an iterator to its entry. That works because a std::list leaves
        // iterators valid while other entries come and go.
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
  // Each request gets a fresh copy of the scripted reply.
  route(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeServer::fallback(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->fallback_ = std::move(handler);
}

// Trailing slashes are cut first, so "/usage/" and "/usage" name the same mount, and "/" becomes
// the empty prefix that covers every path.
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

// Each setup step runs only while ec is clear, so the first failure skips the rest and no thread
// is started. Once a start has succeeded, further calls return false, even after stop.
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
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  if (!ec) d.acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) d.acceptor_.bind(ep, ec);
  if (!ec) d.acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) d.acceptor_.non_blocking(true, ec);
  if (ec) return false;
  // Read back from the socket, since port 0 makes the system choose one. It is set before the
  // thread starts, so handlers can already build URLs.
  d.port_ = d.acceptor_.local_endpoint(ec).port();
  d.started_ = true;
  d.acceptor_thread_ = std::thread([&d] { d.accept_loop(); });
  return true;
}

// The acceptor is joined first, so no connection can be added once the list is taken. A second
// call finds nothing left to join. Must not run on a connection's own thread, which would then
// join itself.
void FakeServer::stop() {
  auto& d = *impl_;
  d.begin_stop();
  if (d.acceptor_thread_.joinable()) d.acceptor_thread_.join();
  std::list<Impl::Connection> connections;
  {
    std::lock_guard lock(d.mutex_);
    // Taken out under the lock but joined without it, because each thread needs the mutex to mark
    // itself done. Swapping moves no list entries, so the iterators those threads hold stay valid.
    connections.swap(d.connections_);
  }
  for (auto& c : connections) c.thread.join();
  error_code ignored;
  // Closed only now, since the accept loop polls the raw descriptor until it ends.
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
  // Counts all requests recorded since the start, not just new ones. With record_requests off the
  // count stays 0, so waiting for 1 or more runs into the timeout.
  return impl_->cv_.wait_for(lock, timeout, [&] { return impl_->requests_.size() >= count; });
}

std::vector<std::string> FakeServer::events() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->events_;
}

bool FakeServer::wait_for_event(std::string_view event, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex_);
  // Searches the whole history, so an event recorded before the call returns true at once.
  return impl_->cv_.wait_for(lock, timeout, [&] {
    return std::find(impl_->events_.begin(), impl_->events_.end(), event) != impl_->events_.end();
  });
}

void FakeServer::record_event(std::string event) { impl_->record(std::move(event)); }

void FakeServer::open_gate(const std::string& name) {
  std::lock_guard lock(impl_->mutex_);
  // The name stays in the set, so a gate opened before anyone waits lets later waiters straight
  // through.
  impl_->open_gates_.insert(name);
  impl_->cv_.notify_all();
}

bool FakeServer::wait_gate(const std::string& name) const { return impl_->wait_gate(name); }

}  // namespace sorvanel::fakes
