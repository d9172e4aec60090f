// Request dispatch on one broker: the queue, the request task and version selection.

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <mutex>

#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/generated/produce_response.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/broker_cxn.h"

namespace zolvane::zir {

using vt::core::Error;
using vt::core::Result;

broker::broker(Client* client, BrokerMetadata m)
    : cl(client),
      addr(brokerAddr(m.Host, m.Port)),
      meta(std::move(m)),
      loop(client->nodeLoop(meta.NodeID)) {}

std::shared_ptr<brokerCxn>& broker::slotRef(cxnSlot s) {
  switch (s) {
    case cxnSlot::produce:
      return cxnProduce;
    case cxnSlot::fetch:
      return cxnFetch;
    case cxnSlot::group:
      return cxnGroup;
    case cxnSlot::slow:
      return cxnSlow;
    case cxnSlot::normal:
      break;
  }
  return cxnNormal;
}

std::shared_ptr<brokerCxn> broker::slot(cxnSlot s) {
  std::lock_guard lock(reapMu);
  return slotRef(s);
}

Task<void> broker::do_(Context ctx, std::shared_ptr<kafkaproto::Request> req, promiseFn promise,
                       std::optional<pinReq> pin, bool park) {
  promisedReq pr;
  pr.ctx = std::move(ctx);
  pr.req = std::move(req);
  pr.promise = std::move(promise);
  pr.enqueue = cl->clock->Now();
  pr.pin = pin;
  pr.slot = connectionSlot(*pr.req);
  unwrittenFor(pr.slot).fetch_add(1);
  ringReq::pushed pushed;
  if (park) {
    pushed = reqs.pushOrPark(std::move(pr));
    // In line behind a full queue: the request task takes it in its turn and the promise says
    // how it went.
    if (pushed.parked) co_return;
  } else {
    pushed = co_await reqs.push(std::move(pr));
  }
  if (pushed.dead) {
    unwrittenFor(pushed.elem.slot).fetch_sub(1);
    pushed.elem.promise(nullptr, errChosenBrokerDead());
    co_return;
  }
  if (!pushed.first) co_return;
  // A caller outside the node's loops handles its own request: it is written from the caller's
  // thread instead of waiting for the loop to wake and write it, so the broker already works on
  // it while the loop wakes to read the answer. What others queue meanwhile follows it here, up
  // to a ring's worth, then in a task of the loop. Produce requests come from the sink's drain,
  // which goes on with its next pass while the loop writes: they stay with the loop, but for a
  // drain that a producing thread started itself (StartingHere), which writes its request there.
  if (!OnConnLoop() && (pushed.elem.req->ApiKey() != 0 || StartingHere())) {
    co_await handleReqsHere(std::move(pushed.elem));
    co_return;
  }
  cl->spawnOn(loop, handleReqs(std::move(pushed.elem), shared_from_this()));
}

Task<void> broker::handleReqsHere(promisedReq first) {
  auto self = shared_from_this();
  co_await handleReq(std::move(first));
  // At most a ring's worth here: with callers that keep queueing, a caller that wrote for all of
  // them would never get back to its own answer.
  for (int handled = 1;;) {
    auto pk = reqs.dropPeek();
    if (!pk.more) co_return;
    if (pk.dead) {
      unwrittenFor(pk.next.slot).fetch_sub(1);
      pk.next.promise(nullptr, errChosenBrokerDead());
      continue;
    }
    if (handled++ == eight) {
      cl->spawnOn(loop, handleReqs(std::move(pk.next), std::move(self)));
      co_return;
    }
    co_await handleReq(std::move(pk.next));
  }
}

namespace {

// The caller of waitResp, waiting for its promise. An answer resumes the caller in place, on
// the thread that read it, instead of queueing the resumption on the executor: there it would
// wake an idle thread for a few microseconds of work, and answers read back to back would fan
// out over as many threads. A failure resumes it through the queue, so that whatever the failing
// task does after the promise (killing the connection) comes first.
struct respWaiter {
  std::mutex mu;
  RequestResult r;
  bool done = false;
  std::function<void()> resume;  // the suspended caller, once it waits; under mu
};

// Completes when the promise has run; at once when it already has.
Task<void> awaitPromise(std::shared_ptr<respWaiter> w) {
  auto initiation = [w](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // The waiter outlives the call: the promise and the awaiting frame both hold it.
    respWaiter* waiter = w.get();
    std::function<void()> resume = [shared, waiter] {
      if (waiter->r.err) {
        boost::asio::post(std::move(*shared));
      } else {
        boost::asio::dispatch(std::move(*shared));
      }
    };
    {
      std::lock_guard lock(w->mu);
      if (!w->done) {
        w->resume = std::move(resume);
        return;
      }
    }
    resume();
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace

Task<RequestResult> broker::waitResp(Context ctx, std::shared_ptr<kafkaproto::Request> req,
                                     std::optional<pinReq> pin) {
  auto w = std::make_shared<respWaiter>();
  promiseFn promise = [w](std::shared_ptr<kafkaproto::Response> resp, Error err) {
    std::function<void()> resume;
    {
      std::lock_guard lock(w->mu);
      w->r.resp = std::move(resp);
      w->r.err = std::move(err);
      w->done = true;
      resume = std::move(w->resume);
    }
    if (resume) resume();
  };
  // The caller waits for the answer in any case: with the queue full its request is parked in
  // line rather than the caller woken once for room and again for the answer.
  co_await do_(std::move(ctx), std::move(req), std::move(promise), pin, true);
  co_await awaitPromise(w);
  co_return std::move(w->r);
}

void broker::stopForever() {
  if (dead.exchange(true)) return;
  reqs.die();
  std::lock_guard lock(reapMu);
  for (auto* c : {&cxnNormal, &cxnProduce, &cxnFetch, &cxnGroup, &cxnSlow}) {
    if (*c) (*c)->die();
  }
}

Task<void> broker::handleReqs(promisedReq first, std::shared_ptr<broker> self) {
  co_await handleReq(std::move(first));
  for (;;) {
    auto pk = reqs.dropPeek();
    if (!pk.more) break;
    if (pk.dead) {
      unwrittenFor(pk.next.slot).fetch_sub(1);
      pk.next.promise(nullptr, errChosenBrokerDead());
      continue;
    }
    co_await handleReq(std::move(pk.next));
  }
  (void)self;
}

namespace {

// The highest version allowed by a version table for a key, or -1.
int16_t tableVersion(const std::optional<kversion::Versions>& t, int16_t key) {
  if (!t) return -1;
  auto [v, ok] = t->LookupMaxKeyVersion(key);
  return ok && v >= 0 ? v : -1;
}

}  // namespace

Task<void> broker::handleReq(promisedReq pr) {
  auto self = shared_from_this();
  // Counted unwritten from do_ until written, or until it fails on any path below.
  struct unwrittenMark {
    std::atomic<int32_t>* n;
    void done() {
      if (n != nullptr) n->fetch_sub(1);
      n = nullptr;
    }
    ~unwrittenMark() { done(); }
  } unwritten{&unwrittenFor(pr.slot)};
  kafkaproto::Request& req = *pr.req;
  const int16_t key = req.ApiKey();
  bool retriedOnNewConnection = false;
  std::shared_ptr<brokerCxn> cxn;
  for (;;) {
    Result<std::shared_ptr<brokerCxn>> loaded = co_await loadConnection(pr.ctx, req);
    if (!loaded.ok()) {
      if (isRetryableBrokerErr(loaded.error()) && !retriedOnNewConnection) {
        retriedOnNewConnection = true;
        continue;
      }
      pr.promise(nullptr, loaded.error());
      co_return;
    }
    cxn = *loaded;

    std::shared_ptr<const brokerVersions> v = loadVersions();
    if (!v) v = newBrokerVersions();
    if (key < 0 || key >= static_cast<int16_t>(v->len()) ||
        (cl->cfg.maxVersions && !cl->cfg.maxVersions->HasKey(key))) {
      pr.promise(nullptr, errUnknownRequestKey());
      co_return;
    }
    const int16_t brokerMax = v->versions[key];
    if (v->versions[0] >= 0 && brokerMax < 0) {
      pr.promise(nullptr, errBrokerTooOld());
      co_return;
    }
    int16_t ourMax = req.MaxVersion();
    if (cl->cfg.maxVersions) {
      int16_t userMax = tableVersion(cl->cfg.maxVersions, key);
      if (userMax < ourMax) ourMax = userMax;
    }
    int16_t version = ourMax;
    if (brokerMax >= 0 && brokerMax < version) version = brokerMax;
    int16_t minVersion = tableVersion(cl->cfg.minVersions, key);
    if (minVersion >= 0 && version < minVersion) {
      pr.promise(nullptr, errBrokerTooOld());
      co_return;
    }
    if (pr.pin) {
      pr.pin->SetVersion(req, version);
    } else {
      req.SetVersion(version);
    }
    const int16_t setVersion = req.GetVersion();
    if (minVersion >= 0 && setVersion < minVersion) {
      pr.promise(nullptr, vt::core::Errorf(
                              "request key %d version returned %d below the user defined min of %d",
                              key, setVersion, minVersion));
      co_return;
    }
    // A pin above what both sides allow, or a version the codec cannot write.
    if (version < setVersion || setVersion < req.MinVersion()) {
      pr.promise(nullptr, errBrokerTooOld());
      co_return;
    }

    if (cxn->expiry && cl->clock->Now() > *cxn->expiry) {
      cl->logKV(LogLevelDebug, "sasl expiry limit reached, reauthenticating", "broker",
                logID(meta.NodeID));
      // The exchange reads from the connection itself: wait until the response task has
      // nothing left to read.
      co_await cxn->waitNoResponses();
      // Kept out of a conditional expression: the compiler destroys the value of a co_await
      // inside `?:` twice, which released a shared error record more often than it was held.
      Error err = errChosenBrokerDead();
      if (!cxn->dead.load()) err = co_await cxn->sasl();
      if (err) {
        cxn->die();
        if (vt::core::Is(err, kerr::SaslAuthenticationFailed()) && !retriedOnNewConnection) {
          cl->logKV(LogLevelDebug, "sasl reauth failed, retrying once on new connection", "broker",
                    logID(meta.NodeID), "err", err);
          retriedOnNewConnection = true;
          continue;
        }
        pr.promise(nullptr, err);
        co_return;
      }
    }
    break;
  }

  if (pr.ctx.IsDone()) {
    pr.promise(nullptr, pr.ctx.Err());
    co_return;
  }

  // A produce request with acks 0 gets no answer from the broker.
  std::shared_ptr<kafkaproto::Response> noResponse;
  if (key == 0) {
    if (auto* produce = dynamic_cast<kafkaproto::ProduceRequest*>(&req)) {
      produce->Acks = cl->cfg.acks.val;
      if (produce->Acks == 0) {
        produce->TimeoutMs = static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(cl->cfg.produceTimeout).count());
        auto empty = std::make_shared<kafkaproto::ProduceResponse>();
        empty->SetVersion(req.GetVersion());
        noResponse = std::move(empty);
      }
    }
  }

  if (pr.pin && pr.pin->written) pr.pin->written->store(true);
  brokerCxn::writeResult wr = co_await cxn->writeRequest(pr.ctx, pr.enqueue, req);
  unwritten.done();
  if (wr.encodeErr) {
    pr.promise(nullptr, wr.encodeErr);
    co_return;
  }
  if (wr.writeErr) {
    pr.promise(nullptr, wr.writeErr);
    cxn->die();
    cxn->hookWriteE2E(key, wr.bytesWritten, wr.writeWait, wr.timeToWrite, wr.writeErr);
    co_return;
  }
  if (noResponse) {
    pr.promise(noResponse, Error());
    cxn->hookWriteE2E(key, wr.bytesWritten, wr.writeWait, wr.timeToWrite, Error());
    co_return;
  }

  promisedResp resp;
  resp.ctx = pr.ctx;
  resp.corrID = wr.corrID;
  resp.flexibleHeader = req.IsFlexible() && key != 18;
  resp.resp = std::shared_ptr<kafkaproto::Response>(req.ResponseKind());
  resp.resp->SetVersion(req.GetVersion());
  resp.promise = std::move(pr.promise);
  resp.readTimeout = cl->connTimeouter.timeouts(req).r;
  resp.bytesWritten = wr.bytesWritten;
  resp.writeWait = wr.writeWait;
  resp.timeToWrite = wr.timeToWrite;
  resp.readEnqueue = wr.readEnqueue;
  co_await cxn->waitResp(std::move(resp), self);
}

}  // namespace zolvane::zir
