// The `nats_jetstream` output: each write publishes to JetStream and returns once the stream
// has acknowledged its messages.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "morva/internal/impl/nats/connection.h"
#include "morva/internal/impl/nats/gather.h"
#include "morva/internal/impl/nats/messages.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/tracing.h"
#include "pkg/core/event.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

service::ConfigSpec natsJetStreamOutputConfig() {
  std::vector<service::ConfigField> fields = ConnectionHeadFields();
  fields.push_back(
      service::NewInterpolatedStringField("subject").Description("A subject to write to."));
  std::vector<service::ConfigField> headers = HeaderFields();
  headers[0].Version("1.0.0");
  for (service::ConfigField& f : headers) fields.push_back(std::move(f));
  fields.push_back(service::NewIntField("max_in_flight")
                       .Description("The maximum number of messages to have in flight at a given "
                                    "time. Increase this to improve throughput.")
                       .Default(1024));
  for (service::ConfigField& f : ConnectionTailFields()) fields.push_back(std::move(f));
  fields.push_back(service::NewInjectTracingSpanMappingField().Version("4.23.0"));
  return service::NewConfigSpec()
      .Stable()
      .Categories({"Services"})
      .Version("1.0.0")
      .Summary("Write messages to a NATS JetStream subject.")
      .Description(std::string(kConnectionNameDescription) + "\n\n" + kAuthDescription)
      .Fields(fields);
}

struct JsFree {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};

// How long a write waits for its acknowledgement, as a synchronous publish of libnats would.
constexpr vt::core::Duration kAckWait = std::chrono::seconds(5);
// libnats' own default of outstanding asynchronous publishes.
constexpr int64_t kMinPending = 4000;
// Outstanding publishes allowed for each transaction in flight, and the most in all.
constexpr int64_t kPendingPerWrite = 64;
constexpr int64_t kMaxPending = 1 << 20;

// Publishes are asynchronous: one call on the pool hands every message of a transaction to
// libnats, and the write then awaits their acknowledgements, which libnats' callback delivers,
// without holding a thread. The transactions that arrive while one is handed over are gathered
// into the next pool turn, so small transactions do not pay a hop to the pool each. Registered as a
// batch output without a batching policy, so the transactions arrive as the stream makes them; each
// message is still interpolated on its own and one that fails does not stop the others.
class jetStreamOutput : public service::BatchOutput,
                        public std::enable_shared_from_this<jetStreamOutput> {
 public:
  // A publish only hands messages to libnats (the acknowledgements are awaited off the pool),
  // so one thread serves every write; more only contend for the connection's locks.
  explicit jetStreamOutput(int maxInFlight)
      : calls_(std::make_shared<GatheredCalls>(1)),
        acks_(std::make_shared<AckSink>()),
        maxInFlight_(maxInFlight) {}
  ~jetStreamOutput() override {
    // Dropped without Close: what libnats still holds is taken back before the context goes.
    acks_->TakeBack(jCtx_.get());
    jCtx_.reset();
    natsConn_.reset();
  }

  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(subjectStrRaw_, conf.FieldString({"subject"}));
    VT_ASSIGN_OR_RETURN(subjectStr_, service::FieldInterpolatedString(conf, {"subject"}));
    VT_ASSIGN_OR_RETURN(headers_, HeaderConfigFromParsed(conf));
    std::tie(staticSubject_, subjectIsStatic_) = subjectStr_->Static();
    return Error();
  }

  Task<Error> Connect(Context) override {
    std::shared_ptr<jetStreamOutput> self = shared_from_this();
    std::function<Error()> fn = [self] { return self->ConnectBlocking(); };
    co_return co_await calls_->Pool().Run<Error>(std::move(fn));
  }

  Task<Error> WriteBatch(Context ctx, service::MessageBatch b) override {
    std::shared_ptr<jetStreamOutput> self = shared_from_this();
    auto pending = std::make_shared<Pending>(b.size());
    pending->ex = co_await vt::core::asio::this_coro::executor;
    std::function<Error()> fn = [self, &b, pending] { return self->PublishBatch(b, pending); };
    if (Error err = co_await calls_->Run(std::move(fn))) {
      acks_->Forget(pending);
      co_return err;
    }
    std::pair<Context, vt::core::CancelFunc> wait = vt::core::WithTimeout(ctx, kAckWait);
    Error waited = co_await vt::core::WaitEvent(pending->done, wait.first);
    wait.second();
    if (waited) {
      acks_->Forget(pending);
      if (ctx.IsDone()) co_return ctx.Err();
    }
    co_return pending->Result(b);
  }

  Task<Error> Close(Context) override {
    std::shared_ptr<jetStreamOutput> self = shared_from_this();
    std::function<Error()> fn = [self] {
      std::shared_ptr<jsCtx> js;
      ConnPtr conn;
      {
        std::lock_guard lock(self->connMut_);
        js = std::move(self->jCtx_);
        conn = std::move(self->natsConn_);
      }
      // Every publish still unanswered is taken back first: libnats never calls back for those,
      // and the writes waiting for them are answered now.
      self->acks_->TakeBack(js.get());
      js.reset();
      CloseNow(conn);
      self->acks_->retired.Drop();
      return Error();
    };
    co_return co_await calls_->Pool().Run<Error>(std::move(fn));
  }

 private:
  // The acknowledgements a transaction waits for. `left` counts the messages handed to libnats
  // and not yet answered, plus one for the publishing call until it has handed them all.
  struct Pending {
    enum State : uint8_t { kFailed, kWaiting, kDone };
    explicit Pending(size_t n) : state(n, kFailed), errs(n) {}
    vt::core::Event done;
    vt::core::asio::any_io_executor ex;  // the write's
    std::mutex mu;
    size_t left = 1;
    bool closed = false;  // no answer is recorded any more
    std::vector<State> state;
    std::vector<Error> errs;
    std::vector<natsMsg*> msgs;  // the keys of pending_, for Forget

    // True for the last answer: the caller then hands the transaction to Answered.
    bool Release() {
      std::lock_guard lock(mu);
      return --left == 0;
    }
    // What the write returns: the one message's error, or the failed messages of a batch.
    Error Result(const service::MessageBatch& b) {
      std::lock_guard lock(mu);
      closed = true;
      for (size_t i = 0; i < state.size(); ++i) {
        if (state[i] == kWaiting)
          errs[i] = Error("nats: timeout", vt::core::Kind::kDeadlineExceeded);
      }
      if (errs.size() == 1) return errs[0];
      std::optional<service::BatchError> failed;
      for (size_t i = 0; i < errs.size(); ++i) {
        if (!errs[i]) continue;
        if (!failed) failed.emplace(b, errs[i]);
        failed->Failed(static_cast<int64_t>(i), errs[i]);
      }
      return failed ? failed->ToError() : Error();
    }
  };

  Error ConnectBlocking() {
    std::lock_guard lock(connMut_);
    if (natsConn_) return Error();
    VT_ASSIGN_OR_RETURN(ConnPtr conn, nats::Connect(connDetails_));
    jsOptions opts;
    jsOptions_Init(&opts);
    // The stream bounds what is in flight (max_in_flight transactions). The library's window
    // leaves room for 64 messages of each, at least its own default: when it is full a
    // publish waits on the pool thread until acknowledgements make room, and the transactions
    // gathered behind it wait with it.
    opts.PublishAsync.MaxPending = static_cast<int>(
        std::clamp<int64_t>(maxInFlight_ * kPendingPerWrite, kMinPending, kMaxPending));
    // A transaction larger than the room left waits for acknowledgements to make room, as long
    // as one acknowledgement is waited for.
    opts.PublishAsync.StallWait =
        std::chrono::duration_cast<std::chrono::milliseconds>(kAckWait).count();
    opts.PublishAsync.AckHandler = AckSink::OnAck;
    opts.PublishAsync.AckHandlerClosure = acks_.get();
    jsCtx* js = nullptr;
    natsStatus s = natsConnection_JetStream(&js, conn.get(), &opts);
    if (s != NATS_OK) return StatusError(s);
    natsConn_ = std::move(conn);
    jCtx_ = std::shared_ptr<jsCtx>(js, JsFree());
    return Error();
  }

  // Hands every message to libnats; a message that cannot be built or handed over keeps its
  // error and the others go on. Only "not connected" fails the whole call. The messages are
  // built first and entered in the table under one lock, so that a transaction takes the
  // table's lock, which every acknowledgement takes too, once rather than once a message.
  Error PublishBatch(const service::MessageBatch& b, const std::shared_ptr<Pending>& pending) {
    std::shared_ptr<jsCtx> js;
    {
      std::lock_guard lock(connMut_);
      js = jCtx_;
    }
    if (!js) return service::ErrNotConnected();
    std::vector<MsgPtr> built(b.size());
    pending->msgs.reserve(b.size());
    for (size_t i = 0; i < b.size(); ++i) {
      Result<MsgPtr> out = Build(b[i]);
      if (!out.ok()) {
        pending->errs[i] = out.error();
        continue;
      }
      built[i] = std::move(*out);
      pending->state[i] = Pending::kWaiting;
      pending->msgs.push_back(built[i].get());
    }
    {
      std::lock_guard lock(pending->mu);
      pending->left += pending->msgs.size();
    }
    {
      std::lock_guard lock(acks_->pendMu);
      for (size_t i = 0; i < built.size(); ++i) {
        if (built[i]) acks_->pending[built[i].get()] = Slot{pending, i};
      }
    }
    // Held before the hand-over: an acknowledgement may come before the call returns.
    acks_->Hold(pending->msgs.size());
    for (size_t i = 0; i < built.size(); ++i) {
      if (!built[i]) continue;
      natsMsg* raw = built[i].get();
      natsMsg* handed = built[i].release();
      natsStatus s = js_PublishMsgAsync(js.get(), &handed, nullptr);
      if (s == NATS_OK) continue;
      {
        std::lock_guard lock(acks_->pendMu);
        acks_->pending.erase(raw);
      }
      {
        std::lock_guard lock(pending->mu);
        pending->state[i] = Pending::kFailed;
        pending->errs[i] = StatusError(s);
        // Never the last: this call's own count goes only after the loop.
        --pending->left;
      }
      // On failure the message stays the caller's.
      if (handed != nullptr) natsMsg_Destroy(handed);
      acks_->Unhold(1);
    }
    if (pending->Release()) acks_->Answered(pending);
    return Error();
  }

  Result<MsgPtr> Build(const service::Message& m) {
    std::string subject;
    if (!subjectIsStatic_) {
      Result<std::string> r = subjectStr_->TryString(m);
      if (!r.ok()) {
        return Error::Wrap(
            "failed string interpolation on field \"subject\": " + r.error().message(), r.error());
      }
      subject = std::move(*r);
      if (Error err = CheckSubject(subject)) return err;
    }
    std::string_view data = m.AsBytes();
    natsMsg* raw = nullptr;
    natsStatus s = natsMsg_Create(&raw, subjectIsStatic_ ? staticSubject_.c_str() : subject.c_str(),
                                  nullptr, data.data(), static_cast<int>(data.size()));
    if (s != NATS_OK) return StatusError(s);
    MsgPtr out(raw);
    if (Error err =
            AddHeaders(out.get(), m, headers_, "failed string interpolation on header %q: %v")) {
      return err;
    }
    return out;
  }

  struct Slot {
    std::shared_ptr<Pending> p;
    size_t index = 0;
  };

  // What libnats' acknowledgement handler uses, apart from the output: libnats may call it on
  // its own thread as the output closes or goes, so it lives on while a call can still come.
  // Every message handed to libnats holds it until its acknowledgement has been handled, or
  // until TakeBack has taken the message back from libnats (which then never calls back for it).
  struct AckSink : std::enable_shared_from_this<AckSink> {
    std::mutex pendMu;
    std::unordered_map<natsMsg*, Slot> pending;
    std::mutex answeredMu;
    std::vector<std::shared_ptr<Pending>> answered;
    // Acknowledged messages; at most a group is held until the next acknowledgements or Close.
    RetiredMsgs retired;

    std::mutex holdMu;
    size_t held = 0;                // messages libnats may still call back for
    std::shared_ptr<AckSink> self;  // set while held is above zero

    void Hold(size_t n) {
      if (n == 0) return;
      std::lock_guard lock(holdMu);
      if (held == 0) self = shared_from_this();
      held += n;
    }
    // The last call may destroy the sink: nothing of it is touched afterwards.
    void Unhold(size_t n) {
      std::shared_ptr<AckSink> last;
      std::lock_guard lock(holdMu);
      held -= n;
      if (held == 0) last = std::move(self);
    }

    // Drops the transaction's messages that are still waiting from the table; their answers,
    // should they come, are not recorded.
    void Forget(const std::shared_ptr<Pending>& p) {
      std::lock_guard lock(pendMu);
      for (natsMsg* m : p->msgs) {
        auto it = pending.find(m);
        if (it != pending.end() && it->second.p == p) pending.erase(it);
      }
    }

    // Takes back from libnats every message it has not answered yet; the writes still waiting
    // for them fail with "connection closed". Null does nothing.
    void TakeBack(jsCtx* js) {
      if (js == nullptr) return;
      natsMsgList list{};
      if (js_PublishAsyncGetPendingList(&list, js) != NATS_OK) return;
      std::vector<Slot> slots;
      {
        std::lock_guard lock(pendMu);
        for (int i = 0; i < list.Count; ++i) {
          auto it = pending.find(list.Msgs[i]);
          if (it == pending.end()) continue;
          slots.push_back(std::move(it->second));
          pending.erase(it);
        }
      }
      const size_t taken = static_cast<size_t>(list.Count);
      natsMsgList_Destroy(&list);
      std::shared_ptr<AckSink> keep = shared_from_this();
      for (Slot& slot : slots) Settle(std::move(slot), StatusError(NATS_CONNECTION_CLOSED));
      Unhold(taken);
    }

    // Records the message's answer, and wakes its write on the last one.
    void Settle(Slot slot, Error err) {
      bool last;
      {
        std::lock_guard lock(slot.p->mu);
        if (!slot.p->closed) {
          slot.p->state[slot.index] = Pending::kDone;
          slot.p->errs[slot.index] = std::move(err);
        }
        last = --slot.p->left == 0;
      }
      if (last) Answered(std::move(slot.p));
    }

    // Wakes the transaction's write. Acknowledgements come in bursts on libnats' thread, and a
    // wake each would cost a loop thread's wake-up each: the transactions answered until the
    // loop takes them are woken by one task there.
    void Answered(std::shared_ptr<Pending> p) {
      bool post;
      {
        std::lock_guard lock(answeredMu);
        post = answered.empty();
        answered.push_back(p);
      }
      if (!post) return;
      std::shared_ptr<AckSink> sink = shared_from_this();
      vt::core::asio::post(p->ex, [sink] {
        std::vector<std::shared_ptr<Pending>> woken;
        {
          std::lock_guard lock(sink->answeredMu);
          woken.swap(sink->answered);
        }
        for (const std::shared_ptr<Pending>& a : woken) a->done.Set();
      });
    }

    static void OnAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* pae, void* closure) {
      auto* sink = static_cast<AckSink*>(closure);
      Slot slot;
      {
        std::lock_guard lock(sink->pendMu);
        auto it = sink->pending.find(msg);
        if (it != sink->pending.end()) {
          slot = std::move(it->second);
          sink->pending.erase(it);
        }
      }
      sink->retired.Add(MsgPtr(msg));
      if (slot.p) {
        Error err;
        if (pae != nullptr) {
          if (pae->Err == NATS_NO_RESPONDERS || pae->ErrText == nullptr) {
            err = StatusError(pae->Err);
          } else {
            err = Error(std::string("nats: ") + pae->ErrText);
          }
        }
        sink->Settle(std::move(slot), std::move(err));
      }
      sink->Unhold(1);
    }
  };

  std::shared_ptr<GatheredCalls> calls_;
  std::shared_ptr<AckSink> acks_;
  int maxInFlight_;
  ConnectionDetails connDetails_;
  std::string subjectStrRaw_;
  std::optional<service::InterpolatedString> subjectStr_;
  std::string staticSubject_;
  bool subjectIsStatic_ = false;
  HeaderConfig headers_;
  service::Logger log_;
  std::mutex connMut_;
  ConnPtr natsConn_;
  std::shared_ptr<jsCtx> jCtx_;
};

}  // namespace

Error RegisterJetStreamOutput(service::Environment& env) {
  return env.RegisterBatchOutput(
      "nats_jetstream", natsJetStreamOutputConfig(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<service::BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(int64_t maxInFlight, conf.FieldInt({"max_in_flight"}));
        auto w = std::make_shared<jetStreamOutput>(static_cast<int>(maxInFlight));
        if (Error err = w->Init(conf, res)) return err;
        VT_ASSIGN_OR_RETURN(
            std::shared_ptr<service::BatchOutput> out,
            service::WrapBatchOutputExtractTracingSpanMapping(conf, "nats_jetstream", w));
        return service::BatchOutputWithPolicy{out, service::BatchPolicy{},
                                              static_cast<int>(maxInFlight)};
      });
}

}  // namespace morva::impl::nats
