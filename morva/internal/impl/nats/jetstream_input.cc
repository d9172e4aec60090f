// The `nats_jetstream` input: a push subscription (its messages handed by callback into a
// bounded queue) or a pull subscription on a bound pull consumer, each message acknowledged or
// negatively acknowledged to JetStream by its delivery result.

#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/impl/nats/connection.h"
#include "morva/internal/impl/nats/messages.h"
#include "morva/internal/impl/nats/pooled_input.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/tracing.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// Caps waiting bytes at 64 * 1,048,576 = 67,108,864, twice over for a push subscription: once in
// the reader's own queue and once in libnats' list in front of it. Large messages can thus reach
// this limit well before the message count does.
constexpr int kPendingBytes = 64 << 20;
// The messages a push subscription may hold when no pending limit is configured (0 leaves the
// server's, a negative one none): the bytes bound it too.
constexpr int64_t kUnlimitedPending = 1 << 16;
// How long one pull fetch waits before the read's context is looked at again.
constexpr int64_t kFetchSliceMs = 500;

// Subject, stream and durable are each optional here because which of them is required depends on
// bind; the reader's Init makes that check.
service::ConfigSpec natsJetStreamInputConfig() {
  std::vector<service::ConfigField> fields = ConnectionHeadFields();
  fields.push_back(service::NewStringField("queue")
                       .Description("An optional queue group to consume as.")
                       .Optional());
  fields.push_back(service::NewStringField("subject")
                       .Description("A subject to consume from. Supports wildcards for consuming "
                                    "multiple subjects. Either a subject or stream must be "
                                    "specified.")
                       .Optional());
  fields.push_back(service::NewStringField("durable")
                       .Description("Preserve the state of your consumer under a durable name.")
                       .Optional());
  fields.push_back(service::NewStringField("stream")
                       .Description("A stream to consume from. Either a subject or stream must "
                                    "be specified.")
                       .Optional());
  fields.push_back(service::NewBoolField("bind")
                       .Description("Indicates that the subscription should use an existing "
                                    "consumer.")
                       .Optional());
  // A plain string, so that an unknown word reaches the constructor's own message.
  fields.push_back(service::NewStringField("deliver")
                       .Description("Determines which messages to deliver when consuming "
                                    "without a durable subscriber: `all` (all available "
                                    "messages), `last` (starting with the last published "
                                    "message), `last_per_subject` (the last published message "
                                    "per subject) or `new` (only messages published from now "
                                    "on).")
                       .Default("all"));
  fields.push_back(service::NewStringField("ack_wait")
                       .Description("The maximum amount of time NATS server should wait for an "
                                    "ack from consumer.")
                       .Default("30s")
                       .Advanced());
  fields.push_back(service::NewIntField("max_ack_pending")
                       .Description("The maximum number of outstanding acks to be allowed "
                                    "before consuming is halted.")
                       .Default(1024)
                       .Advanced());
  // The loop keeps the returned vector alive until it ends, so its elements can be moved out
  // rather than copied.
  for (service::ConfigField& f : ConnectionTailFields()) fields.push_back(std::move(f));
  fields.push_back(service::NewExtractTracingSpanMappingField().Version("4.23.0"));
  return service::NewConfigSpec()
      .Stable()
      .Categories({"Services"})
      .Version("1.0.0")
      .Summary("Reads messages from NATS JetStream subjects.")
      .Description(
          std::string("### Consuming mirrored streams\n\nIn the case where a stream being "
                      "consumed is mirrored from a different JetStream domain the stream "
                      "cannot be resolved from the subject name alone, and so the stream name "
                      "as well as the subject (if applicable) must both be specified.\n\n"
                      "### Metadata\n\nThis input adds the following metadata fields to each "
                      "message:\n\n- nats_subject\n- nats_sequence_stream\n- "
                      "nats_sequence_consumer\n- nats_num_delivered\n- nats_num_pending\n- "
                      "nats_domain\n- nats_timestamp_unix_nano\n\n") +
          kConnectionNameDescription + "\n\n" + kAuthDescription)
      .Fields(fields);
}

struct JsFree {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};

// ConnectBlocking opens a push or a pull subscription and Read takes messages from whichever is
// live. A push read waits on the queue that libnats' callback fills, while a pull read runs
// FetchBlocking on the pool. Both end in Convert, whose acknowledgement goes back through the
// pool. connMut_ guards the live handles and fetchMut_ keeps a fetch and the freeing of its
// subscription apart.
class jetStreamReader : public PooledInput {
 public:
  // A pull fetch can hold a pool thread for up to 500 ms at a time, and acknowledgements and the
  // disconnect run on the same pool, so one thread would make them wait behind it.
  jetStreamReader() : PooledInput(4) {}

  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(std::string deliver, conf.FieldString({"deliver"}));
    if (deliver == "all") {
      deliverOpt_ = js_DeliverAll;
    } else if (deliver == "last") {
      deliverOpt_ = js_DeliverLast;
    } else if (deliver == "last_per_subject") {
      deliverOpt_ = js_DeliverLastPerSubject;
    } else if (deliver == "new") {
      deliverOpt_ = js_DeliverNew;
    } else {
      return Error(vt::core::Sprintf("deliver option %v was not recognised", deliver));
    }
    // An absent field leaves its string empty, and the rest of the class takes empty to mean not
    // configured, so a field given as an empty string behaves the same as one left out.
    for (auto [name, field] : {std::pair{"subject", &subject_}, std::pair{"queue", &queue_},
                               std::pair{"durable", &durable_}, std::pair{"stream", &stream_}}) {
      if (conf.Contains({name})) {
        VT_ASSIGN_OR_RETURN(*field, conf.FieldString({name}));
      }
    }
    if (conf.Contains({"bind"})) {
      VT_ASSIGN_OR_RETURN(bind_, conf.FieldBool({"bind"}));
    }
    // With bind, a stream or a durable alone is enough and the subject may be empty. Without bind
    // the subject is required even when a stream is given: stream "ORDERS" with no subject is
    // refused.
    if (bind_) {
      if (stream_.empty() && durable_.empty()) {
        return Error("stream or durable is required, when bind is true");
      }
    } else if (subject_.empty()) {
      return Error("subject is empty");
    }
    VT_ASSIGN_OR_RETURN(std::string ackWait, conf.FieldString({"ack_wait"}));
    // An empty ack_wait leaves ackWait_ at zero, and ConnectBlocking then sends no ack wait of its
    // own.
    if (!ackWait.empty()) {
      Result<vt::core::Duration> d = vt::core::ParseDuration(ackWait);
      if (!d.ok()) {
        return Error(
            vt::core::Sprintf("failed to parse ack wait duration: %v", d.error().message()));
      }
      ackWait_ = *d;
    }
    VT_ASSIGN_OR_RETURN(maxAckPending_, conf.FieldInt({"max_ack_pending"}));
    return Error();
  }

  Task<Result<service::ReadResult>> Read(Context ctx) override {
    std::shared_ptr<MsgQueue> queue;
    natsSubscription* sub = nullptr;
    bool pull = false;
    {
      // The handles are copied under the lock and the lock is dropped before any wait, so
      // Disconnect can get in while a read is blocked. The shared queue stays alive for that read
      // even after Disconnect has cleared the member.
      std::lock_guard lock(connMut_);
      queue = queue_q_;
      sub = natsSub_;
      pull = pull_;
    }
    // The subscription pointer is only tested here. It may be freed once the lock is gone, so
    // FetchBlocking reads natsSub_ again under its own locks.
    if (sub == nullptr) co_return service::ErrNotConnected();
    if (pull) {
      std::function<Result<std::shared_ptr<natsMsg>>()> fn = [this, ctx] {
        return FetchBlocking(ctx);
      };
      Result<std::shared_ptr<natsMsg>> m = co_await OnPool(std::move(fn));
      if (!m.ok()) {
        // The client has given the connection up: a new one is the next Connect's.
        if (vt::core::Is(m.error(), service::ErrNotConnected())) co_await DisconnectOnPool();
        co_return m.error();
      }
      co_return Convert(*m);
    }
    vt::xsync::Received<MsgPtr> r = co_await queue->Pop(ctx);
    // The context is looked at first: a cancelled read leaves the connection up for the next one,
    // while a closed queue means the subscription is finished.
    if (!r.ok()) {
      if (ctx.IsDone()) co_return ctx.Err();
      // Closed by Close, or by the client once it gave the connection up.
      co_await DisconnectOnPool();
      co_return service::ErrNotConnected();
    }
    // The message moves from its single owner to a shared one because the acknowledgement is a
    // copyable function that has to hold it too.
    co_return Convert(std::shared_ptr<natsMsg>(std::move(r).value().release(), MsgFree()));
  }

 private:
  Error ConnectBlocking() override {
    std::lock_guard lock(connMut_);
    // A connection still held makes this a no-op. That is why a read that finds the connection
    // gone disconnects before it returns ErrNotConnected: otherwise the next connect would succeed
    // at once and keep the dead handles.
    if (natsConn_) return Error();
    VT_ASSIGN_OR_RETURN(ConnPtr conn, nats::Connect(connDetails_));
    jsCtx* rawJs = nullptr;
    natsStatus s = natsConnection_JetStream(&rawJs, conn.get(), nullptr);
    if (s != NATS_OK) return StatusError(s);
    // Owned from here on, so that each early return below frees the context; being declared after
    // conn, it is destroyed before the connection.
    std::unique_ptr<jsCtx, JsFree> js(rawJs);
    jsErrCode jerr = static_cast<jsErrCode>(0);
    // Only a fully named consumer can be looked up. In every other case pull_ keeps its initial
    // false and the subscription is a push one.
    if (bind_ && !stream_.empty() && !durable_.empty()) {
      jsConsumerInfo* ci = nullptr;
      s = js_GetConsumerInfo(&ci, js.get(), stream_.c_str(), durable_.c_str(), nullptr, &jerr);
      if (s != NATS_OK) return StatusError(s);
      const char* deliverSubject = ci->Config ? ci->Config->DeliverSubject : nullptr;
      const char* filterSubject = ci->Config ? ci->Config->FilterSubject : nullptr;
      // A configured subject wins, then the consumer's deliver subject, then its filter. For
      // example, a consumer with no deliver subject and the filter "orders.*" gives the subject
      // "orders.*" and, below, a pull subscription.
      if (subject_.empty()) {
        if (deliverSubject != nullptr && *deliverSubject != '\0') {
          subject_ = deliverSubject;
        } else if (filterSubject != nullptr && *filterSubject != '\0') {
          subject_ = filterSubject;
        }
      }
      pull_ = deliverSubject == nullptr || *deliverSubject == '\0';
      // deliverSubject and filterSubject point into ci, so it can go only after their last use;
      // subject_ holds a copy.
      jsConsumerInfo_Destroy(ci);
    }
    jsSubOptions so;
    jsSubOptions_Init(&so);
    // Without this libnats would acknowledge a pushed message as soon as its callback returned,
    // before the pipeline had delivered it.
    so.ManualAck = true;
    // What the server may have outstanding must fit between libnats' list and the queue, or
    // libnats drops the rest as a slow consumer and they wait for the ack wait to come again.
    const int64_t held = maxAckPending_ > 0 ? maxAckPending_ : kUnlimitedPending;
    auto queue = std::make_shared<MsgQueue>(static_cast<size_t>(held), kPendingBytes);
    natsSubscription* sub = nullptr;
    if (pull_) {
      so.Stream = stream_.c_str();
      so.Consumer = durable_.c_str();
      s = js_PullSubscribe(&sub, js.get(), subject_.c_str(), durable_.c_str(), nullptr, &so, &jerr);
    } else {
      if (!durable_.empty()) so.Config.Durable = durable_.c_str();
      so.Config.DeliverPolicy = deliverOpt_;
      if (ackWait_.count() > 0) so.Config.AckWait = ackWait_.count();
      // Zero is left out so that the server's own limit applies; a negative value is passed on.
      // The queue is sized by held in both cases, 65536 messages.
      if (maxAckPending_ != 0) so.Config.MaxAckPending = maxAckPending_;
      if (bind_ && !stream_.empty() && !durable_.empty()) {
        so.Stream = stream_.c_str();
        so.Consumer = durable_.c_str();
      } else if (!stream_.empty()) {
        so.Stream = stream_.c_str();
      }
      if (!queue_.empty()) so.Queue = queue_.c_str();
      s = js_Subscribe(&sub, js.get(), subject_.c_str(), MsgQueue::OnMsg, queue.get(), nullptr, &so,
                       &jerr);
      // That is also how a read learns that the client has closed the connection for good.
      if (s == NATS_OK) s = CloseWhenComplete(sub, queue);
      if (s == NATS_OK) {
        // The count must be positive and fit an int: 1024 stays 1024, 0 has become 65536 through
        // held, and 5,000,000 is cut to 1,048,576.
        int limit = static_cast<int>(std::clamp<int64_t>(held, 1, 1 << 20));
        s = natsSubscription_SetPendingLimits(sub, limit, kPendingBytes);
      }
    }
    if (s != NATS_OK) {
      Error err = StatusError(s);
      if (sub != nullptr) {
        // Closed before the drain, so that a handler waiting for room in the queue is let go.
        queue->Close();
        natsSubscription_Drain(sub);
        natsSubscription_Destroy(sub);
      }
      return err;
    }
    // The members are set only once everything has succeeded, and under the lock taken at the top,
    // so a read never sees a subscription without its queue.
    natsConn_ = std::move(conn);
    js_ = std::move(js);
    natsSub_ = sub;
    queue_q_ = std::move(queue);
    return Error();
  }

  Result<std::shared_ptr<natsMsg>> FetchBlocking(const Context& ctx) {
    for (;;) {
      // Close waits for a fetch in progress before it drains the subscription.
      std::lock_guard fetching(fetchMut_);
      natsSubscription* sub = nullptr;
      {
        std::lock_guard lock(connMut_);
        sub = natsSub_;
      }
      if (sub == nullptr) return service::ErrNotConnected();
      int64_t wait = kFetchSliceMs;
      if (std::optional<vt::core::TimePoint> dl = ctx.Deadline()) {
        int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                           *dl - std::chrono::steady_clock::now())
                           .count();
        // The wait stays between 1 and 500 ms: 10 s left gives 500, 120 ms gives 120, and a
        // deadline already passed gives 1, as the fetch needs a positive timeout.
        wait = std::clamp<int64_t>(left, 1, kFetchSliceMs);
      }
      natsMsgList list{};
      jsErrCode jerr = static_cast<jsErrCode>(0);
      natsStatus s = natsSubscription_Fetch(&list, sub, 1, wait, &jerr);
      // An empty slice is not an error. Going round again releases fetchMut_, which gives a
      // waiting Disconnect its chance, and the next pass then finds natsSub_ null.
      if (s == NATS_TIMEOUT) {
        if (ctx.IsDone()) return ctx.Err();
        continue;
      }
      if (s != NATS_OK) {
        natsMsgList_Destroy(&list);
        // A closed connection is told apart from other failures because only ErrNotConnected makes
        // Read disconnect; any other status is returned with the subscription kept.
        std::lock_guard lock(connMut_);
        if (natsConn_ && natsConnection_IsClosed(natsConn_.get())) {
          return service::ErrNotConnected();
        }
        return StatusError(s);
      }
      if (list.Count == 0) {
        natsMsgList_Destroy(&list);
        continue;
      }
      natsMsg* first = list.Msgs[0];
      // Destroying the list also destroys the messages still in it, so the slot is cleared first
      // to keep the one handed out.
      list.Msgs[0] = nullptr;
      natsMsgList_Destroy(&list);
      return std::shared_ptr<natsMsg>(first, MsgFree());
    }
  }

  service::ReadResult Convert(std::shared_ptr<natsMsg> m) {
    // The length is passed explicitly, so a payload with zero bytes inside is kept whole.
    std::string body(natsMsg_GetData(m.get()), static_cast<size_t>(natsMsg_GetDataLength(m.get())));
    service::Message msg(std::move(body));
    const char* subj = natsMsg_GetSubject(m.get());
    msg.MetaSetMut("nats_subject", service::Value::String(subj != nullptr ? subj : ""));
    jsMsgMetaData* meta = nullptr;
    // A message whose JetStream metadata can't be read is still delivered, just without these
    // fields.
    if (natsMsg_GetMetaData(&meta, m.get()) == NATS_OK && meta != nullptr) {
      auto set = [&msg](const char* k, uint64_t v) {
        msg.MetaSetMut(k, service::Value::String(std::to_string(v)));
      };
      set("nats_sequence_stream", meta->Sequence.Stream);
      set("nats_sequence_consumer", meta->Sequence.Consumer);
      set("nats_num_delivered", meta->NumDelivered);
      set("nats_num_pending", meta->NumPending);
      msg.MetaSetMut("nats_domain",
                     service::Value::String(meta->Domain != nullptr ? meta->Domain : ""));
      msg.MetaSetMut("nats_timestamp_unix_nano",
                     service::Value::String(std::to_string(meta->Timestamp)));
      jsMsgMetaData_Destroy(meta);
    }
    for (const auto& [k, v] : FirstHeaderValues(m.get())) {
      if (!v.empty()) msg.MetaSetMut(k, service::Value::String(v));
    }
    std::shared_ptr<jetStreamReader> self =
        std::static_pointer_cast<jetStreamReader>(shared_from_this());
    // Holding self and m keeps the reader, with its pool, and the message alive until the result
    // is known, even if the input has been dropped meanwhile. An error sends a negative
    // acknowledgement, success a positive one.
    service::AckFunc ack = [self, m](Context, Error res) -> Task<Error> {
      std::function<Error()> fn = [m, res] {
        return StatusError(res ? natsMsg_Nak(m.get(), nullptr) : natsMsg_Ack(m.get(), nullptr));
      };
      return self->OnPool(std::move(fn));
    };
    return service::ReadResult{std::move(msg), std::move(ack)};
  }

  void Disconnect() override {
    natsSubscription* sub = nullptr;
    std::shared_ptr<MsgQueue> queue;
    std::unique_ptr<jsCtx, JsFree> js;
    ConnPtr conn;
    {
      std::lock_guard lock(connMut_);
      // Everything is taken out under connMut_ and torn down after it is released. FetchBlocking
      // takes connMut_ while holding fetchMut_, so waiting for fetchMut_ with connMut_ held could
      // deadlock.
      sub = std::exchange(natsSub_, nullptr);
      queue = std::move(queue_q_);
      js = std::move(js_);
      conn = std::move(natsConn_);
    }
    // Goes first because it wakes a push read blocked in Pop and frees a handler waiting for room.
    if (queue) queue->Close();
    if (sub != nullptr) {
      // Waits for the fetch slice in progress, normally 500 ms at most, since that fetch is still
      // using the raw subscription pointer.
      std::lock_guard fetching(fetchMut_);
      natsSubscription_Drain(sub);
      natsSubscription_Destroy(sub);
    }
    // The context was made from the connection, so it is released before the connection is closed.
    js.reset();
    CloseNow(conn);
  }

  ConnectionDetails connDetails_;
  jsDeliverPolicy deliverOpt_ = js_DeliverAll;
  // May be filled in from the consumer's configuration by the first connect, and is then kept for
  // later ones.
  std::string subject_;
  std::string queue_;
  std::string stream_;
  bool bind_ = false;
  bool pull_ = false;
  std::string durable_;
  vt::core::Duration ackWait_{};
  int64_t maxAckPending_ = 0;
  service::Logger log_;
  std::mutex connMut_;
  std::mutex fetchMut_;
  ConnPtr natsConn_;
  std::unique_ptr<jsCtx, JsFree> js_;
  // A raw pointer with no deleter: Disconnect has to destroy it.
  natsSubscription* natsSub_ = nullptr;
  std::shared_ptr<MsgQueue> queue_q_;
};

}  // namespace

Error RegisterJetStreamInput(service::Environment& env) {
  return env.RegisterInput("nats_jetstream", natsJetStreamInputConfig(),
                           [](const service::ParsedConfig& conf,
                              service::Resources res) -> Result<std::shared_ptr<service::Input>> {
                             // Must be owned by a shared_ptr, as Convert calls shared_from_this
                             // for each message.
                             auto r = std::make_shared<jetStreamReader>();
                             // Configuration mistakes surface here, before any connection is
                             // tried.
                             if (Error err = r->Init(conf, res)) return err;
                             return service::WrapInputExtractTracingSpanMapping(
                                 conf, "nats_jetstream", r);
                           });
}

}  // namespace morva::impl::nats
