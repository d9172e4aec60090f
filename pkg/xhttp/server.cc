#include "pkg/xhttp/server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>

#include "pkg/core/sprintf.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/server_conn.h"
#include "pkg/xhttp/string_body.h"
#include "pkg/xhttp/url.h"
#include "pkg/xhttp/wait.h"
#include "pkg/xhttp/write_now.h"
#include "pkg/xnet/limit_listener.h"
#include "pkg/xnet/listen_error.h"

namespace vt::xhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The Date header's value, formatted once a second on each thread.
std::string_view HTTPDate() {
  struct Cached {
    std::time_t at = -1;
    char text[64] = {};
    size_t size = 0;
  };
  thread_local Cached cached;
  std::time_t t = std::time(nullptr);
  if (t != cached.at) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    cached.size = std::strftime(cached.text, sizeof(cached.text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.at = t;
  }
  return std::string_view(cached.text, cached.size);
}

// A connection's time limit. One timer watches it and is armed again only when a limit comes
// closer than the time it waits for: a later limit is taken up when the timer fires, so that a
// request which arrives whole and is answered at once costs no timer operation. When the limit
// passes, the socket is closed and the operations waiting on it end with an error (TimedOut
// tells it apart). Everything runs on the socket's executor.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const std::shared_ptr<ServerConn>& io)
      : io_(io), timer_(io->lowest().socket().get_executor()) {}

  // Limits the operations from here on to `at` (none: no limit).
  void Until(std::optional<Clock::time_point> at) {
    if (!at) {
      limit_ = Clock::time_point::max();
      return;
    }
    limit_ = *at;
    if (armed_ && armed_at_ <= limit_) return;
    Arm(limit_);
  }
  void After(core::Duration d) { Until(Clock::now() + d); }
  bool TimedOut() const { return timed_out_; }
  // No limit any more: the timer is let go, and the connection is left alone from here on.
  void Stop() {
    stopped_ = true;
    limit_ = Clock::time_point::max();
    if (armed_) timer_.cancel();
  }

 private:
  void Arm(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), at](const error_code& ec) {
      // A wait replaced by a newer one leaves the verdict to that one.
      if (self->armed_at_ != at) return;
      self->armed_ = false;
      if (ec == asio::error::operation_aborted || self->stopped_) return;
      self->Fired();
    });
  }

  void Fired() {
    if (limit_ == Clock::time_point::max()) return;
    if (Clock::now() < limit_) {
      Arm(limit_);
      return;
    }
    timed_out_ = true;
    if (std::shared_ptr<ServerConn> io = io_.lock()) {
      error_code ignore;
      io->lowest().socket().close(ignore);
    }
  }

  std::weak_ptr<ServerConn> io_;
  asio::steady_timer timer_;
  Clock::time_point limit_ = Clock::time_point::max();
  Clock::time_point armed_at_{};
  bool armed_ = false;
  bool stopped_ = false;
  bool timed_out_ = false;
};

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// The room each read offers: beast's read_size alone starts an empty buffer at 512 bytes, which
// takes a 1 KiB request in three reads and three turns of the loop. The buffer keeps the room
// for the connection's life, so it stays small against the connection count.
constexpr size_t kMinReadBytes = 8 * 1024;
size_t ReadSize(const beast::flat_buffer& buffer) {
  return std::max(beast::read_size(buffer, 65536), kMinReadBytes);
}

Response NotFound() { return ErrorResponse(404, "404 page not found"); }

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string TLSVersionName(int version) {
  switch (version) {
    case TLS1_VERSION:
      return "TLSv1.0";
    case TLS1_1_VERSION:
      return "TLSv1.1";
    case TLS1_2_VERSION:
      return "TLSv1.2";
    case TLS1_3_VERSION:
      return "TLSv1.3";
    default:
      return "";
  }
}

// The subject of the client's certificate when it was asked for and verified.
std::string VerifiedPeerSubject(SSL* ssl) {
  if (SSL_get_verify_result(ssl) != X509_V_OK) return "";
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return "";
  std::string out;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
  }
  X509_free(cert);
  return out;
}

TLSConnState TLSStateOf(SSL* ssl) {
  TLSConnState st;
  st.version = TLSVersionName(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    if (const char* name = SSL_CIPHER_standard_name(c)) st.cipher_suite = name;
  }
  st.peer_subject = VerifiedPeerSubject(ssl);
  return st;
}

}  // namespace

std::optional<Response> RefusalOfRequestRead(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return TextResponse(431, "431 Request Header Fields Too Large");
  }
  if (ec == http::error::body_limit) return TextResponse(413, "413 Request Entity Too Large");
  if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == http::error::partial_message) {
    return std::nullopt;
  }
  return TextResponse(400, "400 Bad Request");
}

std::string_view ConnStateName(ConnState state) {
  switch (state) {
    case ConnState::kNew:
      return "new";
    case ConnState::kActive:
      return "active";
    case ConnState::kIdle:
      return "idle";
    case ConnState::kHijacked:
      return "hijacked";
    case ConnState::kClosed:
      return "closed";
  }
  return "unknown";
}

void ServeMux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || !handler) {
    std::fprintf(stderr, "http: invalid pattern or nil handler\n");
    std::abort();
  }
  std::lock_guard lock(mu_);
  if (routes_.count(pattern) != 0) {
    std::fprintf(stderr, "http: multiple registrations for %s\n", pattern.c_str());
    std::abort();
  }
  routes_.emplace(std::move(pattern), std::move(handler));
}

core::Task<Response> ServeMux::Serve(const core::Context& ctx, const Request& req) const {
  Handler found;
  std::string redirect;
  {
    std::lock_guard lock(mu_);
    size_t best = 0;
    for (const auto& route : routes_) {
      const std::string& pattern = route.first;
      const Handler& handler = route.second;
      bool match = pattern.back() == '/' ? req.path.compare(0, pattern.size(), pattern) == 0
                                         : req.path == pattern;
      if (match && pattern.size() > best) {
        best = pattern.size();
        found = handler;
      }
    }
    if (!found || best == 1) {
      // "/x" with only "/x/" registered goes to the subtree.
      if (routes_.count(req.path + "/") != 0 && routes_.count(req.path) == 0) {
        redirect = req.path + "/";
        if (!req.raw_query.empty()) redirect += "?" + req.raw_query;
      }
    }
  }
  if (!redirect.empty()) {
    Response r;
    r.status = 301;
    r.header.Set("Location", redirect);
    if (req.method == "GET" || req.method == "HEAD") {
      r.header.Set("Content-Type", "text/html; charset=utf-8");
      r.body = "<a href=\"" + redirect + "\">Moved Permanently</a>.\n\n";
    }
    co_return r;
  }
  if (!found) co_return NotFound();
  co_return co_await found(ctx, req);
}

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  explicit Impl(ServerConfig cfg) : cfg_(std::move(cfg)) {
    handler_ = std::make_shared<const Handler>(
        [this](const core::Context& ctx, const Request& req) { return mux_.Serve(ctx, req); });
  }

  ServerConfig cfg_;
  ServeMux mux_;

  std::string Addr() const { return cfg_.addr; }

  core::Error Listen() {
    std::lock_guard lock(mu_);
    return ListenLocked();
  }

  uint16_t Port() const {
    std::lock_guard lock(mu_);
    return port_;
  }

  void SetHandler(Handler h) {
    auto shared = std::make_shared<const Handler>(std::move(h));
    std::lock_guard lock(mu_);
    handler_ = std::move(shared);
  }

  core::Task<core::Error> ListenAndServe() {
    std::shared_ptr<xnet::LimitListener> listener;
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) co_return ErrServerClosed();
      VT_CO_RETURN_IF_ERROR(ListenLocked());
      if (serving_) co_return core::Error("http: server is already serving");
      serving_ = true;
      int n = cfg_.max_conns > 0 ? cfg_.max_conns : INT_MAX;
      listener = std::make_shared<xnet::LimitListener>(std::move(*acceptor_), n,
                                                       cfg_.emit_acquire_duration);
      acceptor_.reset();
      listener_ = listener;
      if (cfg_.tls) {
        core::Error e = SetupTLS();
        if (e) co_return e;
      }
    }
    auto self = shared_from_this();
    core::Duration backoff{0};
    size_t next_loop = 0;
    for (;;) {
      auto conn = co_await listener->Accept();
      if (!conn.ok()) {
        if (IsShuttingDown()) co_return ErrServerClosed();
        if (core::Is(conn.error(), xnet::ErrNetClosing())) co_return conn.error();
        // Out of descriptors and the like: wait and try again.
        backoff = backoff == core::Duration(0) ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
        LogError(core::Sprintf("http: Accept error: %v; retrying in %v", conn.error(), backoff));
        co_await SleepSafe(core::Context::Background(), backoff);
        continue;
      }
      backoff = core::Duration(0);
      auto holder = std::make_shared<xnet::LimitListenerConn>(std::move(conn).value());
      if (cfg_.single_loops) MoveToLoop(holder->socket(), next_loop++);
      // An answer's head and its first body bytes are written apart; without this the second
      // write waits for the peer's delayed acknowledgement (40 ms on Linux).
      boost::system::error_code nodelay_ec;
      holder->socket().set_option(tcp::no_delay(true), nodelay_ec);
      auto ex = holder->socket().get_executor();
      asio::co_spawn(ex, ServeConn(self, holder), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "http: connection task failed: %s\n", ex.what());
        }
      });
    }
  }

  // Moves an accepted connection onto the executor's single-threaded loop `n`: its reads,
  // writes and handler run there. Left where it is when the descriptor cannot be moved.
  static void MoveToLoop(tcp::socket& socket, size_t n) {
    core::Executor& ex = core::Executor::Default();
    asio::io_context& loop = ex.single_loop(n);
    if (&loop == &ex.io()) return;
    error_code ec;
    tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) return;
    tcp::socket moved(loop);
    int fd = socket.release(ec);
    if (ec) return;
    moved.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    socket = std::move(moved);
  }

  void StopAccepting() {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    if (listener_) listener_->Close();
    if (acceptor_) {
      error_code ignore;
      acceptor_->close(ignore);
    }
  }

  core::Task<core::Error> Close(const core::Context& ctx) {
    std::vector<std::shared_ptr<ConnRec>> idle;
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
      if (listener_) listener_->Close();
      if (acceptor_) {
        error_code ignore;
        acceptor_->close(ignore);
      }
      for (auto& conn : conns_) {
        if (conn.second->idle) idle.push_back(conn.second);
      }
      if (conns_.empty()) all_closed_.Set();
    }
    for (auto& rec : idle) rec->CloseSoon();
    core::Error err = co_await WaitEventSafe(all_closed_, ctx);
    // Handed-over connections have no time limits of the server's: cut them once the wait is
    // over, so that none outlives a stopped server.
    if (err) CloseHandedOver();
    co_return err;
  }

  void CloseHandedOver() {
    std::vector<std::shared_ptr<ConnRec>> taken;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, rec] : conns_) {
        if (rec->hijacked) taken.push_back(rec);
      }
    }
    for (auto& rec : taken) rec->CloseSoon();
  }

 private:
  struct ConnRec {
    asio::any_io_executor ex;
    std::weak_ptr<ServerConn> io;
    bool idle = false;      // guarded by the server mutex
    bool hijacked = false;  // guarded by the server mutex
    void CloseSoon() {
      asio::post(ex, [w = io] {
        if (std::shared_ptr<ServerConn> c = w.lock()) c->CloseSocket();
      });
    }
  };

  core::Error ListenLocked() {
    // A server closed before it served binds nothing: the port would stay taken until the
    // server is destroyed.
    if (shutting_down_) return ErrServerClosed();
    if (acceptor_ || listener_) return core::Error();
    std::string addr = cfg_.addr.empty() ? ":http" : cfg_.addr;
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return xnet::NewListenError(addr, "missing port in address");
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (port == "http") port = "80";
    if (port == "https") port = "443";
    auto strand = asio::make_strand(core::Executor::Default().io());
    auto acc = std::make_unique<tcp::acceptor>(strand);
    error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
      unsigned p = 0;
      auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
      if (perr != std::errc() || end != port.data() + port.size() || p > 65535) {
        return xnet::NewListenError(addr, "unknown port");
      }
      // Every interface, both families where the host has IPv6.
      ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
      acc->open(ep.protocol(), ec);
      if (!ec) acc->set_option(asio::ip::v6_only(false), ec);
      if (ec) {
        acc = std::make_unique<tcp::acceptor>(strand);
        ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(p));
        acc->open(ep.protocol(), ec);
      }
    } else {
      tcp::resolver resolver(core::Executor::Default().io());
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) {
        return xnet::NewListenError(addr, ec ? ec.message() : "no address");
      }
      ep = results.begin()->endpoint();
      acc->open(ep.protocol(), ec);
    }
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return xnet::NewListenError(addr, ec.message());
    port_ = acc->local_endpoint(ec).port();
    acceptor_ = std::move(acc);
    return core::Error();
  }

  core::Error SetupTLS() {
    ssl_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    error_code ec;
    ssl_->use_certificate_chain_file(cfg_.tls->cert_file, ec);
    if (!ec) ssl_->use_private_key_file(cfg_.tls->key_file, ssl::context::pem, ec);
    if (!ec && !cfg_.tls->client_ca_file.empty()) {
      ssl_->load_verify_file(cfg_.tls->client_ca_file, ec);
      int mode = ssl::verify_peer;
      if (cfg_.tls->require_client_cert) mode |= ssl::verify_fail_if_no_peer_cert;
      if (!ec) ssl_->set_verify_mode(mode, ec);
    }
    if (ec) return core::Errorf("tls: loading certificates: %s", ec.message());
    return core::Error();
  }

  bool IsShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }

  void LogError(const std::string& msg) {
    if (cfg_.error_log) cfg_.error_log(msg);
  }

  void State(const std::string& local, ConnState s) {
    if (cfg_.conn_state) cfg_.conn_state(local, s);
  }

  // Marks the connection idle or active; false when the server is closing and the connection
  // should end instead of waiting for another request.
  bool SetIdle(const std::shared_ptr<ConnRec>& rec, bool idle) {
    std::lock_guard lock(mu_);
    rec->idle = idle;
    return !shutting_down_;
  }

  static core::Task<void> ServeConn(std::shared_ptr<Impl> self,
                                    std::shared_ptr<xnet::LimitListenerConn> holder) {
    tcp::socket& raw = holder->socket();
    error_code ec;
    std::string local = EndpointText(raw.local_endpoint(ec));
    std::string remote = EndpointText(raw.remote_endpoint(ec));
    auto rec = std::make_shared<ConnRec>();
    rec->ex = raw.get_executor();
    uint64_t id;
    {
      std::lock_guard lock(self->mu_);
      id = self->next_id_++;
      self->conns_.emplace(id, rec);
    }
    self->State(local, ConnState::kNew);
    // The connection leaves the server's books when the last holder drops it: this task, or
    // the handler it was handed over to.
    auto io = std::make_shared<ServerConn>(beast::tcp_stream(std::move(raw)), self->ssl_.get(),
                                           [self, holder, local, id] {
                                             holder->Close();
                                             self->State(local, ConnState::kClosed);
                                             std::lock_guard lock(self->mu_);
                                             self->conns_.erase(id);
                                             if (self->shutting_down_ && self->conns_.empty()) {
                                               self->all_closed_.Set();
                                             }
                                           });
    io->handshake_limit = self->cfg_.read_header_timeout > core::Duration(0)
                              ? self->cfg_.read_header_timeout
                              : self->HandshakeLimit();
    rec->io = io;
    if (ServerConn::Secure* tls = io->secure()) {
      auto limit = self->HandshakeLimit();
      if (limit > core::Duration(0)) io->lowest().expires_after(limit);
      co_await tls->async_handshake(ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->LogError(core::Sprintf("http: TLS handshake error from %s: %s", remote,
                                     ec == beast::error::timeout ? "i/o timeout" : ec.message()));
      } else {
        co_await self->ServeLoop(*tls, io, rec, local, remote, TLSStateOf(tls->native_handle()));
      }
    } else {
      co_await self->ServeLoop(*io->plain(), io, rec, local, remote, std::nullopt);
    }
  }

  core::Duration HandshakeLimit() const {
    core::Duration d{0};
    for (core::Duration x : {cfg_.read_header_timeout, cfg_.read_timeout, cfg_.write_timeout}) {
      if (x > core::Duration(0) && (d == core::Duration(0) || x < d)) d = x;
    }
    return d;
  }

  // Shared rather than copied: a copy of the handler's chain would allocate for every request.
  std::shared_ptr<const Handler> CurrentHandler() {
    std::lock_guard lock(mu_);
    return handler_;
  }

  // Watches a connection for its peer's end while a handler runs: when the peer's side reaches
  // its end (or fails), the running handler's context ends. The watch stays armed after the
  // handler returns (then it has nobody to end) and ends when the next request's bytes arrive,
  // so a request costs no cancelled wait. Everything runs on the socket's executor.
  //
  // On a plain connection with nothing buffered the watch is the read of the next request
  // itself, started as the handler begins: its end of stream or failure is the verdict, and the
  // bytes it brings are the next request's. A wait for readiness would register the socket with
  // the loop's poller again on every request (a system call each), which a read started right
  // after one that emptied the socket does not. The read fills the connection's buffer, which
  // the watch owns so that it outlives the read. Elsewhere (TLS, or bytes already buffered: a
  // pipelined request) the watch waits for readiness and peeks, and the read that waits for the
  // next request is not tried before the socket has anything.
  struct PeerWatch {
    using Waiter =
        asio::async_result<std::decay_t<decltype(asio::use_awaitable)>, void()>::handler_type;

    core::CancelFunc current;  // the running handler's, or none
    bool armed = false;
    // The connection's read buffer.
    beast::flat_buffer buffer;
    // A read of the next request is under way (reading) or over and not yet taken (read_done,
    // with its outcome in read_ec and read_n, bytes still to commit to the buffer).
    bool reading = false;
    bool read_done = false;
    error_code read_ec;
    size_t read_n = 0;
    // The connection's task, waiting for that read.
    std::optional<Waiter> waiter;
  };

  static void WatchPeerClose(tcp::socket& socket, const std::shared_ptr<PeerWatch>& watch,
                             core::CancelFunc cancel, bool may_read) {
    watch->current = std::move(cancel);
    if (watch->armed) return;
    watch->armed = true;
    if (may_read && watch->buffer.size() == 0) {
      watch->reading = true;
      watch->read_done = false;
      socket.async_read_some(watch->buffer.prepare(ReadSize(watch->buffer)),
                             [watch](const error_code& ec, size_t n) {
                               watch->armed = false;
                               watch->read_done = true;
                               watch->read_ec = ec;
                               watch->read_n = n;
                               // Aborted: the server closed or took back the socket itself.
                               if (ec && ec != asio::error::operation_aborted && watch->current)
                                 watch->current();
                               if (watch->waiter) {
                                 PeerWatch::Waiter resume = std::move(*watch->waiter);
                                 watch->waiter.reset();
                                 std::move(resume)();
                               }
                             });
      return;
    }
    int fd = socket.native_handle();
    socket.async_wait(tcp::socket::wait_read, [fd, watch](const error_code& ec) {
      watch->armed = false;
      // With no handler running (the next request's bytes arrived) there is nobody to end.
      if (ec || !watch->current) return;
      char byte;
      ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        if (watch->current) watch->current();
      }
    });
  }

  // Resumes once the watch's read has ended; only while one is under way.
  static core::Task<void> AwaitWatchRead(const std::shared_ptr<PeerWatch>& watch) {
    auto initiation = [watch](PeerWatch::Waiter waiter) {
      watch->waiter.emplace(std::move(waiter));
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                       asio::use_awaitable);
  }

  // Takes the outcome of the watch's read once it has ended: its bytes are committed to the
  // buffer, and its error returned.
  static core::Task<error_code> TakeWatchRead(std::shared_ptr<PeerWatch> watch) {
    if (!watch->read_done) co_await AwaitWatchRead(watch);
    watch->reading = false;
    watch->read_done = false;
    if (watch->read_n > 0) watch->buffer.commit(watch->read_n);
    watch->read_n = 0;
    co_return watch->read_ec;
  }

  // The handler is over: a verdict from here on has nobody to end.
  static void EndPeerWatch(PeerWatch& watch) { watch.current = nullptr; }

  // Takes the watch off the socket, for a connection handed over to another protocol; bytes its
  // read brought stay in the buffer.
  static core::Task<void> CancelPeerWatch(tcp::socket& socket, std::shared_ptr<PeerWatch> watch) {
    watch->current = nullptr;
    if (watch->armed) {
      error_code ignored;
      socket.cancel(ignored);
    }
    if (watch->reading) (void)co_await TakeWatchRead(watch);
  }

  struct HandlerOutcome {
    std::optional<Response> resp;  // none when the handler threw
    core::CancelFunc end;          // ends the handler's context
  };
  // Runs the handler under a context that ends when it returns, or, for a streamed answer, once
  // the caller has written the answer's body and calls `end`.
  // The context also ends when the peer closes its side while the handler runs or its streamed
  // answer is written, so that work done on the client's behalf stops once nobody waits for it.
  // The caller ends the watch (EndPeerWatch) once that is over.
  core::Task<HandlerOutcome> InvokeHandler(const Handler& handler, const Request& req,
                                           const std::string& remote, tcp::socket& socket,
                                           const std::shared_ptr<PeerWatch>& watch, bool may_read) {
    auto ctx_and_cancel = core::WithCancel(core::Context::Background());
    HandlerOutcome out;
    out.end = ctx_and_cancel.second;
    WatchPeerClose(socket, watch, ctx_and_cancel.second, may_read);
    try {
      out.resp = co_await handler(ctx_and_cancel.first, req);
    } catch (const std::exception& e) {
      LogError(core::Sprintf("http: panic serving %s: %s", remote, e.what()));
    }
    if (!out.resp || !out.resp->body_stream) {
      out.end();
      out.end = [] {};
    }
    co_return out;
  }

  // Writes a streamed answer's body in chunks, each write waiting for the peer. True when the
  // body ended cleanly; a failed read or write leaves the caller to drop the connection, so the
  // client sees a broken answer rather than a short one.
  template <class Stream>
  core::Task<bool> WriteStreamedBody(
      Stream& stream, Deadline& limit, http::response<http::empty_body>& res, BodyReader& body,
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    error_code ec;
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    limit.Until(WriteLimit(deadline));
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    std::vector<char> buf(16 * 1024);
    for (;;) {
      // The wait for the body's next bytes is no write: only the answer's own deadline holds.
      limit.Until(deadline);
      core::Result<size_t> n =
          co_await body.Read(core::Context::Background(), buf.data(), buf.size());
      if (!n.ok()) {
        if (!core::Is(n.error(), core::ErrEOF())) co_return false;
        limit.Until(WriteLimit(deadline));
        co_await asio::async_write(stream, http::make_chunk_last(),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
      }
      limit.Until(WriteLimit(deadline));
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(buf.data(), *n)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
  }

  // The limit of a write that starts now: the answer's deadline, or sooner the time the write
  // may go without progress.
  std::optional<std::chrono::steady_clock::time_point> WriteLimit(
      std::optional<std::chrono::steady_clock::time_point> deadline) const {
    if (cfg_.write_progress_timeout <= core::Duration(0)) return deadline;
    auto at = std::chrono::steady_clock::now() + cfg_.write_progress_timeout;
    if (deadline && *deadline < at) return deadline;
    return at;
  }

  // Writes a whole answer under its deadline; with a progress limit, in steps that must each
  // move some bytes within it, so that a large answer to a slow reader is not cut short.
  template <class Stream, class Serializer>
  core::Task<error_code> WriteAnswer(
      Stream& stream, Deadline& limit, Serializer& sr,
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    limit.Until(deadline);
    if (cfg_.write_progress_timeout <= core::Duration(0)) {
      co_return co_await WriteSerialized(stream, sr);
    }
    error_code ec;
    if (WriteSerializedNow(stream, sr, ec)) co_return ec;
    while (!sr.is_done()) {
      limit.Until(WriteLimit(deadline));
      co_await http::async_write_some(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
    }
    co_return ec;
  }

  // Gives the connection to the handler's taker, with the bytes read past the request. Read
  // and write limits are the taker's from here on; a server already closing closes the socket
  // first, so that the taker's first operation fails.
  core::Task<void> HandOver(std::function<void(std::shared_ptr<ServerConn>)> take,
                            std::shared_ptr<ServerConn> io, const std::shared_ptr<ConnRec>& rec,
                            const std::string& local, beast::flat_buffer& buffer) {
    io->lowest().expires_never();
    error_code blocking_ec;
    io->lowest().socket().non_blocking(false, blocking_ec);
    if (buffer.size() > 0) {
      io->buffered().commit(
          asio::buffer_copy(io->buffered().prepare(buffer.size()), buffer.data()));
      buffer.consume(buffer.size());
    }
    bool closing;
    {
      std::lock_guard lock(mu_);
      rec->hijacked = true;
      closing = shutting_down_;
    }
    State(local, ConnState::kHijacked);
    if (closing) io->CloseSocket();
    take(std::move(io));
    co_return;
  }

  template <class Stream>
  core::Task<void> WriteSimple(Stream& stream, beast::tcp_stream& lowest, int status,
                               std::string body) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.reason(StatusText(status));
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = std::move(body);
    res.prepare_payload();
    lowest.expires_after(std::chrono::seconds(1));
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Reads one request into the parser: the bytes already buffered first, then as many reads as
  // the request still needs, the header's under `header_deadline` and the body's under
  // `read_deadline`. The parser charges the header and body caps as the bytes arrive. A request
  // that arrived whole is parsed without waiting once more.
  template <class Stream>
  core::Task<error_code> ReadRequest(
      Stream& stream, Deadline& limit, beast::flat_buffer& buffer,
      http::request_parser<CappedStringBody>& parser,
      std::optional<std::chrono::steady_clock::time_point> header_deadline,
      std::optional<std::chrono::steady_clock::time_point> read_deadline) {
    error_code ec;
    bool header_seen = false;
    for (;;) {
      while (buffer.size() > 0 && !parser.is_done()) {
        size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) co_return ec;
        if (used == 0) break;
      }
      if (parser.is_header_done() && !header_seen) {
        header_seen = true;
        if (!parser.is_done() &&
            beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (cfg_.write_timeout > core::Duration(0)) {
            limit.After(cfg_.write_timeout);
          } else {
            limit.Until(WriteLimit(std::nullopt));
          }
          co_await asio::async_write(stream, asio::buffer(kContinue),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return limit.TimedOut() ? error_code(beast::error::timeout) : ec;
        }
      }
      if (parser.is_done()) co_return error_code();
      // The parser takes body bytes as they come, so what stays buffered after the header is a
      // chunk-size line or a trailer not yet ended: no longer than the header may be.
      if (parser.is_header_done() && buffer.size() >= cfg_.max_header_bytes) {
        co_return http::error::header_limit;
      }
      limit.Until(parser.is_header_done() ? read_deadline : header_deadline);
      size_t n = co_await stream.async_read_some(buffer.prepare(ReadSize(buffer)),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (limit.TimedOut()) co_return beast::error::timeout;
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return http::error::end_of_stream;
        parser.put_eof(ec);
        if (!ec && parser.is_done()) co_return error_code();
        co_return ec ? ec : error_code(http::error::partial_message);
      }
      if (ec) co_return ec;
      buffer.commit(n);
    }
  }

  template <class Stream>
  core::Task<void> ServeLoop(Stream& stream, std::shared_ptr<ServerConn> io,
                             std::shared_ptr<ConnRec> rec, std::string local, std::string remote,
                             std::optional<TLSConnState> tls) {
    using clock = std::chrono::steady_clock;
    beast::tcp_stream& lowest = io->lowest();
    // The stream's own timer is not used: one watch per connection keeps the limits.
    lowest.expires_never();
    auto limit = std::make_shared<Deadline>(io);
    struct StopLimit {
      Deadline& d;
      ~StopLimit() { d.Stop(); }
    } stop_limit{*limit};
    // Reads the next request while a handler runs: plain connections only, as a TLS stream's
    // reads and writes share the session's state.
    constexpr bool kReadAhead = std::is_same_v<Stream, beast::tcp_stream>;
    auto peer_watch = std::make_shared<PeerWatch>();
    beast::flat_buffer& buffer = peer_watch->buffer;
    bool first = true;
    for (;;) {
      error_code ec;
      if (!first) {
        if (!SetIdle(rec, true)) co_return;
        State(local, ConnState::kIdle);
        if (buffer.size() == 0 || peer_watch->reading) {
          core::Duration idle =
              cfg_.idle_timeout > core::Duration(0) ? cfg_.idle_timeout : cfg_.read_timeout;
          if (idle > core::Duration(0)) {
            limit->After(idle);
          } else {
            limit->Until(std::nullopt);
          }
          if (peer_watch->reading) {
            ec = co_await TakeWatchRead(peer_watch);
            if (ec) co_return;
          } else {
            size_t n = co_await stream.async_read_some(
                buffer.prepare(ReadSize(buffer)), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            buffer.commit(n);
          }
        }
        // A request that had begun to arrive is answered even while the server closes.
        SetIdle(rec, false);
      }
      first = false;
      auto start = clock::now();
      std::optional<clock::time_point> header_deadline, read_deadline;
      if (cfg_.read_header_timeout > core::Duration(0)) {
        header_deadline = start + cfg_.read_header_timeout;
      }
      if (cfg_.read_timeout > core::Duration(0)) read_deadline = start + cfg_.read_timeout;
      auto hd = header_deadline;
      if (read_deadline && (!hd || *read_deadline < *hd)) hd = read_deadline;

      http::request_parser<CappedStringBody> parser;
      parser.eager(true);
      parser.header_limit(
          static_cast<uint32_t>(std::min<size_t>(cfg_.max_header_bytes, UINT32_MAX)));
      if (cfg_.max_body_bytes > 0) {
        parser.body_limit(cfg_.max_body_bytes);
      } else {
        parser.body_limit(boost::none);
      }
      ec = co_await ReadRequest(stream, *limit, buffer, parser, hd, read_deadline);
      if (ec) {
        if (std::optional<Response> refusal = RefusalOfRequestRead(ec)) {
          co_await WriteSimple(stream, lowest, refusal->status, std::move(refusal->body));
        }
        co_return;
      }
      limit->Until(std::nullopt);
      State(local, ConnState::kActive);
      auto write_deadline = cfg_.write_timeout > core::Duration(0)
                                ? std::optional(clock::now() + cfg_.write_timeout)
                                : std::nullopt;
      auto& hreq = parser.get();

      Request req;
      req.method = std::string(hreq.method_string());
      req.target = std::string(hreq.target());
      req.url = req.target;
      auto q = req.target.find('?');
      req.path = PercentDecode(std::string_view(req.target).substr(0, q));
      if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
      for (const auto& f : hreq) req.header.Add(f.name_string(), f.value());
      req.host = std::string(hreq[http::field::host]);
      req.remote_addr = remote;
      req.tls = tls;
      req.body = std::move(hreq.body().data);
      bool keep_alive = hreq.keep_alive();
      int version = hreq.version();

      std::shared_ptr<const Handler> handler = CurrentHandler();
      HandlerOutcome outcome =
          co_await InvokeHandler(*handler, req, remote, lowest.socket(), peer_watch, kReadAhead);
      std::optional<Response>& resp = outcome.resp;
      if (!resp || !resp->body_stream) EndPeerWatch(*peer_watch);
      if (!resp) co_return;
      if (resp->hijack) {
        co_await CancelPeerWatch(lowest.socket(), peer_watch);
        limit->Stop();
        co_await HandOver(std::move(resp->hijack), io, rec, local, buffer);
        co_return;
      }
      if (resp->body_stream) {
        std::shared_ptr<BodyReader> body = resp->body_stream;
        http::response<http::empty_body> sres{static_cast<http::status>(resp->status), 11};
        std::string_view sreason = StatusText(resp->status);
        sres.reason(sreason.empty() ? std::string_view("Unknown") : sreason);
        for (const auto& field : resp->header.fields()) {
          if (field.first == "Content-Length" || field.first == "Transfer-Encoding") continue;
          sres.insert(field.first, field.second);
        }
        if (!resp->header.Has("Date")) sres.set(http::field::date, HTTPDate());
        bool clean = version != 10 && req.method != "HEAD" && BodyAllowed(resp->status);
        if (clean) {
          sres.keep_alive(keep_alive && !IsShuttingDown());
          clean = co_await WriteStreamedBody(stream, *limit, sres, *body, write_deadline);
        }
        EndPeerWatch(*peer_watch);
        body->Close();
        if (resp->written) resp->written(clean ? core::Error() : ErrAnswerNotWritten());
        outcome.end();
        if (!clean || !sres.keep_alive()) {
          lowest.socket().close(ec);
          co_return;
        }
        continue;
      }

      http::response<http::string_body> res{static_cast<http::status>(resp->status),
                                            version == 10 ? 10 : 11};
      std::string_view reason = StatusText(resp->status);
      std::string fallback;
      if (reason.empty()) {
        fallback = core::Sprintf("status code %d", resp->status);
        reason = fallback;
      }
      res.reason(reason);
      bool close_asked = false;
      for (const auto& field : resp->header.fields()) {
        const std::string& name = field.first;
        const std::string& value = field.second;
        if (name == "Content-Length" || name == "Transfer-Encoding") continue;
        if (name == "Connection" && beast::iequals(value, "close")) close_asked = true;
        res.insert(name, value);
      }
      if (!resp->header.Has("Date")) res.set(http::field::date, HTTPDate());
      bool allowed = BodyAllowed(resp->status);
      if (allowed) {
        if (!resp->body.empty() && !resp->header.Has("Content-Type")) {
          res.set(http::field::content_type, "text/plain; charset=utf-8");
        }
        res.content_length(resp->body.size());
        if (req.method != "HEAD") res.body() = std::move(resp->body);
      }
      keep_alive = keep_alive && !close_asked && !IsShuttingDown();
      res.keep_alive(keep_alive);
      {
        http::response_serializer<http::string_body> sr{res};
        ec = co_await WriteAnswer(stream, *limit, sr, write_deadline);
      }
      if (resp->written) resp->written(ec ? ErrAnswerNotWritten() : core::Error());
      if (ec || !keep_alive) {
        if (!ec) lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<const Handler> handler_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<xnet::LimitListener> listener_;
  std::unique_ptr<ssl::context> ssl_;
  uint16_t port_ = 0;
  bool serving_ = false;
  // Written under mu_; IsShuttingDown reads it without.
  std::atomic<bool> shutting_down_{false};
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<ConnRec>> conns_;
  core::Event all_closed_;
};

Server::Server(ServerConfig cfg) : impl_(std::make_shared<Impl>(std::move(cfg))) {}
// Stops accepting; connections still open end on their own time limits, handed-over ones are
// closed.
Server::~Server() {
  impl_->StopAccepting();
  impl_->CloseHandedOver();
}

std::string Server::Addr() const { return impl_->Addr(); }
core::Error Server::Listen() { return impl_->Listen(); }
uint16_t Server::Port() const { return impl_->Port(); }
core::Task<core::Error> Server::ListenAndServe() {
  auto impl = impl_;
  co_return co_await impl->ListenAndServe();
}
core::Task<core::Error> Server::Close(const core::Context& ctx) {
  auto impl = impl_;
  co_return co_await impl->Close(ctx);
}
ServeMux& Server::GetMux() { return impl_->mux_; }
void Server::SetMux(Handler handler) { impl_->SetHandler(std::move(handler)); }

}  // namespace vt::xhttp
