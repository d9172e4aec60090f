#include "zolvane/pkg/zir/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "pkg/core/registration.h"
#include "pkg/core/sprintf.h"
#include "pkg/xnet/hostport.h"
#include "zolvane/pkg/zir/logger.h"
#include "zolvane/pkg/zir/net_errors.h"

namespace zolvane::zir {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using boost::system::error_code;
using vt::core::Context;
using vt::core::Result;
using vt::core::Task;

class TLSContext {
 public:
  TLSContext() : ctx(ssl::context::tls_client) {}
  ssl::context ctx;
  std::string server_name;
  bool verify = true;
};

Task<vt::core::Error> Conn::WriteGathered(Context ctx, std::span<const std::string_view> pieces) {
  std::string joined;
  size_t n = 0;
  for (std::string_view p : pieces) n += p.size();
  joined.reserve(n);
  for (std::string_view p : pieces) joined.append(p);
  co_return co_await Write(std::move(ctx), joined);
}

namespace {

// Cancels one asynchronous operation on a strand when a context ends. Must be made on the
// strand, before the operation starts: a cancellation posted while the operation is being
// started runs after it.
class OpCancel {
 public:
  OpCancel(const Strand& strand, const Context& ctx)
      : sig_(std::make_shared<asio::cancellation_signal>()) {
    auto sig = sig_;
    Strand s = strand;
    reg_ = ctx.OnDone(
        [s, sig] { asio::post(s, [sig] { sig->emit(asio::cancellation_type::terminal); }); });
  }
  asio::cancellation_slot slot() { return sig_->slot(); }

 private:
  std::shared_ptr<asio::cancellation_signal> sig_;
  vt::core::Registration reg_;
};

// Runs fn on the strand when the context ends (cancelling a socket or a resolver, say).
vt::core::Registration OnCtxDone(const Strand& strand, const Context& ctx,
                                 std::function<void()> fn) {
  Strand s = strand;
  return ctx.OnDone([s, fn = std::move(fn)] { asio::post(s, fn); });
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The kind a failed socket operation is reported in; syscall names the system call for
// operating-system errors.
vt::core::Error MapError(const char* op, const char* syscall, const std::string& addr,
                         const error_code& ec, const Context& ctx, bool closed) {
  if (closed) return NewOpError(op, "tcp", addr, ErrNetClosed());
  if (ec == asio::error::operation_aborted) {
    return NewOpError(op, "tcp", addr, ctx.Err() ? ctx.Err() : ErrNetClosed());
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return vt::core::ErrEOF();
  if (ec.category() == asio::error::get_system_category()) {
    return NewOpError(op, "tcp", addr, NewSyscallError(syscall, ec.value()));
  }
  return NewOpError(op, "tcp", addr, vt::core::Error("tls: " + ec.message()));
}

template <class Stream>
class StreamConn final : public Conn, public std::enable_shared_from_this<StreamConn<Stream>> {
 public:
  template <class... A>
  StreamConn(Strand strand, std::string local, std::string remote, A&&... stream_args)
      : strand_(std::move(strand)),
        stream_(std::forward<A>(stream_args)...),
        local_(std::move(local)),
        remote_(std::move(remote)) {
    // The attempts without waiting below need a socket that says when it would block.
    if constexpr (kPlain) {
      error_code ignored;
      stream_.non_blocking(true, ignored);
    }
  }
  ~StreamConn() override {
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  // Both run on the connection's strand, entered without a task of their own: when the strand is
  // free the caller's coroutine goes on in it at once, and the operation completes back into it.
  // A plain socket is tried first without waiting, so that a request written whole or an answer
  // already received costs no trip through the event loop.
  Task<Result<size_t>> Read(Context ctx, std::span<char> buf) override {
    auto self = this->shared_from_this();
    co_await EnterStrand();
    if (closed_.load()) co_return NewOpError("read", "tcp", remote_, ErrNetClosed());
    if (ctx.IsDone()) co_return NewOpError("read", "tcp", remote_, ctx.Err());
    error_code ec;
    if constexpr (kPlain) {
      size_t n = stream_.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (!ec) co_return n;
      if (!WouldBlock(ec)) co_return MapError("read", "read", remote_, ec, ctx, closed_.load());
      ec = {};
    }
    OpCancel cancel(strand_, ctx);
    auto token = asio::bind_cancellation_slot(
        cancel.slot(), asio::redirect_error(asio::bind_executor(strand_, asio::use_awaitable), ec));
    size_t n = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), token);
    if (!ec) co_return n;
    co_return MapError("read", "read", remote_, ec, ctx, closed_.load());
  }

  Task<vt::core::Error> Write(Context ctx, std::string_view data) override {
    asio::const_buffer one = asio::buffer(data.data(), data.size());
    co_return co_await WriteBuffers(std::move(ctx), std::span<asio::const_buffer>(&one, 1));
  }

  // As Write, from the pieces where they lie: a plain socket takes them in one system call while
  // it has room.
  Task<vt::core::Error> WriteGathered(Context ctx,
                                      std::span<const std::string_view> pieces) override {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size());
    for (std::string_view p : pieces) {
      if (!p.empty()) bufs.push_back(asio::buffer(p.data(), p.size()));
    }
    co_return co_await WriteBuffers(std::move(ctx), bufs);
  }

  void AckReceived() override {
#ifdef TCP_QUICKACK
    // Under the lock the strand's close takes: the descriptor is still this connection's.
    std::lock_guard lock(directMu_);
    if (closed_.load()) return;
    const int on = 1;
    (void)::setsockopt(stream_.lowest_layer().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on,
                       sizeof on);
#endif
  }

  void Close() override {
    closed_.store(true);
    auto self = this->shared_from_this();
    asio::post(strand_, [self] {
      std::lock_guard lock(self->directMu_);
      error_code ignored;
      self->stream_.lowest_layer().close(ignored);
    });
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // The TLS handshake of a client stream, on the strand; ends in ErrEOF() when the peer closed.
  Task<vt::core::Error> Handshake(Context ctx) {
    auto self = this->shared_from_this();
    auto op = asio::co_spawn(strand_, self->HandshakeOnStrand(std::move(ctx)), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  Stream& stream() { return stream_; }

 private:
  static constexpr bool kPlain = std::is_same_v<Stream, tcp::socket>;

  // Writes the buffers in order (the caller's, moved past what is written). A plain socket is
  // written from the calling thread first when that is not the connection's loop, then on the
  // strand while the socket takes the bytes without waiting; what is left goes through the loop.
  Task<vt::core::Error> WriteBuffers(Context ctx, std::span<asio::const_buffer> bufs) {
    auto self = this->shared_from_this();
    size_t first = 0;  // the first buffer not written whole
    if constexpr (kPlain) {
      WrittenHere here = TryWriteHere(ctx, bufs, first);
      if (here.done) co_return here.err;
    }
    co_await EnterStrand();
    if (closed_.load()) co_return NewOpError("write", "tcp", remote_, ErrNetClosed());
    if (ctx.IsDone()) co_return NewOpError("write", "tcp", remote_, ctx.Err());
    error_code ec;
    if constexpr (kPlain) {
      while (first < bufs.size()) {
        size_t n = stream_.write_some(bufs.subspan(first), ec);
        if (ec) break;
        while (first < bufs.size() && n >= bufs[first].size()) n -= bufs[first++].size();
        if (first < bufs.size()) bufs[first] += n;
      }
      if (first == bufs.size()) co_return vt::core::Error();
      if (!WouldBlock(ec)) co_return MapError("write", "write", remote_, ec, ctx, closed_.load());
      ec = {};
    }
    OpCancel cancel(strand_, ctx);
    auto token = asio::bind_cancellation_slot(
        cancel.slot(), asio::redirect_error(asio::bind_executor(strand_, asio::use_awaitable), ec));
    std::span<const asio::const_buffer> rest(bufs.data() + first, bufs.size() - first);
    co_await asio::async_write(stream_, rest, token);
    if (!ec) co_return vt::core::Error();
    co_return MapError("write", "write", remote_, ec, ctx, closed_.load());
  }

  static bool WouldBlock(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  // On a loop of the connections the strand runs at once, on this thread: only a writer on
  // another thread (a caller's) writes from where it is.
  bool WritesHere() const { return !strand_.running_in_this_thread() && !OnConnLoop(); }

  // Writes from the calling thread, outside the strand, while the socket takes the bytes without
  // waiting, so that a request written whole costs its writer no trip to the loop. The strand's
  // close takes the same lock: the descriptor cannot be closed, and its number taken by another
  // file, under the write. Only the connection's one writer calls it, never beside a write of
  // the strand's. Moves first (and the buffer it names) past what was written; false when the
  // connection is closed.
  struct WrittenHere {
    bool done = false;  // the write ended here, with err; else the strand writes what is left
    vt::core::Error err;
  };
  // The start of a write on a plain socket: a writer that writes from where it is writes what
  // the socket takes; `first` and the buffer it names then say what is left.
  WrittenHere TryWriteHere(const Context& ctx, std::span<asio::const_buffer> bufs, size_t& first) {
    if (!WritesHere()) return {};
    if (closed_.load()) return {true, NewOpError("write", "tcp", remote_, ErrNetClosed())};
    if (ctx.IsDone()) return {true, NewOpError("write", "tcp", remote_, ctx.Err())};
    error_code ec;
    if (!WriteHere(bufs, first, ec)) {
      return {true, NewOpError("write", "tcp", remote_, ErrNetClosed())};
    }
    if (first == bufs.size()) return {true, vt::core::Error()};
    if (!WouldBlock(ec)) return {true, MapError("write", "write", remote_, ec, ctx, closed_.load())};
    return {};
  }

  bool WriteHere(std::span<asio::const_buffer> bufs, size_t& first, error_code& ec) {
    std::lock_guard lock(directMu_);
    if (closed_.load()) return false;
    while (first < bufs.size()) {
      size_t n = stream_.write_some(bufs.subspan(first), ec);
      if (ec) break;
      while (first < bufs.size() && n >= bufs[first].size()) n -= bufs[first++].size();
      if (first < bufs.size()) bufs[first] += n;
    }
    return true;
  }

  // Resumes the calling coroutine on the strand: at once when it already runs there or the
  // strand is free, else once the strand's current work has run.
  Task<void> EnterStrand() {
    if (strand_.running_in_this_thread()) co_return;
    co_await asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable));
  }

  Task<vt::core::Error> HandshakeOnStrand(Context ctx) {
    OpCancel cancel(strand_, ctx);
    if (ctx.IsDone()) co_return NewOpError("dial", "tcp", remote_, ctx.Err());
    error_code ec;
    auto token =
        asio::bind_cancellation_slot(cancel.slot(), asio::redirect_error(asio::use_awaitable, ec));
    co_await stream_.async_handshake(ssl::stream_base::client, token);
    if (!ec) co_return vt::core::Error();
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return vt::core::ErrEOF();
    if (ec == asio::error::operation_aborted && ctx.Err()) {
      co_return NewOpError("dial", "tcp", remote_, ctx.Err());
    }
    long verify = SSL_get_verify_result(stream_.native_handle());
    if (verify != X509_V_OK) {
      co_return vt::core::Errorf("tls: failed to verify certificate: %s",
                                 X509_verify_cert_error_string(verify));
    }
    co_return MapError("dial", "read", remote_, ec, ctx, false);
  }

  Strand strand_;
  Stream stream_;
  std::string local_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::mutex directMu_;  // a write from outside the strand, against the strand's close
};

using PlainConn = StreamConn<tcp::socket>;
using TLSConn = StreamConn<ssl::stream<tcp::socket>>;

// Resolves and connects on the strand; the socket ends up connected or the error says why.
Task<vt::core::Error> Connect(Strand strand, Context ctx, std::string address,
                              std::shared_ptr<tcp::socket> sock) {
  Result<std::pair<std::string, std::string>> hp = vt::xnet::SplitHostPort(address);
  if (!hp.ok()) co_return NewOpError("dial", "tcp", address, hp.error());
  const std::string host = hp->first;
  const std::string port = hp->second;
  if (ctx.IsDone()) co_return NewOpError("dial", "tcp", address, ctx.Err());

  auto resolver = std::make_shared<tcp::resolver>(strand);
  error_code ec;
  tcp::resolver::results_type endpoints;
  {
    vt::core::Registration stop = OnCtxDone(strand, ctx, [resolver] { resolver->cancel(); });
    endpoints =
        co_await resolver->async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    if (ec == asio::error::operation_aborted && ctx.Err()) {
      co_return NewOpError("dial", "tcp", address, ctx.Err());
    }
    co_return NewOpError("dial", "tcp", address,
                         vt::core::Errorf("lookup %s: %s", host, ec.message()));
  }
  {
    vt::core::Registration stop = OnCtxDone(strand, ctx, [sock] {
      error_code ignored;
      sock->cancel(ignored);
    });
    co_await asio::async_connect(*sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) {
    // Requests and answers are small and pipelined: none waits for the previous one's ACK.
    error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    co_return vt::core::Error();
  }
  if (ec == asio::error::operation_aborted && ctx.Err()) {
    co_return NewOpError("dial", "tcp", address, ctx.Err());
  }
  if (ec.category() == asio::error::get_system_category()) {
    co_return NewOpError("dial", "tcp", address, NewSyscallError("connect", ec.value()));
  }
  co_return NewOpError("dial", "tcp", address, vt::core::Error(ec.message()));
}

std::pair<Context, vt::core::CancelFunc> DialContext(const Context& parent,
                                                     vt::core::Duration timeout) {
  if (timeout > vt::core::Duration::zero()) return vt::core::WithTimeout(parent, timeout);
  return vt::core::WithCancel(parent);
}

std::string LocalText(const tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}
std::string RemoteText(const tcp::socket& s, const std::string& fallback) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  return ec ? fallback : EndpointText(ep);
}

Task<Result<ConnPtr>> DialTCPOnStrand(Strand strand, Context parent, std::string address,
                                      vt::core::Duration timeout) {
  std::pair<Context, vt::core::CancelFunc> dial = DialContext(parent, timeout);
  auto sock = std::make_shared<tcp::socket>(strand);
  vt::core::Error err = co_await Connect(strand, dial.first, address, sock);
  dial.second();
  if (err) co_return err;
  std::string local = LocalText(*sock);
  std::string remote = RemoteText(*sock, address);
  ConnPtr conn = std::make_shared<PlainConn>(strand, local, remote, std::move(*sock));
  co_return conn;
}

Task<Result<ConnPtr>> DialTLSOnStrand(Strand strand, Context parent, std::string address,
                                      std::shared_ptr<TLSContext> tls, vt::core::Duration timeout) {
  std::pair<Context, vt::core::CancelFunc> dial = DialContext(parent, timeout);
  auto sock = std::make_shared<tcp::socket>(strand);
  vt::core::Error err = co_await Connect(strand, dial.first, address, sock);
  if (err) {
    dial.second();
    co_return err;
  }
  std::string local = LocalText(*sock);
  std::string remote = RemoteText(*sock, address);
  auto conn = std::make_shared<TLSConn>(strand, local, remote, std::move(*sock), tls->ctx);

  Result<std::pair<std::string, std::string>> hp = vt::xnet::SplitHostPort(address);
  std::string name = tls->server_name.empty() ? hp->first : tls->server_name;
  SSL* native = conn->stream().native_handle();
  error_code ip_ec;
  asio::ip::make_address(name, ip_ec);
  const bool is_ip = !ip_ec;
  if (!is_ip) SSL_set_tlsext_host_name(native, name.c_str());
  if (tls->verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) {
      dial.second();
      co_return vt::core::Errorf("tls: cannot check the certificate against %q", name);
    }
  }
  err = co_await conn->Handshake(dial.first);
  dial.second();
  if (err) co_return err;
  ConnPtr out = conn;
  co_return out;
}

}  // namespace

namespace {

// The loops of ConnLoopFor: the executor's single-thread loops, shared by every client of the
// process. A loop of one thread polls for readiness itself, so an answer is read and handled by
// the thread the kernel woke, with no hand-off to a second thread and no lock shared with the
// process's main loop.
class ConnLoops {
 public:
  static ConnLoops& Get() {
    static ConnLoops* loops = new ConnLoops();
    return *loops;
  }

  asio::any_io_executor Next() {
    return For(static_cast<uint32_t>(next_.fetch_add(1, std::memory_order_relaxed)));
  }

  asio::io_context& LoopFor(uint32_t key) { return vt::core::Executor::Default().single_loop(key); }
  asio::any_io_executor For(uint32_t key) { return LoopFor(key).get_executor(); }

  static bool OnLoop() { return vt::core::Executor::CurrentSingleLoop() != nullptr; }
  bool OnLoopFor(uint32_t key) { return vt::core::Executor::CurrentSingleLoop() == &LoopFor(key); }

  // The loop this thread runs, else the next one in turn.
  asio::any_io_executor HereOrNext() {
    if (asio::io_context* here = vt::core::Executor::CurrentSingleLoop()) {
      return here->get_executor();
    }
    return Next();
  }

 private:
  std::atomic<size_t> next_{0};
};

}  // namespace

asio::any_io_executor ConnLoopFor(uint32_t key) { return ConnLoops::Get().For(key); }

bool OnConnLoop() { return ConnLoops::OnLoop(); }

bool OnConnLoopFor(uint32_t key) { return ConnLoops::Get().OnLoopFor(key); }

namespace {

// While SpawnHere starts a task on this thread, that start's own mark (never 0), which only the
// executor of that task carries: a resumption of another task that the start happens to cause
// goes to that task's loop as always.
thread_local uint64_t startingHere = 0;
std::atomic<uint64_t> nextStartMark{1};

// A loop's executor, except that while SpawnHere starts a task on this thread, what would run at
// once on the loop's own thread (the task's first step, a resumption dispatched after a wait that
// had already ended) runs at once here. Work that must not run inline (posted, deferred) and
// everything after the start goes to the loop. It holds no work of the loop, whose thread runs
// for as long as the process; small enough that a type-erased copy allocates nothing.
class StartHereExecutor {
 public:
  StartHereExecutor(asio::io_context* loop, uint64_t mark) : loop_(loop), mark_(mark) {}

  template <class F>
  void execute(F&& f) const {
    auto ex = loop_->get_executor();
    if (never_ && continuation_) {
      asio::require(ex, asio::execution::blocking.never, asio::execution::relationship.continuation)
          .execute(std::forward<F>(f));
    } else if (never_) {
      asio::require(ex, asio::execution::blocking.never).execute(std::forward<F>(f));
    } else if (startingHere == mark_) {
      std::forward<F>(f)();
    } else {
      ex.execute(std::forward<F>(f));
    }
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *loop_; }
  StartHereExecutor require(asio::execution::blocking_t::never_t) const {
    return with(&StartHereExecutor::never_, true);
  }
  StartHereExecutor prefer(asio::execution::blocking_t::possibly_t) const {
    return with(&StartHereExecutor::never_, false);
  }
  StartHereExecutor prefer(asio::execution::relationship_t::continuation_t) const {
    return with(&StartHereExecutor::continuation_, true);
  }
  StartHereExecutor prefer(asio::execution::relationship_t::fork_t) const {
    return with(&StartHereExecutor::continuation_, false);
  }

  friend bool operator==(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return a.loop_ == b.loop_ && a.mark_ == b.mark_ && a.never_ == b.never_ &&
           a.continuation_ == b.continuation_;
  }
  friend bool operator!=(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  StartHereExecutor with(bool StartHereExecutor::*flag, bool on) const {
    StartHereExecutor e = *this;
    e.*flag = on;
    return e;
  }

  asio::io_context* loop_;
  uint64_t mark_;
  bool never_ = false;
  bool continuation_ = false;
};

}  // namespace

void SpawnHere(uint32_t key, Task<void> t, std::function<void(std::exception_ptr)> done) {
  const uint64_t outer = startingHere;
  const uint64_t mark = nextStartMark.fetch_add(1, std::memory_order_relaxed);
  startingHere = mark;
  asio::co_spawn(asio::any_io_executor(StartHereExecutor(&ConnLoops::Get().LoopFor(key), mark)),
                 std::move(t), std::move(done));
  startingHere = outer;
}

bool StartingHere() { return startingHere != 0; }

Task<Result<ConnPtr>> DialTCP(Context ctx, std::string address, vt::core::Duration timeout) {
  Strand strand = asio::make_strand(ConnLoops::Get().HereOrNext());
  auto op =
      asio::co_spawn(strand, DialTCPOnStrand(strand, std::move(ctx), std::move(address), timeout),
                     asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<ConnPtr>> DialTLSConn(Context ctx, std::string address, std::shared_ptr<TLSContext> tls,
                                  vt::core::Duration timeout) {
  Strand strand = asio::make_strand(ConnLoops::Get().HereOrNext());
  auto op = asio::co_spawn(
      strand, DialTLSOnStrand(strand, std::move(ctx), std::move(address), std::move(tls), timeout),
      asio::use_awaitable);
  co_return co_await std::move(op);
}

std::string TLSConfig::String() const {
  auto set = [](const std::string& s) { return s.empty() ? "no" : "yes"; };
  return vt::core::Sprintf(
      "{ca_file: %q, ca_pem set: %s, cert_file: %q, cert_pem set: %s, key_file: %q, key set: %s, "
      "server_name: %q, insecure_skip_verify: %t}",
      ca_file, set(ca_pem), cert_file, set(cert_pem), key_file, set(key_pem), server_name,
      insecure_skip_verify);
}

Result<std::shared_ptr<TLSContext>> NewTLSContext(const TLSConfig& cfg, Logger* logger) {
  auto tls = std::make_shared<TLSContext>();
  tls->server_name = cfg.server_name;
  tls->verify = !cfg.insecure_skip_verify;
  error_code ec;
  SSL_CTX_set_min_proto_version(tls->ctx.native_handle(), TLS1_2_VERSION);
  if (tls->verify) {
    tls->ctx.set_verify_mode(ssl::verify_peer);
    if (cfg.ca_file.empty() && cfg.ca_pem.empty()) {
      tls->ctx.set_default_verify_paths(ec);
      if (ec) return vt::core::Errorf("loading the system's root certificates: %s", ec.message());
    }
    if (!cfg.ca_file.empty()) {
      tls->ctx.load_verify_file(cfg.ca_file, ec);
      if (ec) return vt::core::Errorf("loading CA file %q: %s", cfg.ca_file, ec.message());
    }
    if (!cfg.ca_pem.empty()) {
      tls->ctx.add_certificate_authority(asio::buffer(cfg.ca_pem), ec);
      if (ec) return vt::core::Errorf("loading CA certificates: %s", ec.message());
    }
  } else {
    tls->ctx.set_verify_mode(ssl::verify_none);
    if (logger != nullptr && logger->Level() >= LogLevelWarn) {
      logger->Log(LogLevelWarn,
                  "TLS certificate verification is turned off: brokers are not authenticated", {});
    }
  }
  if (!cfg.cert_file.empty()) {
    tls->ctx.use_certificate_chain_file(cfg.cert_file, ec);
    if (!ec) tls->ctx.use_private_key_file(cfg.key_file, ssl::context::pem, ec);
    if (ec) return vt::core::Errorf("loading client certificate: %s", ec.message());
  } else if (!cfg.cert_pem.empty()) {
    tls->ctx.use_certificate_chain(asio::buffer(cfg.cert_pem), ec);
    if (!ec) tls->ctx.use_private_key(asio::buffer(cfg.key_pem), ssl::context::pem, ec);
    if (ec) return vt::core::Errorf("loading client certificate: %s", ec.message());
  }
  return tls;
}

}  // namespace zolvane::zir
