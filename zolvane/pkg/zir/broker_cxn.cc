/*
 * Runs a single connection to a Kafka broker, from the dial through ApiVersions and SASL to framed
 * writes, framed reads and teardown. loadConnection returns the live connection of a slot, or
 * dials one and takes it through init before putting it in the slot. A request goes out through
 * writeRequest and its promise is queued by waitResp; the push that finds no reader running starts
 * handleResps, which reads answers in queue order and matches them by correlation ID. Reads and
 * writes run under an ioScope, which ties them to the caller's context, the client's context and a
 * deadline. Teardown goes through die, which acts once and leaves the queued promises to be failed
 * by the reader. The reaping code at the end calls it on connections idle in both directions.
 */
#include "zolvane/pkg/zir/broker_cxn.h"

#include <algorithm>
#include <cstring>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/generated/sasl_authenticate_request.h"
#include "kafkaproto/generated/sasl_authenticate_response.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kbin/kbin.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/net_errors.h"

namespace zolvane::zir {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

namespace {

// Turns a time into a plain integer so that it fits the atomics lastWrite, lastRead and
// throttleUntil. reapConnections compares differences of these values with Duration::count(), so
// both must count in the same unit.
int64_t nanos(TimePoint t) { return t.time_since_epoch().count(); }

// Reads four bytes as a big-endian number: 00 00 01 02 gives 258. Widening to uint32_t before the
// shift keeps a first byte of 0x80 or more from being shifted into the sign bit of an int.
uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Encoded record batches of at least this size are written from their own buffers, after the
// frame's bytes before them, instead of being copied into the frame.
constexpr size_t kSpliceBatchBytes = 4096;

// Room for the frame of a produce request without the batches written from where they lie:
// reserved before encoding, the buffer takes the batches it copies (message sets of old
// versions, small batches) without growing as they come. 0 for other requests.
size_t produceFrameRoom(const kafkaproto::Request& req) {
  // Key 0 is Produce. Comparing the key first spares other requests the dynamic_cast.
  const auto* p =
      req.ApiKey() == 0 ? dynamic_cast<const kafkaproto::ProduceRequest*>(&req) : nullptr;
  if (p == nullptr) return 0;
  // The constants here are allowances for the fields around names and batches, not exact sizes. An
  // estimate that falls short costs a regrowth of the buffer and nothing else.
  size_t n = 64 + (p->TransactionalId ? p->TransactionalId->size() : 0);
  for (const auto& t : p->TopicData) {
    n += 8 + t.Name.size();
    for (const auto& pd : t.PartitionData) {
      n += 16;
      if (!pd.Records) continue;
      // An aliased batch of 4096 bytes adds nothing beyond its allowance because it is written
      // from its own buffer; one of 4095 bytes is copied and so adds 4095.
      if (!pd.Records->aliased() || pd.Records->size() < kSpliceBatchBytes) {
        n += pd.Records->size();
      }
    }
  }
  // At least 64 for a produce request, so writeRequest can take a nonzero result as the sign that
  // it is on the produce path.
  return n;
}

// A failure of our own I/O that the caller's or the client's context, or a deadline, caused.
bool cancelledIO(const Error& err) { return vt::core::Is(err, vt::core::ErrCanceled()); }

}  // namespace

// What the reads (or the writes) of a connection run under, one operation at a time: a context
// that ends with the client's (through the connection's ioBase), kept from one operation to the
// next and made afresh only after one was cut short, so an operation costs no derived context of
// its own. The operation's deadline and its caller's context cut it short by ending that context,
// and only while it is still the operation they were armed for.
struct brokerCxn::ioSlot {
  std::mutex mu;
  Context c;  // under mu; ended (or never made) before the first operation and after a cut
  vt::core::CancelFunc cancel;
  // Raised before use, so the first operation is number 1. Timers and context callbacks carry the
  // number they were armed for, which tells a late one from the running operation.
  uint64_t op = 0;        // counts the operations begun
  bool busy = false;      // an operation runs
  bool timedOut = false;  // the running operation's deadline passed

  // Ends the running operation when it is still op number `which`; false when it is not.
  bool cut(uint64_t which, bool deadline) {
    vt::core::CancelFunc end;
    {
      std::lock_guard lock(mu);
      // The timer of operation 7 firing during operation 8, or after 7 has finished, returns here
      // and leaves the slot's context alone.
      if (!busy || op != which) return false;
      if (deadline) timedOut = true;
      // The next operation makes a context of its own; this one ends outside the lock.
      end = std::move(cancel);
      cancel = nullptr;
      c = Context();
    }
    // Empty when an earlier cut of the same operation already took the function, so a deadline
    // racing a caller's cancellation ends the context once. The second cut can still set timedOut
    // if it is the deadline.
    if (end) end();
    return true;
  }
};

// One read or write: it ends with the caller's context (when it can end), with the client's
// (through the slot's context), and at the deadline, which arms a timer on the client's clock
// for as long as the operation runs.
struct brokerCxn::ioScope {
  // A copy of the slot's context: cut() resets the one in the slot, while the running operation
  // goes on holding the one it was started with, which is the one being ended.
  Context c;
  // Shared with the timer and the caller's callback, so that one running after this scope is gone
  // still has a slot to lock and check.
  std::shared_ptr<ioSlot> slot;
  uint64_t op = 0;
  vt::core::Registration callerReg;
  std::shared_ptr<vt::core::Timer> timer;
  Client* cl;

  // Claims the slot, takes or makes its context, then arms what can cut the operation short. The
  // claim comes first because the callbacks need the operation's number.
  ioScope(brokerCxn* cxn, std::shared_ptr<ioSlot> s, const std::optional<Context>& ctx,
          Duration timeout)
      : slot(std::move(s)), cl(cxn->cl) {
    {
      std::unique_lock lock(slot->mu);
      if (slot->busy) {
        // Operations of one direction follow one another; should two ever overlap, the second
        // runs under a slot of its own rather than share the first one's cancellation.
        lock.unlock();
        slot = std::make_shared<ioSlot>();
        lock = std::unique_lock(slot->mu);
      }
      slot->busy = true;
      slot->timedOut = false;
      op = ++slot->op;
      // The last operation's context is used again while it has not ended. A cut clears cancel,
      // which forces a new context here.
      if (!slot->cancel || slot->c.IsDone()) {
        auto made = vt::core::WithCancel(cxn->ioBase);
        slot->c = made.first;
        slot->cancel = made.second;
      }
      c = slot->c;
    }
    // The false passed to cut() keeps a caller's cancellation from counting as a deadline. The
    // slot's lock has been released by now, so a callback that runs at once can take it.
    if (ctx && ctx->CanEnd()) {
      callerReg = ctx->OnDone([s = slot, which = op] { s->cut(which, false); });
    }
    arm(timeout);
  }
  ioScope(const ioScope&) = delete;
  // Stopping the timer may come too late for a callback that has already started. Clearing busy
  // under the lock covers that case, since cut() then finds no operation to end. An uncut context
  // stays in the slot for the next operation.
  ~ioScope() {
    if (timer) timer->Stop();
    callerReg.Reset();
    std::lock_guard lock(slot->mu);
    slot->busy = false;
    slot->timedOut = false;
  }

  bool timedOut() const {
    std::lock_guard lock(slot->mu);
    return slot->timedOut;
  }

  // Moves the deadline to now + timeout (none for 0); a deadline that has passed stays passed.
  void arm(Duration timeout) {
    // The old timer goes first, so an operation has one deadline at a time. discard() calls this
    // again in mid-operation, once the size of an answer has arrived.
    if (timer) timer->Stop();
    timer.reset();
    if (timeout <= Duration(0) || timedOut()) return;
    timer = cl->clock->AfterFunc(timeout, [s = slot, which = op] { s->cut(which, true); });
  }

  // What a failed operation reports: the deadline, the client's close or the caller's context
  // when one of them ended it, else the error itself. A caller's context that ended for its own
  // deadline is reported as the connection reports an operation begun after it ended.
  Error mapErr(const std::optional<Context>& ctx, const Error& err, const char* op,
               const std::string& addr) const {
    // Errors other than cancellations pass unchanged, so a connection reset is not reported as a
    // timeout even if the deadline passes at the same moment. For cancellations the deadline is
    // asked first, then the client, then the caller; when several have ended, the first in that
    // order names the error.
    if (!err || !cancelledIO(err)) return err;
    if (timedOut()) return NewTimeoutOpError(op, "tcp", addr);
    if (cl->ctx.IsDone()) return ErrClientClosed();
    if (ctx && ctx->IsDone()) {
      Error cause = ctx->Err();
      // A plain cancellation goes back bare. Another cause, such as the caller's own deadline, is
      // wrapped with the operation and the address below.
      if (vt::core::Is(cause, vt::core::ErrCanceled())) return cause;
      return NewOpError(op, "tcp", addr, cause);
    }
    return err;
  }
};

brokerCxn::brokerCxn(Client* c, broker* br, std::string a, ConnPtr cn)
    : conn(std::move(cn)), cl(c), b(br), addr(std::move(a)) {
  // Both activity times start at the present, so the reaper does not take a new connection for one
  // that has been idle since the epoch.
  int64_t now = nanos(cl->clock->Now());
  lastWrite.store(now);
  lastRead.store(now);
  // The slots' contexts derive from this one, so the destructor ends them with a single call and
  // leaves the client's context alone.
  auto base = vt::core::WithCancel(cl->ctx);
  ioBase = base.first;
  ioBaseCancel = base.second;
  readSlot_ = std::make_shared<ioSlot>();
  writeSlot_ = std::make_shared<ioSlot>();
}

brokerCxn::~brokerCxn() { ioBaseCancel(); }

// ---- Set-up ----

Task<Result<std::shared_ptr<brokerCxn>>> broker::loadConnection(Context ctx,
                                                                const kafkaproto::Request& req) {
  cxnSlot s = connectionSlot(req);
  std::shared_ptr<brokerCxn> cur = slot(s);
  // A dead connection stays in its slot until it is replaced below, so finding one there is not
  // enough; its dead flag decides.
  if (cur && !cur->dead.load()) co_return cur;

  // A request whose context cannot end dials under the client's, so that closing the client
  // ends the dial.
  Result<ConnPtr> conn = co_await connect(ctx.CanEnd() ? ctx : cl->ctx);
  if (!conn.ok()) co_return conn.error();
  auto cxn = std::make_shared<brokerCxn>(cl, this, addr, *conn);
  cxn->slot = s;
  // The broker passes a reference to itself because init may start a discard task that has to keep
  // it alive.
  Error err = co_await cxn->init(s == cxnSlot::produce, shared_from_this());
  if (err) {
    cl->logKV(LogLevelDebug, "connection initialization failed", "addr", addr, "broker",
              logID(meta.NodeID), "err", err);
    // The connection is in no slot yet, so the reaper would not find it. Closing it here also runs
    // the disconnect hook that answers the connect hook.
    cxn->die();
    co_return err;
  }
  cl->logKV(LogLevelDebug, "connection initialized successfully", "addr", addr, "broker",
            logID(meta.NodeID));
  {
    // Stored after init has succeeded, so a request that finds a connection here need not wait for
    // versions or SASL. reapConnections walks the slots under the same lock.
    std::lock_guard lock(reapMu);
    slotRef(s) = cxn;
  }
  co_return cxn;
}

// Dials and tells the connect hooks the outcome before it looks at the error, so failed attempts
// are reported too, with a null connection.
Task<Result<ConnPtr>> broker::connect(Context ctx) {
  cl->logKV(LogLevelDebug, "opening connection to broker", "addr", addr, "broker",
            logID(meta.NodeID));
  TimePoint start = cl->clock->Now();
  // Dialed on the broker's loop, whoever asks (a caller writing its own request asks from its
  // own thread): the connection then lives on the loop its response task runs on, and each read
  // goes on in place instead of hopping to another loop's thread and back.
  Result<ConnPtr> conn = co_await vt::core::asio::co_spawn(loop, cl->cfg.dialFn(ctx, "tcp", addr),
                                                           vt::core::asio::use_awaitable);
  Duration took = cl->clock->Since(start);
  Error err = conn.ok() ? Error() : conn.error();
  Conn* raw = conn.ok() ? conn->get() : nullptr;
  cl->cfg.hooks.eachOf<HookBrokerConnect>(
      [&](HookBrokerConnect* h) { h->OnBrokerConnect(meta, took, raw, err); });
  if (err) {
    // Cancellation is normal when a client closes, so it is kept out of the warnings. The text
    // match catches dialers that report it as a message without wrapping ErrCanceled.
    bool cancelled = vt::core::Is(err, ErrClientClosed()) ||
                     vt::core::Is(err, vt::core::ErrCanceled()) ||
                     err.message().find("operation was canceled") != std::string::npos;
    if (!cancelled && vt::core::Is(err, vt::core::ErrEOF())) {
      cl->logKV(
          LogLevelWarn,
          "unable to open connection to broker due to an immediate EOF, which often means the "
          "client is using TLS when the broker is not expecting it (is TLS misconfigured?)",
          "addr", addr, "broker", logID(meta.NodeID), "err", err);
      // The error type carries the suspected cause, here TLS. handleResp uses the same type with
      // SASL as the cause.
      co_return ErrFirstReadEOF::New(firstReadTLS, err);
    }
    if (!cancelled) {
      cl->logKV(LogLevelWarn, "unable to open connection to broker", "addr", addr, "broker",
                logID(meta.NodeID), "err", err);
    }
    co_return Errorf("unable to dial: %w", err);
  }
  cl->logKV(LogLevelDebug, "connection opened to broker", "addr", addr, "broker",
            logID(meta.NodeID));
  co_return conn;
}

// Makes a dialed connection usable: versions, then SASL, then the discard task. The order matters
// because sasl() takes the handshake version from the table that requestAPIVersions stores.
Task<Error> brokerCxn::init(bool isProduceCxn, std::shared_ptr<broker> keep) {
  // Errors that a shutdown or a retry accounts for are not logged as errors here; loadConnection
  // still logs them at debug level.
  auto quiet = [](const Error& e) {
    return vt::core::Is(e, ErrClientClosed()) || isRetryableBrokerErr(e);
  };
  // The versions belong to the broker, so its later connections skip this exchange. Key 18 is
  // ApiVersions: when configured maximums leave it out, nothing is sent and a table fresh from
  // newBrokerVersions() is stored.
  if (!b->loadVersions()) {
    if (!cl->cfg.maxVersions || cl->cfg.maxVersions->HasKey(18)) {
      Error err = co_await requestAPIVersions();
      if (err) {
        if (!quiet(err)) {
          cl->logKV(LogLevelError, "unable to request api versions", "broker",
                    logID(b->meta.NodeID), "err", err);
        }
        co_return err;
      }
    } else {
      b->storeVersions(newBrokerVersions());
    }
  }
  Error err = co_await sasl();
  if (err) {
    if (!quiet(err)) {
      cl->logKV(LogLevelError, "unable to initialize sasl", "broker", logID(b->meta.NodeID), "err",
                err);
    }
    co_return err;
  }
  // With acks 0 no promise waits for produce answers, so discard() does the reading. It starts
  // last because it shares the read buffer with the exchanges above and would take their answers.
  if (isProduceCxn && cl->cfg.acks.val == 0) {
    cl->spawnOn(b->loop, discard(shared_from_this(), keep));
  }
  co_return Error();
}

Task<Error> brokerCxn::requestAPIVersions() {
  int16_t maxVersion = 3;
  if (cl->cfg.maxVersions) {
    auto known = cl->cfg.maxVersions->LookupMaxKeyVersion(18);
    if (known.second && known.first >= 0) maxVersion = known.first;
  }
  // The codec writes no ApiVersions version above the highest it knows.
  maxVersion = std::min<int16_t>(maxVersion, kafkaproto::ApiVersionsRequest::kMaxVersion);
  // Runs at most twice. Both ways of going round again set the version to 0, and at version 0 the
  // same conditions return an error instead.
  for (;;) {
    kafkaproto::ApiVersionsRequest req;
    req.SetVersion(maxVersion);
    req.ClientSoftwareName = cl->cfg.softwareName;
    req.ClientSoftwareVersion = cl->cfg.softwareVersion;
    cl->logKV(LogLevelDebug, "issuing api versions request", "broker", logID(b->meta.NodeID),
              "version", static_cast<int64_t>(maxVersion));
    // Set-up requests bypass the response queue: the connection is not published yet, so this task
    // can read the answer itself. Passing no context also skips the throttle wait in writeRequest.
    writeResult wr = co_await writeRequest(std::nullopt, cl->clock->Now(), req);
    if (wr.encodeErr) co_return wr.encodeErr;
    if (wr.writeErr) {
      // The end-to-end hook normally runs in readResponse, which a failed write does not reach, so
      // the report is made here.
      hookWriteE2E(18, wr.bytesWritten, wr.writeWait, wr.timeToWrite, wr.writeErr);
      co_return wr.writeErr;
    }
    connTimeouter::rw t = cl->connTimeouter.timeouts(req);
    // The flexible header flag is false even for version 3: Kafka keeps the old response header
    // for ApiVersions, so that a client can read the answer before it knows what the broker
    // supports.
    Result<respBody> body =
        co_await readResponse(std::nullopt, 18, maxVersion, wr.corrID, false, t.r, wr.bytesWritten,
                              wr.writeWait, wr.timeToWrite, wr.readEnqueue);
    if (!body.ok()) {
      // A TLS listener that drops a plaintext client answers nothing at all: say so rather
      // than report a bare end of stream.
      if (body.error().SameAs(vt::core::ErrEOF())) {
        co_return Errorf(
            "broker closed the connection without answering ApiVersions, the first request on a "
            "new connection, which happens if the broker expects TLS and the client does not use "
            "it: %w",
            body.error());
      }
      co_return body.error();
    }
    const std::string_view raw = body->view();
    if (raw.size() < 2) {
      co_return Errorf("invalid length %d short response from ApiVersions request", raw.size());
    }
    kafkaproto::ApiVersionsResponse resp;
    resp.SetVersion(maxVersion);
    // The answer starts with a big-endian error code, and 35 is UNSUPPORTED_VERSION. It is looked
    // at before decoding because a broker that does not know the version may answer in another
    // layout; the length check above makes raw[1] readable.
    if (static_cast<unsigned char>(raw[1]) == 35) {
      if (maxVersion == 0) {
        co_return Error(
            "broker replied with UNSUPPORTED_VERSION to an ApiVersions request of "
            "version 0");
      }
      static const std::string kShort("\x00\x23\x00\x00\x00\x00", 6);
      static const std::string kShortThrottle("\x00\x23\x00\x00\x00\x00\x00\x00\x00\x00", 10);
      // These two answers hold the error code and zeros, so there is no version list to use and
      // the request is repeated at version 0.
      if (raw == kShort || raw == kShortThrottle) {
        cl->logKV(LogLevelDebug,
                  "broker does not know our ApiVersions version, downgrading to version 0 and "
                  "retrying",
                  "broker", logID(b->meta.NodeID));
        maxVersion = 0;
        continue;
      }
      // A longer answer with this code may still list the broker's versions in the layout of
      // version 0, which saves a second request if it decodes.
      resp.SetVersion(0);
    }
    if (Error err = resp.ReadFrom(raw)) {
      // Some brokers answer a version they do not know in a form of their own: ask again at
      // version 0, which every broker answers in its one form.
      if (static_cast<unsigned char>(raw[1]) == 35 && maxVersion > 0) {
        cl->logKV(LogLevelDebug,
                  "broker does not know our ApiVersions version, downgrading to version 0 and "
                  "retrying",
                  "broker", logID(b->meta.NodeID));
        maxVersion = 0;
        continue;
      }
      co_return Errorf("unable to read ApiVersions response: %w", err);
    }
    if (resp.ApiKeys.empty())
      co_return Error("ApiVersions response invalidly contained no ApiKeys");
    auto v = newBrokerVersions();
    for (const auto& k : resp.ApiKeys) {
      // Keys beyond the table, which a newer broker may list, are skipped rather than written past
      // its end.
      if (k.ApiKey >= 0 && k.ApiKey < static_cast<int16_t>(v->len())) {
        v->versions[k.ApiKey] = k.MaxVersion;
      }
    }
    b->storeVersions(v);
    co_return Error();
  }
}

// Settles on a mechanism, then authenticates with it. The first configured one is offered first;
// if the broker refuses it, another that the broker lists is tried once. The handshake also fixes
// the form of what follows: after version 1 tokens travel in SaslAuthenticate requests, otherwise
// as bare length-prefixed bytes.
Task<Error> brokerCxn::sasl() {
  const auto& mechs = cl->cfg.sasls;
  if (mechs.empty()) co_return Error();
  std::shared_ptr<const sasl::Mechanism> mech = mechs.front();
  bool retried = false;
  bool authenticate = false;
  for (;;) {
    std::shared_ptr<const brokerVersions> v = b->loadVersions();
    // Key 17 is SaslHandshake. With no table the version is -1, and a negative version, like
    // GSSAPI, skips the handshake and leads to bare tokens.
    int16_t hsVersion = v ? v->versions[17] : -1;
    if (mech->Name() == "GSSAPI" || hsVersion < 0) {
      authenticate = false;
      break;
    }
    kafkaproto::SaslHandshakeRequest req;
    req.SetVersion(std::min<int16_t>(hsVersion, kafkaproto::SaslHandshakeRequest::kMaxVersion));
    req.Mechanism = mech->Name();
    cl->logKV(LogLevelDebug, "issuing SASLHandshakeRequest", "broker", logID(b->meta.NodeID));
    writeResult wr = co_await writeRequest(std::nullopt, cl->clock->Now(), req);
    if (wr.encodeErr) co_return wr.encodeErr;
    if (wr.writeErr) {
      hookWriteE2E(17, wr.bytesWritten, wr.writeWait, wr.timeToWrite, wr.writeErr);
      co_return wr.writeErr;
    }
    connTimeouter::rw t = cl->connTimeouter.timeouts(req);
    Result<respBody> body =
        co_await readResponse(std::nullopt, 17, req.GetVersion(), wr.corrID, false, t.r,
                              wr.bytesWritten, wr.writeWait, wr.timeToWrite, wr.readEnqueue);
    if (!body.ok()) co_return body.error();
    kafkaproto::SaslHandshakeResponse resp;
    resp.SetVersion(req.GetVersion());
    if (Error err = resp.ReadFrom(body->view())) co_return err;
    Error err = kerr::ErrorForCode(resp.ErrorCode);
    if (!err) {
      authenticate = req.GetVersion() == 1;
      break;
    }
    if (vt::core::Is(err, kerr::UnsupportedSaslMechanism()) && !retried) {
      std::shared_ptr<const sasl::Mechanism> next;
      // Entry 0 has just been refused, so the search starts at 1. The configured order decides,
      // not the broker's, and retried limits the loop to two handshakes.
      for (size_t i = 1; i < mechs.size() && !next; ++i) {
        for (const std::string& supported : resp.Mechanisms) {
          if (supported == mechs[i]->Name()) {
            next = mechs[i];
            break;
          }
        }
      }
      if (next) {
        mech = next;
        retried = true;
        continue;
      }
    }
    co_return err;
  }
  cl->logKV(LogLevelDebug, "beginning sasl authentication", "broker", logID(b->meta.NodeID), "addr",
            addr, "mechanism", mech->Name(), "authenticate", authenticate);
  // doSasl takes the mechanism from this member, so it has to be set first.
  mechanism = mech;
  co_return co_await doSasl(authenticate);
}

// Trades tokens with the broker until the session is done and has nothing left to send. A round
// sends clientWrite, reads the challenge and hands it to the session, whose reply is the next
// clientWrite. A mechanism with no opening token is refused, as the client has to speak first
// here. A lifetime announced by the broker becomes expiry.
Task<Error> brokerCxn::doSasl(bool authenticate) {
  Result<sasl::Start> started = co_await mechanism->Authenticate(cl->ctx, addr);
  if (!started.ok()) co_return started.error();
  std::shared_ptr<sasl::Session> session = started->session;
  std::string clientWrite = std::move(started->msg);
  if (clientWrite.empty()) {
    co_return Errorf("unexpected server-write sasl with mechanism %s", mechanism->Name());
  }
  TimePoint prereq = cl->clock->Now();
  int64_t lifetimeMillis = 0;
  kafkaproto::SaslAuthenticateRequest probe;
  connTimeouter::rw t = cl->connTimeouter.timeouts(probe);
  int step = -1;
  bool done = false;
  // A session that is done but still has a token gets one more round, which writes it, reads
  // nothing and leaves clientWrite empty. While the session is not done, an empty token is sent as
  // well.
  while (!done || !clientWrite.empty()) {
    ++step;
    const bool doneAtStart = done;
    std::string challenge;
    if (!authenticate) {
      // A bare token has no request header and no correlation ID, so it goes through writeConn and
      // readConn directly rather than through writeRequest and readResponse.
      auto buf = cl->bufPool.Get();
      kbin::AppendInt32(buf->b, static_cast<int32_t>(clientWrite.size()));
      buf->b += clientWrite;
      cl->logKV(LogLevelDebug, "issuing raw sasl authenticate", "broker", logID(b->meta.NodeID),
                "addr", addr, "step", static_cast<int64_t>(step));
      writeResult wr = co_await writeConn(std::nullopt, buf->b, t.w, cl->clock->Now());
      cl->bufPool.Put(std::move(buf));
      if (wr.writeErr) co_return wr.writeErr;
      if (!done) {
        readResult rr = co_await readConn(std::nullopt, t.r, cl->clock->Now());
        if (rr.err) co_return rr.err;
        challenge = std::string(rr.buf->view());
      }
    } else {
      kafkaproto::SaslAuthenticateRequest req;
      std::shared_ptr<const brokerVersions> v = b->loadVersions();
      int16_t version = v ? v->versions[36] : 0;
      version = std::clamp<int16_t>(version, 0, kafkaproto::SaslAuthenticateRequest::kMaxVersion);
      req.SetVersion(version);
      req.AuthBytes = clientWrite;
      cl->logKV(LogLevelDebug, "issuing SASLAuthenticate", "broker", logID(b->meta.NodeID),
                "version", static_cast<int64_t>(version), "step", static_cast<int64_t>(step));
      // Taken anew for each request, so the latency worked out below starts at the latest one and
      // not at the start of the whole exchange.
      prereq = cl->clock->Now();
      writeResult wr = co_await writeRequest(std::nullopt, prereq, req);
      if (wr.encodeErr) co_return wr.encodeErr;
      // When done is set no answer is read, so readResponse will not run the end-to-end hook and a
      // successful write is reported here too.
      if (wr.writeErr || done) {
        hookWriteE2E(36, wr.bytesWritten, wr.writeWait, wr.timeToWrite, wr.writeErr);
      }
      if (wr.writeErr) co_return wr.writeErr;
      if (!done) {
        // SaslAuthenticate answers have the flexible header from version 2 on.
        Result<respBody> body =
            co_await readResponse(std::nullopt, 36, version, wr.corrID, version >= 2, t.r,
                                  wr.bytesWritten, wr.writeWait, wr.timeToWrite, wr.readEnqueue);
        if (!body.ok()) co_return body.error();
        kafkaproto::SaslAuthenticateResponse resp;
        resp.SetVersion(version);
        if (Error err = resp.ReadFrom(body->view())) co_return err;
        if (Error err = kerr::ErrorForCode(resp.ErrorCode)) {
          if (resp.ErrorMessage && !resp.ErrorMessage->empty()) {
            co_return Errorf("%s: %w", *resp.ErrorMessage, err);
          }
          co_return err;
        }
        challenge = std::string(resp.AuthBytes.view());
        lifetimeMillis = resp.SessionLifetimeMs;
      }
    }
    clientWrite.clear();
    if (!doneAtStart) {
      Result<sasl::Step> next = co_await session->Challenge(std::move(challenge));
      if (!next.ok()) co_return next.error();
      done = next->done;
      clientWrite = std::move(next->msg);
    }
  }

  // expiry is set earlier than the broker's limit, so that the session is renewed before the
  // broker ends it. The margin is the larger of a random share of the lifetime and a floor of one
  // second, or 1.1 times the last round trip if that is longer: a trip of 2000 ms gives a floor of
  // 2200 ms.
  if (lifetimeMillis > 0) {
    int64_t minPessimismMillis = 1000;
    int64_t sincePrereq =
        std::chrono::duration_cast<std::chrono::milliseconds>(cl->clock->Since(prereq)).count();
    double latencyMillis = 1.1 * static_cast<double>(sincePrereq);
    if (latencyMillis > 1000) minPessimismMillis = static_cast<int64_t>(latencyMillis);
    double random = 0;
    cl->rng([&](std::mt19937_64& g) {
      do {
        // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53,
        // which gives an even spread from 0 up to but not including 1.
        random = static_cast<double>(g() >> 11) * 0x1p-53;
      } while (random >= 1);
    });
    // The share lies between 2% and 5%, which spreads out the renewals of connections opened
    // together. For one hour and random 0.5 it is 3.5%, or 126000 ms, leaving 3474000 ms. For
    // 10000 ms it would be 350 ms, so the floor of 1000 ms wins and 9000 ms remain.
    double maxPessimismMillis = static_cast<double>(lifetimeMillis) * (0.05 - 0.03 * random);
    double usePessimismMillis = std::max(maxPessimismMillis, double(minPessimismMillis));
    int64_t useLifetimeMillis = static_cast<int64_t>(double(lifetimeMillis) - usePessimismMillis);
    TimePoint now = cl->clock->Now();
    expiry = now + std::chrono::milliseconds(useLifetimeMillis);
    cl->logKV(LogLevelDebug, "sasl has a limited lifetime", "broker", logID(b->meta.NodeID),
              "session_lifetime", Duration(std::chrono::milliseconds(lifetimeMillis)),
              "lifetime_pessimism",
              Duration(std::chrono::nanoseconds(static_cast<int64_t>(usePessimismMillis * 1e6))),
              "reauthenticate_in", Duration(*expiry - now));
  }
  co_return Error();
}

// ---- I/O ----

Task<brokerCxn::writeResult> brokerCxn::writeRequest(std::optional<Context> ctx,
                                                     TimePoint enqueuedForWritingAt,
                                                     const kafkaproto::Request& req) {
  writeResult out;
  // Set-up exchanges pass no context and go out despite a throttle; other writes wait until
  // throttleUntil has passed.
  if (ctx) {
    int64_t until = throttleUntil.load();
    int64_t now = nanos(cl->clock->Now());
    if (until > now) {
      Duration wait(until - now);
      // Local copies for the [=] capture below: naming the members inside the lambda would capture
      // this instead of their values.
      vt::core::Event dead_ev = deadCh;
      Context client = cl->ctx;
      Context caller = *ctx;
      vt::core::Clock* clk = cl->clock;
      // 0: the throttle passed; the others name what ended the wait. The first source to claim
      // it wins.
      auto which = std::make_shared<std::atomic<int>>(-1);
      std::function<void(const std::shared_ptr<vt::core::detail::WaitState>&)> arm =
          [=](const std::shared_ptr<vt::core::detail::WaitState>& st_in) {
            std::shared_ptr<vt::core::detail::WaitState> st = st_in;
            auto fire = [st, which](int w) {
              // A failed exchange overwrites its first argument, so each call uses a local of its
              // own. The one call that turns -1 into its code completes the wait; later ones
              // change nothing.
              int none = -1;
              if (which->compare_exchange_strong(none, w)) st->Complete({});
            };
            st->KeepTimer(clk->AfterFunc(wait, [fire] { fire(0); }));
            // A source may fire while it is being registered. The checks of done() then skip the
            // remaining registrations.
            if (!st->done()) st->Keep(dead_ev.OnSet([fire] { fire(1); }));
            if (!st->done()) st->Keep(client.OnDone([fire] { fire(2); }));
            if (!st->done()) st->Keep(caller.OnDone([fire] { fire(3); }));
          };
      co_await vt::core::AwaitSignal(std::move(arm));
      int w = which->load();
      if (w > 0) {
        out.writeWait = cl->clock->Since(enqueuedForWritingAt);
        // The caller's context may have ended because the client closed, so code 3 is also
        // reported as a close when the client's context is done.
        out.writeErr = w == 1                       ? errChosenBrokerDead()
                       : w == 2 || cl->ctx.IsDone() ? ErrClientClosed()
                                                    : ctx->Err();
        co_return out;
      }
    }
  }
  const size_t produceRoom = produceFrameRoom(req);
  // A produce frame takes the buffer kept on the connection, so the room grown for it serves the
  // next produce request. The move leaves null behind; a first write, or one that overlaps
  // another, falls back to the pool below.
  std::unique_ptr<connBuffer> buf;
  if (produceRoom > 0) {
    std::lock_guard lock(produceBufMu);
    buf = std::move(produceBuf);
  }
  // A buffer goes back where it came from: a produce buffer to the connection, else the pool.
  auto giveBack = [this, produce = produceRoom > 0](std::unique_ptr<connBuffer> b) {
    if (!produce) {
      cl->bufPool.Put(std::move(b));
      return;
    }
    // The next request appends to what the buffer holds, so it must go back empty.
    b->b.clear();
    std::lock_guard lock(produceBufMu);
    produceBuf = std::move(b);
  };
  if (!buf) buf = cl->bufPool.Get();
  if (produceRoom > 0) {
    buf->b.reserve(buf->b.size() + produceRoom + (cl->cfg.id ? cl->cfg.id->size() : 0));
  }
  // A produce request's batches stay in the buffers they were encoded into: the frame is
  // written around them.
  std::vector<kafkaproto::wire::Splice> splices;
  Error encodeErr = produceRoom > 0 ? cl->reqFormatter.appendRequestSpliced(
                                          buf->b, req, corrID, kSpliceBatchBytes, splices)
                                    : cl->reqFormatter.appendRequest(buf->b, req, corrID);
  if (encodeErr) {
    // Nothing went out: the connection stays usable, the request fails as it stands.
    giveBack(std::move(buf));
    // Reported apart from writeErr, so callers can tell a request that does not encode from a
    // broken connection. corrID has not moved, and the next request takes the same number.
    out.encodeErr = Errorf("unable to encode %s v%d: %w", requestName(req.ApiKey()),
                           req.GetVersion(), encodeErr);
    co_return out;
  }
  // A frame without splices is one piece: no list to allocate for it.
  std::vector<std::string_view> pieces;
  const std::string_view frame(buf->b);
  std::span<const std::string_view> toWrite(&frame, 1);
  if (!splices.empty()) {
    // A splice marks the offset in the frame where a batch belongs. With a frame of 100 bytes and
    // one batch at offset 60, the pieces are frame bytes 0 to 59, the batch, and bytes 60 to 99. n
    // splices make 2n + 1 pieces.
    pieces.reserve(2 * splices.size() + 1);
    size_t at = 0;
    for (const kafkaproto::wire::Splice& sp : splices) {
      pieces.push_back(frame.substr(at, sp.at - at));
      pieces.push_back(sp.bytes);
      at = sp.at;
    }
    pieces.push_back(frame.substr(at));
    toWrite = pieces;
  }
  connTimeouter::rw t = cl->connTimeouter.timeouts(req);
  out = co_await writeConn(ctx, toWrite, t.w, enqueuedForWritingAt);
  // toWrite points into this buffer, so it can be given back no earlier than the end of the write.
  giveBack(std::move(buf));
  const int16_t key = req.ApiKey();
  cl->cfg.hooks.eachOf<HookBrokerWrite>([&](HookBrokerWrite* h) {
    h->OnBrokerWrite(b->meta, key, out.bytesWritten, out.writeWait, out.timeToWrite, out.writeErr);
  });
  if (cl->logs(LogLevelDebug)) {
    cl->logKV(LogLevelDebug, vt::core::Sprintf("wrote %s v%d", requestName(key), req.GetVersion()),
              "broker", logID(b->meta.NodeID), "bytes_written", out.bytesWritten, "write_wait",
              out.writeWait, "time_to_write", out.timeToWrite, "err", out.writeErr);
  }
  if (out.writeErr) {
    out.corrID = 0;
    co_return out;
  }
  out.corrID = corrID;
  // Wraps from 2147483647 to 0, so IDs stay non-negative. The counter moves on after a successful
  // write and is used here without a lock, so requests on one connection must be written one after
  // another.
  corrID = corrID == std::numeric_limits<int32_t>::max() ? 0 : corrID + 1;
  co_return out;
}

Task<brokerCxn::writeResult> brokerCxn::writeConn(std::optional<Context> ctx, std::string_view buf,
                                                  Duration timeout,
                                                  TimePoint enqueuedForWritingAt) {
  // The span refers to the parameter buf in this coroutine's frame. Awaiting here, instead of
  // returning the other task, keeps that frame alive until the write is over.
  co_return co_await writeConn(std::move(ctx), std::span<const std::string_view>(&buf, 1), timeout,
                               enqueuedForWritingAt);
}

Task<brokerCxn::writeResult> brokerCxn::writeConn(std::optional<Context> ctx,
                                                  std::span<const std::string_view> pieces,
                                                  Duration timeout,
                                                  TimePoint enqueuedForWritingAt) {
  // Tells the reaper that a write is under way, since a long one leaves lastWrite old.
  writing.store(true);
  writeResult out;
  {
    ioScope io(this, writeSlot_, ctx, timeout);
    TimePoint start = cl->clock->Now();
    size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    Error err;
    if (pieces.size() == 1) {
      err = co_await conn->Write(io.c, pieces.front());
    } else {
      err = co_await conn->WriteGathered(io.c, pieces);
    }
    // The end of the write is where the wait for the answer begins; readResponse takes this time
    // to work out the read wait.
    out.readEnqueue = cl->clock->Now();
    out.writeWait = start - enqueuedForWritingAt;
    out.timeToWrite = out.readEnqueue - start;
    // A failed write counts as 0 bytes, even if part of it went out.
    out.bytesWritten = err ? 0 : static_cast<int64_t>(total);
    out.writeErr = io.mapErr(ctx, err, "write", addr);
  }
  // Updated before writing is cleared, so the time is already fresh when the flag drops.
  lastWrite.store(nanos(cl->clock->Now()));
  writing.store(false);
  co_return out;
}

// Reads until at least n unread bytes lie in rbuf_ between rpos_ and rend_. n must fit the buffer;
// callers here ask for the 4 size bytes. A read takes whatever the free room holds, so it may
// bring in part of the body or later answers, which stay buffered for drain() or the next call.
Task<Error> brokerCxn::fill(const Context& c, size_t n) {
  if (rbuf_.size() < kReadChunk) rbuf_.resize(kReadChunk);
  while (buffered() < n) {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
    } else if (rend_ == rbuf_.size()) {
      // Unread bytes at the very end leave no room, so they move to the front; the ranges may
      // overlap, hence memmove. In a buffer of 8 with rpos_ 6 and rend_ 8, two bytes move and 6
      // are free for the read.
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    Result<size_t> r =
        co_await conn->Read(c, std::span<char>(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!r.ok()) co_return r.error();
    rend_ += *r;
  }
  co_return Error();
}

// Appends up to n bytes that are already buffered to dst, without touching the connection, and
// returns how many. Fewer than n means that rbuf_ is now empty, so the caller can read the rest
// straight into its own buffer without losing the order of the stream.
template <class Buf>
size_t brokerCxn::drain(Buf& dst, size_t n) {
  size_t take = std::min(n, buffered());
  dst.append(rbuf_.data() + rpos_, take);
  rpos_ += take;
  return take;
}

// Refuses a negative size or one above the configured limit before memory is set aside for it. An
// oversized value often means that another protocol is spoken on the port, so the same four bytes
// are looked at again to give a more useful error.
Result<int32_t> brokerCxn::parseReadSize(const unsigned char size[4]) const {
  int32_t n = static_cast<int32_t>(be32(size));
  if (n < 0) return Errorf("invalid negative response size %d", n);
  const int32_t limit = cl->cfg.maxBrokerReadBytes;
  if (n <= limit) return n;
  // Read as a size, these four letters are 1213486160. With a limit that high they would have been
  // accepted above as an ordinary size.
  if (std::memcmp(size, "HTTP", 4) == 0) {
    return Errorf(
        "invalid large response size %d > limit %d; the four size bytes are 'HTTP' in ascii, the "
        "beginning of an HTTP response; is your broker port correct?",
        n, limit);
  }
  // A TLS record starts with its type, 21 for an alert, and a two-byte version. The bytes 15 03 01
  // 00 read as the size 352518400 and are reported here as TLS v1.0.
  uint16_t tlsVersion = static_cast<uint16_t>(size[1] << 8 | size[2]);
  if (size[0] == 21 && (tlsVersion & 0x0300) != 0) {
    std::string name;
    switch (tlsVersion) {
      case 0x0300:
        name = "SSL v3";
        break;
      case 0x0301:
        name = "TLS v1.0";
        break;
      case 0x0302:
        name = "TLS v1.1";
        break;
      case 0x0303:
        name = "TLS v1.2";
        break;
      case 0x0304:
        name = "TLS v1.3";
        break;
      default:
        name = vt::core::Sprintf("unknown TLS version (hex %x)", tlsVersion);
    }
    return Errorf(
        "invalid large response size %d > limit %d; the first three bytes received appear to be a "
        "tls alert record for %s; is this a plaintext connection speaking to a tls endpoint?",
        n, limit, name);
  }
  return Errorf("invalid large response size %d > limit %d", n, limit);
}

// Reads one frame, a four-byte size and that many bytes, into a pooled buffer. When the body
// breaks off, buf holds the part that arrived, and when the size fails it is null, so callers must
// look at err first.
Task<brokerCxn::readResult> brokerCxn::readConn(std::optional<Context> ctx, Duration timeout,
                                                TimePoint enqueuedForReadingAt) {
  reading.store(true);
  readResult out;
  {
    ioScope io(this, readSlot_, ctx, timeout);
    TimePoint start = cl->clock->Now();
    out.readWait = start - enqueuedForReadingAt;
    Error err = co_await fill(io.c, 4);
    if (!err) {
      unsigned char size[4];
      std::memcpy(size, rbuf_.data() + rpos_, 4);
      rpos_ += 4;
      out.nread = 4;
      Result<int32_t> n = parseReadSize(size);
      if (!n.ok()) {
        err = n.error();
      } else {
        const size_t want = static_cast<size_t>(*n);
        out.buf = takePooled(responseBuffers());
        pooledBuffer& body = *out.buf;
        // What fill() took in beyond the size comes first. If the body needs more, rbuf_ is empty
        // after this and the loop can read from the connection directly.
        drain(body, want);
        // The body grows with what arrives: each step adds at most the room the recycled buffer
        // has or what is held already (4 KiB at first), so an announced size costs nothing
        // until its bytes are there. Reads fill the room a step made before the next step.
        size_t have = body.size();
        while (have < want) {
          // Grown once the room already made is full. Starting with no spare capacity, a body of
          // 20000 bytes is sized 4096, 8192, 16384 and then 20000, as long as the capacity does
          // not run ahead of the size.
          if (have == body.size()) {
            body.resize(have + std::min(want - have,
                                        std::max({have, body.capacity() - have, size_t{4096}})));
          }
          Result<size_t> r =
              co_await conn->Read(io.c, std::span<char>(body.data() + have, body.size() - have));
          if (!r.ok()) {
            err = r.error();
            break;
          }
          have += *r;
        }
        // Cuts off room that was made but not filled when a read failed.
        body.resize(have);
        out.nread += static_cast<int64_t>(have);
      }
    }
    out.timeToRead = cl->clock->Since(start);
    out.err = io.mapErr(ctx, err, "read", addr);
    // With more answers awaited on the connection, the broker may hold the next one until this
    // one is acknowledged: acknowledged now, unless a request for this connection is already
    // queued, whose write carries the acknowledgement (an acknowledgement of its own per answer
    // is a system call here and a packet for the broker to take in).
    if (!out.err && moreAwaited() && b->unwrittenFor(slot).load(std::memory_order_relaxed) == 0) {
      conn->AckReceived();
    }
  }
  lastRead.store(nanos(cl->clock->Now()));
  reading.store(false);
  co_return out;
}

// Reads one frame and checks that it answers request wantID. Kafka answers in request order on a
// connection, so another ID means that the stream and the queue are out of step. Hooks run before
// the error is looked at, so failed reads are reported too. No other read may be running on the
// connection.
Task<Result<brokerCxn::respBody>> brokerCxn::readResponse(std::optional<Context> ctx, int16_t key,
                                                          int16_t version, int32_t wantID,
                                                          bool flexibleHeader, Duration timeout,
                                                          int64_t bytesWritten, Duration writeWait,
                                                          Duration timeToWrite,
                                                          TimePoint readEnqueue) {
  readResult rr = co_await readConn(ctx, timeout, readEnqueue);
  cl->cfg.hooks.each([&](HookBase* h) {
    // A hook may implement both interfaces, so both casts are tried on it.
    if (auto* r = dynamic_cast<HookBrokerRead*>(h)) {
      r->OnBrokerRead(b->meta, key, rr.nread, rr.readWait, rr.timeToRead, rr.err);
    }
    if (auto* e = dynamic_cast<HookBrokerE2E*>(h)) {
      BrokerE2E e2e;
      e2e.BytesWritten = bytesWritten;
      e2e.BytesRead = rr.nread;
      e2e.WriteWait = writeWait;
      e2e.TimeToWrite = timeToWrite;
      e2e.ReadWait = rr.readWait;
      e2e.TimeToRead = rr.timeToRead;
      e2e.ReadErr = rr.err;
      e->OnBrokerE2E(b->meta, key, e2e);
    }
  });
  if (cl->logs(LogLevelDebug)) {
    cl->logKV(LogLevelDebug, vt::core::Sprintf("read %s v%d", requestName(key), version), "broker",
              logID(b->meta.NodeID), "bytes_read", rr.nread, "read_wait", rr.readWait,
              "time_to_read", rr.timeToRead, "err", rr.err);
  }
  if (rr.err) co_return rr.err;
  const std::string_view buf = rr.buf->view();
  if (buf.size() < 4) co_return kbin::ErrNotEnoughData();
  int32_t gotID = static_cast<int32_t>(be32(reinterpret_cast<const unsigned char*>(buf.data())));
  if (gotID != wantID) co_return errCorrelationIDMismatch();
  size_t header = 4;
  // A flexible header has a tag section after the correlation ID: a count, then a number, a size
  // and bytes for each tag. The tags are skipped. With no tags the section is a single zero byte
  // and header becomes 5.
  if (flexibleHeader) {
    kbin::Reader r(buf.substr(4));
    uint32_t n = r.Uvarint();
    // The r.Ok() test ends the loop when the data runs out, so a large count in a short answer
    // does not keep it going.
    for (uint32_t i = 0; i < n && r.Ok(); ++i) {
      (void)r.Uvarint();
      uint32_t size = r.Uvarint();
      (void)r.Span(size > 0x7fffffffu ? -1 : static_cast<int>(size));
    }
    if (!r.Ok()) co_return kbin::ErrNotEnoughData();
    header = buf.size() - r.Src.size();
  }
  // The header stays in front of the body: no copy to take it off.
  co_return respBody{std::move(rr.buf), header};
}

// ---- Responses ----

Task<void> brokerCxn::waitResp(promisedResp pr, std::shared_ptr<broker> keep) {
  {
    // Counted before the push, so waitNoResponses cannot see zero while this response is on its
    // way into the queue, and a reader that finishes it at once has a count to take down.
    std::lock_guard lock(outMu_);
    ++outstanding_;
  }
  auto pushed = co_await resps.push(std::move(pr));
  // A dead queue hands the element back. Its promise has to be run here, as no reader will see it.
  if (pushed.dead) {
    promisedResp& mine = pushed.elem;
    responseDone();
    mine.promise(nullptr, errChosenBrokerDead());
    hookWriteE2E(mine.resp->ApiKey(), mine.bytesWritten, mine.writeWait, mine.timeToWrite,
                 errChosenBrokerDead());
    co_return;
  }
  // The first push into an idle queue starts the reader and later ones leave their element to it,
  // which keeps a single reader on the connection.
  if (pushed.first) {
    cl->spawnOn(b->loop, handleResps(std::move(pushed.elem), shared_from_this(), std::move(keep)));
  }
}

// Must run once for each response counted in waitResp, whichever way it ended, or waitNoResponses
// would not wake. Waiters are taken under the lock and woken after it, so one that resumes at once
// can take outMu_ itself.
void brokerCxn::responseDone() {
  std::vector<vt::core::Event> fire;
  {
    std::lock_guard lock(outMu_);
    if (--outstanding_ == 0) fire.swap(idleWaiters_);
  }
  for (auto& e : fire) e.Set();
}

bool brokerCxn::moreAwaited() {
  std::lock_guard lock(outMu_);
  // The response being read is still counted, as responseDone() runs after its promise; hence more
  // than one.
  return outstanding_ > 1;
}

// Returns at once when nothing is outstanding. Otherwise the event is registered under the lock
// that guards the count, so the last response cannot finish unnoticed between the check and the
// registration.
Task<void> brokerCxn::waitNoResponses() {
  vt::core::Event ev;
  {
    std::lock_guard lock(outMu_);
    if (outstanding_ == 0) co_return;
    idleWaiters_.push_back(ev);
  }
  co_await vt::core::WaitEvent(ev);
}

// Handles the response that started it and then the queued ones until none is left; a later push
// starts a new loop. Once the queue is dead, its remaining elements are failed without a read. The
// parameters self and keep live in the coroutine's frame and hold the connection and the broker
// until it ends.
Task<void> brokerCxn::handleResps(promisedResp first, std::shared_ptr<brokerCxn> self,
                                  std::shared_ptr<broker> keep) {
  co_await handleResp(std::move(first));
  for (;;) {
    auto pk = resps.dropPeek();
    if (!pk.more) break;
    if (pk.dead) {
      pk.next.promise(nullptr, errChosenBrokerDead());
      hookWriteE2E(pk.next.resp->ApiKey(), pk.next.bytesWritten, pk.next.writeWait,
                   pk.next.timeToWrite, errChosenBrokerDead());
      responseDone();
      continue;
    }
    co_await handleResp(std::move(pk.next));
  }
  (void)self;
  (void)keep;
}

// Reads and decodes one response and settles its promise. A read error kills the connection,
// because the place in the stream is lost. A decoding error goes to the promise alone: the frame
// was taken in whole, so the next one starts where it should.
Task<void> brokerCxn::handleResp(promisedResp pr) {
  const int16_t key = pr.resp->ApiKey();
  const int16_t version = pr.resp->GetVersion();
  Result<respBody> body =
      co_await readResponse(pr.ctx, key, version, pr.corrID, pr.flexibleHeader, pr.readTimeout,
                            pr.bytesWritten, pr.writeWait, pr.timeToWrite, pr.readEnqueue);
  if (!body.ok()) {
    Error err = body.error();
    if (!vt::core::Is(err, ErrClientClosed()) && !vt::core::Is(err, vt::core::ErrCanceled())) {
      // successes counts the answers read here and not the set-up exchanges. The hint about SASL
      // is therefore given when a connection without SASL fails before its first ordinary answer.
      if (successes > 0 || !cl->cfg.sasls.empty()) {
        cl->logKV(LogLevelDebug, "read from broker errored, killing connection", "req",
                  std::string(requestName(key)), "addr", addr, "broker", logID(b->meta.NodeID),
                  "successful_reads", static_cast<int64_t>(successes), "err", err);
      } else {
        cl->logKV(LogLevelWarn,
                  "read from broker errored, killing connection after 0 successful responses (is "
                  "SASL missing?)",
                  "req", std::string(requestName(key)), "addr", addr, "broker",
                  logID(b->meta.NodeID), "err", err);
        if (err.SameAs(vt::core::ErrEOF())) err = ErrFirstReadEOF::New(firstReadSASL, err);
      }
    }
    // This request gets the real error. die() then marks the queue dead, and handleResps fails the
    // requests behind it with errChosenBrokerDead.
    pr.promise(nullptr, err);
    die();
    responseDone();
    co_return;
  }
  ++successes;
  Error decodeErr;
  if (key == 1) {
    // Fetched records point into the body instead of a copy of it; the response keeps it.
    const std::string_view view = body->view();
    // The view was taken before the buffer changes hands. Moving the owning pointer leaves the
    // bytes where they are, so the view still holds.
    std::shared_ptr<const pooledBuffer> shared = sharePooled(std::move(body->buf));
    decodeErr = pr.resp->ReadFrom(view, kafkaproto::DecodeMode::Shared(shared));
  } else {
    decodeErr = pr.resp->ReadFrom(body->view());
  }
  if (decodeErr) decodeErr = errResponseDecode::New(decodeErr);
  if (!decodeErr) {
    if (std::optional<int32_t> millis = pr.resp->ThrottleMillis(); millis && *millis > 0) {
      bool after = pr.resp->ThrottlesAfterResponse();
      cl->logKV(LogLevelInfo, "broker is throttling us in response", "broker",
                logID(b->meta.NodeID), "req", std::string(requestName(key)), "throttle_millis",
                static_cast<int64_t>(*millis), "throttles_after_resp", after);
      Duration d = std::chrono::milliseconds(*millis);
      // A broker that throttles before answering has already served the delay. One that throttles
      // afterwards expects the client to hold back, which writeRequest does until throttleUntil.
      if (after) {
        int64_t until = nanos(cl->clock->Now() + d);
        int64_t cur = throttleUntil.load();
        // Moves throttleUntil forward but not back: a failed exchange reloads cur, and the loop
        // ends once the stored time is as late as this one.
        while (until > cur && !throttleUntil.compare_exchange_weak(cur, until)) {
        }
      }
      cl->cfg.hooks.eachOf<HookBrokerThrottle>(
          [&](HookBrokerThrottle* h) { h->OnBrokerThrottle(b->meta, d, after); });
    }
  }
  pr.promise(pr.resp, decodeErr);
  responseDone();
}

// Reports a request that gets no read, leaving the read fields at their defaults. Where a read
// takes place, readResponse makes the report instead.
void brokerCxn::hookWriteE2E(int16_t key, int64_t bytesWritten, Duration writeWait,
                             Duration timeToWrite, const Error& writeErr) {
  cl->cfg.hooks.eachOf<HookBrokerE2E>([&](HookBrokerE2E* h) {
    BrokerE2E e2e;
    e2e.BytesWritten = bytesWritten;
    e2e.WriteWait = writeWait;
    e2e.TimeToWrite = timeToWrite;
    e2e.WriteErr = writeErr;
    h->OnBrokerE2E(b->meta, key, e2e);
  });
}

// The hook runs before Close(), while the connection object has not been closed here yet. Setting
// deadCh wakes a writeRequest that is waiting out a throttle.
void brokerCxn::closeConn() {
  cl->cfg.hooks.eachOf<HookBrokerDisconnect>(
      [&](HookBrokerDisconnect* h) { h->OnBrokerDisconnect(b->meta, conn.get()); });
  conn->Close();
  deadCh.Set();
}

// The exchange lets the first caller through and turns later ones back, so the connection is
// closed and its hook run once, though the reader, the reaper and a failed set-up can all come
// here.
void brokerCxn::die() {
  if (dead.exchange(true)) return;
  closeConn();
  resps.die();
}

// Reads and drops what arrives on a produce connection with acks 0. If the first wait times out,
// the broker does not reply to such requests, and the task ends with the connection left open.
// Another error kills the connection.
Task<void> brokerCxn::discard(std::shared_ptr<brokerCxn> self, std::shared_ptr<broker> keep) {
  bool firstTimeout = false;
  // With an overhead of 10 s and a produce timeout of 10 s, the first wait lasts 40 s.
  const Duration firstDeadline = 3 * cl->cfg.requestTimeoutOverhead + cl->cfg.produceTimeout;
  std::string scratch;
  for (int pass = 0;; ++pass) {
    Error err;
    int64_t nread = 0;
    Duration timeToRead{0};
    {
      // After one answer the broker is known to reply, so later waits for a size have no deadline;
      // 0 means none.
      ioScope io(this, readSlot_, std::nullopt, pass == 0 ? firstDeadline : Duration(0));
      TimePoint start = cl->clock->Now();
      err = co_await fill(io.c, 4);
      if (err) {
        if (pass == 0 && io.timedOut()) firstTimeout = true;
      } else {
        // An answer has begun, so from here the produce timeout bounds the whole rest of it.
        io.arm(cl->cfg.produceTimeout);
        // Set after the size has come, unlike in readConn: waiting for an answer that may not come
        // must not keep the reaper from seeing the connection as idle.
        reading.store(true);
        unsigned char size[4];
        std::memcpy(size, rbuf_.data() + rpos_, 4);
        rpos_ += 4;
        nread = 4;
        Result<int32_t> n = parseReadSize(size);
        if (!n.ok()) {
          err = n.error();
        } else {
          size_t left = static_cast<size_t>(*n);
          while (left > 0) {
            // Goes through the body at most 256 bytes at a time, buffered bytes first, so scratch
            // stays small whatever the answer's size. A body of 600 bytes takes steps of 256, 256
            // and 88 when they come in full.
            scratch.clear();
            size_t took = drain(scratch, std::min<size_t>(left, 256));
            if (took == 0) {
              scratch.resize(std::min<size_t>(left, 256));
              Result<size_t> r = co_await conn->Read(io.c, std::span<char>(scratch));
              if (!r.ok()) {
                err = r.error();
                break;
              }
              took = *r;
            }
            left -= took;
            nread += static_cast<int64_t>(took);
          }
        }
        lastRead.store(nanos(cl->clock->Now()));
        reading.store(false);
      }
      timeToRead = cl->clock->Since(start);
      err = io.mapErr(std::nullopt, err, "read", addr);
    }
    cl->cfg.hooks.eachOf<HookBrokerRead>([&](HookBrokerRead* h) {
      h->OnBrokerRead(b->meta, 0, nread, Duration(0), timeToRead, err);
    });
    if (err) break;
  }
  if (firstTimeout) {
    cl->logKV(LogLevelDebug,
              "produce acks==0 discard goroutine exiting; this broker looks to correctly not reply "
              "to ack==0 produce requests",
              "addr", addr, "broker", logID(b->meta.NodeID));
  } else {
    die();
  }
  (void)self;
  (void)keep;
}

// ---- Idle reaping ----

int broker::reapConnections(Duration timeout) {
  int64_t now = nanos(cl->clock->Now());
  int reaped = 0;
  // Keeps loadConnection from replacing a slot during the walk. The disconnect hooks called
  // through die() run while it is held.
  std::lock_guard lock(reapMu);
  for (std::shared_ptr<brokerCxn>* c : {&cxnNormal, &cxnProduce, &cxnFetch, &cxnGroup, &cxnSlow}) {
    const std::shared_ptr<brokerCxn>& cxn = *c;
    if (!cxn || cxn->dead.load()) continue;
    // The flags cover operations longer than the timeout: a connection waiting for a slow answer
    // has old times, but reading is set and it is kept.
    bool idleWrite = now - cxn->lastWrite.load() > timeout.count() && !cxn->writing.load();
    bool idleRead = now - cxn->lastRead.load() > timeout.count() && !cxn->reading.load();
    if (idleWrite && idleRead) {
      cxn->die();
      ++reaped;
    }
  }
  return reaped;
}

int Client::reapConnections(Duration timeout) {
  // The brokers and seeds are copied first, so brokersMu is not held while connections are closed
  // and their hooks run.
  brokerList all;
  {
    std::unique_lock lock(brokersMu);
    all = brokers;
    std::shared_ptr<const brokerList> s = seeds.load();
    all.insert(all.end(), s->begin(), s->end());
  }
  int n = 0;
  for (auto& b : all) n += b->reapConnections(timeout);
  return n;
}

// Sweeps once per idle timeout until the client's context ends, then sets reaperdone to tell that
// no further sweep will run. As the period equals the timeout, an idle connection is closed
// roughly one to two timeouts after its last use.
Task<void> Client::reapConnectionsLoop() {
  const Duration period = cfg.connIdleTimeout;
  TimePoint last = clock->Now();
  for (;;) {
    Error err = co_await vt::core::Sleep(ctx, period, *clock);
    if (err) break;
    TimePoint t = clock->Now();
    int reaped = reapConnections(period);
    if (reaped > 0) {
      logKV(LogLevelDebug, "reaped connections", "time_since_last_reap", Duration(t - last),
            "reap_dur", Duration(clock->Since(t)), "num_reaped", static_cast<int64_t>(reaped));
    }
    last = t;
  }
  reaperdone.Set();
}

}  // namespace zolvane::zir
