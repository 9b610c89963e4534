#include "net/http_client.hpp"
#include "util/text.hpp"

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace sorvanel::net {

namespace asio = boost::asio;

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidRequest:
      return "invalid_request";
    case HttpErrorKind::Timeout:
      return "timeout";
    case HttpErrorKind::Network:
      return "network";
    case HttpErrorKind::TooLarge:
      return "too_large";
    case HttpErrorKind::Cancelled:
      return "cancelled";
  }
  return "network";
}

namespace detail {

namespace {

struct Head {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::optional<std::uint64_t> content_length;
};

// Plain structs rather than std::expected: g++ 12 reports a false
// maybe-uninitialized inside the channel's cancellation path otherwise.
struct HeadResult {
  Head head;
  std::optional<HttpError> error;
};
struct BodyResult {
  std::string body;
  std::optional<HttpError> error;
};
using HeadChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, HeadResult)>;
using BodyChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, BodyResult)>;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the engine's thread delivers a transfer's results. The channels
// themselves belong to the waiting side (they must be destroyed on it, before
// their io_context); the engine reaches them only through this box, which the
// waiting side empties before letting them go.
struct Mailbox {
  std::mutex mutex;
  HeadChannel* head = nullptr;
  BodyChannel* body = nullptr;

  void send_head(HeadResult r) {
    std::lock_guard lock(mutex);
    if (head != nullptr) head->try_send(boost::system::error_code{}, std::move(r));
  }
  void send_body(BodyResult r) {
    std::lock_guard lock(mutex);
    if (body != nullptr) body->try_send(boost::system::error_code{}, std::move(r));
  }
};

}  // namespace

// One request's curl state. Everything but the two channels is touched only on
// the engine's thread once the transfer has been handed to it.
class Transfer {
 public:
  Transfer() : mailbox(std::make_shared<Mailbox>()) {}
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::string proxy;
  std::string no_proxy;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::shared_ptr<Mailbox> mailbox;

  // Engine thread only.
  bool head_done = false;
  Head head;
  bool reading = false;
  bool paused = false;
  std::size_t max_bytes = kMaxBodyBytes;
  bool too_large = false;
  std::string body;
  bool finished = false;
  std::optional<HttpError> final_error;

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->header_line(std::string_view(data, n));
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->reading) {
      // Nobody asked for the body yet: leave it on the connection. curl
      // delivers the same bytes again after the transfer is resumed.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->body.size() + n > t->max_bytes) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, n);
    return n;
  }

  void header_line(std::string_view line) {
    if (head_done) return;  // trailers of a chunked body
    if (line.starts_with("HTTP/")) {
      head.headers.clear();
      return;
    }
    if (trim_ows(line).empty()) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) {
        head.headers.clear();  // an interim reply; the real head follows
        return;
      }
      head.status = static_cast<int>(code);
      head_done = true;
      for (const auto& h : head.headers) {
        if (util::ascii_iequals(h.name, "content-length")) {
          std::uint64_t v = 0;
          auto [p, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), v);
          if (ec == std::errc() && p == h.value.data() + h.value.size() && !h.value.empty()) {
            head.content_length = v;
          }
          break;
        }
      }
      mailbox->send_head(HeadResult{head, std::nullopt});
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    head.headers.push_back({std::string(trim_ows(line.substr(0, colon))),
                            std::string(trim_ows(line.substr(colon + 1)))});
  }

  HttpError error_for(CURLcode code) const {
    HttpError e;
    e.after_head = head_done;
    if (too_large) {
      e.kind = HttpErrorKind::TooLarge;
      e.message = "response body exceeds " + std::to_string(max_bytes) + " bytes";
      return e;
    }
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        e.kind = HttpErrorKind::Timeout;
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        e.kind = HttpErrorKind::InvalidRequest;
        break;
      default:
        e.kind = HttpErrorKind::Network;
    }
    e.message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    return e;
  }

  // The transfer ended (engine thread).
  void finish(CURLcode code) {
    finished = true;
    if (code != CURLE_OK) {
      final_error = error_for(code);
    } else if (!head_done) {
      final_error = HttpError{HttpErrorKind::Network, false, "no response head was received"};
    }
    if (!head_done) {
      mailbox->send_head(HeadResult{{}, final_error});
      return;
    }
    if (reading) deliver_body();
  }

  void deliver_body() {
    if (final_error) {
      mailbox->send_body(BodyResult{{}, final_error});
    } else {
      mailbox->send_body(BodyResult{std::move(body), std::nullopt});
    }
  }
};

class Engine {
 public:
  explicit Engine(HttpClientOptions options) : options_(std::move(options)) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::optional<std::string> start() {
    global_init();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return "curl_multi_init failed";
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
      return std::string("cannot start the HTTP thread: ") + e.what();
    }
    return std::nullopt;
  }

  ~Engine() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Under the lock: the engine thread reads the flag under it before it
      // closes the wake-up socket, so this never writes to a closed (or
      // already reused) descriptor.
      curl_multi_wakeup(multi_);
    }
    thread_.join();
  }

  const HttpClientOptions& options() const { return options_; }

  // Runs `fn` on the engine's thread.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi_);
  }

  void add(const std::shared_ptr<Transfer>& t) {
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      t->finish(CURLE_FAILED_INIT);
      return;
    }
    active_[t->easy] = t;
  }

  void remove(const std::shared_ptr<Transfer>& t) {
    auto it = active_.find(t->easy);
    if (it == active_.end()) return;
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(it);
  }

  void start_read(const std::shared_ptr<Transfer>& t, BodyLimits limits) {
    t->max_bytes = limits.max_bytes;
    if (limits.check_declared_length && t->head.content_length &&
        *t->head.content_length > limits.max_bytes) {
      remove(t);
      t->mailbox->send_body(BodyResult{{},
                                       HttpError{HttpErrorKind::TooLarge, true,
                                                 "declared response length exceeds " +
                                                     std::to_string(limits.max_bytes) + " bytes"}});
      return;
    }
    t->reading = true;
    if (t->finished) {
      t->deliver_body();
      return;
    }
    if (t->paused) {
      t->paused = false;
      // May run the body callback (and even finish) right here.
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::function<void()>> batch;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        stop = stopping_;
      }
      for (auto& fn : batch) fn();
      batch.clear();
      if (stop) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        const CURLcode code = msg->data.result;  // msg is invalid after removal
        curl_multi_remove_handle(multi_, t->easy);
        active_.erase(it);
        t->finish(code);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    curl_multi_cleanup(multi_);
  }

  HttpClientOptions options_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
  bool stopping_ = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // engine thread only
  std::thread thread_;
};

// Ties a transfer to its engine for as long as a caller holds it; letting go
// removes the transfer from curl, which closes its connection if unfinished.
class Exchange {
 public:
  Exchange(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer,
           const asio::any_io_executor& ex)
      : head_ch(ex, 1),
        body_ch(ex, 1),
        engine_(std::move(engine)),
        transfer_(std::move(transfer)),
        mailbox_(transfer_->mailbox) {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->head = &head_ch;
    mailbox_->body = &body_ch;
  }
  ~Exchange() {
    {
      std::lock_guard lock(mailbox_->mutex);
      mailbox_->head = nullptr;
      mailbox_->body = nullptr;
    }
    Engine* e = engine_.get();
    e->post([e, t = std::move(transfer_)] { e->remove(t); });
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Engine& engine() { return *engine_; }
  const std::shared_ptr<Transfer>& transfer() { return transfer_; }

  HeadChannel head_ch;
  BodyChannel body_ch;

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> transfer_;
  std::shared_ptr<Mailbox> mailbox_;
};

namespace {

std::optional<HttpError> configure(Transfer& t, const HttpRequest& req,
                                   const HttpClientOptions& opt) {
  auto invalid = [](std::string m) {
    return HttpError{HttpErrorKind::InvalidRequest, false, std::move(m)};
  };
  if (!is_valid_header_name(req.method)) return invalid("invalid request method");
  if (req.url.empty() || !is_valid_header_value(req.url) ||
      req.url.find_first_of(" \t") != std::string::npos) {
    return invalid("invalid request address");
  }
  bool has_content_type = false;
  bool has_accept = false;
  for (const auto& h : req.headers) {
    if (!is_valid_header_name(h.name)) return invalid("invalid request header name");
    // The value itself is never repeated: it may be a secret.
    if (!is_valid_header_value(h.value)) {
      return invalid("the value of request header " + h.name + " holds a control character");
    }
    has_content_type = has_content_type || util::ascii_iequals(h.name, "content-type");
    has_accept = has_accept || util::ascii_iequals(h.name, "accept");
  }

  t.easy = curl_easy_init();
  if (t.easy == nullptr) return HttpError{HttpErrorKind::Network, false, "curl_easy_init failed"};
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (!opt.reuse_connections) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (opt.total_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.total_timeout.count()));
  }
  if (opt.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  }

  // Trust: an explicit authority replaces the system store.
  if (!opt.trust.uses_system_store()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    if (!opt.trust.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(opt.trust.ca_pem.data()), opt.trust.ca_pem.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!opt.trust.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opt.trust.ca_file.c_str());
    if (!opt.trust.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, opt.trust.ca_dir.c_str());
  }

  // Proxy: chosen here from the injected settings; the empty string stops curl
  // from reading the environment on its own.
  const std::string_view scheme = std::string_view(req.url).substr(0, req.url.find(':'));
  t.proxy = opt.proxy.proxy_for(util::ascii_lower(scheme));
  t.no_proxy = opt.proxy.no_proxy;
  curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, t.no_proxy.c_str());

  // Method and body.
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body) {
      t.request_body = *req.body;
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request_body.size()));
    }
    if (req.method != "POST" || !req.body) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }

  // Headers: the caller's, then removal of what curl would add by itself.
  for (const auto& h : req.headers) {
    // "Name;" is curl's spelling of a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  if (!has_accept) t.header_list = curl_slist_append(t.header_list, "Accept:");
  if (t.header_list == nullptr) {
    return HttpError{HttpErrorKind::Network, false, "out of memory for request headers"};
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return std::nullopt;
}

}  // namespace

}  // namespace detail

HttpResponse::HttpResponse(std::shared_ptr<detail::Exchange> exchange, int status,
                           std::vector<HttpHeader> headers,
                           std::optional<std::uint64_t> content_length)
    : exchange_(std::move(exchange)),
      status_(status),
      headers_(std::move(headers)),
      content_length_(content_length) {}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (util::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::string, HttpError>> HttpResponse::read_body(BodyLimits limits) {
  auto exchange = std::move(exchange_);
  if (!exchange) {
    co_return std::unexpected(
        HttpError{HttpErrorKind::InvalidRequest, true, "the body has already been read"});
  }
  auto transfer = exchange->transfer();
  detail::Engine* engine = &exchange->engine();
  engine->post([engine, transfer, limits] { engine->start_read(transfer, limits); });
  // A caller cancelled before this wait gets Cancelled, not asio's exception.
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(HttpError{HttpErrorKind::Cancelled, true, "request cancelled"});
  }
  auto received = co_await exchange->body_ch.async_receive(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(received)) {
    co_return std::unexpected(HttpError{HttpErrorKind::Cancelled, true, "request cancelled"});
  }
  auto& body = std::get<1>(received);
  if (body.error) co_return std::unexpected(std::move(*body.error));
  co_return std::move(body.body);
}

HttpClient::HttpClient(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
  auto engine = std::make_shared<detail::Engine>(std::move(options));
  if (auto err = engine->start()) return std::unexpected(std::move(*err));
  return HttpClient(std::move(engine));
}

std::expected<HttpClient, std::string> HttpClient::create() { return create(HttpClientOptions()); }

const HttpClientOptions& HttpClient::options() const { return engine_->options(); }

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(
    HttpRequest request) const {
  // A plain function moving into the coroutine (g++ 12 co_await temporaries,
  // runtime/rt.hpp).
  return send_impl(engine_, std::move(request));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send_impl(
    std::shared_ptr<detail::Engine> engine_, HttpRequest request) {
  auto ex = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<detail::Transfer>();
  if (auto err = detail::configure(*transfer, request, engine_->options())) {
    co_return std::unexpected(std::move(*err));
  }
  auto exchange = std::make_shared<detail::Exchange>(engine_, transfer, ex);
  detail::Engine* engine = engine_.get();
  engine->post([engine, transfer] { engine->add(transfer); });
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(HttpError{HttpErrorKind::Cancelled, false, "request cancelled"});
  }
  auto received = co_await exchange->head_ch.async_receive(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(received)) {
    // `exchange` goes out of scope here and takes the transfer out of curl.
    co_return std::unexpected(HttpError{HttpErrorKind::Cancelled, false, "request cancelled"});
  }
  auto& head = std::get<1>(received);
  if (head.error) co_return std::unexpected(std::move(*head.error));
  co_return HttpResponse(std::move(exchange), head.head.status, std::move(head.head.headers),
                         head.head.content_length);
}

}  // namespace sorvanel::net
