#pragma once

// Broker connections as byte streams: TCP, optionally with TLS. Failures come back in the kinds
// of net_errors.h: a dial that fails is an OpError "dial"; a read or write that fails is an
// OpError "read" or "write" wrapping a SyscallError, ErrNetClosed or the context's error; end of
// stream is vt::core::ErrEOF() itself.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"

namespace zolvane::zir {

class Logger;

// One open connection. A read and a write may run at the same time; each is bounded by its
// context. Close may be called from any thread and more than once.
class Conn {
 public:
  virtual ~Conn() = default;
  // Waits for at least one byte and reads at most buf.size() bytes.
  virtual vt::core::Task<vt::core::Result<size_t>> Read(vt::core::Context ctx,
                                                        std::span<char> buf) = 0;
  // Writes all of data; the caller keeps data alive until the write returns.
  virtual vt::core::Task<vt::core::Error> Write(vt::core::Context ctx, std::string_view data) = 0;
  // Writes the pieces one after the other, as Write would write them joined; the caller keeps
  // them alive until the write returns. A connection that cannot gather writes them joined.
  virtual vt::core::Task<vt::core::Error> WriteGathered(vt::core::Context ctx,
                                                        std::span<const std::string_view> pieces);
  // Acknowledges what was received at once instead of leaving the acknowledgement to ride on the
  // next write. A peer that holds a small write while an earlier one is unacknowledged (Nagle's
  // algorithm) would otherwise keep a pipelined answer until this side writes again, or until
  // the delayed acknowledgement's timer fires (tens of milliseconds). A no-op where the transport
  // has no such control.
  virtual void AckReceived() {}
  virtual void Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Opens a connection: context, network name ("tcp"), address ("host:port").
using DialFn = std::function<vt::core::Task<vt::core::Result<ConnPtr>>(
    vt::core::Context ctx, std::string network, std::string address)>;

// One of a few event loops for broker connections, picked by key (key modulo their number): each
// is one thread that reads and writes the connections dialed on it, and the tasks that wait on
// them continue there.
vt::core::asio::any_io_executor ConnLoopFor(uint32_t key);
// True on the thread of one of those loops.
bool OnConnLoop();
// True on the thread of ConnLoopFor(key).
bool OnConnLoopFor(uint32_t key);

// Starts t on the calling thread, where it runs until its first wait: whatever it then waits for
// resumes it on ConnLoopFor(key), as if it had been spawned there. A thread outside the loops
// that hands a loop work it could start itself (writing a request to an idle connection) saves
// the loop's wake-up that way. done runs when t ends, with its exception if it threw.
void SpawnHere(uint32_t key, vt::core::Task<void> t, std::function<void(std::exception_ptr)> done);
// True while SpawnHere starts a task on this thread.
bool StartingHere();

// A TCP connection to address, given up after timeout (0: no limit of its own). It runs on the
// loop of the calling thread when that is one of ConnLoopFor's, else on each loop in turn.
vt::core::Task<vt::core::Result<ConnPtr>> DialTCP(vt::core::Context ctx, std::string address,
                                                  vt::core::Duration timeout);

// A TLS client configuration. By default the broker's certificate is verified against the
// system's roots and its name against the host dialed; turning verification off takes
// insecure_skip_verify. Printing it never shows key material.
struct TLSConfig {
  std::string ca_file;    // PEM roots used instead of the system's
  std::string ca_pem;     // PEM roots given inline (with or instead of ca_file)
  std::string cert_file;  // PEM client certificate chain, for brokers that ask for one
  std::string key_file;
  std::string cert_pem;  // the same given inline
  std::string key_pem;
  std::string server_name;  // the name checked and sent; empty: the host dialed
  bool insecure_skip_verify = false;

  std::string String() const;
};

// The TLS state a dialer uses for every connection, built once from a TLSConfig.
class TLSContext;
// Loads the roots and certificates; logs a warning on logger (when given) if verification is
// off.
vt::core::Result<std::shared_ptr<TLSContext>> NewTLSContext(const TLSConfig& cfg,
                                                            Logger* logger = nullptr);

// DialTCP, then the TLS handshake. A handshake that ends in end of stream returns ErrEOF() bare.
vt::core::Task<vt::core::Result<ConnPtr>> DialTLSConn(vt::core::Context ctx, std::string address,
                                                      std::shared_ptr<TLSContext> tls,
                                                      vt::core::Duration timeout);

}  // namespace zolvane::zir
