// The metadata loop: the one task that refreshes the client's view of the cluster, folding
// bursts of requests into one update pass, retrying failed passes and running functions that must
// not overlap a pass.

#include <algorithm>

#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/metadata.h"
#include "zolvane/pkg/zir/producer.h"

namespace zolvane::zir {

using vt::core::Error;

namespace {

const Error& Fixed(const char* text) { return *new Error(text); }

}  // namespace

const Error& errMissingTopic() {
  static const Error& e = Fixed("topic_missing");
  return e;
}
const Error& errEpochRewind() {
  static const Error& e = Fixed("epoch rewind");
  return e;
}
const Error& errMissingTopicID() {
  static const Error& e = Fixed("missing topic ID");
  return e;
}

// ---- Reasons ----

bool multiUpdateWhy::key::operator<(const key& o) const {
  bool k = static_cast<bool>(kerr), ok = static_cast<bool>(o.kerr);
  if (k != ok) return k;  // Kafka errors first
  if (k) return code < o.code;
  return s < o.s;
}

void multiUpdateWhy::add(const std::string& t, int32_t p, const Error& err) {
  if (!err) return;
  key k;
  if (const kerr::Error* ke = kerr::As(err)) {
    k.code = ke->Code;
    k.kerr = kerr::ErrorForCode(ke->Code);
  } else {
    k.s = err.message();
  }
  std::set<int32_t>& parts = m_[k][t];
  if (p != -1) parts.insert(p);
}

bool multiUpdateWhy::isOnly(const Error& err) const {
  for (const auto& [k, topics] : m_) {
    if (!k.kerr || !vt::core::Is(err, k.kerr)) return false;
  }
  return true;
}

std::string multiUpdateWhy::reason(std::string_view prefix) const {
  if (m_.empty()) return "";
  std::string out;
  for (const auto& [k, topics] : m_) {
    if (!out.empty()) out += " ";
    out += k.kerr ? kerr::As(k.kerr)->Message : k.s;
    out += "{";
    bool first = true;
    for (const auto& [t, parts] : topics) {
      if (!first) out += " ";
      first = false;
      out += t;
      if (parts.empty()) continue;
      out += "[";
      bool firstPart = true;
      for (int32_t p : parts) {
        if (!firstPart) out += " ";
        firstPart = false;
        out += std::to_string(p);
      }
      out += "]";
    }
    out += "}";
  }
  if (prefix.empty()) return out;
  return std::string(prefix) + ": " + out;
}

// ---- Triggers and waits ----

bool Client::triggerUpdateMetadata(bool must, std::string why) {
  if (!must) {
    std::lock_guard lock(metawait.mu);
    if (metawait.updatedOnce && clock->Since(metawait.lastUpdate) < cfg.metadataMinAge) {
      return false;
    }
    metaInbox.offerUpdate(std::move(why));
    return true;
  }
  metaInbox.offerUpdate(std::move(why));
  return true;
}

void Client::triggerUpdateMetadataNow(std::string why) { metaInbox.offerUpdateNow(std::move(why)); }

void Client::ForceMetadataRefresh() { triggerUpdateMetadataNow("from user ForceMetadataRefresh"); }

Task<void> Client::waitmeta(Context waitCtx, Duration wait, std::string why) {
  const TimePoint now = clock->Now();
  auto young = [&] {
    std::lock_guard lock(metawait.mu);
    return metawait.updatedOnce && now - metawait.lastUpdate < cfg.metadataMinAge;
  };
  if (young()) co_return;
  triggerUpdateMetadataNow(std::move(why));
  auto timed = vt::core::WithTimeout(waitCtx, wait, *clock);
  auto& deadline = timed.first;
  auto& stop = timed.second;
  Context client = ctx;
  for (;;) {
    vt::core::Event ev = metawait.next();
    if (young()) break;
    Context d = deadline;
    Error err = co_await vt::core::WaitEvent(ev, d);
    if (err || client.IsDone()) break;
  }
  stop();
}

namespace {

Task<void> runThenSignal(metadataInbox::fn f, vt::core::Event latch) {
  co_await f();
  latch.Set();
}

}  // namespace

Task<void> Client::blockingMetadataFn(metadataInbox::fn f) {
  vt::core::Event latch;
  metadataInbox::fn wrapped = [f, latch]() { return runThenSignal(f, latch); };
  bool taken = co_await metaInbox.offerFn(ctx, std::move(wrapped));
  if (taken) co_await vt::core::WaitEvent(latch);
}

PartitionLeaderResult Client::PartitionLeader(const std::string& topic, int32_t partition) {
  PartitionLeaderResult out;
  if (partition < 0) {
    out.err = Error("invalid negative partition");
    return out;
  }
  std::shared_ptr<topicPartitions> tp;
  std::shared_ptr<const topicsPartitionsData> p = producer->topics.load();
  if (!p->empty()) {
    auto it = p->find(topic);
    if (it != p->end()) tp = it->second;
  }
  if (!tp) {
    if (std::shared_ptr<topicsPartitions> side = consumer->sideTopics()) {
      std::shared_ptr<const topicsPartitionsData> c = side->load();
      auto it = c->find(topic);
      if (it != c->end()) tp = it->second;
    }
  }
  if (!tp) return out;
  std::shared_ptr<const topicPartitionsData> data = tp->load();
  if (static_cast<size_t>(partition) >= data->partitions.size()) {
    out.err = data->loadErr;
    return out;
  }
  const topicPartition& part = *data->partitions[partition];
  out.leader = part.tpd.leader;
  out.leaderEpoch = part.tpd.leaderEpoch;
  out.err = part.loadErr;
  return out;
}

// ---- The loop ----

namespace {

// What ended a wait of the loop.
enum class woke { ctx, inbox, timer };

// Waits until a request of a kind in mask is queued, the client closes or (with a deadline) the
// clock reaches until.
Task<woke> waitInbox(Client* cl, int mask, std::optional<TimePoint> until) {
  vt::core::Event ready = cl->metaInbox.ready(mask);
  if (ready.IsSet()) co_return woke::inbox;
  auto which = std::make_shared<std::atomic<int>>(-1);
  Context c = cl->ctx;
  vt::core::Clock* clk = cl->clock;
  std::optional<Duration> left;
  if (until) left = std::max(Duration(0), *until - clk->Now());
  std::function<void(const std::shared_ptr<vt::core::detail::WaitState>&)> arm =
      [=](const std::shared_ptr<vt::core::detail::WaitState>& st_in) {
        std::shared_ptr<vt::core::detail::WaitState> st = st_in;
        auto fire = [st, which](int w) {
          int none = -1;
          which->compare_exchange_strong(none, w);
          st->Complete({});
        };
        st->Keep(ready.OnSet([fire] { fire(1); }));
        if (!st->done()) st->Keep(c.OnDone([fire] { fire(0); }));
        if (left && !st->done()) st->KeepTimer(clk->AfterFunc(*left, [fire] { fire(2); }));
      };
  co_await vt::core::AwaitSignal(std::move(arm));
  cl->metaInbox.forget(ready);
  switch (which->load()) {
    case 0:
      co_return woke::ctx;
    case 2:
      co_return woke::timer;
    default:
      co_return woke::inbox;
  }
}

// Runs the functions offered meanwhile and returns once a request of a kind in mask is queued
// (inbox), until has passed (timer) or the client closed (ctx).
Task<woke> waitRunning(Client* cl, int mask, std::optional<TimePoint> until) {
  for (;;) {
    if (std::optional<metadataInbox::fn> f = cl->metaInbox.takeFn()) {
      metadataInbox::fn run = std::move(*f);
      co_await run();
      continue;
    }
    if (cl->ctx.IsDone()) co_return woke::ctx;
    if (mask != 0 && cl->metaInbox.has(mask)) co_return woke::inbox;
    if (until && cl->clock->Now() >= *until) co_return woke::timer;
    woke w = co_await waitInbox(cl, mask | metadataInbox::kFn, until);
    if (w == woke::ctx) co_return w;
  }
}

}  // namespace

Task<void> Client::updateMetadataLoop() {
  std::optional<TimePoint> lastAt;
  int64_t consecutiveErrors = 0;
  const Duration maxAge = cfg.metadataMaxAge;
  TimePoint nextTick = clock->Now() + maxAge;

  for (;;) {
    // Step 1: wait for a reason to run a pass; a tick is one.
    bool now = false;
    woke w = co_await waitRunning(this, metadataInbox::kNow | metadataInbox::kUpdate, nextTick);
    if (w == woke::ctx) break;
    if (w == woke::timer) {
      // A ticker holds at most one tick: the missed ones are dropped.
      while (nextTick <= clock->Now()) nextTick += maxAge;
    } else if (std::optional<std::string> why = metaInbox.takeUpdateNow()) {
      logKV(LogLevelInfo, "immediate metadata update triggered", "why", *why);
      now = true;
    } else if (std::optional<std::string> why = metaInbox.takeUpdate()) {
      logKV(LogLevelInfo, "metadata update triggered", "why", *why);
    }

    int nowTries = 0;
    bool closed = false;
    for (;;) {
      // Step 3: a normal request waits out the minimum age since the last successful pass.
      if (!now && lastAt) {
        woke mw = co_await waitRunning(this, metadataInbox::kNow, *lastAt + cfg.metadataMinAge);
        if (mw == woke::ctx) {
          closed = true;
          break;
        }
        if (mw == woke::inbox) {
          std::optional<std::string> why = metaInbox.takeUpdateNow();
          logKV(LogLevelInfo, "immediate metadata update triggered, bypassing normal wait", "why",
                why.value_or(""));
        }
      }

      // Step 4: let triggers pile up behind a pass that just finished; only closing cuts this
      // short (a stepped clock may never reach the end of the pause).
      if (lastAt) {
        Duration sleep = *lastAt + std::chrono::milliseconds(10) - clock->Now();
        if (sleep > Duration(0)) co_await vt::core::Sleep(ctx, sleep, *clock);
        if (ctx.IsDone()) {
          closed = true;
          break;
        }
      }

      // Step 5: everything asked so far is served by this pass.
      for (;;) {
        bool any = metaInbox.takeUpdate().has_value();
        any = metaInbox.takeUpdateNow().has_value() || any;
        if (std::optional<metadataInbox::fn> f = metaInbox.takeFn()) {
          metadataInbox::fn run = std::move(*f);
          co_await run();
          any = true;
        }
        if (!any) break;
      }

      // Step 6: the pass.
      std::pair<std::shared_ptr<multiUpdateWhy>, Error> pass = co_await updateMetadata();
      std::shared_ptr<multiUpdateWhy> retryWhy = pass.first;
      Error err = pass.second;
      metawait.passDone();

      if ((retryWhy && !retryWhy->empty()) || err) {
        // Step 8: an immediate request retries inner errors quickly, at most 8 passes in all.
        if (now && !err && nowTries + 1 < 8) {
          ++nowTries;
          Duration wait = std::min<Duration>(std::chrono::milliseconds(250), cfg.metadataMinAge);
          logKV(LogLevelDebug, "immediate metadata update had inner errors, re-updating", "errors",
                retryWhy->reason(""), "update_after", wait);
          woke rw = co_await waitRunning(this, 0, clock->Now() + wait);
          if (rw == woke::ctx) {
            closed = true;
            break;
          }
          continue;
        }
        // Step 9: ask for a later pass.
        if (err) {
          triggerUpdateMetadata(true, "re-updating metadata due to err: " + err.message());
        } else {
          triggerUpdateMetadata(true, retryWhy->reason("re-updating due to inner errors"));
        }
      }
      if (!err) {
        // Step 10.
        metawait.signal(clock->Now());
        consumer->doOnMetadataUpdate();
        lastAt = clock->Now();
        consecutiveErrors = 0;
        break;
      }
      // Step 11: back off before the next try; the follow-up request waits in the inbox.
      ++consecutiveErrors;
      woke bw = co_await waitRunning(this, 0, clock->Now() + cfg.retryBackoff(consecutiveErrors));
      if (bw == woke::ctx) closed = true;
      break;
    }
    if (closed) break;
  }
  metadone.Set();
}

}  // namespace zolvane::zir
