// The `nats_stream` input: a NATS Streaming subscription whose delivery callback hands each
// message to a read, one at a time, through a channel without places.

#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/impl/nats/closures.h"
#include "morva/internal/impl/nats/pooled_input.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/internal/impl/nats/streaming.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/tracing.h"
#include "pkg/core/timefmt.h"
#include "pkg/xsync/channel.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Defined in stream_output.cc, so both specs show the same notice.
extern const char kStreamingDeprecation[];

namespace {

// Fields other than cluster_id that are declared here carry defaults, which lets Init read them
// all without testing for presence. The empty default of client_id is the signal to generate one.
service::ConfigSpec siSpec() {
  std::vector<service::ConfigField> fields = ConnectionHeadFields();
  fields.push_back(
      service::NewStringField("cluster_id").Description("The ID of the cluster to consume from."));
  fields.push_back(
      service::NewStringField("client_id").Description("A client ID to connect as.").Default(""));
  fields.push_back(
      service::NewStringField("queue").Description("The queue to consume from.").Default(""));
  fields.push_back(
      service::NewStringField("subject").Description("A subject to consume from.").Default(""));
  fields.push_back(service::NewStringField("durable_name")
                       .Description("Preserve the state of your consumer under a durable name.")
                       .Default(""));
  fields.push_back(service::NewBoolField("unsubscribe_on_close")
                       .Description("Whether the subscription should be destroyed when this "
                                    "client disconnects.")
                       .Default(false));
  fields.push_back(service::NewBoolField("start_from_oldest")
                       .Description("If a position for a durable subscription wasn't found "
                                    "for this client, this field determines whether to start "
                                    "from the oldest available message or the last received.")
                       .Default(true)
                       .Advanced());
  fields.push_back(service::NewIntField("max_inflight")
                       .Description("The maximum number of unprocessed messages to fetch at a "
                                    "given time.")
                       .Default(1024)
                       .Advanced());
  fields.push_back(service::NewStringField("ack_wait")
                       .Description("An optional duration to specify at which a message that "
                                    "is yet to be acked will be automatically retried.")
                       .Default("30s")
                       .Advanced());
  for (service::ConfigField& f : ConnectionTailFields()) fields.push_back(std::move(f));
  fields.push_back(service::NewExtractTracingSpanMappingField().Version("4.23.0"));
  return service::NewConfigSpec()
      .Stable()
      .Categories({"Services"})
      .Summary(
          "Subscribe to a NATS Stream subject. Joining a queue is optional and allows "
          "multiple clients of a subject to consume using queue semantics.")
      .Description(std::string(kStreamingDeprecation) +
                   "\n\nTracking and persisting offsets through a durable name is also "
                   "optional and works with or without a queue. If a durable name is not "
                   "provided then subjects are consumed from the most recently published "
                   "message.\n\nWhen a consumer closes its connection it unsubscribes, when "
                   "all consumers of a durable queue do this the offsets are deleted. In order "
                   "to avoid this you can stop the consumers from unsubscribing by setting the "
                   "field `unsubscribe_on_close` to `false`.\n\n### Metadata\n\nThis input "
                   "adds the following metadata fields to each message:\n\n- "
                   "nats_stream_subject\n- nats_stream_sequence\n\n" +
                   kAuthDescription)
      .Fields(fields);
}

struct StanMsgFree {
  void operator()(stanMsg* m) const { stanMsg_Destroy(m); }
};
using StanMsgPtr = std::unique_ptr<stanMsg, StanMsgFree>;

// Declared ahead because Handover points weakly at the reader, while the reader's own definition
// needs Handover.
class natsStreamReader;

struct Handover;

// The closures libnats holds for a connection's handlers.
using Handovers = Closures<Handover>;

// One connection's hand-over: finished (closed, its waiting handlers released) when the
// connection is lost or dropped. Its handlers reach it through the closure it is registered
// under, for as long as it lives.
struct Handover {
  // Unregisters the closure, so a handler called late with the same pointer finds nothing and
  // returns.
  ~Handover() {
    if (closure != nullptr) Handovers::Get().Remove(closure);
  }
  void* closure = nullptr;
  // With no places in the channel, a send completes only when a read takes the message. The
  // delivery callback is thus held back to the pace of the reads.
  vt::xsync::Channel<StanMsgPtr> ch{0};
  Context ctx;
  vt::core::CancelFunc cancel;
  // Weak because the reader owns its hand-over through natsSub_; a strong pointer back would keep
  // both alive forever.
  std::weak_ptr<natsStreamReader> reader;
  std::once_flag finished;
  service::Logger log;
  // Reached from a lost connection, a disconnect and a failed subscribe, possibly on different
  // threads at once, so the body runs a single time. Closing the channel wakes a waiting read, and
  // cancelling the context releases a handler blocked in its send.
  void Finish() {
    std::call_once(finished, [this] {
      ch.Close();
      cancel();
    });
  }
};

// A subscription with the connection it lives on.
struct StanSub {
  // The destructor body runs before members are destroyed, so the subscription is freed while this
  // reference to its connection is still held.
  StanPtr conn;
  stanSubscription* sub = nullptr;
  std::shared_ptr<Handover> handover;
  ~StanSub() {
    if (sub != nullptr) stanSubscription_Destroy(sub);
  }
};

// Messages go from OnMsg through the hand-over's channel to Read, which turns them into service
// messages with an acknowledgement. ConnectBlocking creates the connection and its hand-over as a
// pair, and DisconnectOnly ends them as a pair. interrupt_ marks the final stop, as opposed to a
// lost connection after which ConnectBlocking may build a new pair. Blocking library calls made
// after a handler or a read go through the pool.
class natsStreamReader : public PooledInput {
 public:
  natsStreamReader() : PooledInput(2) {}

  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(clusterID_, conf.FieldString({"cluster_id"}));
    VT_ASSIGN_OR_RETURN(clientID_, conf.FieldString({"client_id"}));
    VT_ASSIGN_OR_RETURN(queueID_, conf.FieldString({"queue"}));
    VT_ASSIGN_OR_RETURN(durableName_, conf.FieldString({"durable_name"}));
    VT_ASSIGN_OR_RETURN(unsubOnClose_, conf.FieldBool({"unsubscribe_on_close"}));
    VT_ASSIGN_OR_RETURN(startFromOldest_, conf.FieldBool({"start_from_oldest"}));
    VT_ASSIGN_OR_RETURN(subject_, conf.FieldString({"subject"}));
    VT_ASSIGN_OR_RETURN(maxInflight_, conf.FieldInt({"max_inflight"}));
    VT_ASSIGN_OR_RETURN(std::string ackWait, conf.FieldString({"ack_wait"}));
    VT_ASSIGN_OR_RETURN(ackWait_, vt::core::ParseDuration(ackWait));
    // Generated once here and not per connection, so a reconnect presents the same client ID.
    if (clientID_.empty()) {
      VT_ASSIGN_OR_RETURN(clientID_, RandomUUID());
    }
    // Rooted in the background context, so only Close ends it, not the end of any one call. It is
    // never renewed: an interrupted reader stays finished.
    std::pair<Context, vt::core::CancelFunc> ic = vt::core::WithCancel(Context::Background());
    interrupt_ = ic.first;
    interruptCancel_ = ic.second;
    return Error();
  }

  // Works on its own reference to the subscription, so a disconnect during the wait cannot free
  // the channel it is waiting on.
  Task<Result<service::ReadResult>> Read(Context ctx) override {
    std::shared_ptr<StanSub> sub;
    {
      std::lock_guard lock(cMut_);
      sub = natsSub_;
    }
    // Tested ahead of the missing subscription: after Close both hold, and the end of input must
    // win over not-connected.
    if (interrupt_.IsDone()) {
      co_await DisconnectOnPool();
      co_return service::ErrEndOfInput();
    }
    if (!sub) co_return service::ErrNotConnected();
    std::pair<Context, vt::core::CancelFunc> rctx = vt::core::WithCancel(ctx);
    // Ties the wait to two sources: the caller's context, as parent, and the interrupt, which
    // cancels it through this registration. The registration has to live until the receive is
    // over.
    vt::core::Registration reg = interrupt_.OnDone(rctx.second);
    vt::xsync::Received<StanMsgPtr> r = co_await sub->handover->ch.Receive(rctx.first);
    rctx.second();
    if (r.ok()) co_return Convert(sub, std::move(r).value());
    // A failed receive has three causes, told apart in this order: the input was closed, the
    // caller gave up, or the channel was closed because the connection went. Only the last is
    // reported as not connected.
    if (interrupt_.IsDone()) {
      co_await DisconnectOnPool();
      co_return service::ErrEndOfInput();
    }
    if (ctx.IsDone()) co_return ctx.Err();
    co_return service::ErrNotConnected();
  }

  // Returns at once; the disconnect finishes on its own.
  Task<Error> Close(Context) override {
    // Interrupting comes first, so that a loss reported while the disconnect runs is not logged as
    // an error, and a waiting read ends as end of input.
    interruptCancel_();
    SpawnDisconnect();
    co_return Error();
  }

  const std::string& ClientID() const { return clientID_; }

 private:
  // Runs on a library thread and owns the raw message from its first line, so each early return
  // frees it.
  static void OnMsg(stanConnection*, stanSubscription*, const char*, stanMsg* raw, void* closure) {
    StanMsgPtr m(raw);
    // Held for the call: the disconnect that wakes the send below may drop the connection, and
    // the hand-over with it, before this call has returned. A message for a connection already
    // dropped is left unacknowledged, for the server to send again.
    std::shared_ptr<Handover> ho = Handovers::Get().Find(closure);
    if (!ho) return;
    // Blocks this thread until a read takes the message or the hand-over is finished. The context
    // descends from interrupt_, so Close releases it too.
    vt::core::Error err = vt::core::RunSync(ho->ch.Send(ho->ctx, std::move(m)));
    if (err) {
      if (std::shared_ptr<natsStreamReader> r = ho->reader.lock()) {
        if (r->interrupt_.IsDone()) r->SpawnDisconnect();
      }
    }
  }

  static void OnLost(stanConnection*, const char* why, void* closure) {
    std::shared_ptr<Handover> ho = Handovers::Get().Find(closure);
    if (!ho) return;
    std::shared_ptr<natsStreamReader> r = ho->reader.lock();
    // Once the input is closing (or gone) its disconnect, which runs on its own, ends the
    // connection: a loss reported meanwhile is that end, not a failure to tell.
    if (r && !r->interrupt_.IsDone()) {
      ho->log.Errorf("Connection lost: %v", why != nullptr ? why : "");
    }
    // Finishes before the drop is queued, so a waiting read or send wakes at once and does not
    // depend on a free pool thread.
    ho->Finish();
    if (r) r->SpawnDrop(std::move(ho));
  }

  // Drops the hand-over's connection on the input's pool: libnats' thread, which runs the
  // connection's handlers, must not close and destroy that connection from inside one of them.
  void SpawnDrop(std::shared_ptr<Handover> ho) {
    vt::core::Spawn(
        DropTask(std::static_pointer_cast<natsStreamReader>(shared_from_this()), std::move(ho)));
  }
  // Static with parameters taken by value, so the coroutine frame owns the reader and the
  // hand-over until the pool work is done; that is why the function inside can use a plain
  // pointer. Holding the hand-over also keeps its address from being reused by a newer one, on
  // which the comparison in DisconnectOnly relies.
  static Task<void> DropTask(std::shared_ptr<natsStreamReader> self, std::shared_ptr<Handover> ho) {
    natsStreamReader* r = self.get();
    std::function<int()> fn = [r, ho] {
      r->DisconnectOnly(ho.get());
      return 0;
    };
    co_await r->OnPool(std::move(fn));
  }

  Error ConnectBlocking() override {
    // Held until natsSub_ is set, so two calls cannot each open a connection, and a disconnect
    // meanwhile waits and then sees the result.
    std::lock_guard lock(cMut_);
    if (natsSub_) return Error();
    auto ho = std::make_shared<Handover>();
    std::pair<Context, vt::core::CancelFunc> hc = vt::core::WithCancel(interrupt_);
    ho->ctx = hc.first;
    ho->cancel = hc.second;
    // shared_from_this needs the reader to be owned by a shared_ptr already, as the registration
    // below arranges.
    ho->reader = std::static_pointer_cast<natsStreamReader>(shared_from_this());
    ho->log = log_;
    // Registered after the context, reader and logger are filled in, because handlers may use them
    // as soon as the connection exists.
    ho->closure = Handovers::Get().Add(ho);
    auto sub = std::make_shared<StanSub>();
    sub->handover = ho;
    VT_ASSIGN_OR_RETURN(sub->conn,
                        ConnectStreaming(connDetails_, clusterID_, clientID_, OnLost, ho->closure));
    stanSubOptions* raw = nullptr;
    natsStatus s = stanSubOptions_Create(&raw);
    if (s != NATS_OK) return StatusError(s);
    std::unique_ptr<stanSubOptions, void (*)(stanSubOptions*)> opts(raw, stanSubOptions_Destroy);
    // Without this the library acknowledges when the callback returns, which is before the message
    // has been processed. Here only the AckFunc from Convert does it.
    stanSubOptions_SetManualAckMode(raw, true);
    if (!durableName_.empty()) stanSubOptions_SetDurableName(raw, durableName_.c_str());
    // Matters where the server holds no position for the durable name; a known durable resumes
    // from its own.
    if (startFromOldest_) {
      stanSubOptions_DeliverAllAvailable(raw);
    } else {
      stanSubOptions_StartWithLastReceived(raw);
    }
    // Zero leaves the library's own limit in place.
    if (maxInflight_ != 0) stanSubOptions_SetMaxInflight(raw, static_cast<int>(maxInflight_));
    if (ackWait_.count() > 0) {
      // Nanoseconds to milliseconds: 30s gives 30000, and 500us would truncate to 0, so it is
      // raised to 1. Zero or a negative wait skips the option.
      stanSubOptions_SetAckWait(raw, std::max<int64_t>(1, ackWait_.count() / 1000000));
    }
    s = queueID_.empty() ? stanConnection_Subscribe(&sub->sub, sub->conn->sc, subject_.c_str(),
                                                    OnMsg, ho->closure, raw)
                         : stanConnection_QueueSubscribe(&sub->sub, sub->conn->sc, subject_.c_str(),
                                                         queueID_.c_str(), OnMsg, ho->closure, raw);
    if (s != NATS_OK) {
      Error err = StatusError(s);
      // Releases anything waiting on this hand-over, which is not going to be stored in natsSub_.
      ho->Finish();
      return err;
    }
    natsSub_ = std::move(sub);
    return Error();
  }

  void Disconnect() override { DisconnectOnly(nullptr); }

  // Drops the connection of the hand-over only (any when null): a lost-connection call for an
  // older connection leaves a newer one alone.
  void DisconnectOnly(const Handover* only) {
    std::shared_ptr<StanSub> sub;
    {
      std::lock_guard lock(cMut_);
      // Taking the pointer out under the lock means one caller does the teardown; a second finds
      // it empty and returns.
      if (!natsSub_ || (only != nullptr && natsSub_->handover.get() != only)) return;
      sub = std::move(natsSub_);
    }
    // Comes before the library calls below, so a handler blocked in its send is let go before its
    // connection is closed. The mutex is already free here, as these calls may take time.
    sub->handover->Finish();
    // Unsubscribing removes a durable's position on the server; closing alone keeps it for the
    // next connection under the same name.
    if (unsubOnClose_) stanSubscription_Unsubscribe(sub->sub);
    sub->conn->Close();
  }

  service::ReadResult Convert(const std::shared_ptr<StanSub>& sub, StanMsgPtr m) {
    std::string body(stanMsg_GetData(m.get()), static_cast<size_t>(stanMsg_GetDataLength(m.get())));
    service::Message msg(std::move(body));
    // The subject comes from the configuration, the sequence from the message itself.
    msg.MetaSetMut("nats_stream_subject", service::Value::String(subject_));
    msg.MetaSetMut("nats_stream_sequence",
                   service::Value::String(std::to_string(stanMsg_GetSequence(m.get()))));
    // Shared, because std::function requires copyable captures, and the message must outlive the
    // read until it is acknowledged.
    std::shared_ptr<stanMsg> held(m.release(), StanMsgFree());
    std::shared_ptr<natsStreamReader> self =
        std::static_pointer_cast<natsStreamReader>(shared_from_this());
    // Capturing sub keeps the subscription handle and its connection object allocated until the
    // last outstanding acknowledgement is gone, even after a disconnect. This lambda is no
    // coroutine itself: it copies its captures into fn, so the returned task does not depend on
    // it.
    service::AckFunc ack = [self, sub, held](Context, Error res) -> Task<Error> {
      // A failed message is left to the server, which sends it again after the ack wait.
      if (res) return [](Error) -> Task<Error> { co_return Error(); }(Error());
      std::function<Error()> fn = [sub, held] {
        return StatusError(stanSubscription_AckMsg(sub->sub, held.get()));
      };
      return self->OnPool(std::move(fn));
    };
    return service::ReadResult{std::move(msg), std::move(ack)};
  }

  ConnectionDetails connDetails_;
  std::string clusterID_;
  std::string clientID_;
  std::string queueID_;
  std::string durableName_;
  bool unsubOnClose_ = false;
  bool startFromOldest_ = true;
  std::string subject_;
  int64_t maxInflight_ = 0;
  vt::core::Duration ackWait_{};
  service::Logger log_;
  // Guards natsSub_ alone; the settings are fixed after Init.
  std::mutex cMut_;
  // Null while not connected. Reads and acknowledgements hold further references, so resetting it
  // need not destroy the subscription.
  std::shared_ptr<StanSub> natsSub_;
  Context interrupt_;
  vt::core::CancelFunc interruptCancel_;
};

}  // namespace

Error RegisterStreamInput(service::Environment& env) {
  return env.RegisterInput("nats_stream", siSpec(),
                           [](const service::ParsedConfig& conf,
                              service::Resources res) -> Result<std::shared_ptr<service::Input>> {
                             // Made by make_shared since connecting, converting and dropping all
                             // call shared_from_this.
                             auto r = std::make_shared<natsStreamReader>();
                             if (Error err = r->Init(conf, res)) return err;
                             return service::WrapInputExtractTracingSpanMapping(conf, "nats_stream",
                                                                                r);
                           });
}

}  // namespace morva::impl::nats
