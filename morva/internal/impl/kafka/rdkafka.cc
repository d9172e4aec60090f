/*
 * Wraps librdkafka clients for coroutine code: properties become a native configuration, a handle
 * owns the client and what its callbacks use, and calls that may block run on a component's pool.
 * Reports travel from a client's main queue through a waker to the producer's report task, which
 * finds the waiting send through the opaque pointer attached to each record. Consumed records are
 * read from a queue per partition and copied out. Shutdown order matters throughout: callbacks are
 * unhooked and queue references released before the client goes, and the callbacks' opaque block
 * is freed after it. Topic administration, version parsing and two partitioners complete the code.
 */
#include "morva/internal/impl/kafka/rdkafka.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>

#include "morva/public/service/errors.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/zir/partitioner.h"

namespace morva::impl::kafka::rdk {

using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

namespace {

// How long a flush on close and a metadata or admin request may take.
constexpr int kCloseFlushMs = 10000;
constexpr int kAdminWaitMs = 30000;
// How many events one drain takes before giving the pool back.
constexpr int kDrainEvents = 256;

// The default topic configuration carries a pointer to the stored PartitionFn as its opaque, so
// librdkafka's plain C callback can reach a std::function. That object has to stay at its address
// for as long as the client lives.
int32_t PartitionTrampoline(const rd_kafka_topic_t* rkt, const void* key, size_t keylen, int32_t n,
                            void* rkt_opaque, void*) {
  auto* fn = static_cast<PartitionFn*>(rkt_opaque);
  return (*fn)(key, keylen, n, rkt);
}

}  // namespace

// A replaced key keeps its place in the list and a new one goes to the end. MakeConf applies the
// properties in this order, and each key occurs once as long as additions go through here.
void ClientConfig::Set(const std::string& key, std::string value) {
  for (auto& kv : props) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  props.emplace_back(key, std::move(value));
}

std::optional<std::string> ClientConfig::Get(const std::string& key) const {
  for (const auto& kv : props) {
    if (kv.first == key) return kv.second;
  }
  return std::nullopt;
}

// On success the caller owns the result and must destroy it, unless rd_kafka_new accepts it and
// takes it over. On a refused property the half-filled configuration is freed here.
Result<rd_kafka_conf_t*> MakeConf(const ClientConfig& c) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& kv : c.props) {
    if (rd_kafka_conf_set(conf, kv.first.c_str(), kv.second.c_str(), errstr, sizeof(errstr)) !=
        RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return Error(errstr);
    }
  }
  return conf;
}

// A non-empty detail replaces the code's own text and is not added to it.
Error RdError(rd_kafka_resp_err_t code, std::string_view detail) {
  if (detail.empty()) return Error(rd_kafka_err2str(code));
  return Error(std::string(detail));
}

// librdkafka keeps this raw pointer for its callback, so the waker must stay at one address and
// the queue must outlive it.
QueueWaker::QueueWaker(rd_kafka_queue_t* q) : q_(q) {
  rd_kafka_queue_cb_event_enable(q_, &QueueWaker::OnEvent, this);
}

// Unhooks the callback before the members go, since a library thread could otherwise call Wake on
// a dead object. Owners therefore reset the waker before they release the queue.
QueueWaker::~QueueWaker() { rd_kafka_queue_cb_event_enable(q_, nullptr, nullptr); }

void QueueWaker::OnEvent(rd_kafka_t*, void* opaque) { static_cast<QueueWaker*>(opaque)->Wake(); }

// The current event is swapped for a fresh one under the lock and fired outside it. Everyone
// waiting on the old event wakes, while a later Wait gets an event that has not fired yet.
void QueueWaker::Wake() {
  vt::core::Event fire;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    fire = ev_;
    ev_ = vt::core::Event();
  }
  fire.Set();
}

// A signal that came before the call is remembered in pending_ and ends the wait at once. Because
// pending_ starts true, the first Wait returns without waiting, so the caller looks at the queue
// once before relying on signals.
Task<Error> QueueWaker::Wait(Context ctx, Duration max) {
  vt::core::Event ev;
  {
    std::lock_guard lock(mu_);
    if (pending_) {
      pending_ = false;
      co_return Error();
    }
    // Copied under the same lock that checked pending_: a Wake after this point fires this very
    // event, so no signal falls between the check and the wait.
    ev = ev_;
  }
  std::pair<Context, vt::core::CancelFunc> bounded = vt::core::WithTimeout(ctx, max);
  Error err = co_await vt::core::WaitEvent(ev, bounded.first);
  bounded.second();
  {
    std::lock_guard lock(mu_);
    // Whatever signal woke us is used up here. The caller must drain the queue after Wait returns,
    // not before, because signals up to this point are forgotten.
    pending_ = false;
  }
  // Running out of `max` also ends the wait with an error, but only the caller's own context
  // ending is passed on. A plain time-out looks like a wake-up, which makes the caller poll its
  // queue now and then.
  if (err && ctx.IsDone()) co_return ctx.Err();
  co_return Error();
}

namespace {

// The token callbacks' view of a handle: it outlives the handle while a token read runs.
struct TokenState {
  // Held across the librdkafka calls in RefreshToken, not just while rk is read: teardown clears
  // rk under the same lock, so it cannot start destroying the client in the middle of such a call.
  std::mutex mu;
  rd_kafka_t* rk = nullptr;  // none once the handle is being destroyed
  std::shared_ptr<TokenProvider> provider;
  pub::service::Logger log;
};

// Takes the state by shared pointer because the token read may finish after the handle is gone;
// the token is then dropped. The lock is taken only after the await, so a slow provider does not
// hold up teardown.
Task<void> RefreshToken(std::shared_ptr<TokenState> st) {
  Result<std::string> token = co_await st->provider->Token();
  std::lock_guard lock(st->mu);
  if (!st->rk) co_return;
  if (!token.ok()) {
    rd_kafka_oauthbearer_set_token_failure(st->rk, token.error().message().c_str());
    co_return;
  }
  // librdkafka wants the expiry as an absolute time in milliseconds since the epoch, hence the
  // wall clock and not a steady one.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  char errstr[512];
  // The principal is not sent; librdkafka only wants one. The token is read again well before
  // the hour is up, so a new token in the cache is taken at the next authentication.
  if (rd_kafka_oauthbearer_set_token(st->rk, token->c_str(), now + 3600 * 1000, "morva", nullptr, 0,
                                     errstr, sizeof(errstr)) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_oauthbearer_set_token_failure(st->rk, errstr);
  }
}

// What the callbacks need beyond the handle itself. The partitioner sits on the heap so that its
// address, given to the topic configuration, stays fixed.
struct HandleExtras {
  std::shared_ptr<TokenState> tokens;
  std::unique_ptr<PartitionFn> partitioner;
};

}  // namespace

// The opaque pointer of the client. It refers to the Handle without owning it, and is deleted only
// after rd_kafka_destroy has returned, since library threads may still log through it until then.
struct HandleOpaque {
  Handle* h;
  HandleExtras extras;
};

// Levels follow syslog, where lower is more severe: 0 to 3 become errors, 4 a warning, 5 and 6
// (notice and info) debug, and the rest trace.
void Handle::OnLog(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  auto* op = static_cast<HandleOpaque*>(rd_kafka_opaque(rk));
  if (!op) return;
  const pub::service::Logger& l = op->h->log_;
  if (level <= 3) {
    l.Errorf("%v: %v", fac, buf);
  } else if (level == 4) {
    l.Warnf("%v: %v", fac, buf);
  } else if (level <= 6) {
    l.Debugf("%v: %v", fac, buf);
  } else {
    l.Tracef("%v: %v", fac, buf);
  }
}

// Runs on a librdkafka thread, so it only starts the read and returns.
void Handle::OnTokenRefresh(rd_kafka_t*, const char*, void* opaque) {
  auto* op = static_cast<HandleOpaque*>(opaque);
  if (!op || !op->extras.tokens) return;
  vt::core::Spawn(RefreshToken(op->extras.tokens));
}

// Builds the configuration, hooks the callbacks into it and creates the client. The opaque block
// must be complete before rd_kafka_new, because the library's threads may call back as soon as
// they run.
Result<std::shared_ptr<Handle>> Handle::New(rd_kafka_type_t type, const ClientConfig& c,
                                            pub::service::Logger log, std::shared_ptr<Pool> pool) {
  VT_ASSIGN_OR_RETURN(rd_kafka_conf_t * conf, MakeConf(c));
  std::shared_ptr<Handle> h(new Handle());
  h->log_ = std::move(log);
  h->pool_ = std::move(pool);
  auto* op = new HandleOpaque{h.get(), {}};
  rd_kafka_conf_set_opaque(conf, op);
  rd_kafka_conf_set_log_cb(conf, &Handle::OnLog);
  if (c.tokenProvider) {
    op->extras.tokens = std::make_shared<TokenState>();
    op->extras.tokens->provider = c.tokenProvider;
    op->extras.tokens->log = h->log_;
    rd_kafka_conf_set_oauthbearer_token_refresh_cb(conf, &Handle::OnTokenRefresh);
    // Refreshes get a queue of their own, served on librdkafka's background thread: nothing of
    // ours polls for them.
    rd_kafka_conf_enable_sasl_queue(conf, 1);
  }
  if (c.partitioner) {
    op->extras.partitioner = std::make_unique<PartitionFn>(c.partitioner);
    // The topic properties set so far (acks, time-outs, compression) live in the default topic
    // configuration: the partitioner joins them there rather than replacing them.
    rd_kafka_topic_conf_t* tc = rd_kafka_conf_get_default_topic_conf(conf);
    // No default topic configuration exists until some topic property has been set, so one is made
    // here. Once set, it belongs to conf.
    if (!tc) {
      tc = rd_kafka_topic_conf_new();
      rd_kafka_conf_set_default_topic_conf(conf, tc);
    }
    rd_kafka_topic_conf_set_partitioner_cb(tc, &PartitionTrampoline);
    rd_kafka_topic_conf_set_opaque(tc, op->extras.partitioner.get());
  }
  // Delivery reports, rebalances and errors are asked for as events on a queue instead of
  // callbacks, so our code picks them up by polling on the pool.
  if (type == RD_KAFKA_PRODUCER) {
    rd_kafka_conf_set_events(conf, RD_KAFKA_EVENT_DR | RD_KAFKA_EVENT_ERROR);
  } else {
    rd_kafka_conf_set_events(conf, RD_KAFKA_EVENT_REBALANCE | RD_KAFKA_EVENT_ERROR);
  }
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(type, conf, errstr, sizeof(errstr));
  if (!rk) {
    // rd_kafka_new takes over conf only when it succeeds, so after a failure both conf and the
    // opaque block are still ours to free.
    rd_kafka_conf_destroy(conf);
    delete op;
    return Error(errstr);
  }
  h->rk_ = rk;
  if (op->extras.tokens) {
    {
      // Must come before the background callbacks are enabled below: a refresh that finds rk unset
      // throws its token away.
      std::lock_guard lock(op->extras.tokens->mu);
      op->extras.tokens->rk = rk;
    }
    if (rd_kafka_error_t* err = rd_kafka_sasl_background_callbacks_enable(rk)) {
      Error e(rd_kafka_error_string(err));
      rd_kafka_error_destroy(err);
      h->log_.Errorf("Unable to serve token refreshes: %v", e.message());
    }
  }
  // Sends the main queue's events to the consumer queue, so one queue yields both.
  if (type == RD_KAFKA_CONSUMER) rd_kafka_poll_set_consumer(rk);
  return h;
}

// After Destroy rk_ is null and nothing happens here. Otherwise the client is destroyed on the
// current thread, which blocks until the library's threads have ended.
Handle::~Handle() {
  if (rk_) {
    // Destroy was not awaited: nothing else can do it now.
    auto* op = static_cast<HandleOpaque*>(rd_kafka_opaque(rk_));
    if (op && op->extras.tokens) {
      std::lock_guard lock(op->extras.tokens->mu);
      op->extras.tokens->rk = nullptr;
    }
    rd_kafka_destroy(rk_);
    delete op;
  }
}

Task<void> Handle::Destroy() {
  // Cleared before the first suspension, so a second Destroy or the destructor finds null and
  // cannot destroy the client twice.
  rd_kafka_t* rk = rk_;
  rk_ = nullptr;
  if (!rk) co_return;
  auto* op = static_cast<HandleOpaque*>(rd_kafka_opaque(rk));
  // From here on a token read that is still running finds no client and ends without touching it.
  if (op && op->extras.tokens) {
    std::lock_guard lock(op->extras.tokens->mu);
    op->extras.tokens->rk = nullptr;
  }
  std::function<bool()> destroy = [rk]() {
    rd_kafka_destroy(rk);
    return true;
  };
  (void)co_await pool_->Run(std::move(destroy));
  delete op;
}

// When librdkafka returns no queue, waker_ stays empty as well: check ok() before calling waker()
// or Take.
PartitionQueue::PartitionQueue(rd_kafka_t* rk, std::string topic, int32_t partition)
    : rk_(rk), topic_(std::move(topic)), partition_(partition) {
  q_ = rd_kafka_queue_get_partition(rk_, topic_.c_str(), partition_);
  if (!q_) return;
  // Records of this partition stay here instead of reaching the consumer's queue.
  rd_kafka_queue_forward(q_, nullptr);
  waker_ = std::make_unique<QueueWaker>(q_);
}

PartitionQueue::~PartitionQueue() {
  // The waker unhooks its callback from q_, so it has to go while the queue reference is still
  // held.
  waker_.reset();
  if (q_) rd_kafka_queue_destroy(q_);
}

// Copies each message into a record of our own and destroys the message at once. Messages with an
// error are returned too, with their text but without key, value, headers or timestamp, so callers
// must check err first.
std::vector<ConsumedRecord> PartitionQueue::Take(size_t max) {
  buf_.resize(max);
  ssize_t n = rd_kafka_consume_batch_queue(q_, 0, buf_.data(), max);
  std::vector<ConsumedRecord> out;
  if (n <= 0) return out;
  int64_t lo = 0, hi = 0;
  // Reads the marks the client has cached from its fetches, without asking the broker.
  rd_kafka_get_watermark_offsets(rk_, topic_.c_str(), partition_, &lo, &hi);
  out.reserve(static_cast<size_t>(n));
  for (ssize_t i = 0; i < n; ++i) {
    rd_kafka_message_t* m = buf_[static_cast<size_t>(i)];
    ConsumedRecord r;
    r.err = m->err;
    r.topic = topic_;
    r.partition = m->partition;
    r.offset = m->offset;
    // The cached mark can lag behind the records. With hi still 0 and a record at offset 41, the
    // result is 42, so the mark is never below the next offset after the record.
    r.highWater = std::max(hi, m->offset + 1);
    if (m->err) {
      r.errText = rd_kafka_message_errstr(m);
    } else {
      // A null key or value stays empty as an optional, while one of zero length becomes an empty
      // byte string. This keeps a tombstone apart from an empty value.
      if (m->key) r.key.emplace(std::string_view(static_cast<const char*>(m->key), m->key_len));
      if (m->payload) {
        r.value.emplace(std::string_view(static_cast<const char*>(m->payload), m->len));
      }
      rd_kafka_timestamp_type_t tt;
      r.timestampMs = rd_kafka_message_timestamp(m, &tt);
      rd_kafka_headers_t* hdrs = nullptr;
      if (rd_kafka_message_headers(m, &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR && hdrs) {
        const char* name = nullptr;
        const void* val = nullptr;
        size_t size = 0;
        for (size_t idx = 0;
             rd_kafka_header_get_all(hdrs, idx, &name, &val, &size) == RD_KAFKA_RESP_ERR_NO_ERROR;
             ++idx) {
          // Headers have no such distinction: a null header value becomes an empty string.
          r.headers.emplace_back(
              name, val ? std::string(static_cast<const char*>(val), size) : std::string());
        }
      }
    }
    rd_kafka_message_destroy(m);
    out.push_back(std::move(r));
  }
  return out;
}

// The lookup uses a separate list because rd_kafka_offsets_for_times reads each offset as a
// timestamp and overwrites it. Passing l itself would turn its concrete offsets into time queries.
// A failed lookup leaves l as it was.
void ResolveLogicalOffsets(rd_kafka_t* rk, rd_kafka_topic_partition_list_t* l, int timeoutMs) {
  PartitionList q;
  for (int i = 0; i < l->cnt; ++i) {
    const rd_kafka_topic_partition_t& tp = l->elems[i];
    if (tp.offset != RD_KAFKA_OFFSET_BEGINNING && tp.offset != RD_KAFKA_OFFSET_END) continue;
    // The logical offsets are also the times ListOffsets reads as earliest and latest.
    rd_kafka_topic_partition_list_add(q.l, tp.topic, tp.partition)->offset = tp.offset;
  }
  if (q.l->cnt == 0) return;
  if (rd_kafka_offsets_for_times(rk, q.l, timeoutMs) != RD_KAFKA_RESP_ERR_NO_ERROR) return;
  for (int i = 0; i < q.l->cnt; ++i) {
    const rd_kafka_topic_partition_t& got = q.l->elems[i];
    if (got.err != RD_KAFKA_RESP_ERR_NO_ERROR || got.offset < 0) continue;
    if (rd_kafka_topic_partition_t* tp =
            rd_kafka_topic_partition_list_find(l, got.topic, got.partition)) {
      tp->offset = got.offset;
    }
  }
}

namespace {

// Lets a delivery report find its send and the record's index from the one pointer librdkafka
// carries per message. The pointer to the state is raw; SendState's hold on itself keeps it valid.
struct Cookie {
  Producer::SendState* st = nullptr;
  int64_t index = 0;
};

}  // namespace

// One Send's records in flight. It keeps itself alive (self) until the last report, so reports
// that come after a cancelled Send still find it.
struct Producer::SendState {
  ProduceRecords recs;  // what librdkafka refers to until the last report
  std::atomic<size_t> remaining{0};
  std::mutex mu;
  std::vector<ProduceFailure> failures;  // guarded by mu
  std::vector<Cookie> cookies;           // one per record, handed to librdkafka as its opaque
  vt::core::Event done;
  std::shared_ptr<SendState> self;

  // Must be called exactly once per record, by its delivery report or by Send when the record
  // never reached librdkafka. With three records the counter returns 3, 2 and then 1, and only the
  // call that sees 1 goes on to end the send.
  void Finish(int64_t index, Error err) {
    if (err) {
      std::lock_guard lock(mu);
      failures.push_back(ProduceFailure{index, std::move(err)});
    }
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
    // The last report: nothing else touches the state, and the records may go.
    std::shared_ptr<SendState> keep = std::move(self);
    done.Set();
  }
};

Result<std::shared_ptr<Producer>> Producer::New(const ClientConfig& c, pub::service::Logger log,
                                                std::shared_ptr<Pool> pool) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<Handle> h,
                      Handle::New(RD_KAFKA_PRODUCER, c, std::move(log), std::move(pool)));
  std::shared_ptr<Producer> p(new Producer());
  p->h_ = std::move(h);
  p->mainq_ = rd_kafka_queue_get_main(p->h_->rk());
  p->waker_ = std::make_unique<QueueWaker>(p->mainq_);
  p->stop_ = vt::core::WithCancel(Context::Background());
  // The task holds its own reference, so the producer stays alive until Close stops it.
  vt::core::Spawn(ServeReports(p));
  return p;
}

Producer::~Producer() {
  waker_.reset();
  if (mainq_) rd_kafka_queue_destroy(mainq_);
}

// Takes ownership of the event and destroys it at the end; its messages belong to it and are valid
// only until then. Calls must not overlap, as authErr_ has no lock: the report task makes them one
// after another, and Close only once that task has ended.
void Producer::HandleEvent(rd_kafka_event_t* ev) {
  switch (rd_kafka_event_type(ev)) {
    case RD_KAFKA_EVENT_DR: {
      const rd_kafka_message_t* m;
      while ((m = rd_kafka_event_message_next(ev))) {
        auto* cookie = static_cast<Cookie*>(m->_private);
        if (!cookie) continue;
        Error err;
        if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
          // A delivery proves that the login works again, so later time-outs are reported as what
          // they are.
          authErr_ = Error();
        } else if (authErr_ && (m->err == RD_KAFKA_RESP_ERR__PURGE_QUEUE ||
                                m->err == RD_KAFKA_RESP_ERR__MSG_TIMED_OUT)) {
          // Never sent, because the brokers refused the login.
          err = authErr_;
        } else {
          err = RdError(m->err, rd_kafka_err2str(m->err));
        }
        cookie->st->Finish(cookie->index, std::move(err));
      }
      break;
    }
    case RD_KAFKA_EVENT_ERROR:
      h_->log().Errorf("Kafka producer error: %v", rd_kafka_event_error_string(ev));
      if (rd_kafka_event_error(ev) == RD_KAFKA_RESP_ERR__AUTHENTICATION) {
        // librdkafka keeps records while it tries the login again, for as long as their
        // message time-out: the senders hear of the refusal now instead, and their resends
        // meet the next attempt. Records already sent are left to their reports.
        authErr_ = Error(rd_kafka_event_error_string(ev));
        // Drops only records still waiting locally. Their reports come back as purged through this
        // same queue, and the branch above turns them into authErr_.
        rd_kafka_purge(h_->rk(), RD_KAFKA_PURGE_F_QUEUE);
      }
      break;
    default:
      break;
  }
  rd_kafka_event_destroy(ev);
}

// True means the limit was reached and more may be waiting. For example, 600 queued reports take
// three runs: 256, 256 and 88, the last of which finds the queue empty and returns false.
bool Producer::DrainReports() {
  for (int i = 0; i < kDrainEvents; ++i) {
    rd_kafka_event_t* ev = rd_kafka_queue_poll(mainq_, 0);
    if (!ev) return false;
    HandleEvent(ev);
  }
  return true;
}

Task<void> Producer::ServeReports(std::shared_ptr<Producer> p) {
  std::function<bool()> drain = [raw = p.get()]() { return raw->DrainReports(); };
  for (;;) {
    // The one-second limit is a fallback that polls the queue even when no signal came.
    Error err = co_await p->waker_->Wait(p->stop_.first, std::chrono::seconds(1));
    if (err) break;
    // Each round is a separate pool job, so other work can get a turn between full batches.
    while (co_await p->h_->pool().Run(drain)) {
    }
  }
  p->served_.Set();
}

// Hands the records over in pool jobs, then waits for the last report. If ctx ends during that
// wait, the error is returned while records may still be in flight and may yet be delivered.
Task<Result<std::vector<ProduceFailure>>> Producer::Send(Context ctx, ProduceRecords recs) {
  if (!recs || recs->empty()) co_return std::vector<ProduceFailure>();
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return pub::service::ErrNotConnected();
    // Counts this send among those that may still use the client pointer. It shares a lock with
    // the closed_ check, so Close either sees the count or this send is refused.
    ++handing_;
  }
  auto st = std::make_shared<SendState>();
  // Set before the first record is produced, because reports can arrive while later records are
  // still being handed over.
  st->remaining.store(recs->size(), std::memory_order_relaxed);
  // Sized once and never resized: librdkafka holds pointers to the elements.
  st->cookies.resize(recs->size());
  for (size_t i = 0; i < recs->size(); ++i) st->cookies[i] = Cookie{st.get(), (*recs)[i].index};
  st->recs = recs;
  st->self = st;
  ProduceRecords shared = std::move(recs);
  rd_kafka_t* rk = h_->rk();
  size_t next = 0;
  while (next < shared->size()) {
    // Produces from `next` on; stops at a full local queue and says where.
    std::function<size_t()> produce = [rk, shared, st, next]() -> size_t {
      std::vector<rd_kafka_vu_t> vus;
      vus.reserve(7);
      for (size_t i = next; i < shared->size(); ++i) {
        const ProduceRecord& r = (*shared)[i];
        vus.clear();
        rd_kafka_vu_t vu;
        std::memset(&vu, 0, sizeof(vu));
        vu.vtype = RD_KAFKA_VTYPE_TOPIC;
        vu.u.cstr = r.topic.c_str();
        vus.push_back(vu);
        vu.vtype = RD_KAFKA_VTYPE_VALUE;
        vu.u.mem.ptr = const_cast<char*>(r.value.data());
        vu.u.mem.size = r.value.size();
        vus.push_back(vu);
        if (r.key) {
          vu.vtype = RD_KAFKA_VTYPE_KEY;
          vu.u.mem.ptr = const_cast<char*>(r.key->data());
          vu.u.mem.size = r.key->size();
          vus.push_back(vu);
        }
        vu.vtype = RD_KAFKA_VTYPE_PARTITION;
        vu.u.i32 = r.partition;
        vus.push_back(vu);
        rd_kafka_headers_t* hdrs = nullptr;
        if (!r.headers.empty()) {
          hdrs = rd_kafka_headers_new(r.headers.size());
          for (const auto& h : r.headers) {
            rd_kafka_header_add(hdrs, h.first.data(), static_cast<ssize_t>(h.first.size()),
                                h.second.data(), static_cast<ssize_t>(h.second.size()));
          }
          vu.vtype = RD_KAFKA_VTYPE_HEADERS;
          vu.u.headers = hdrs;
          vus.push_back(vu);
        }
        vu.vtype = RD_KAFKA_VTYPE_OPAQUE;
        vu.u.ptr = &st->cookies[i];
        vus.push_back(vu);
        rd_kafka_error_t* err = rd_kafka_produceva(rk, vus.data(), vus.size());
        if (!err) continue;
        const rd_kafka_resp_err_t code = rd_kafka_error_code(err);
        std::string text = rd_kafka_error_string(err);
        rd_kafka_error_destroy(err);
        // Headers pass to librdkafka only when the record is accepted; after a refusal they are
        // still ours.
        if (hdrs) rd_kafka_headers_destroy(hdrs);
        // A full queue is not a failure. The index is returned without calling Finish, and the
        // next job tries the same record again with newly built headers.
        if (code == RD_KAFKA_RESP_ERR__QUEUE_FULL) return i;
        // Any other refusal fails this record alone and the loop goes on. No delivery report
        // follows for it, so it is counted off here.
        st->Finish(r.index, Error(text));
      }
      return shared->size();
    };
    next = co_await h_->pool().Run(produce);
    if (next < shared->size()) {
      // Waits off the pool, so the report task can use a thread to empty the queue. If 400 of 1000
      // records fit, the job returns 400 and the next one starts there after 5 ms.
      if (Error slept = co_await vt::core::Sleep(ctx, std::chrono::milliseconds(5))) {
        // The records not handed over yet count as failed with the context's error.
        for (size_t i = next; i < shared->size(); ++i) st->Finish((*shared)[i].index, slept);
        break;
      }
    }
  }
  vt::core::Event handed;
  {
    std::lock_guard lock(mu_);
    // Only the last send to finish handing over after Close has begun signals handed_; in other
    // cases a local event nobody waits on is set.
    if (--handing_ == 0 && closed_) handed = handed_;
  }
  handed.Set();
  if (Error err = co_await vt::core::WaitEvent(st->done, ctx)) co_return err;
  std::vector<ProduceFailure> failures;
  {
    std::lock_guard lock(st->mu);
    failures = st->failures;
  }
  // Reports arrive in any order across partitions, so failures are put back in batch order.
  std::sort(failures.begin(), failures.end(),
            [](const ProduceFailure& a, const ProduceFailure& b) { return a.index < b.index; });
  co_return failures;
}

// A second call returns success at once, without waiting for the first to finish.
Task<Error> Producer::Close() {
  bool wait = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error();
    closed_ = true;
    wait = handing_ > 0;
  }
  if (wait) (void)co_await vt::core::WaitEvent(handed_);
  rd_kafka_t* rk = h_->rk();
  if (!rk) co_return Error();
  // The report task must still be running here: with delivery reports as events, the flush ends
  // only as the reports are taken off the queue.
  std::function<rd_kafka_resp_err_t()> flush = [rk]() { return rd_kafka_flush(rk, kCloseFlushMs); };
  rd_kafka_resp_err_t flushed = co_await h_->pool().Run(flush);
  // Ends the report task, and waiting for served_ leaves the queue to the purge below alone.
  stop_.second();
  (void)co_await vt::core::WaitEvent(served_);
  // What could not be delivered in time is purged, and its senders hear of it.
  std::function<bool()> purge = [this, rk]() {
    rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    // Polls at most 50 times for up to 100 ms each, so about five seconds of waiting, and stops
    // early once nothing is outstanding.
    for (int i = 0; i < 50 && rd_kafka_outq_len(rk) > 0; ++i) {
      if (rd_kafka_event_t* ev = rd_kafka_queue_poll(mainq_, 100)) HandleEvent(ev);
    }
    while (DrainReports()) {
    }
    return true;
  };
  (void)co_await h_->pool().Run(purge);
  // The order is fixed: the waker unhooks from the queue, then the queue reference is released,
  // and only then may the client be destroyed.
  waker_.reset();
  rd_kafka_queue_destroy(mainq_);
  mainq_ = nullptr;
  co_await h_->Destroy();
  if (flushed != RD_KAFKA_RESP_ERR_NO_ERROR) co_return RdError(flushed);
  co_return Error();
}

Result<std::shared_ptr<Admin>> Admin::New(const ClientConfig& c, pub::service::Logger log,
                                          std::shared_ptr<Pool> pool) {
  auto a = std::make_shared<Admin>();
  ClientConfig plain = c;
  // This client writes no records, so it needs no partitioner; the properties and token provider
  // are kept.
  plain.partitioner = nullptr;
  VT_ASSIGN_OR_RETURN(a->h_,
                      Handle::New(RD_KAFKA_PRODUCER, plain, std::move(log), std::move(pool)));
  return a;
}

Task<Result<std::vector<std::string>>> Admin::ListTopics() {
  rd_kafka_t* rk = h_->rk();
  std::function<Result<std::vector<std::string>>()> list =
      [rk]() -> Result<std::vector<std::string>> {
    const rd_kafka_metadata_t* md = nullptr;
    // The 1 with no topic given asks for all topics of the cluster. Topics whose own metadata
    // carries an error are left out of the result rather than failing the call.
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 1, nullptr, &md, kAdminWaitMs);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return RdError(err);
    std::vector<std::string> out;
    for (int i = 0; i < md->topic_cnt; ++i) {
      if (md->topics[i].err == RD_KAFKA_RESP_ERR_NO_ERROR) out.emplace_back(md->topics[i].topic);
    }
    rd_kafka_metadata_destroy(md);
    return out;
  };
  co_return co_await h_->pool().Run(std::move(list));
}

Task<Error> Admin::CreateTopic(std::string topic, int32_t partitions, int32_t replication) {
  rd_kafka_t* rk = h_->rk();
  std::function<Error()> create = [rk, topic, partitions, replication]() -> Error {
    char errstr[512];
    rd_kafka_NewTopic_t* nt =
        rd_kafka_NewTopic_new(topic.c_str(), partitions, replication, errstr, sizeof(errstr));
    if (!nt) return Error(errstr);
    // A queue for this one request, so its reply cannot mix with other events of the client.
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
    rd_kafka_CreateTopics(rk, &nt, 1, nullptr, q);
    rd_kafka_NewTopic_destroy(nt);
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, kAdminWaitMs);
    Error out;
    if (!ev) {
      // The broker may still create the topic after this, so a time-out does not say that it is
      // absent.
      out = Error("timed out creating the topic");
    } else if (rd_kafka_event_error(ev)) {
      out = Error(rd_kafka_event_error_string(ev));
    } else if (const rd_kafka_CreateTopics_result_t* res = rd_kafka_event_CreateTopics_result(ev)) {
      size_t cnt = 0;
      const rd_kafka_topic_result_t** results = rd_kafka_CreateTopics_result_topics(res, &cnt);
      for (size_t i = 0; i < cnt; ++i) {
        rd_kafka_resp_err_t code = rd_kafka_topic_result_error(results[i]);
        // A topic that already exists counts as success, which makes the call repeatable. Its
        // partition count and replication are not compared with those asked for.
        if (code == RD_KAFKA_RESP_ERR_NO_ERROR || code == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) {
          continue;
        }
        const char* text = rd_kafka_topic_result_error_string(results[i]);
        out = Error(text && *text ? text : rd_kafka_err2str(code));
      }
    }
    if (ev) rd_kafka_event_destroy(ev);
    rd_kafka_queue_destroy(q);
    return out;
  };
  co_return co_await h_->pool().Run(std::move(create));
}

// Call this after ListTopics and CreateTopic have returned, since their pool jobs hold the raw
// client pointer.
Task<void> Admin::Close() { co_await h_->Destroy(); }

// "2.1.0" gives {2, 1, 0}. "2.1" is refused for its length, "2..0" and "2.1.0." for an empty part,
// and "2.1.0a" because from_chars stops before the letter. A number too large for int fails too.
Result<std::vector<int>> ParseKafkaVersion(const std::string& v) {
  std::vector<int> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view piece(v.data() + start, (dot == std::string::npos ? v.size() : dot) - start);
    int n = 0;
    auto res = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (piece.empty() || res.ec != std::errc() || res.ptr != piece.data() + piece.size() || n < 0) {
      return Errorf("invalid version `%s`", v);
    }
    parts.push_back(n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 3 || parts.size() > 4) return Errorf("invalid version `%s`", v);
  return parts;
}

bool VersionAtLeast(const std::vector<int>& v, const std::vector<int>& min) {
  for (size_t i = 0; i < std::max(v.size(), min.size()); ++i) {
    const int a = i < v.size() ? v[i] : 0;
    const int b = i < min.size() ? min[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

// n must be positive. Bytes are read as unsigned, since a sign-extended one would change the upper
// bits of the hash.
int32_t Fnv1aPartition(std::string_view key, int32_t n) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  // The hash is made signed before the remainder, and this affects the result. An empty key leaves
  // 2166136261, which is -2128831035 when signed; with n = 10 that gives -5 and so partition 5,
  // where unsigned arithmetic would give 1. Changing it would move existing keys to other
  // partitions.
  int32_t p = static_cast<int32_t>(h) % n;
  return p < 0 ? -p : p;
}

int32_t Murmur2Partition(std::string_view key, int32_t n) {
  // Clears the sign bit instead of taking the absolute value, as Kafka's Java client does. A hash
  // of 0x80000005 becomes 5, which with four partitions gives 1. n must be positive here too.
  return static_cast<int32_t>((zolvane::zir::murmur2(key) & 0x7fffffffu) %
                              static_cast<uint32_t>(n));
}

}  // namespace morva::impl::kafka::rdk
