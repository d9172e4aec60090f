#include "morva/internal/impl/io/socket_conn.h"

#include <fcntl.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <iterator>
#include <utility>

#include "morva/internal/component/component.h"
#include "morva/internal/impl/io/socket_conn_impl.h"
#include "pkg/core/sprintf.h"
#include "pkg/xnet/hostport.h"

namespace morva::impl::io {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using ImplPtr = std::shared_ptr<SocketConn::Impl>;

namespace {

// Results handed across co_spawn must be default-constructible.
struct ReadOut {
  size_t n = 0;
  Error err;
};

bool IsEOF(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Task<ReadOut> ReadOnStrand(ImplPtr impl, Context ctx, char* buf, size_t len) {
  ReadOut out;
  if (ctx.IsDone()) {
    out.err = component::ErrTimeout();
    co_return out;
  }
  error_code ec;
  auto into = asio::buffer(buf, len);
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  if (impl->tls) {
    out.n = co_await impl->tls->async_read_some(into, tok);
  } else if (impl->tcp) {
    out.n = co_await impl->tcp->async_read_some(into, tok);
  } else if (impl->unix_socket) {
    out.n = co_await impl->unix_socket->async_read_some(into, tok);
  } else if (impl->udp) {
    out.n = co_await impl->udp->async_receive(into, tok);
  } else {
    ec = asio::error::bad_descriptor;
  }
  if (out.n > 0) co_return out;
  if (!ec || IsEOF(ec)) {
    out.n = 0;
    co_return out;
  }
  if (ctx.IsDone()) {
    out.err = component::ErrTimeout();
  } else {
    out.err = vt::core::Errorf("read %v: %v", impl->local, ec.message());
  }
  co_return out;
}

Task<ReadOut> WriteOnStrand(ImplPtr impl, std::string_view data) {
  ReadOut out;
  error_code ec;
  auto from = asio::buffer(data.data(), data.size());
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  if (impl->tls) {
    out.n = co_await asio::async_write(*impl->tls, from, tok);
  } else if (impl->tcp) {
    out.n = co_await asio::async_write(*impl->tcp, from, tok);
  } else if (impl->unix_socket) {
    out.n = co_await asio::async_write(*impl->unix_socket, from, tok);
  } else if (impl->udp) {
    out.n = co_await impl->udp->async_send(from, tok);
  } else {
    ec = asio::error::bad_descriptor;
  }
  if (ec) out.err = vt::core::Errorf("write %v: %v", impl->local, ec.message());
  co_return out;
}

// The local address of whichever socket is open.
void NoteLocal(SocketConn::Impl& impl) {
  error_code ec;
  if (impl.tcp) {
    tcp::endpoint ep = impl.tcp->local_endpoint(ec);
    if (!ec) impl.local = EndpointText(ep.address(), ep.port());
  } else if (impl.udp) {
    udp::endpoint ep = impl.udp->local_endpoint(ec);
    if (!ec) impl.local = EndpointText(ep.address(), ep.port());
  } else if (impl.unix_socket) {
    impl.local = impl.unix_socket->local_endpoint(ec).path();
  }
}

Task<ReadOut> DialOnStrand(ImplPtr impl, std::string network, std::string address) {
  ReadOut out;
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  // A time-out or cancellation that came before a step began stops the dial there.
  if (impl->closed) ec = asio::error::operation_aborted;
  if (!ec && network == "unix") {
    impl->unix_socket.emplace(impl->strand);
    impl->unix_socket->open(asio::local::stream_protocol(), ec);
    if (!ec) KeepFromChildren(impl->unix_socket->native_handle());
    if (!ec)
      co_await impl->unix_socket->async_connect(asio::local::stream_protocol::endpoint(address),
                                                tok);
  } else if (!ec) {
    Result<std::pair<std::string, std::string>> hp = vt::xnet::SplitHostPort(address);
    if (!hp.ok()) {
      out.err = hp.error();
      co_return out;
    }
    std::string host = hp->first.empty() ? "localhost" : hp->first;
    impl->resolver.emplace(impl->strand);
    if (network == "tcp") {
      tcp::resolver::results_type eps =
          co_await impl->resolver->async_resolve(host, hp->second, tok);
      if (!ec && impl->closed) ec = asio::error::operation_aborted;
      if (!ec) impl->tcp.emplace(impl->strand);
      for (auto it = eps.begin(); !ec && it != eps.end(); ++it) {
        impl->tcp->open(it->endpoint().protocol(), ec);
        if (!ec) KeepFromChildren(impl->tcp->native_handle());
        if (!ec) co_await impl->tcp->async_connect(it->endpoint(), tok);
        if (ec && std::next(it) != eps.end() && !impl->closed) {
          error_code ignore;
          impl->tcp->close(ignore);
          ec.clear();
        }
      }
    } else {
      udp::resolver resolver(impl->strand);
      udp::resolver::results_type eps = co_await resolver.async_resolve(host, hp->second, tok);
      if (!ec && impl->closed) ec = asio::error::operation_aborted;
      if (!ec && eps.empty()) ec = asio::error::host_not_found;
      if (!ec) {
        impl->udp.emplace(impl->strand);
        impl->udp->open(eps.begin()->endpoint().protocol(), ec);
        if (!ec) KeepFromChildren(impl->udp->native_handle());
        if (!ec) co_await impl->udp->async_connect(eps.begin()->endpoint(), tok);
      }
    }
  }
  if (ec) {
    out.err = Error(ec.message());
  } else {
    NoteLocal(*impl);
  }
  co_return out;
}

}  // namespace

void KeepFromChildren(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void SocketConn::Impl::Cancel() {
  error_code ignore;
  if (resolver) resolver->cancel();
  if (tcp) tcp->cancel(ignore);
  if (unix_socket) unix_socket->cancel(ignore);
  if (udp) udp->cancel(ignore);
  if (tls) tls->lowest_layer().cancel(ignore);
}

void SocketConn::Impl::CloseNow() {
  closed = true;
  error_code ignore;
  if (resolver) resolver->cancel();
  if (tcp) tcp->close(ignore);
  if (unix_socket) unix_socket->close(ignore);
  if (udp) udp->close(ignore);
  if (tls) tls->lowest_layer().close(ignore);
}

SocketConn::Impl::Strand NewSocketStrand() {
  return asio::make_strand(vt::core::Executor::Default().executor());
}

std::string EndpointText(const asio::ip::address& ip, unsigned short port) {
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

SocketConn::~SocketConn() { Close(); }

Task<Result<SocketConnPtr>> SocketConn::Dial(Context ctx, std::string network, std::string address,
                                             vt::core::Duration timeout, vt::core::Clock& clock) {
  if (network != "tcp" && network != "udp" && network != "unix") {
    co_return vt::core::Errorf("dial %v %v: unknown network %v", network, address, network);
  }
  auto impl = std::make_shared<Impl>(NewSocketStrand());
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto strand = impl->strand;
  std::shared_ptr<vt::core::Timer> timer = clock.AfterFunc(timeout, [impl, timed_out] {
    timed_out->store(true);
    asio::post(impl->strand, [impl] { impl->CloseNow(); });
  });
  vt::core::Registration reg =
      ctx.OnDone([impl] { asio::post(impl->strand, [impl] { impl->CloseNow(); }); });
  Task<ReadOut> body = DialOnStrand(impl, network, address);
  auto op = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  ReadOut out = co_await std::move(op);
  timer->Stop();
  reg.Reset();
  if (timed_out->load()) {
    co_return vt::core::Errorf("dial %v %v: i/o timeout", network, address);
  }
  if (ctx.IsDone()) co_return ctx.Err();
  if (out.err) co_return vt::core::Errorf("dial %v %v: %v", network, address, out.err.message());
  co_return std::make_shared<SocketConn>(std::move(impl));
}

Task<Result<size_t>> SocketConn::Read(Context ctx, char* buf, size_t n) {
  ImplPtr impl = impl_;
  auto strand = impl->strand;
  vt::core::Registration reg =
      ctx.OnDone([impl] { asio::post(impl->strand, [impl] { impl->Cancel(); }); });
  Task<ReadOut> body = ReadOnStrand(impl, ctx, buf, n);
  auto op = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  ReadOut out = co_await std::move(op);
  if (out.err) co_return out.err;
  co_return out.n;
}

Task<Error> SocketConn::Write(Context ctx, std::string_view data) {
  ImplPtr impl = impl_;
  auto strand = impl->strand;
  // A peer that stops reading must not hold a stopping stream: the context's end closes the
  // connection under the write.
  vt::core::Registration reg =
      ctx.OnDone([impl] { asio::post(impl->strand, [impl] { impl->CloseNow(); }); });
  Task<ReadOut> body = WriteOnStrand(impl, data);
  auto op = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  ReadOut out = co_await std::move(op);
  if (out.err && ctx.IsDone()) co_return ctx.Err();
  co_return out.err;
}

void SocketConn::Close() {
  ImplPtr impl = impl_;
  if (!impl) return;
  asio::post(impl->strand, [impl] { impl->CloseNow(); });
}

std::string SocketConn::LocalAddress() const { return impl_->local; }

Task<Result<size_t>> SocketSource::Read(char* buf, size_t n) {
  if (ahead_.empty()) {
    Context ctx;
    {
      std::lock_guard<std::mutex> lock(slot_->mu);
      ctx = slot_->ctx;
    }
    // Held here too, so that the block outlives a read the strand still finishes.
    std::shared_ptr<std::string> block = ahead_.Refill();
    Result<size_t> got = co_await conn_->Read(ctx, block->data(), block->size());
    ahead_.Filled(got.ok() ? *got : 0);
    if (!got.ok()) co_return got.error();
  }
  co_return ahead_.Take(buf, n);
}

Task<Error> SocketSource::Close() {
  conn_->Close();
  co_return Error();
}

Task<Error> ServerHandshake(ImplPtr impl, Context ctx) {
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<vt::core::Timer> timer =
      vt::core::SystemClock().AfterFunc(kHandshakeTimeout, [impl, timed_out] {
        timed_out->store(true);
        asio::post(impl->strand, [impl] { impl->CloseNow(); });
      });
  vt::core::Registration reg =
      ctx.OnDone([impl] { asio::post(impl->strand, [impl] { impl->CloseNow(); }); });
  auto body = [](ImplPtr c) -> Task<error_code> {
    error_code ec;
    co_await c->tls->async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  Task<error_code> run = body(impl);
  auto strand = impl->strand;
  auto op = asio::co_spawn(strand, std::move(run), asio::use_awaitable);
  error_code ec = co_await std::move(op);
  timer->Stop();
  if (timed_out->load()) co_return Error("tls handshake: i/o timeout");
  if (ec) co_return vt::core::Errorf("tls handshake: %v", ec.message());
  co_return Error();
}

}  // namespace morva::impl::io
