#include "morva/internal/impl/cassandra/conn.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "morva/public/service/fields.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::cassandra {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

namespace {

constexpr size_t kStreams = 32768;
constexpr size_t kReadChunk = 64 * 1024;
// A connection on which this many stream ids wait for answers to requests that gave up on
// them is given up: the node drops answers, and its ids would run out for good.
constexpr size_t kMaxAbandoned = (kStreams - 1) / 2;

struct Pending {
  vt::core::Event done;
  Frame frame;
  Error err;
  bool abandoned = false;  // its request has stopped waiting (guarded by mu)
};

}  // namespace

struct Conn::Impl {
  using Strand = asio::strand<asio::any_io_executor>;
  explicit Impl(Strand s) : strand(std::move(s)) {}

  Strand strand;
  std::string address;
  std::optional<tcp::socket> tcp_sock;
  std::shared_ptr<asio::ssl::context> tls_ctx;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  std::string inbuf;  // bytes read and not yet made into frames (reader only)
  std::weak_ptr<Impl> self;
  // Inside a frame the rest must keep coming: no byte for this long there fails the connection.
  vt::core::Clock* clock = &vt::core::SystemClock();
  vt::core::Duration stall_timeout = std::chrono::milliseconds(600);
  std::atomic<bool> stalled{false};
  std::optional<vt::core::TimePoint> stall_due;  // guarded by mu

  std::mutex mu;
  std::vector<std::shared_ptr<Pending>> slots = std::vector<std::shared_ptr<Pending>>(kStreams);
  std::vector<int16_t> free_ids;
  // Ids held by requests that stopped waiting; each is freed only when its answer arrives, so
  // that a late answer never reaches a later request.
  size_t abandoned = 0;
  std::string outq;
  bool writing = false;
  Error dead;  // set once the connection has failed or closed
  std::atomic<bool> alive{true};

  tcp::socket& lowest() { return tls ? tls->next_layer() : *tcp_sock; }

  void CloseNow() {
    error_code ignore;
    if (tls) tls->next_layer().close(ignore);
    if (tcp_sock) tcp_sock->close(ignore);
  }

  // Fails every waiting request; later requests fail at once.
  void Fail(Error err) {
    std::vector<std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard<std::mutex> l(mu);
      if (!dead) dead = err;
      alive.store(false);
      abandoned = 0;
      for (auto& s : slots) {
        if (s) waiting.push_back(std::move(s));
        s.reset();
      }
      outq.clear();
    }
    for (auto& p : waiting) {
      p->err = err;
      p->done.Set();
    }
  }

  template <class Buf>
  Task<size_t> readSome(Buf b, error_code& ec) {
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    if (tls) co_return co_await tls->async_read_some(b, tok);
    co_return co_await tcp_sock->async_read_some(b, tok);
  }

  Task<void> writeAll(std::string_view data, error_code& ec) {
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    auto b = asio::buffer(data.data(), data.size());
    if (tls) {
      co_await asio::async_write(*tls, b, tok);
    } else {
      co_await asio::async_write(*tcp_sock, b, tok);
    }
  }

  Error stallError() const {
    return Errorf("cql: %s sent nothing for %v in the middle of a frame", address, stall_timeout);
  }

  // Fails the connection at once, so that no request is sent on it any more, and closes it.
  void GiveUp(Error err) {
    Fail(std::move(err));
    std::shared_ptr<Impl> c = self.lock();
    if (c) asio::post(strand, [c] { c->CloseNow(); });
  }

  void FailStalled() {
    stalled.store(true);
    GiveUp(stallError());
  }

  // Leaves the id of a request that stopped waiting held until its answer comes, and fails the
  // connection once most ids are held so.
  void Abandon(int16_t id, const std::shared_ptr<Pending>& p) {
    bool give_up;
    {
      std::lock_guard<std::mutex> l(mu);
      if (slots[static_cast<size_t>(id)] != p) return;  // answered, or the connection failed
      p->abandoned = true;
      give_up = ++abandoned >= kMaxAbandoned;
    }
    if (give_up) {
      GiveUp(Errorf("cql: %s left %d requests unanswered past their time-out", address,
                    kMaxAbandoned));
    }
  }

  // A request that timed out fails the connection when the frame the reader is inside is
  // overdue as well, before its caller can send the next request on it.
  void FailIfStalled() {
    bool overdue;
    {
      std::lock_guard<std::mutex> l(mu);
      overdue = stall_due && clock->Now() >= *stall_due;
    }
    if (overdue) FailStalled();
  }

  // Fails the connection unless the next bytes of a frame begun arrive within stall_timeout.
  std::shared_ptr<vt::core::Timer> armStallDeadline() {
    {
      std::lock_guard<std::mutex> l(mu);
      stall_due = clock->Now() + stall_timeout;
    }
    std::weak_ptr<Impl> w = self;
    return clock->AfterFunc(stall_timeout, [w] {
      std::shared_ptr<Impl> c = w.lock();
      if (c) c->FailStalled();
    });
  }

  void disarmStallDeadline(const std::shared_ptr<vt::core::Timer>& t) {
    t->Stop();
    std::lock_guard<std::mutex> l(mu);
    stall_due.reset();
  }

  // The next whole frame, reading as needed; its body grows only as its bytes arrive.
  Task<Result<Frame>> ReadFrame() {
    while (true) {
      if (inbuf.size() >= kHeaderSize) {
        FrameHeader h = DecodeHeader(inbuf.data());
        if (h.version != kResponseVersion) {
          co_return Errorf("cql: unexpected protocol version 0x%02x in response", h.version);
        }
        if (h.length > kMaxFrameBody) {
          co_return Errorf("cql: response frame of %d bytes exceeds the limit", h.length);
        }
        if (inbuf.size() >= kHeaderSize + h.length) {
          Frame f;
          f.version = h.version;
          f.flags = h.flags;
          f.stream = h.stream;
          f.opcode = h.opcode;
          f.body.assign(inbuf, kHeaderSize, h.length);
          inbuf.erase(0, kHeaderSize + h.length);
          co_return f;
        }
      }
      size_t have = inbuf.size();
      std::shared_ptr<vt::core::Timer> deadline;
      if (have > 0) deadline = armStallDeadline();
      inbuf.resize(have + kReadChunk);
      error_code ec;
      size_t n = co_await readSome(asio::buffer(inbuf.data() + have, kReadChunk), ec);
      if (deadline) disarmStallDeadline(deadline);
      inbuf.resize(have + n);
      if (ec && stalled.load()) co_return stallError();
      if (ec) co_return Errorf("cql: read from %s: %s", address, ec.message());
    }
  }
};

namespace {

using ImplPtr = std::shared_ptr<Conn::Impl>;

Task<void> writeLoop(ImplPtr c) {
  std::string batch;
  while (true) {
    batch.clear();
    {
      std::lock_guard<std::mutex> l(c->mu);
      if (c->outq.empty() || c->dead) {
        c->writing = false;
        co_return;
      }
      batch.swap(c->outq);
    }
    error_code ec;
    co_await c->writeAll(batch, ec);
    if (ec) {
      c->Fail(Errorf("cql: write to %s: %s", c->address, ec.message()));
      c->CloseNow();
      std::lock_guard<std::mutex> l(c->mu);
      c->writing = false;
      co_return;
    }
  }
}

Task<void> readLoop(ImplPtr c) {
  while (true) {
    Result<Frame> f = Error();
    try {
      f = co_await c->ReadFrame();
    } catch (const std::bad_alloc&) {
      f = Errorf("cql: out of memory reading from %s", c->address);
    }
    if (!f.ok()) {
      c->Fail(f.error());
      c->CloseNow();
      co_return;
    }
    if (f->stream < 0) continue;  // events: never registered for
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> l(c->mu);
      size_t id = static_cast<size_t>(f->stream);
      p = std::move(c->slots[id]);
      c->slots[id].reset();
      // The id is free again whether its request still waits or has timed out.
      if (p) c->free_ids.push_back(f->stream);
      if (p && p->abandoned) --c->abandoned;
    }
    if (!p) continue;
    p->frame = std::move(*f);
    p->done.Set();
  }
}

// Sends a request on stream 0 and reads its answer, before the reader runs.
Task<Result<Frame>> roundTrip(ImplPtr c, Opcode op, std::string body) {
  std::string frame = EncodeFrame(0, op, body);
  error_code ec;
  co_await c->writeAll(frame, ec);
  if (ec) co_return Errorf("cql: write to %s: %s", c->address, ec.message());
  co_return co_await c->ReadFrame();
}

Task<Error> login(ImplPtr c, const ClusterConfig& cfg) {
  std::vector<std::pair<std::string, std::string>> opts;
  opts.emplace_back("CQL_VERSION", cfg.cql_version);
  std::string startup = StartupBody(opts);
  Result<Frame> f = co_await roundTrip(c, Opcode::kStartup, std::move(startup));
  if (!f.ok()) co_return f.error();
  if (f->opcode == Opcode::kReady) co_return Error();
  if (f->opcode == Opcode::kError) co_return ErrorOfBody(f->body);
  if (f->opcode != Opcode::kAuthenticate) {
    co_return Errorf("cql: unexpected response 0x%02x to STARTUP", static_cast<int>(f->opcode));
  }
  if (!cfg.authenticate) {
    Reader r(f->body);
    Result<std::string_view> cls = r.String();
    co_return Errorf("cql: the server asks for authentication with %s, but none is configured",
                     cls.ok() ? *cls : std::string_view("an authenticator"));
  }
  std::string token = AuthResponseBody(cfg.username, cfg.password);
  f = co_await roundTrip(c, Opcode::kAuthResponse, std::move(token));
  if (!f.ok()) co_return f.error();
  if (f->opcode == Opcode::kAuthSuccess) co_return Error();
  if (f->opcode == Opcode::kError) co_return ErrorOfBody(f->body);
  co_return Errorf("cql: unexpected response 0x%02x to AUTH_RESPONSE", static_cast<int>(f->opcode));
}

Task<Error> openOnStrand(ImplPtr c, std::string host, std::string port, ClusterConfig cfg) {
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  tcp::resolver resolver(c->strand);
  tcp::resolver::results_type eps = co_await resolver.async_resolve(host, port, tok);
  if (ec) co_return Errorf("dial tcp %s: %s", c->address, ec.message());
  if (cfg.tls) {
    SSL_CTX_up_ref(cfg.tls.get());
    c->tls_ctx = std::make_shared<asio::ssl::context>(cfg.tls.get());
    c->tls.emplace(c->strand, *c->tls_ctx);
  } else {
    c->tcp_sock.emplace(c->strand);
  }
  ec = asio::error::host_not_found;
  Error refused;  // the guard's answer for an address it rules out
  for (auto it = eps.begin(); it != eps.end(); ++it) {
    const tcp::endpoint ep = it->endpoint();
    if (Error e = vt::xhttp::CheckDialAddress(cfg.guard, ep.address().to_string(), ep.port())) {
      refused = std::move(e);
      continue;
    }
    error_code ignore;
    c->lowest().close(ignore);
    ec.clear();
    co_await c->lowest().async_connect(ep, tok);
    if (!ec) break;
  }
  if (ec == asio::error::host_not_found && refused) {
    co_return Errorf("dial tcp %s: %s", c->address, refused.message());
  }
  if (ec) co_return Errorf("dial tcp %s: %s", c->address, ec.message());
  c->lowest().set_option(tcp::no_delay(true), ec);
  if (c->tls) {
    if (Error err = service::SetTLSServerName(c->tls->native_handle(), host)) co_return err;
    co_await c->tls->async_handshake(asio::ssl::stream_base::client, tok);
    if (ec) co_return Errorf("tls handshake with %s: %s", c->address, ec.message());
  }
  co_return co_await login(c, cfg);
}

}  // namespace

Conn::~Conn() { Close(); }

Task<Result<std::shared_ptr<Conn>>> Conn::Open(Context ctx, std::string host, std::string port,
                                               const ClusterConfig& cfg) {
  auto impl = std::make_shared<Impl>(asio::make_strand(vt::core::Executor::Default().executor()));
  impl->address = host + ":" + port;
  impl->self = impl;
  impl->clock = cfg.clock;
  impl->stall_timeout = cfg.timeout;
  impl->free_ids.reserve(kStreams - 1);
  for (size_t i = kStreams - 1; i >= 1; --i) impl->free_ids.push_back(static_cast<int16_t>(i));
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<vt::core::Timer> timer =
      cfg.clock->AfterFunc(cfg.connect_timeout, [impl, timed_out] {
        timed_out->store(true);
        asio::post(impl->strand, [impl] { impl->CloseNow(); });
      });
  vt::core::Registration reg =
      ctx.OnDone([impl] { asio::post(impl->strand, [impl] { impl->CloseNow(); }); });
  Task<Error> body = openOnStrand(impl, host, port, cfg);
  auto op = asio::co_spawn(impl->strand, std::move(body), asio::use_awaitable);
  Error err = co_await std::move(op);
  timer->Stop();
  reg.Reset();
  if (timed_out->load()) co_return Errorf("dial tcp %s: i/o timeout", impl->address);
  if (ctx.IsDone()) {
    asio::post(impl->strand, [impl] { impl->CloseNow(); });
    co_return ctx.Err();
  }
  if (err) {
    asio::post(impl->strand, [impl] { impl->CloseNow(); });
    co_return err;
  }
  asio::co_spawn(impl->strand, readLoop(impl), asio::detached);
  co_return std::make_shared<Conn>(std::move(impl));
}

Task<Result<Frame>> Conn::Request(Context ctx, Opcode op, std::string body,
                                  vt::core::Duration timeout, vt::core::Clock& clock) {
  ImplPtr c = impl_;
  auto p = std::make_shared<Pending>();
  bool start = false;
  int16_t id = 0;
  {
    std::lock_guard<std::mutex> l(c->mu);
    if (c->dead) co_return c->dead;
    if (c->free_ids.empty()) co_return Errorf("cql: no free stream on %s", c->address);
    id = c->free_ids.back();
    c->free_ids.pop_back();
    c->slots[static_cast<size_t>(id)] = p;
    c->outq += EncodeFrame(id, op, body);
    start = !c->writing;
    c->writing = true;
  }
  if (start) asio::co_spawn(c->strand, writeLoop(c), asio::detached);
  std::pair<Context, vt::core::CancelFunc> timed = vt::core::WithTimeout(ctx, timeout, clock);
  Error werr = co_await vt::core::WaitEvent(p->done, timed.first);
  timed.second();
  if (werr) {
    c->Abandon(id, p);
    if (ctx.IsDone()) co_return ctx.Err();
    c->FailIfStalled();
    co_return Errorf("cql: request to %s timed out after %v", c->address, timeout);
  }
  if (p->err) co_return p->err;
  co_return std::move(p->frame);
}

bool Conn::Alive() const { return impl_->alive.load(); }

void Conn::Close() {
  ImplPtr c = impl_;
  if (!c) return;
  c->Fail(Errorf("cql: connection to %s closed", c->address));
  asio::post(c->strand, [c] { c->CloseNow(); });
}

const std::string& Conn::address() const { return impl_->address; }

}  // namespace morva::impl::cassandra
