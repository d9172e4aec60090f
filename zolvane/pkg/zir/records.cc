/*
 * Supports the client with request framing, connection and timeout choice per request kind,
 * wakeups between tasks, and the client's own setup and task spawning. The signalling types share
 * one pattern: state changes under a mutex, the events to fire are collected there, and they are
 * set once the lock is released. Coroutines started through the client are counted in its task
 * group and hold a reference to it, so it outlives them. Data-loss callbacks run on a separate
 * one-thread pool, which needs special care when the client is destroyed from inside a callback.
 */
#include "zolvane/pkg/zir/records.h"

#include <algorithm>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/header.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/producer.h"
#include "zolvane/pkg/zir/sharded.h"

namespace zolvane::zir {

// Seed ids count up from the lowest int32, so -2147483648 prints seed_0 and -2147483647 seed_1.
// The sum is done in 64 bits because 2147483648 does not fit in int32. Ids from -10 up print as
// plain numbers.
std::string logID(int32_t id) {
  if (id < -10) return "seed_" + std::to_string(static_cast<int64_t>(id) + 2147483648LL);
  return std::to_string(id);
}

// A colon in the host means an IPv6 literal, which needs brackets to set the port apart: "::1" and
// 9092 give "[::1]:9092". The host must come without brackets.
std::string brokerAddr(std::string_view host, int32_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// Entries start at -1 because 0 is a valid Kafka API version and could not mark an unset one.
std::shared_ptr<brokerVersions> newBrokerVersions() {
  auto v = std::make_shared<brokerVersions>();
  v->versions.fill(-1);
  return v;
}

std::string_view requestName(int16_t key) {
  std::string_view n = kafkaproto::NameForKey(key);
  return n.empty() ? std::string_view("Unknown") : n;
}

// A Kafka broker answers one connection's requests in order, so a request it may hold for long
// would delay those queued behind it. Produce (0), fetch (1) and group join and sync (11, 14)
// therefore get slots of their own.
cxnSlot connectionSlot(int16_t key, bool hasBrokerTimeout) {
  switch (key) {
    case 0:
      return cxnSlot::produce;
    case 1:
      return cxnSlot::fetch;
    case 11:
    case 14:
      return cxnSlot::group;
    default:
      return hasBrokerTimeout ? cxnSlot::slow : cxnSlot::normal;
  }
}

// Only the presence of a broker timeout counts: one of 0 ms still selects the slow slot.
cxnSlot connectionSlot(const kafkaproto::Request& req) {
  return connectionSlot(req.ApiKey(), req.BrokerTimeoutMillis().has_value());
}

// The maximum is applied last and wins if the bounds cross: with min 5 and max 3, version 4
// becomes 5, then 3.
void pinReq::SetVersion(kafkaproto::Request& req, int16_t v) const {
  if (pinMin && v < min) v = min;
  if (pinMax && v > max) v = max;
  req.SetVersion(v);
}

Error requestFormatter::appendRequest(std::string& dst, const kafkaproto::Request& req,
                                      int32_t corrID) const {
  std::optional<std::string_view> id;
  if (clientID) id = *clientID;
  return kafkaproto::AppendRequestFrame(dst, req, corrID, id);
}

// Encodes a frame whose large byte runs may stay outside dst, listed in splices; the caller has to
// send them along with dst. The size prefix must count them too, so it is rewritten here.
Error requestFormatter::appendRequestSpliced(std::string& dst, const kafkaproto::Request& req,
                                             int32_t corrID, size_t minBytes,
                                             std::vector<kafkaproto::wire::Splice>& splices) const {
  // dst may already hold other data, so sizes, the prefix and the rollback are all relative to
  // this offset.
  const size_t at = dst.size();
  {
    kafkaproto::wire::SpliceScope scope(&dst, minBytes);
    if (Error err = appendRequest(dst, req, corrID)) return err;
    splices = scope.Take();
  }
  if (splices.empty()) return Error();
  // The prefix does not count its own four bytes. If dst grew by 104 bytes and the splices hold
  // 1000, n is 100 + 1000 = 1100.
  size_t n = dst.size() - at - 4;
  for (const kafkaproto::wire::Splice& s : splices) n += s.bytes.size();
  // Kafka's frame size is a signed 32-bit number. Past its maximum, dst is cut back to its old
  // length so that no partial frame stays behind.
  if (n > 0x7fffffffu) {
    dst.resize(at);
    splices.clear();
    return vt::core::Errorf("frame of %d bytes, more than its size can carry", n);
  }
  // Big-endian, highest byte first: 1100 is written as 00 00 04 4c.
  for (int i = 0; i < 4; ++i) dst[at + i] = static_cast<char>(n >> (24 - 8 * i));
  return Error();
}

// The write timeout is always def; the read timeout grows by the time the broker may hold the
// request before answering. With def 10 s and a fetch wait of 5 s, reads get 15 s.
connTimeouter::rw connTimeouter::timeouts(const kafkaproto::Request& req) {
  rw out;
  out.w = def;
  out.r = def;
  // Negative waits count as zero, so they cannot pull the read timeout below def.
  auto millis = [](int64_t ms) { return std::chrono::milliseconds(std::max<int64_t>(ms, 0)); };
  switch (req.ApiKey()) {
    case 1:
      // The consumer's own fetch names its wait through BrokerTimeoutMillis; a plain codec fetch
      // (an admin caller's) carries it in MaxWaitMs.
      if (std::optional<int32_t> t = req.BrokerTimeoutMillis()) {
        out.r = def + millis(*t);
      } else if (const auto* f = dynamic_cast<const kafkaproto::FetchRequest*>(&req)) {
        out.r = def + millis(f->MaxWaitMs);
      }
      return out;
    case 11:
      if (const auto* j = dynamic_cast<const kafkaproto::JoinGroupRequest*>(&req)) {
        Duration rebalance = millis(j->RebalanceTimeoutMs);
        std::lock_guard lock(joinMu);
        // Kept for the sync request that follows, which carries no rebalance timeout of its own.
        lastRebalanceTimeout = rebalance;
        out.r = def + rebalance;
      }
      return out;
    case 14: {
      std::lock_guard lock(joinMu);
      if (lastRebalanceTimeout != Duration(0)) out.r = lastRebalanceTimeout;
      return out;
    }
    default:
      if (std::optional<int32_t> t = req.BrokerTimeoutMillis()) out.r = def + millis(*t);
      return out;
  }
}

// Swapping in a fresh event under the lock gives later callers of next() one that has not fired.
// The time is stored before the old event is set, so a woken waiter sees it.
void metawaitState::signal(TimePoint now) {
  vt::core::Event fire;
  {
    std::lock_guard lock(mu);
    lastUpdate = now;
    updatedOnce = true;
    fire = updated;
    updated = vt::core::Event();
  }
  fire.Set();
}

// Take the event before checking the state it announces; otherwise a signal between the two goes
// unnoticed.
vt::core::Event metawaitState::next() {
  std::lock_guard lock(mu);
  return updated;
}

void metawaitState::passDone() {
  vt::core::Event fire;
  {
    std::lock_guard lock(mu);
    ++passes;
    fire = passed;
    passed = vt::core::Event();
  }
  fire.Set();
}

// Count and event are read under one lock, so this event fires exactly when the returned count is
// passed.
std::pair<int64_t, vt::core::Event> metawaitState::nextPass() {
  std::lock_guard lock(mu);
  return {passes, passed};
}

// The caller holds mu_. The reasons are tested for presence, so an empty string still counts as
// pending.
bool metadataInbox::hasLocked(int mask) const {
  return ((mask & kFn) && !fns_.empty()) || ((mask & kNow) && now_) ||
         ((mask & kUpdate) && update_);
}

// Removes each waiter whose mask includes kind and hands its event to the caller, to be set after
// unlocking. A waiter on several kinds is gone after the first match.
void metadataInbox::fireLocked(int kind, std::vector<vt::core::Event>& fire) {
  auto it = waiters_.begin();
  while (it != waiters_.end()) {
    if (it->first & kind) {
      fire.push_back(it->second);
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

// One reason can be pending at a time; a later offer returns false and its reason is dropped.
// offerUpdateNow has its own slot, so neither kind blocks the other.
bool metadataInbox::offerUpdate(std::string why) {
  std::vector<vt::core::Event> fire;
  {
    std::lock_guard lock(mu_);
    if (update_) return false;
    update_ = std::move(why);
    fireLocked(kUpdate, fire);
  }
  for (auto& e : fire) e.Set();
  return true;
}

bool metadataInbox::offerUpdateNow(std::string why) {
  std::vector<vt::core::Event> fire;
  {
    std::lock_guard lock(mu_);
    if (now_) return false;
    now_ = std::move(why);
    fireLocked(kNow, fire);
  }
  for (auto& e : fire) e.Set();
  return true;
}

// Queues f and waits until it is taken. Returns false only if ctx ends while f is still queued,
// and then f is withdrawn and will not run.
Task<bool> metadataInbox::offerFn(Context ctx, fn f) {
  auto o = std::make_shared<offer>();
  o->f = std::move(f);
  std::vector<vt::core::Event> fire;
  {
    std::lock_guard lock(mu_);
    fns_.push_back(o);
    fireLocked(kFn, fire);
  }
  for (auto& e : fire) e.Set();
  vt::core::Error err = co_await vt::core::WaitEvent(o->taken, ctx);
  if (!err) co_return true;
  std::lock_guard lock(mu_);
  auto it = std::find(fns_.begin(), fns_.end(), o);
  if (it == fns_.end()) co_return true;  // taken just as the context ended: it runs
  fns_.erase(it);
  co_return false;
}

std::optional<std::string> metadataInbox::takeUpdate() {
  std::lock_guard lock(mu_);
  std::optional<std::string> out = std::move(update_);
  // A moved-from optional still holds a value, so without the reset the update would look pending
  // forever.
  update_.reset();
  return out;
}

std::optional<std::string> metadataInbox::takeUpdateNow() {
  std::lock_guard lock(mu_);
  std::optional<std::string> out = std::move(now_);
  now_.reset();
  return out;
}

// Hands out the oldest function first. Removal under the lock is what settles a race with an
// ending context: offerFn looks for its entry there and reports true if it is gone.
std::optional<metadataInbox::fn> metadataInbox::takeFn() {
  std::shared_ptr<offer> o;
  {
    std::lock_guard lock(mu_);
    if (fns_.empty()) return std::nullopt;
    o = fns_.front();
    fns_.erase(fns_.begin());
  }
  o->taken.Set();
  return std::move(o->f);
}

bool metadataInbox::has(int mask) {
  std::lock_guard lock(mu_);
  return hasLocked(mask);
}

// Checking and registering under one lock leaves no gap for an offer to slip through. The event
// reserves nothing: another taker may empty the inbox first.
vt::core::Event metadataInbox::ready(int mask) {
  vt::core::Event ev;
  std::lock_guard lock(mu_);
  if (hasLocked(mask)) {
    ev.Set();
  } else {
    waiters_.emplace_back(mask, ev);
  }
  return ev;
}

// For a waiter that gives up; its entry would otherwise stay until a matching offer arrives.
void metadataInbox::forget(const vt::core::Event& ev) {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [&](const auto& w) { return w.second.SameAs(ev); });
}

void taskGroup::add() {
  std::lock_guard lock(mu_);
  ++n_;
}

void taskGroup::done() {
  std::vector<vt::core::Event> fire;
  {
    std::lock_guard lock(mu_);
    // Reaching zero fires and empties the waiter list, so each idle event is set once. A later
    // add() does not unset it.
    if (--n_ == 0) fire.swap(waiters_);
  }
  for (auto& e : fire) e.Set();
}

int64_t taskGroup::live() const {
  std::lock_guard lock(mu_);
  return n_;
}

vt::core::Event taskGroup::idle() {
  vt::core::Event ev;
  std::lock_guard lock(mu_);
  if (n_ == 0) {
    ev.Set();
  } else {
    waiters_.push_back(ev);
  }
  return ev;
}

namespace {
std::atomic<uint32_t> nextLoopSeed{0};
}  // namespace

Client::Client(zir::cfg c, std::vector<Opt> o, vt::core::Clock& clk)
    : cfg(std::move(c)),
      opts(std::move(o)),
      clock(&clk),
      loopSeed(nextLoopSeed.fetch_add(1, std::memory_order_relaxed)),
      bufPool(
          [] {
            auto b = std::make_unique<connBuffer>();
            b->b.reserve(1024);
            return b;
          },
          0),
      prsPool(
          [] {
            auto p = std::make_unique<promisedRecs>();
            p->recs.reserve(10);
            return p;
          },
          0) {
  auto made = vt::core::WithCancel(Context::Background());
  ctx = made.first;
  ctxCancel = made.second;
  // Seeded from the given clock, so a clock with a fixed time yields a repeatable sequence.
  rng_.seed(static_cast<uint64_t>(clock->WallNow().time_since_epoch().count()));
  reqFormatter.clientID = cfg.id;
  connTimeouter.def = cfg.requestTimeoutOverhead;
  // An empty list rather than null, so that a load always yields a list.
  seeds.store(std::make_shared<const brokerList>());
  // logf uses the logger without a null check.
  if (!cfg.logger) cfg.logger = std::make_shared<nopLogger>();
  // One thread runs the callbacks one after another.
  if (cfg.onDataLoss) callbacks = std::make_unique<vt::core::asio::thread_pool>(1);
}

void releaseOwnPool(std::unique_ptr<vt::core::asio::thread_pool>& pool) {
  if (!pool || !pool->get_executor().running_in_this_thread()) return;
  // A callback that let go of the last reference to the client cannot wait for its own thread:
  // the pool stops taking work and a thread of the blocking pool waits for this callback to
  // return and frees it. The posted handler holds the only reference, so that the pool cannot
  // be freed here after a quick handler let go of its own.
  pool->stop();
  std::shared_ptr<vt::core::asio::thread_pool> gone(pool.release());
  vt::core::asio::post(vt::core::Executor::Default().blocking_pool(), [gone = std::move(gone)] {});
}

// Has to happen in the body: destroying the pool as a member on its own thread would wait for
// itself.
Client::~Client() { releaseOwnPool(callbacks); }

void Client::rng(const std::function<void(std::mt19937_64&)>& fn) {
  std::lock_guard lock(rngMu_);
  fn(rng_);
}

void Client::logf(LogLevel l, std::string_view msg, KeyVals kv) const {
  if (cfg.logger->Level() >= l) cfg.logger->Log(l, msg, kv);
}

namespace {

// The by-value pointer lives in the coroutine frame and keeps the client, and so its task group,
// alive until done() returns.
Task<void> runCounted(std::shared_ptr<Client> cl, Task<void> t) {
  co_await std::move(t);
  cl->tasks.done();
}

}  // namespace

void Client::spawn(Task<void> t) {
  // Counted before the start, so idle() cannot report an empty group while this task is on its
  // way.
  tasks.add();
  vt::core::Spawn(runCounted(shared_from_this(), std::move(t)));
}

// onNodeLoop and spawnHere must use this same sum, or they would refer to a different loop.
vt::core::asio::any_io_executor Client::nodeLoop(int32_t node) const {
  return ConnLoopFor(loopSeed + static_cast<uint32_t>(node));
}

bool Client::onNodeLoop(int32_t node) const {
  return OnConnLoopFor(loopSeed + static_cast<uint32_t>(node));
}

void Client::spawnOn(const vt::core::asio::any_io_executor& ex, Task<void> t) {
  tasks.add();
  vt::core::asio::co_spawn(ex, runCounted(shared_from_this(), std::move(t)),
                           [](std::exception_ptr e) {
                             // Rethrows so that a failed task surfaces in the loop instead of
                             // vanishing.
                             if (e) std::rethrow_exception(e);
                           });
}

void Client::spawnHere(int32_t node, Task<void> t) {
  tasks.add();
  SpawnHere(loopSeed + static_cast<uint32_t>(node), runCounted(shared_from_this(), std::move(t)),
            [](std::exception_ptr e) {
              if (e) std::rethrow_exception(e);
            });
}

namespace {

// Arguments are taken by value because the coroutine outlives its caller. The raw pool pointer
// holds because runCounted keeps the client, which owns the pool.
Task<void> callDataLoss(vt::core::asio::thread_pool* pool, DataLossFn fn, std::string topic,
                        int32_t partition) {
  auto call = [fn = std::move(fn), topic = std::move(topic), partition] { fn(topic, partition); };
  co_await vt::core::RunOnPool(*pool, std::move(call));
}

}  // namespace

void Client::reportDataLoss(std::string topic, int32_t partition) {
  if (!cfg.onDataLoss || !callbacks) return;
  spawn(callDataLoss(callbacks.get(), cfg.onDataLoss, std::move(topic), partition));
}

}  // namespace zolvane::zir
