/*
 * Serves HTTP/1 connections and relays each complete request to the backend. Listen binds the
 * port, Serve accepts and starts one ServeConn coroutine per connection, and ServeLoop there reads
 * a request, takes a relay slot, runs RelayWatched and writes the answer, repeating while the
 * connection is kept alive. Connections share the relay counter and, under one mutex, the table
 * that Close uses to find open sockets. A socket is touched only on its own executor, so Close
 * posts its work there. Coroutines hold the Impl by shared pointer and may outlive the public
 * server object.
 */
#include "pkg/kafka/schemaregistry/server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>

#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/stop.h"
#include "pkg/runtime/cpu.h"
#include "pkg/xhttp/string_body.h"
#include "pkg/xnet/limit_listener.h"

namespace vt::kafka::schemaregistry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Informational, 204 and 304 responses carry no body, and WriteResponse then sets neither a length
// nor a default content type.
bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// The relay's client watch: a read that ends with an error means the client went away, and the
// relayed call is cancelled; bytes that arrive (a pipelined request) are kept for the next read.
struct BodyLimit {
  // State shared by ServeLoop and the handler of its body timer. `active` is cleared once the body
  // read has ended, so a handler that was already queued does nothing; `timed_out` tells a
  // cancelled read from other failures.
  bool active = true;
  bool timed_out = false;
};

// `done` means the read has finished and no longer uses the socket or buffer; `gone` is set only
// when it ended because of the client.
struct Watch {
  bool done = false;
  bool gone = false;
};

// Makes a single read on the raw socket, so the stream's own timeouts do not apply to it.
// RelayWatched owns the socket and buffer behind the raw pointers and must wait for `done` before
// it returns.
core::Task<void> WatchClient(tcp::socket* socket, beast::flat_buffer* buffer,
                             std::shared_ptr<Watch> w, std::shared_ptr<asio::steady_timer> wake,
                             core::CancelFunc cancel) {
  error_code ec;
  size_t n = co_await socket->async_read_some(buffer->prepare(4096),
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    buffer->commit(n);
  } else if (ec != asio::error::operation_aborted) {
    w->gone = true;
    cancel();
  }
  // `done` is set before the wake-up, because the waiter tests it again when its timer wait ends.
  w->done = true;
  wake->cancel();
}

}  // namespace

class SchemaRegistryServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(core::Context ctx, SchemaRegistryServerConfig cfg, instrumentation::Scope scope,
       std::shared_ptr<SchemaRegistryBackend> backend)
      : ctx_(std::move(ctx)),
        cfg_(std::move(cfg)),
        scope_(std::move(scope)),
        backend_(std::move(backend)) {}

  // A second call after success does nothing, which lets Serve call it whether or not the owner
  // already has. The listener is stored only once each step has succeeded, so a failed attempt can
  // be repeated.
  core::Error Listen() {
    std::lock_guard lock(mu_);
    if (listener_) return core::Error();
    auto strand = asio::make_strand(core::Executor::Default().io());
    tcp::acceptor acc(strand);
    error_code ec;
    std::string port = std::to_string(cfg_.Port);
    std::string addr = cfg_.BindAddress + ":" + port;
    tcp::endpoint ep;
    if (cfg_.BindAddress.empty()) {
      ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(cfg_.Port));
      acc.open(ep.protocol(), ec);
      // With v6_only off, one IPv6 socket also accepts IPv4 clients. If IPv6 cannot be opened or
      // the option is refused, a fresh acceptor is opened for IPv4 alone.
      if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
      if (ec) {
        acc = tcp::acceptor(strand);
        ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(cfg_.Port));
        ec.clear();
        acc.open(ep.protocol(), ec);
      }
    } else {
      std::string host = cfg_.BindAddress;
      // Brackets belong to the host:port notation and not to the address, so "[::1]" is resolved
      // as "::1". `addr` keeps them for error messages.
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      tcp::resolver resolver(core::Executor::Default().io());
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) {
        return core::Errorf("listen tcp %s: %s", addr, ec ? ec.message() : "no address");
      }
      ep = results.begin()->endpoint();
      acc.open(ep.protocol(), ec);
    }
    // Each step runs only if the one before succeeded, so `ec` still holds the first failure.
    // Address reuse must be set before bind to have an effect on it.
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::Errorf("listen tcp %s: %s", addr, ec.message());
    // Read back from the socket, so that with a configured port of 0 this is the port the system
    // picked.
    port_ = acc.local_endpoint(ec).port();
    // A limit of zero or less selects the default: with 4 CPUs, 2048 * 4 = 8192 connections.
    // max(1, ...) keeps the limit above zero if the CPU count is reported as 0.
    int n = cfg_.MaxConns > 0 ? cfg_.MaxConns : 2048 * std::max(1, runtime::NumVCPU());
    listener_ = std::make_shared<xnet::LimitListener>(std::move(acc), n, nullptr);
    return core::Error();
  }

  uint16_t Port() const {
    std::lock_guard lock(mu_);
    return port_;
  }

  // Gives no address until Listen has succeeded.
  std::string LocalAddress() const {
    std::lock_guard lock(mu_);
    if (!listener_) return "";
    tcp::endpoint ep = listener_->LocalEndpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  // Runs until Accept fails. Closing() then tells a deliberate stop from a real accept error.
  core::Task<core::Error> Serve() {
    VT_CO_RETURN_IF_ERROR(Listen());
    std::shared_ptr<xnet::LimitListener> listener;
    {
      // The pointer is copied so that the mutex is not held while the coroutine is suspended in
      // Accept.
      std::lock_guard lock(mu_);
      listener = listener_;
    }
    auto self = shared_from_this();
    for (;;) {
      core::Result<xnet::LimitListenerConn> conn = co_await listener->Accept();
      if (!conn.ok()) {
        if (Closing()) co_return core::Error("schema registry server closed");
        co_return conn.error();
      }
      auto holder = std::make_shared<xnet::LimitListenerConn>(std::move(conn).value());
      auto ex = holder->socket().get_executor();
      // The connection runs on its socket's executor, detached from this loop, so a slow client
      // does not hold up accepting. `self` and `holder` passed by value keep both alive; an
      // exception that escapes is printed and ends that connection alone.
      asio::co_spawn(ex, ServeConn(self, holder), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "schema registry: connection task failed: %s\n", ex.what());
        }
      });
    }
  }

  // Stops accepting and ends open connections without waiting for them. The records are copied
  // under the lock and the work is posted after it is released; the shared pointers keep them
  // valid even if ServeConn erases its entry meanwhile.
  void Close() {
    std::vector<std::pair<asio::any_io_executor, std::shared_ptr<ConnRec>>> open;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      if (listener_) listener_->Close();
      for (auto& [id, rec] : conns_) open.emplace_back(rec->ex, rec);
    }
    for (auto& [ex, rec] : open) {
      asio::post(ex, [rec] {
        // Null once ServeConn has finished with the stream, which lives in its coroutine frame.
        if (rec->socket != nullptr) {
          error_code ignore;
          rec->socket->shutdown(tcp::socket::shutdown_both, ignore);
          rec->socket->close(ignore);
        }
      });
    }
  }

 private:
  struct ConnRec {
    asio::any_io_executor ex;
    tcp::socket* socket = nullptr;  // touched only on ex
  };

  bool Closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }

  // Counts first and backs out on refusal, so two callers cannot both take the last slot. With a
  // limit of 2, the third caller sees n = 2, fails 2 < 2 and subtracts its own count. A caller
  // that gets true must subtract 1 when its relay ends.
  bool TryAcquireRelay() {
    int n = relays_.fetch_add(1);
    if (n < cfg_.MaxConcurrentRelays) return true;
    relays_.fetch_sub(1);
    return false;
  }

  static core::Task<void> ServeConn(std::shared_ptr<Impl> self,
                                    std::shared_ptr<xnet::LimitListenerConn> holder) {
    beast::tcp_stream stream(std::move(holder->socket()));
    auto rec = std::make_shared<ConnRec>();
    rec->ex = stream.get_executor();
    rec->socket = &stream.socket();
    uint64_t id;
    {
      std::lock_guard lock(self->mu_);
      id = self->next_id_++;
      self->conns_.emplace(id, rec);
    }
    // Checked after registering, so no connection slips past Close: if Close took the lock first,
    // closing_ is seen here; if later, it finds the record in conns_. On a socket closed here,
    // ServeLoop's first read fails and it returns.
    if (self->Closing()) {
      error_code ignore;
      stream.socket().close(ignore);
    }
    self->scope_.Logger().Debug(core::Context::Background(), "connection changed state", "state",
                                std::string("new"));
    co_await self->ServeLoop(stream);
    error_code ignore;
    // Cleared before the stream is destroyed, so a task already posted by Close finds null instead
    // of a dangling pointer.
    rec->socket = nullptr;
    stream.socket().close(ignore);
    holder->Close();
    self->scope_.Logger().Debug(core::Context::Background(), "connection changed state", "state",
                                std::string("closed"));
    std::lock_guard lock(self->mu_);
    self->conns_.erase(id);
  }

  // Returns false when the write failed, and the connection must then not be used again. `head`
  // keeps the length of the body but leaves out its bytes; `keep_alive` decides what the
  // Connection handling announces.
  core::Task<bool> WriteResponse(beast::tcp_stream& stream, const xhttp::Response& resp,
                                 unsigned version, bool head, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(resp.status),
                                          version == 10 ? 10u : 11u};
    std::string_view reason = xhttp::StatusText(resp.status);
    // Covers codes without a standard phrase: 799 would get "status code 799".
    std::string fallback = core::Sprintf("status code %d", resp.status);
    res.reason(reason.empty() ? std::string_view(fallback) : reason);
    for (const auto& field : resp.header.fields()) {
      const std::string& name = field.first;
      const std::string& value = field.second;
      // The connection's own framing is ours to set.
      if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
      // insert keeps repeated fields, where set would leave just the last value.
      res.insert(name, value);
    }
    if (BodyAllowed(resp.status)) {
      if (!resp.body.empty() && !resp.header.Has("Content-Type")) {
        res.set(http::field::content_type, "text/plain; charset=utf-8");
      }
      res.content_length(resp.body.size());
      if (!head) res.body() = resp.body;
    }
    res.keep_alive(keep_alive);
    // A client that does not take the answer in time makes the write fail instead of holding the
    // connection open.
    stream.expires_after(cfg_.WriteTimeout);
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      scope_.Logger().Error(core::Context::Background(),
                            "schema registry: failed to write to to response writer",
                            logging::Error(core::Error(ec.message())));
      co_return false;
    }
    co_return true;
  }

  struct RelayOutcome {
    xhttp::Response resp;
    bool gone = false;  // the client went away: nothing is written
  };

  struct Call {
    core::Context ctx;
    core::CancelFunc cancel;
  };

  // Derived from the server's context, so ending that context also ends the relay, while
  // cancelling this one leaves other relays alone.
  static std::shared_ptr<Call> NewCall(const core::Context& parent) {
    auto p = core::WithCancel(parent);
    return std::make_shared<Call>(Call{p.first, p.second});
  }

  // Relays one request while watching the client; the watch has ended when this returns, so
  // the buffer and the socket are the caller's again.
  core::Task<RelayOutcome> RelayWatched(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        std::string target, std::string method, std::string body) {
    std::shared_ptr<Call> call = NewCall(ctx_);
    auto watch = std::make_shared<Watch>();
    // Set to the far end of the clock, so in practice it never expires: WatchClient's cancel is
    // what ends a wait on it.
    auto wake = std::make_shared<asio::steady_timer>(stream.get_executor(),
                                                     asio::steady_timer::time_point::max());
    asio::co_spawn(stream.get_executor(),
                   WatchClient(&stream.socket(), &buffer, watch, wake, call->cancel),
                   [](std::exception_ptr) {});
    RelayOutcome out;
    out.resp = co_await RelaySchemaRegistryRequest(call->ctx, backend_, std::move(target),
                                                   std::move(method), std::move(body));
    error_code ec;
    // The answer is here but the client has sent nothing more: cancelling the read ends the watch
    // with operation_aborted, so `gone` stays false.
    if (!watch->done) stream.socket().cancel(ec);
    // Cancelling a timer nobody waits on has no effect, so `done` is tested before each wait.
    // Returning earlier would leave WatchClient with a buffer and socket that the caller is about
    // to use.
    while (!watch->done) {
      co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Ends the derived context also on the ordinary path, where nobody has cancelled it yet.
    call->cancel();
    out.gone = watch->gone;
    co_return out;
  }

  // Handles requests one after another; returning ends the connection, which ServeConn then
  // closes. `buffer` outlives each round because it may already hold the start of the next
  // request.
  core::Task<void> ServeLoop(beast::tcp_stream& stream) {
    using clock = std::chrono::steady_clock;
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      error_code ec;
      // Waits for a first byte under the idle limit, so idle time does not count against the next
      // request's header time. The first request has no idle phase, and bytes that arrived early
      // need no wait.
      if (!first && buffer.size() == 0) {
        stream.expires_after(cfg_.IdleTimeout);
        size_t n = co_await stream.async_read_some(buffer.prepare(4096),
                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.commit(n);
      }
      auto start = clock::now();
      http::request_parser<xhttp::CappedStringBody> parser;
      // The parser takes 32 bits; without the clamp a 5 GiB setting would wrap to 1 GiB on a
      // 64-bit build.
      parser.header_limit(static_cast<uint32_t>(std::min<size_t>(cfg_.MaxHeaderBytes, UINT32_MAX)));
      parser.body_limit(cfg_.MaxBodyBytes);
      // The shorter limit wins: with 10 s for headers and 5 s for the whole read, headers get 5 s.
      stream.expires_at(start + std::min(cfg_.ReadHeaderTimeout, cfg_.ReadTimeout));
      co_await http::async_read_header(stream, buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // As the agent's other servers: 431, 413 for a declared body above the cap (before any
        // of it is read), 400, or nothing for a client that went away.
        if (std::optional<xhttp::Response> refusal = xhttp::RefusalOfRequestRead(ec)) {
          co_await WriteResponse(stream, *refusal, 11, false, false);
        }
        co_return;
      }
      // A request without a body is complete after its header and skips this whole step.
      if (!parser.is_done()) {
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          // A client that sent this header may hold its body back until it sees the interim
          // answer, so it must go out before the body read.
          stream.expires_after(cfg_.WriteTimeout);
          co_await asio::async_write(stream, asio::buffer(kContinue),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        // The body's time limit cancels the read instead of closing the connection, so that
        // the client still gets the error answer.
        stream.expires_never();
        auto limit = std::make_shared<BodyLimit>();
        asio::steady_timer body_timer(stream.get_executor());
        // Counted from the start of the request: with a 30 s limit and 4 s spent on headers, 26 s
        // remain for the body.
        body_timer.expires_at(start + cfg_.ReadTimeout);
        tcp::socket* sock = &stream.socket();
        body_timer.async_wait([limit, sock](const error_code& e) {
          // `e` is set when the timer was cancelled. Cancelling cannot recall a handler already
          // queued, so `active` keeps such a late one from cancelling a later operation or using
          // `sock` after the connection has ended.
          if (e || !limit->active) return;
          limit->timed_out = true;
          error_code ignore;
          sock->cancel(ignore);
        });
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        limit->active = false;
        body_timer.cancel();
        if (ec == http::error::body_limit) {
          std::optional<xhttp::Response> refusal = xhttp::RefusalOfRequestRead(ec);
          // Reached when a body outgrows the cap while being read, as a chunked one without a
          // declared length can. The connection is not kept, since unread body bytes would be
          // parsed as the next request.
          co_await WriteResponse(stream, *refusal, parser.get().version(), false, false);
          co_return;
        }
        if (ec) {
          // A read cancelled by the timer reports only that it was aborted; the flag restores the
          // real cause for the answer.
          core::Error cause(limit->timed_out ? "i/o timeout" : ec.message());
          xhttp::Response failed = handleSchemaRegistryErr(
              core::Errorf("failed to read schema registry request body. Err: %w", cause));
          co_await WriteResponse(stream, failed, parser.get().version(), false, false);
          co_return;
        }
      }
      // Drops the header deadline, which a request without a body still carries at this point.
      stream.expires_never();

      http::request<xhttp::CappedStringBody> req = parser.release();
      const unsigned version = req.version();
      const bool head = req.method() == http::verb::head;
      // Once the server is closing, even a client that asked to keep the connection is told it
      // will end.
      const bool keep_alive = req.keep_alive() && !Closing();

      // Refused at once rather than queued. The body has been read in full by now, so the
      // connection can go on to the next request.
      if (!TryAcquireRelay()) {
        xhttp::Response busy =
            xhttp::TextResponse(503, "schema registry: too many concurrent requests");
        busy.header.Set("Retry-After", "1");
        if (!co_await WriteResponse(stream, busy, version, head, keep_alive) || !keep_alive) {
          co_return;
        }
        continue;
      }

      RelayOutcome out =
          co_await RelayWatched(stream, buffer, std::string(req.target()),
                                std::string(req.method_string()), std::move(req.body().data));
      // The slot is given back before the answer is written, so a client that reads slowly does
      // not hold up other relays.
      relays_.fetch_sub(1);
      if (out.gone) co_return;

      if (!co_await WriteResponse(stream, out.resp, version, head, keep_alive)) co_return;
      if (!keep_alive) {
        // Ends the sending side after the last answer, so the client sees an orderly end of stream
        // before ServeConn closes the socket.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  // The configuration is not changed after construction, so connection coroutines read it without
  // the lock.
  core::Context ctx_;
  SchemaRegistryServerConfig cfg_;
  instrumentation::Scope scope_;
  std::shared_ptr<SchemaRegistryBackend> backend_;
  std::atomic<int> relays_{0};

  // Guards the listener, port, closing flag, id counter and connection table below. It is not held
  // across a co_await.
  mutable std::mutex mu_;
  std::shared_ptr<xnet::LimitListener> listener_;
  uint16_t port_ = 0;
  bool closing_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<ConnRec>> conns_;
};

SchemaRegistryServer::SchemaRegistryServer(core::Context ctx, SchemaRegistryServerConfig config,
                                           instrumentation::Scope scope,
                                           std::shared_ptr<SchemaRegistryBackend> backend)
    : impl_(std::make_shared<Impl>(std::move(ctx), std::move(config), std::move(scope),
                                   std::move(backend))) {}

// Closes but does not wait: running coroutines hold the Impl and finish on their own.
SchemaRegistryServer::~SchemaRegistryServer() { impl_->Close(); }

core::Error SchemaRegistryServer::Listen() { return impl_->Listen(); }
uint16_t SchemaRegistryServer::Port() const { return impl_->Port(); }
std::string SchemaRegistryServer::LocalAddress() const { return impl_->LocalAddress(); }
core::Task<core::Error> SchemaRegistryServer::Serve() {
  // The copy lives in the coroutine frame and keeps the Impl alive if the server object is
  // destroyed while Serve is suspended.
  auto impl = impl_;
  co_return co_await impl->Serve();
}
void SchemaRegistryServer::Close() { impl_->Close(); }

// Ties the server to the life of the process: whether binding fails or serving ends later, the
// last step is StopProcess with the error as its message.
core::Task<void> RunSchemaRegistryServer(core::Context ctx, SchemaRegistryServerConfig config,
                                         instrumentation::Scope scope,
                                         std::shared_ptr<SchemaRegistryBackend> backend) {
  auto server = std::make_shared<SchemaRegistryServer>(ctx, std::move(config), std::move(scope),
                                                       std::move(backend));
  core::Error err = server->Listen();
  if (!err) err = co_await server->Serve();
  // Makes sure the message below has an error to print even if Serve returned without one.
  if (!err) err = core::Error("schema registry server stopped");
  logging::StopProcess(core::Sprintf("schema registry server failed to listen: %v", err));
}

}  // namespace vt::kafka::schemaregistry
