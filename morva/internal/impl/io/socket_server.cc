/*
 * Runs a listening socket and turns what arrives into message batches. Connect prepares the
 * certificate and the address, binds, then starts one serving loop: an accept loop that spawns a
 * task per stream connection, or a single reading loop for UDP. Those tasks scan bytes into
 * batches and push them to the bounded queue in the shared State, from which ReadBatch and
 * ReadBatchNow take them. The soft stop ends the context that the loop and the handlers share. A
 * running count then tells which task is last to leave, and that one closes the queue and signals
 * has-stopped, which Close waits for.
 */
#include "morva/internal/impl/io/socket_server.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <mutex>
#include <utility>

#include "morva/internal/component/component.h"
#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/impl/io/socket.h"
#include "morva/internal/impl/io/socket_conn_impl.h"
#include "pkg/core/executor.h"
#include "pkg/xnet/hostport.h"
#include "pkg/xsync/channel.h"

namespace morva::impl::io {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {
// Batches read from the connections and not yet taken by the stream, at most.
constexpr size_t kQueuedBatches = 64;
}  // namespace

// Held through a shared_ptr by the input and by each running task, so it stays alive until the
// last coroutine that uses it has finished, even if the input object goes first.
struct socketServerInput::State {
  bundle::NewManagementPtr mgr;
  log::ModularPtr log;
  // An empty addressCache means that the bound address is not written to a cache.
  std::string network, address, addressCache;
  std::string tlsCert, tlsKey;
  bool tlsSelfSigned = false;
  // Used once per stream connection, so each has its own scanner and partial messages of two peers
  // cannot mix. UDP uses it once for the whole socket.
  codec::DeprecatedFallbackCodecPtr codecCtor;
  // Room for a few batches, so that a connection's task reads on while the stream takes what it
  // read before, instead of both waking each other for every message.
  vt::xsync::Channel<message::Batch> messages{kQueuedBatches};
  // Carries two signals: the soft stop asks the tasks to end, and has-stopped reports that they
  // have, or that there were none to end.
  shutdown::Signaller shutSig;

  // The listener: one of these, on `strand`.
  std::shared_ptr<SocketConn::Impl> lis;
  std::optional<tcp::acceptor> tcpAcceptor;
  std::optional<asio::local::stream_protocol::acceptor> unixAcceptor;
  // Set once the Unix listener is listening, and used by CloseListener to remove the socket file.
  std::string unixPath;
  // UDP has no acceptor: this connection is itself the bound socket, on its own strand, and
  // Connect picks the serving loop by whether it is set.
  SocketConnPtr udp;
  // Null unless the network is "tls"; Accepted wraps a new socket in TLS exactly when this is set.
  std::shared_ptr<asio::ssl::context> tlsCtx;

  // The serving loop and every handler hold one count; the last to leave closes `messages` and
  // signals has-stopped.
  std::atomic<int> running{0};
  // fetch_sub returns the count before the subtraction, so 1 means that the caller was the last.
  // With the accept loop and two handlers the count is 3 and the calls see 3, 2 and 1; the third
  // closes the queue. Closing it sooner would fail the sends of handlers still at work.
  void Leave() {
    if (running.fetch_sub(1) == 1) {
      messages.Close();
      shutSig.TriggerHasStopped();
    }
  }
  // May run more than once for one listener: from the stop callback and again when the accept loop
  // ends. Once serving has begun it runs on the listener's strand, as the pending accept does.
  void CloseListener() {
    error_code ignore;
    if (tcpAcceptor) tcpAcceptor->close(ignore);
    // The is_open test lets the socket file be removed only by the call that closes the acceptor.
    // A repeated call could otherwise delete a file that a newer listener has since created at the
    // same path.
    if (unixAcceptor && unixAcceptor->is_open()) {
      unixAcceptor->close(ignore);
      ::unlink(unixPath.c_str());
    }
  }
};

namespace {

using StatePtr = std::shared_ptr<socketServerInput::State>;

// The reading loop of one byte stream; ends at its end, its first error or the soft stop.
Task<void> ReadStream(StatePtr st, SocketConnPtr conn, Context ctx, bool datagrams) {
  // The slot gets its context once and keeps it, so a read that waits for a silent peer ends when
  // serving stops.
  auto slot = std::make_shared<SocketSource::Slot>();
  slot->ctx = ctx;
  // The scanner owns the source, and the source shares the connection. NoopAck is passed because a
  // socket has nothing to confirm to its peer.
  Result<component::scanner::ScannerPtr> made =
      st->codecCtor->Create(std::make_unique<SocketSource>(conn, slot), message::NoopAck,
                            component::scanner::SourceDetails{});
  if (!made.ok()) {
    st->log->Error(
        datagrams ? "Connection error due to: %v" : "Failed to create codec for new connection: %v",
        made.error().message());
    conn->Close();
    co_return;
  }
  component::scanner::ScannerPtr scanner = std::move(*made);
  for (;;) {
    Result<component::scanner::NextResult> next = co_await scanner->Next(ctx);
    // Every error ends the loop. The end of the stream, a time-out and anything that happens after
    // the context has ended are normal ways to finish, so those are not logged.
    if (!next.ok()) {
      Error err = next.error();
      bool quiet = vt::core::Is(err, component::ErrTypeClosed()) ||
                   vt::core::Is(err, component::ErrTimeout()) || ctx.IsDone();
      if (!quiet) {
        st->log->Error(
            datagrams ? "Connection dropped due to: %v" : "Connection dropped due to: %v\n",
            err.message());
      }
      break;
    }
    (void)co_await next->ack(ctx, Error());
    // A scan step may yield no messages; queuing an empty batch would wake the reader for nothing.
    if (next->batch.empty()) continue;
    message::Batch batch = std::move(next->batch);
    // Waits while 64 batches are queued. The loop then reads nothing further from its socket, so a
    // slow consumer holds the connections back instead of letting memory grow.
    Error sent = co_await st->messages.Send(ctx, std::move(batch));
    if (sent) break;
  }
  (void)co_await scanner->Close(ctx);
  conn->Close();
}

// Serves one accepted connection from handshake to close. It owns the count that AcceptLoop added
// before spawning it, so each path through it has to reach Leave exactly once.
Task<void> HandleConn(StatePtr st, std::shared_ptr<SocketConn::Impl> impl, Context ctx) {
  auto conn = std::make_shared<SocketConn>(impl);
  // Closed at the soft stop, so that nothing waits on a peer.
  vt::core::Registration reg = ctx.OnDone([conn] { conn->Close(); });
  bool ok = true;
  // The handshake runs here and not in the accept loop, so a slow TLS client delays just its own
  // connection.
  if (impl->tls) {
    Error err = co_await ServerHandshake(impl, ctx);
    if (err) {
      // A handshake broken off by the stop is expected and goes unlogged.
      if (!ctx.IsDone()) st->log->Error("Connection dropped due to: %v\n", err.message());
      ok = false;
    }
  }
  if (ok) {
    Task<void> run = ReadStream(st, conn, ctx, false);
    co_await std::move(run);
  }
  // Needed when the handshake failed, since ReadStream did not run then; after ReadStream it is a
  // harmless second close.
  conn->Close();
  st->Leave();
}

// One accepted socket as a connection, on a strand of its own.
std::shared_ptr<SocketConn::Impl> Accepted(const StatePtr& st, tcp::socket sock) {
  auto impl = std::make_shared<SocketConn::Impl>(NewSocketStrand());
  error_code ec;
  // The address is read before the release below, after which this socket object no longer has a
  // descriptor to ask.
  tcp::endpoint ep = sock.local_endpoint(ec);
  if (!ec) impl->local = EndpointText(ep.address(), ep.port());
  // Move the socket onto the connection's strand.
  int fd = sock.release(ec);
  KeepFromChildren(fd);
  // An asio socket stays with the executor it was made on, here the listener's strand. Taking out
  // the descriptor and wrapping it anew lets connections run in parallel with each other and with
  // accepting. The protocol must match the descriptor, so it comes from the local endpoint (IPv4
  // or IPv6).
  tcp::socket moved(impl->strand, ep.protocol(), fd);
  if (st->tlsCtx) {
    // The connection keeps its own reference because the TLS stream uses the context for as long
    // as it exists.
    impl->tls_ctx = st->tlsCtx;
    impl->tls.emplace(std::move(moved), *st->tlsCtx);
  } else {
    impl->tcp.emplace(std::move(moved));
  }
  return impl;
}

// The Unix counterpart, chosen by overload from the accepted socket's type. If the local endpoint
// cannot be read, the path is simply empty.
std::shared_ptr<SocketConn::Impl> Accepted(const StatePtr&,
                                           asio::local::stream_protocol::socket sock) {
  auto impl = std::make_shared<SocketConn::Impl>(NewSocketStrand());
  error_code ec;
  impl->local = sock.local_endpoint(ec).path();
  int fd = sock.release(ec);
  KeepFromChildren(fd);
  impl->unix_socket.emplace(impl->strand, asio::local::stream_protocol(), fd);
  return impl;
}

// Accepts until the context ends or the acceptor is closed. The raw acceptor pointer stays valid
// because `st` keeps the State alive and the acceptor is not reset once serving has begun.
template <class Acceptor>
Task<void> AcceptLoop(StatePtr st, Acceptor* acceptor, Context ctx, vt::core::CancelFunc cancel) {
  for (;;) {
    error_code ec;
    auto sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Checked before the error: a socket accepted just as the stop came is dropped here, and its
    // destructor closes it.
    if (ctx.IsDone()) break;
    if (ec) {
      // These two codes mean that the acceptor was closed, so trying again could not succeed.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      st->log->Error("Failed to accept Socket connection: %v", ec.message());
      // Other failures, such as running out of descriptors, may pass. The pause keeps a lasting
      // one from spinning the loop and flooding the log, and it is cut short when the context
      // ends.
      Error slept = co_await vt::core::Sleep(ctx, std::chrono::seconds(1));
      if (slept) break;
      continue;
    }
    std::shared_ptr<SocketConn::Impl> impl = Accepted(st, std::move(sock));
    // Counted before the spawn, while the loop still holds its own count. If the handler counted
    // itself, the loop could leave first, bring the count to zero and close the queue under a
    // handler about to start.
    st->running.fetch_add(1);
    vt::core::Spawn(HandleConn(st, std::move(impl), ctx));
  }
  st->CloseListener();
  // Ends the shared context, so handlers still reading close their connections and leave as well.
  // The loop gives up its count last.
  cancel();
  st->Leave();
}

// Reads the whole socket as one source with one scanner. It holds the sole count, so when the
// scanner ends, Leave closes the queue and the input is over.
Task<void> UDPLoop(StatePtr st, Context ctx, vt::core::CancelFunc cancel) {
  SocketConnPtr conn = st->udp;
  vt::core::Registration reg = ctx.OnDone([conn] { conn->Close(); });
  Task<void> run = ReadStream(st, conn, ctx, true);
  co_await std::move(run);
  cancel();
  st->Leave();
}

// Builds the TLS server context around one certificate.
Result<std::shared_ptr<asio::ssl::context>> ServerContext(const tls::KeyPair& pair) {
  // The first certificate of the chain is the server's own; the rest are sent along as
  // intermediates. A self-signed pair has a chain of one, so the loop below does nothing for it.
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  if (pair.chain.empty() || !pair.key) return Error("tls: no certificate");
  // The order matters: with the certificate already set, OpenSSL rejects a private key that does
  // not belong to it, so a mismatched pair fails here and not at the first handshake.
  if (SSL_CTX_use_certificate(native, pair.chain[0].get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, pair.key.get()) != 1) {
    return Error(tls::OpenSSLErrorText("tls: unusable certificate"));
  }
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    // The add1 form takes its own reference, which leaves the pair's shared pointers to release
    // theirs as usual.
    if (SSL_CTX_add1_chain_cert(native, pair.chain[i].get()) != 1) {
      return Error(tls::OpenSSLErrorText("tls: unusable certificate chain"));
    }
  }
  return ctx;
}

std::string CacheKey(const bundle::NewManagement& mgr) {
  std::string label = mgr.Label();
  return label.empty() ? "socket_server_address" : label + "_address";
}

}  // namespace

// The field names here must match the paths that newSocketServerInputFromParsed and
// NewSocketServerInput look up.
docs::ComponentSpec SocketServerInputSpec() {
  docs::FieldSpecs fields = {
      docs::FieldString("network", "A network type to accept.")
          .HasOptions({"unix", "tcp", "udp", "tls"}),
      docs::FieldString("address", "The address to listen from.",
                        {Value::String("/tmp/morva.sock"), Value::String("0.0.0.0:6000")}),
      docs::FieldString("address_cache",
                        "An optional [`cache`](/docs/components/caches/about) within which this "
                        "input should write it's bound address once known. The key of the cache "
                        "item containing the address will be the label of the component suffixed "
                        "with `_address` (e.g. `foo_address`), or `socket_server_address` when a "
                        "label has not been provided. This is useful in situations where the "
                        "address is dynamically allocated by the server (`127.0.0.1:0`) and you "
                        "want to store the allocated address somewhere for reference by other "
                        "systems and components.")
          .Optional()
          .AtVersion("1.0.0"),
      docs::FieldObject("tls",
                        "TLS specific configuration, valid when the `network` is set to "
                        "`tls`.")
          .Optional()
          .WithChildren({
              docs::FieldString("cert_file", "PEM encoded certificate for use with TLS.")
                  .Optional(),
              docs::FieldString("key_file", "PEM encoded private key for use with TLS.").Optional(),
              docs::FieldBool("self_signed", "Whether to generate self signed certificates.")
                  .HasDefault(Value::Bool(false)),
          }),
      AutoReplayNacksField(),
  };
  // Adds the scanner settings, with "lines" as the default, which DeprecatedCodecFromParsed reads
  // back.
  fields = docs::Add(std::move(fields), codec::DeprecatedCodecFields("lines"));
  docs::ComponentSpec s;
  s.Name = "socket_server";
  s.Type = std::string(docs::TypeInput);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Network"};
  s.Summary = "Creates a server that receives a stream of messages over a tcp, udp or unix socket.";
  s.Config = docs::FieldComponent().WithChildren(std::move(fields));
  return s;
}

// Only reads settings: files are opened and sockets bound in Connect, so a bad path or a busy port
// shows up there. The fields tested with Contains may be absent and then keep their empty or false
// defaults.
Result<std::shared_ptr<socketServerInput>> newSocketServerInputFromParsed(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr) {
  auto st = std::make_shared<socketServerInput::State>();
  st->log = mgr->Logger();
  VT_ASSIGN_OR_RETURN(st->network, conf.FieldString({"network"}));
  VT_ASSIGN_OR_RETURN(st->address, conf.FieldString({"address"}));
  if (conf.Contains({"address_cache"})) {
    VT_ASSIGN_OR_RETURN(st->addressCache, conf.FieldString({"address_cache"}));
  }
  if (conf.Contains({"tls", "cert_file"})) {
    VT_ASSIGN_OR_RETURN(st->tlsCert, conf.FieldString({"tls", "cert_file"}));
  }
  if (conf.Contains({"tls", "key_file"})) {
    VT_ASSIGN_OR_RETURN(st->tlsKey, conf.FieldString({"tls", "key_file"}));
  }
  if (conf.Contains({"tls", "self_signed"})) {
    VT_ASSIGN_OR_RETURN(st->tlsSelfSigned, conf.FieldBool({"tls", "self_signed"}));
  }
  VT_ASSIGN_OR_RETURN(st->codecCtor, codec::DeprecatedCodecFromParsed(conf, *mgr));
  // Moved last, because the logger and the codec above are still taken from `mgr`.
  st->mgr = std::move(mgr);
  auto in = std::shared_ptr<socketServerInput>(new socketServerInput());
  in->state_ = std::move(st);
  return in;
}

Result<tls::KeyPair> createSelfSignedCertificate() {
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"), EVP_PKEY_free);
  if (!key) return Error(tls::OpenSSLErrorText("generate key"));
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) return Error("allocate certificate");
  // A random positive serial of 127 bits.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error(tls::OpenSSLErrorText("random serial"));
  // Clearing the top bit keeps the number positive, and setting the lowest bit of the same byte
  // keeps that byte from being zero. A first byte of 0x80 becomes 0x01 and 0xff becomes 0x7f, so
  // the serial fills all 16 bytes.
  raw[0] &= 0x7f;
  raw[0] |= 0x01;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(raw, sizeof raw, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return Error(tls::OpenSSLErrorText("certificate serial"));
  }
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  // Starting an hour back lets a client whose clock runs slightly behind accept the certificate at
  // once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 365 * 24 * 3600 is 31,536,000 seconds from now.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The first -1 has OpenSSL measure the string; the second -1 and the 0 append the entry as a new
  // element of the name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Signing comes after every field is set, since the signature covers them all. X509_sign returns
  // the signature's length, hence the test for zero or less.
  if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) {
    return Error(tls::OpenSSLErrorText("sign certificate"));
  }
  tls::KeyPair pair;
  pair.chain.push_back(std::move(cert));
  pair.key = std::move(key);
  return pair;
}

Result<tls::KeyPair> loadOrCreateCertificate(const bundle::NewManagement& mgr,
                                             const std::string& cert_file,
                                             const std::string& key_file, bool self_signed) {
  // Files win over `self_signed` when both paths are given. With just one path set, neither file
  // is read: the result is a self-signed pair if enabled, and otherwise the error below.
  if (!cert_file.empty() && !key_file.empty()) {
    VT_ASSIGN_OR_RETURN(std::string cert, ifs::ReadFile(*mgr.FS(), cert_file));
    VT_ASSIGN_OR_RETURN(std::string key, ifs::ReadFile(*mgr.FS(), key_file));
    return tls::X509KeyPair(cert, key);
  }
  if (self_signed) return createSelfSignedCertificate();
  return Error("must specify either a certificate file or enable self signed");
}

// Binds the socket and starts serving, then returns while the loop runs on. Until `running` is set
// a failure leaves nothing serving, so a later call can try again from the start.
Task<Error> socketServerInput::Connect(Context ctx) {
  StatePtr st = state_;
  // Serving, stopping or ended (a datagram socket ends for good when its scanner fails).
  if (st->running.load() > 0 || st->shutSig.IsSoftStopSignalled() ||
      st->shutSig.IsHasStoppedSignalled()) {
    co_return Error();
  }
  std::string bound;
  error_code ec;
  if (st->network == "tls") {
    std::string cert = st->tlsCert, key = st->tlsKey;
    bool self = st->tlsSelfSigned;
    StatePtr held = st;
    // Reading files and making a key can block, so this runs off the coroutine's thread. The
    // lambda holds the State and its own copies of the settings, so it depends on nothing in this
    // frame.
    auto load = [held, cert, key, self] {
      return loadOrCreateCertificate(*held->mgr, cert, key, self);
    };
    Task<Result<tls::KeyPair>> loading = vt::core::RunBlocking(std::move(load));
    Result<tls::KeyPair> pair = co_await std::move(loading);
    if (!pair.ok()) co_return pair.error();
    Result<std::shared_ptr<asio::ssl::context>> tctx = ServerContext(*pair);
    if (!tctx.ok()) co_return tctx.error();
    st->tlsCtx = std::move(*tctx);
  }
  // For UDP this strand serves just the resolver; the socket gets a strand of its own below.
  st->lis = std::make_shared<SocketConn::Impl>(NewSocketStrand());
  if (st->network == "tcp" || st->network == "tls" || st->network == "udp") {
    Result<std::pair<std::string, std::string>> hp = vt::xnet::SplitHostPort(st->address);
    if (!hp.ok())
      co_return vt::core::Errorf("listen %v %v: %v", st->network, st->address,
                                 hp.error().message());
    // An address such as ":6000" has an empty host and listens on every IPv4 interface.
    std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
    // Resolved asynchronously: a host name may wait on a name server, which must not hold a pool
    // thread.
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    // `tok` stores the outcome of the lookup in `ec`. Each later step runs only while `ec` is
    // clear, so the error reported is that of the first step that failed.
    if (st->network == "udp") {
      udp::resolver resolver(st->lis->strand);
      udp::resolver::results_type eps =
          co_await resolver.async_resolve(host, hp->second, udp::resolver::passive, tok);
      // A lookup may succeed with no entries; turning that into an error keeps begin() below from
      // being read on an empty list.
      if (!ec && eps.empty()) ec = asio::error::host_not_found;
      auto impl = std::make_shared<SocketConn::Impl>(NewSocketStrand());
      if (!ec) {
        udp::endpoint ep = eps.begin()->endpoint();
        impl->udp.emplace(impl->strand);
        impl->udp->open(ep.protocol(), ec);
        if (!ec) KeepFromChildren(impl->udp->native_handle());
        if (!ec) impl->udp->bind(ep, ec);
        if (!ec) {
          udp::endpoint at = impl->udp->local_endpoint(ec);
          bound = EndpointText(at.address(), at.port());
          impl->local = bound;
        }
      }
      if (ec) co_return vt::core::Errorf("listen udp %v: %v", st->address, ec.message());
      st->udp = std::make_shared<SocketConn>(impl);
    } else {
      tcp::resolver resolver(st->lis->strand);
      tcp::resolver::results_type eps =
          co_await resolver.async_resolve(host, hp->second, tcp::resolver::passive, tok);
      if (!ec && eps.empty()) ec = asio::error::host_not_found;
      if (!ec) {
        tcp::endpoint ep = eps.begin()->endpoint();
        st->tcpAcceptor.emplace(st->lis->strand);
        st->tcpAcceptor->open(ep.protocol(), ec);
        if (!ec) KeepFromChildren(st->tcpAcceptor->native_handle());
        // Must come before bind. It lets a restarted server take its port again while old
        // connections still linger in TIME_WAIT.
        if (!ec) st->tcpAcceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) st->tcpAcceptor->bind(ep, ec);
        if (!ec) st->tcpAcceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
          tcp::endpoint at = st->tcpAcceptor->local_endpoint(ec);
          bound = EndpointText(at.address(), at.port());
        }
      }
      if (ec) {
        // Drops the half-made acceptor, so that a failed attempt leaves no descriptor open and a
        // retry starts fresh.
        st->tcpAcceptor.reset();
        co_return vt::core::Errorf("listen tcp %v: %v", st->address, ec.message());
      }
    }
  } else if (st->network == "unix") {
    // Binding creates the socket file at this path, so it fails if something already exists there.
    asio::local::stream_protocol::endpoint ep(st->address);
    st->unixAcceptor.emplace(st->lis->strand);
    st->unixAcceptor->open(ep.protocol(), ec);
    if (!ec) KeepFromChildren(st->unixAcceptor->native_handle());
    if (!ec) st->unixAcceptor->bind(ep, ec);
    if (!ec) st->unixAcceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      st->unixAcceptor.reset();
      co_return vt::core::Errorf("listen unix %v: %v", st->address, ec.message());
    }
    st->unixPath = st->address;
    bound = st->address;
  } else {
    co_return vt::core::Errorf("socket network '%v' is not supported by this input", st->network);
  }
  // Close may have run during the waits above. It found nothing running and signalled has-stopped
  // itself, so there is no count to give back here.
  if (st->shutSig.IsSoftStopSignalled()) {
    // Closed while the certificate or the address was being made ready: serve nothing.
    st->CloseListener();
    if (st->udp) st->udp->Close();
    co_return Error();
  }

  // Built on the background context and not on `ctx`: serving has to outlive this call and end
  // with the soft stop.
  std::pair<Context, vt::core::CancelFunc> reading = st->shutSig.SoftStopCtx(Context::Background());
  // The serving loop's own count, set before the loop starts so that its Leave finds it.
  st->running.store(1);
  if (st->udp) {
    vt::core::Spawn(UDPLoop(st, reading.first, reading.second));
    st->log->Info("Receiving udp socket messages from address: %v", bound);
  } else {
    // The stop may be signalled from any thread, so the close is posted to the strand on which the
    // acceptor is used. Closing makes the pending accept return with operation_aborted, which ends
    // the loop.
    StatePtr held = st;
    vt::core::Registration close_at_stop = reading.first.OnDone(
        [held] { asio::post(held->lis->strand, [held] { held->CloseListener(); }); });
    // The callback has to stay registered after this function returns, for as long as the loop
    // runs.
    close_at_stop.Release();
    if (st->tcpAcceptor) {
      Task<void> loop = AcceptLoop(st, &*st->tcpAcceptor, reading.first, reading.second);
      // Spawned on the listener's strand, so that accepting and the posted close cannot overlap.
      asio::co_spawn(st->lis->strand, std::move(loop), asio::detached);
    } else {
      Task<void> loop = AcceptLoop(st, &*st->unixAcceptor, reading.first, reading.second);
      asio::co_spawn(st->lis->strand, std::move(loop), asio::detached);
    }
    st->log->Info("Receiving %v socket messages from address: %v", st->network, bound);
  }

  // Done once the socket is bound, as only then is the address known. A failed write is logged and
  // does not stop the input.
  if (!st->addressCache.empty()) {
    std::string key = CacheKey(*st->mgr);
    std::string value = bound;
    bundle::CacheAccessFn set = [ctx, key, value](component::cache::V1& c) -> Task<Error> {
      return c.Set(ctx, key, value, std::nullopt);
    };
    Error err = co_await st->mgr->AccessCache(ctx, st->addressCache, std::move(set));
    if (err) st->log->Error("Failed to set address in cache: %v", err.message());
  }
  co_return Error();
}

// Waits for the next batch from any connection. A closed queue becomes ErrTypeClosed, the end of
// the input, while a wait cut short by the caller's context becomes ErrTimeout and can be
// repeated.
Task<Result<component::input::ReadResult>> socketServerInput::ReadBatch(Context ctx) {
  StatePtr st = state_;
  vt::xsync::Received<message::Batch> got = co_await st->messages.Receive(ctx);
  if (!got.ok()) {
    if (vt::core::Is(got.error(), vt::xsync::ErrChannelClosed())) {
      co_return component::ErrTypeClosed();
    }
    if (ctx.IsDone()) co_return component::ErrTimeout();
    co_return got.error();
  }
  component::input::ReadResult out;
  out.batch = std::move(got).value();
  // Acknowledgements stop here, as a socket cannot ask its peer to send again. Replay after a nack
  // comes from the wrapper that NewSocketServerInput may add.
  out.ack = message::NoopAck;
  co_return out;
}

std::optional<Result<component::input::ReadResult>> socketServerInput::ReadBatchNow(
    const Context&) {
  // An empty result covers both an idle queue and a closed one, so the caller must go to ReadBatch
  // to learn which.
  std::optional<message::Batch> got = state_->messages.TryReceive();
  if (!got) return std::nullopt;
  component::input::ReadResult out;
  out.batch = std::move(*got);
  out.ack = message::NoopAck;
  return out;
}

// The soft stop ends the shared context, the tasks close their sockets and leave, and the last one
// signals has-stopped. A second call finds that signal already set and has nothing more to wait
// for.
Task<Error> socketServerInput::Close(Context ctx) {
  StatePtr st = state_;
  st->shutSig.TriggerSoftStop();
  if (st->running.load() == 0 && !st->shutSig.IsHasStoppedSignalled()) {
    // Never connected: nothing serves, so nothing is left to wait for.
    st->messages.Close();
    st->shutSig.TriggerHasStopped();
  }
  // The wait is bounded by `ctx`, so the caller decides how long stopping may take.
  co_return co_await st->shutSig.WaitForHasStopped(ctx);
}

Result<component::input::StreamedPtr> NewSocketServerInput(const docs::ParsedConfig& conf,
                                                           bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<socketServerInput> in,
                      newSocketServerInputFromParsed(conf, mgr));
  VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
  component::input::AsyncPtr async = in;
  // With replay on, the preserver sits between the reader and this input. It takes the metrics
  // from `mgr`, so it must be made before `mgr` is moved below.
  if (replay) async = component::input::AsyncPreserver::New(async, mgr->Metrics());
  return component::input::StreamedPtr(
      component::input::AsyncReader::New("socket_server", std::move(async), std::move(mgr)));
}

}  // namespace morva::impl::io
