#include "pkg/kafka/server/conn.h"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <limits>
#include <mutex>

#include "pkg/core/sprintf.h"
#include "pkg/servicediscovery/connection_tracker.h"

namespace vt::kafka::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string EndpointString(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // A dual-stack listener sees an IPv4 client as ::ffff:a.b.c.d: it is named by its IPv4
  // address, as its ACLs and logs name it.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return core::Sprintf("[%s]:%d", addr.to_string(), ep.port());
  return core::Sprintf("%s:%d", addr.to_string(), ep.port());
}

namespace {

constexpr size_t kReadBufferSize = 32768;

core::Error FromEC(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return core::ErrEOF();
  return core::Error(ec.message());
}

template <class Stream>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<Stream>> {
  using Strand = asio::strand<asio::io_context::executor_type>;

 public:
  ConnImpl(Stream stream, core::Clock& clock, std::function<void()> on_close,
           std::shared_ptr<servicediscovery::TrackedConnectionCounts> counts,
           std::shared_ptr<void> keep = nullptr)
      : keep_(std::move(keep)),
        stream_(std::move(stream)),
        clock_(clock),
        on_close_(std::move(on_close)),
        counts_(std::move(counts)) {
    boost::system::error_code ec;
    auto r = Lowest().remote_endpoint(ec);
    if (!ec) remote_ = EndpointString(r);
    auto l = Lowest().local_endpoint(ec);
    if (!ec) local_ = EndpointString(l);
    // Reads take what the kernel already holds without waiting (see TryRead).
    if constexpr (std::is_same_v<Stream, tcp::socket>) Lowest().non_blocking(true, ec);
    rbuf_.resize(kReadBufferSize);
    const asio::any_io_executor ex = stream_.get_executor();
    if (const Strand* st = ex.template target<Strand>()) strand_.emplace(*st);
  }
  ~ConnImpl() override { CloseNow(false); }

  tcp::socket& Lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  bool IsTLS() const override { return !std::is_same_v<Stream, tcp::socket>; }
  asio::any_io_executor Executor() override { return stream_.get_executor(); }

  X509Ptr PeerCertificate() const override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return nullptr;
    } else {
      return X509Ptr(SSL_get1_peer_certificate(const_cast<Stream&>(stream_).native_handle()));
    }
  }

  core::Task<core::Error> Handshake(core::Duration timeout) override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      co_return core::Error();
    } else {
      auto self = this->shared_from_this();
      auto op = asio::co_spawn(Executor(), DoHandshake(self, timeout), asio::use_awaitable);
      co_return co_await std::move(op);
    }
  }

  core::Task<core::Error> ReadFull(char* dst, size_t n,
                                   std::optional<core::Duration> timeout) override {
    auto self = this->shared_from_this();
    auto op = asio::co_spawn(Executor(), DoRead(self, dst, n, timeout), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  core::Task<core::Error> WaitReadable(std::optional<core::Duration> timeout) override {
    // Bytes already here, or held by the kernel, need no wait: a caller already on the strand
    // takes them without the trip through the event loop that an operation spawned on the
    // strand costs (a post, and often a wake-up of another thread), once per piece of a body.
    if (OnStrand() && !closed_) {
      if (w_ > r_) co_return core::Error();
      r_ = w_ = 0;
      if (size_t k = TryRead(rbuf_.data(), rbuf_.size()); k > 0) {
        w_ = k;
        co_return core::Error();
      }
    }
    auto self = this->shared_from_this();
    auto op = asio::co_spawn(Executor(), DoWaitReadable(self, timeout), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  core::Task<core::Result<size_t>> ReadAvailable(char* dst, size_t n) override {
    // Never waits, so a caller on the strand reads at once (see WaitReadable).
    if (OnStrand()) co_return ReadAvailableNow(dst, n);
    auto self = this->shared_from_this();
    auto op = asio::co_spawn(Executor(), DoReadAvailable(self, dst, n), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  core::Task<core::Error> Write(std::vector<std::string_view> pieces,
                                core::Duration timeout) override {
    auto self = this->shared_from_this();
    auto op =
        asio::co_spawn(Executor(), DoWrite(self, std::move(pieces), timeout), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  void Close() override {
    auto self = this->shared_from_this();
    asio::post(Executor(), [self] { self->CloseNow(); });
  }

 private:
  // A deadline closes the connection, which fails every operation of the socket, also one that
  // a composed operation (a TLS handshake, a write of several sends) or a read loop starts after
  // the deadline has fired between two of its steps. Both flags are touched only on the strand:
  // a deadline that fires after its operation has finished does nothing.
  struct Deadline {
    bool active = true;
    bool fired = false;
    std::shared_ptr<core::Timer> timer;
    void Done() {
      active = false;
      if (timer) timer->Stop();
      timer.reset();
    }
    bool Fired() const { return fired; }
  };
  std::shared_ptr<Deadline> Arm(std::optional<core::Duration> d) {
    auto dl = std::make_shared<Deadline>();
    if (!d) return dl;
    std::weak_ptr<ConnImpl> weak = this->shared_from_this();
    dl->timer = clock_.AfterFunc(*d, [weak, dl] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->Executor(), [self, dl] {
        if (!dl->active) return;
        dl->fired = true;
        self->CloseNow();
      });
    });
    return dl;
  }

  static core::Task<core::Error> DoHandshake(std::shared_ptr<ConnImpl> self,
                                             core::Duration timeout) {
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      auto dl = self->Arm(timeout);
      auto hs = self->stream_.async_handshake(asio::ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
      auto res = co_await std::move(hs);
      boost::system::error_code ec = std::get<0>(res);
      dl->Done();
      if (ec && dl->Fired()) co_return core::ErrDeadlineExceeded();
      if (ec) co_return core::Errorf("TLS handshake failed: %w", FromEC(ec));
    }
    co_return core::Error();
  }

  // Whether the caller runs on the connection's strand, where the socket's state may be used
  // directly.
  bool OnStrand() const { return strand_ && strand_->running_in_this_thread(); }

  // Bytes the kernel holds already, read at once on a plain socket: a large body arrives in many
  // pieces, and waiting through the event loop for each would cost a trip between threads.
  // Zero when nothing is there (or under TLS, whose records the stream must decode).
  size_t TryRead(char* p, size_t len) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      boost::system::error_code ec;
      size_t k = stream_.read_some(asio::buffer(p, len), ec);
      if (ec) return 0;  // would block, or an error the asynchronous read reports
      CountRead(k);
      return k;
    } else {
      (void)p;
      (void)len;
      return 0;
    }
  }

  static core::Task<core::Error> DoRead(std::shared_ptr<ConnImpl> self, char* dst, size_t n,
                                        std::optional<core::Duration> timeout) {
    size_t got = 0;
    std::shared_ptr<Deadline> dl;
    while (got < n) {
      size_t avail = self->w_ - self->r_;
      if (avail > 0) {
        size_t take = std::min(avail, n - got);
        std::memcpy(dst + got, self->rbuf_.data() + self->r_, take);
        self->r_ += take;
        got += take;
        continue;
      }
      if (self->closed_) {
        if (!dl) co_return core::Error("use of closed network connection");
        dl->Done();
        if (dl->Fired()) co_return core::ErrDeadlineExceeded();
        co_return core::Error("use of closed network connection");
      }
      self->r_ = self->w_ = 0;
      if (n - got >= self->rbuf_.size()) {
        if (size_t k = self->TryRead(dst + got, n - got); k > 0) {
          got += k;
          continue;
        }
      } else if (size_t k = self->TryRead(self->rbuf_.data(), self->rbuf_.size()); k > 0) {
        self->w_ = k;
        continue;
      }
      if (!dl) dl = self->Arm(timeout);
      // Large bodies are read straight into the destination.
      size_t want = n - got;
      if (want >= self->rbuf_.size()) {
        auto rd = self->stream_.async_read_some(asio::buffer(dst + got, want),
                                                asio::as_tuple(asio::use_awaitable));
        auto res = co_await std::move(rd);
        boost::system::error_code ec = std::get<0>(res);
        size_t k = std::get<1>(res);
        got += k;
        self->CountRead(k);
        if (ec) {
          dl->Done();
          if (dl->Fired()) co_return core::ErrDeadlineExceeded();
          if (self->closed_) co_return core::Error("use of closed network connection");
          if (core::Is(FromEC(ec), core::ErrEOF())) {
            self->peer_ended_ = true;
            co_return got == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF();
          }
          co_return FromEC(ec);
        }
        continue;
      }
      auto rd = self->stream_.async_read_some(asio::buffer(self->rbuf_.data(), self->rbuf_.size()),
                                              asio::as_tuple(asio::use_awaitable));
      auto res = co_await std::move(rd);
      boost::system::error_code ec = std::get<0>(res);
      size_t k = std::get<1>(res);
      self->w_ = k;
      self->CountRead(k);
      if (ec && k == 0) {
        dl->Done();
        if (dl->Fired()) co_return core::ErrDeadlineExceeded();
        if (self->closed_) co_return core::Error("use of closed network connection");
        if (core::Is(FromEC(ec), core::ErrEOF())) {
          self->peer_ended_ = true;
          co_return got == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF();
        }
        co_return FromEC(ec);
      }
    }
    if (dl) dl->Done();
    co_return core::Error();
  }

  // The error of a read that ended without a byte.
  core::Error ReadError(const boost::system::error_code& ec, const std::shared_ptr<Deadline>& dl) {
    if (dl && dl->Fired()) return core::ErrDeadlineExceeded();
    if (closed_) return core::Error("use of closed network connection");
    if (core::Is(FromEC(ec), core::ErrEOF())) {
      peer_ended_ = true;
      return core::ErrUnexpectedEOF();
    }
    return FromEC(ec);
  }

  static core::Task<core::Error> DoWaitReadable(std::shared_ptr<ConnImpl> self,
                                                std::optional<core::Duration> timeout) {
    if (self->w_ > self->r_) co_return core::Error();
    if (self->closed_) co_return core::Error("use of closed network connection");
    self->r_ = self->w_ = 0;
    if (size_t k = self->TryRead(self->rbuf_.data(), self->rbuf_.size()); k > 0) {
      self->w_ = k;
      co_return core::Error();
    }
    auto dl = self->Arm(timeout);
    // A read into the connection's own buffer, not a bare wait for readiness: under TLS only a
    // decoded record tells whether bytes came, and a read also takes what arrived before it.
    auto rd = self->stream_.async_read_some(asio::buffer(self->rbuf_.data(), self->rbuf_.size()),
                                            asio::as_tuple(asio::use_awaitable));
    auto res = co_await std::move(rd);
    boost::system::error_code ec = std::get<0>(res);
    self->w_ = std::get<1>(res);
    self->CountRead(self->w_);
    if (self->w_ > 0) ec = {};
    dl->Done();
    if (ec) co_return self->ReadError(ec, dl);
    co_return core::Error();
  }

  static core::Task<core::Result<size_t>> DoReadAvailable(std::shared_ptr<ConnImpl> self, char* dst,
                                                          size_t n) {
    co_return self->ReadAvailableNow(dst, n);
  }

  // ReadAvailable's work; on the strand.
  core::Result<size_t> ReadAvailableNow(char* dst, size_t n) {
    size_t got = std::min(w_ - r_, n);
    std::memcpy(dst, rbuf_.data() + r_, got);
    r_ += got;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      while (got < n && !closed_) {
        boost::system::error_code ec;
        size_t k = 0;
        if (n - got < rbuf_.size()) {
          // A short rest goes through the buffer, which also takes what follows it.
          r_ = 0;
          w_ = stream_.read_some(asio::buffer(rbuf_.data(), rbuf_.size()), ec);
          CountRead(w_);
          k = std::min(w_, n - got);
          std::memcpy(dst + got, rbuf_.data(), k);
          r_ = k;
        } else {
          k = stream_.read_some(asio::buffer(dst + got, n - got), ec);
          CountRead(k);
        }
        got += k;
        if (!ec) continue;
        // Nothing more has arrived; an error met after some bytes is met again by the next read.
        if (ec == asio::error::would_block || ec == asio::error::try_again || got > 0) break;
        return ReadError(ec, nullptr);
      }
    }
    if (got == 0 && closed_) return core::Error("use of closed network connection");
    return got;
  }

  static core::Task<core::Error> DoWrite(std::shared_ptr<ConnImpl> self,
                                         std::vector<std::string_view> pieces,
                                         core::Duration timeout) {
    if (self->closed_) co_return core::Error("use of closed network connection");
    auto dl = self->Arm(timeout);
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size());
    for (std::string_view p : pieces) {
      if (!p.empty()) bufs.push_back(asio::buffer(p.data(), p.size()));
    }
    // Each send hands the kernel all that is left rather than asio's default of 64 KiB a call:
    // a large Fetch answer then goes out in as few sends as the socket's buffer allows.
    auto all = [](const boost::system::error_code& ec, size_t) -> size_t {
      return ec ? 0 : std::numeric_limits<size_t>::max();
    };
    auto wr = asio::async_write(self->stream_, bufs, all, asio::as_tuple(asio::use_awaitable));
    auto res = co_await std::move(wr);
    boost::system::error_code ec = std::get<0>(res);
    // What reached the socket counts, also when the write failed part way.
    if (self->counts_) self->counts_->CountWrite(static_cast<int64_t>(std::get<1>(res)));
    dl->Done();
    if (ec && dl->Fired()) co_return core::Error("i/o timeout writing response");
    if (ec && self->closed_) co_return core::Error("use of closed network connection");
    if (ec) co_return FromEC(ec);
    co_return core::Error();
  }

  void CountRead(size_t n) {
    if (counts_) counts_->CountRead(static_cast<int64_t>(n));
  }

  // Closing a socket that still holds bytes from the client resets the connection, and a reset
  // throws away what the client has not received yet: the last answers. So pending operations
  // fail at once, the sending side is shut down (the client receives all that was written, then
  // the end), and what the client still sends is read and dropped until it leaves or kLinger
  // has passed; then the socket closes. A client that has ended its side has nothing more to
  // send, and the destructor closes at once.
  void CloseNow(bool linger = true) {
    if (closed_) return;
    closed_ = true;
    if (counts_) counts_->Close();
    boost::system::error_code ec;
    Lowest().cancel(ec);
    Lowest().shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !peer_ended_ && !ec) {
      asio::co_spawn(Executor(), Linger(this->shared_from_this()), asio::detached);
      return;
    }
    Release();
  }

  void Release() {
    boost::system::error_code ec;
    Lowest().close(ec);
    if (on_close_) std::exchange(on_close_, nullptr)();
  }

  static constexpr core::Duration kLinger = std::chrono::seconds(5);

  // On the strand. The bytes go to a buffer of its own: a reader may still take what the
  // connection's buffer held before the close.
  static core::Task<void> Linger(std::shared_ptr<ConnImpl> self) {
    std::weak_ptr<ConnImpl> weak = self;
    auto expired = std::make_shared<bool>(false);
    auto timer = self->clock_.AfterFunc(kLinger, [weak, expired] {
      auto s = weak.lock();
      if (!s) return;
      asio::post(s->Executor(), [s, expired] {
        *expired = true;
        boost::system::error_code ec;
        s->Lowest().cancel(ec);
      });
    });
    std::string scratch(kReadBufferSize, '\0');
    while (!*expired) {
      auto rd = self->Lowest().async_read_some(asio::buffer(scratch.data(), scratch.size()),
                                               asio::as_tuple(asio::use_awaitable));
      auto res = co_await std::move(rd);
      if (std::get<0>(res)) break;
    }
    timer->Stop();
    self->Release();
  }

  std::shared_ptr<void> keep_;  // the TLS context, which must outlive the stream
  Stream stream_;
  core::Clock& clock_;
  std::function<void()> on_close_;
  std::shared_ptr<servicediscovery::TrackedConnectionCounts> counts_;
  bool closed_ = false;
  bool peer_ended_ = false;  // a read met the end of the client's input
  std::string rbuf_;
  size_t r_ = 0, w_ = 0;
  // The strand the socket's operations run on, when its executor is one.
  std::optional<Strand> strand_;
};

}  // namespace

std::shared_ptr<Conn> NewTCPConn(
    tcp::socket socket, core::Clock& clock, std::function<void()> on_close,
    std::shared_ptr<servicediscovery::TrackedConnectionCounts> counts) {
  return std::make_shared<ConnImpl<tcp::socket>>(std::move(socket), clock, std::move(on_close),
                                                 std::move(counts));
}

std::shared_ptr<Conn> NewTLSConn(
    tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, core::Clock& clock,
    std::function<void()> on_close,
    std::shared_ptr<servicediscovery::TrackedConnectionCounts> counts) {
  using S = asio::ssl::stream<tcp::socket>;
  S stream(std::move(socket), *tls);
  return std::make_shared<ConnImpl<S>>(std::move(stream), clock, std::move(on_close),
                                       std::move(counts), tls);
}

}  // namespace vt::kafka::server
