// The `nats_kv` input: a watch of the matching keys of an existing bucket, one message per
// entry delivered. Nothing is acknowledged to the server.

#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/impl/nats/kv.h"
#include "morva/internal/impl/nats/pooled_input.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/replay.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// How long one wait for the next update lasts before the read's context is looked at again.
constexpr int64_t kWatchSliceMs = 250;

// The metadata names in the description are those set by NewMessageFromKVEntry and have to be kept
// in step with it. Init does not read the auto-retry toggle; RegisterKVInput passes the config on
// for that.
service::ConfigSpec natsKVInputConfig() {
  return service::NewConfigSpec()
      .Beta()
      .Categories({"Services"})
      .Version("1.0.0")
      .Summary("Watches for updates in a NATS key-value bucket.")
      .Description(std::string("### Metadata\n\nThis input adds the following metadata fields to "
                               "each message:\n\n- nats_kv_key\n- nats_kv_bucket\n- "
                               "nats_kv_revision\n- nats_kv_delta\n- nats_kv_operation\n- "
                               "nats_kv_created\n\n") +
                   kConnectionNameDescription + "\n\n" + kAuthDescription)
      .Fields(KVDocs({service::NewStringField("key")
                          .Description("Key to watch for updates, can include wildcards.")
                          .Default(">"),
                      service::NewAutoRetryNacksToggleField(),
                      service::NewBoolField("ignore_deletes")
                          .Description("Do not send delete markers as messages.")
                          .Default(false)
                          .Advanced(),
                      service::NewBoolField("include_history")
                          .Description("Include all the history per key, not just the last one.")
                          .Default(false)
                          .Advanced(),
                      service::NewBoolField("meta_only")
                          .Description("Retrieve only the metadata of the entry")
                          .Default(false)
                          .Advanced()}));
}

// ConnectBlocking opens the bucket and starts the watch, Read hands a blocking wait to the pool,
// and Disconnect takes both down. natsConn_ and watcher_ are set together and cleared together
// under connMut_, so a set natsConn_ means that a watch exists.
class kvReader : public PooledInput {
 public:
  kvReader() : PooledInput(2) {}

  // Reads settings without contacting the server, so an absent bucket shows up in ConnectBlocking
  // and not here.
  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(bucket_, conf.FieldString({"bucket"}));
    VT_ASSIGN_OR_RETURN(key_, conf.FieldString({"key"}));
    VT_ASSIGN_OR_RETURN(ignoreDeletes_, conf.FieldBool({"ignore_deletes"}));
    VT_ASSIGN_OR_RETURN(includeHistory_, conf.FieldBool({"include_history"}));
    VT_ASSIGN_OR_RETURN(metaOnly_, conf.FieldBool({"meta_only"}));
    return Error();
  }

  Task<Result<service::ReadResult>> Read(Context ctx) override {
    std::shared_ptr<kvWatcher> w;
    {
      // The lock covers just the pointer copy. Holding it during the wait would keep Disconnect
      // from running while the bucket is quiet.
      std::lock_guard lock(connMut_);
      w = watcher_;
    }
    if (!w) co_return service::ErrNotConnected();
    // w and ctx are captured by value, so the watcher stays alive for the pool's call even if
    // Disconnect clears watcher_ meanwhile.
    std::function<Result<service::ReadResult>()> fn = [this, w, ctx] {
      return ReadBlocking(w, ctx);
    };
    co_return co_await OnPool(std::move(fn));
  }

 private:
  Error ConnectBlocking() override {
    // Held through the whole connect, so a second caller waits, then finds natsConn_ set and
    // returns success without opening another watch.
    std::lock_guard lock(connMut_);
    if (natsConn_) return Error();
    VT_ASSIGN_OR_RETURN(KVPtr kv, OpenBucket(connDetails_, bucket_));
    kvWatchOptions opts;
    kvWatchOptions_Init(&opts);
    opts.IgnoreDeletes = ignoreDeletes_;
    opts.IncludeHistory = includeHistory_;
    opts.MetaOnly = metaOnly_;
    kvWatcher* raw = nullptr;
    natsStatus s = kvStore_Watch(&raw, kv->kv, key_.c_str(), &opts);
    // Neither member has been assigned yet, so a failed watch leaves the reader unconnected, and
    // dropping the local kv releases the bucket and connection.
    if (s != NATS_OK) return StatusError(s);
    // The watcher keeps its bucket, context and connection alive while a read still uses it.
    watcher_ = std::shared_ptr<kvWatcher>(raw, [kv](kvWatcher* w) { kvWatcher_Destroy(w); });
    natsConn_ = std::move(kv);
    return Error();
  }

  // Waits in slices of kWatchSliceMs, because the library call knows nothing of ctx. With 250 ms
  // slices, a quiet second takes about four rounds, and a cancelled context is noticed within
  // about one slice.
  Result<service::ReadResult> ReadBlocking(const std::shared_ptr<kvWatcher>& w,
                                           const Context& ctx) {
    for (;;) {
      if (ctx.IsDone()) return ctx.Err();
      kvEntry* raw = nullptr;
      natsStatus s = kvWatcher_Next(&raw, w.get(), kWatchSliceMs);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) {
        // The watch has ended: connect again.
        Disconnect();
        // With both members cleared, the next ConnectBlocking opens a fresh watch. That watch
        // begins with the stored entries again, so keys already read can be delivered a second
        // time.
        return service::ErrNotConnected();
      }
      if (raw == nullptr) continue;  // the end of the stored entries
      // Frees the entry on return, after the message below has taken its copy of the value.
      EntryPtr e(raw);
      log_.With({"nats_kv_bucket", kvEntry_Bucket(raw), "nats_kv_key", kvEntry_Key(raw),
                 "nats_kv_revision", std::to_string(kvEntry_Revision(raw)), "nats_kv_operation",
                 OperationString(kvEntry_Operation(raw))})
          .Debug("Received kv bucket update");
      // Does nothing with the error it is given, so resending a rejected message is left to
      // whatever wraps this reader.
      service::AckFunc ack = [](Context, Error) -> Task<Error> { co_return Error(); };
      return service::ReadResult{NewMessageFromKVEntry(raw), std::move(ack)};
    }
  }

  // Moves both pointers out under the lock and does the slow work after it. A second call finds
  // them empty and does nothing.
  void Disconnect() override {
    std::shared_ptr<kvWatcher> w;
    KVPtr kv;
    {
      std::lock_guard lock(connMut_);
      w = std::move(watcher_);
      kv = std::move(natsConn_);
    }
    // Stopped but not destroyed here, since a pool thread may still be using the watcher; the last
    // holder of the pointer destroys it. This comes before the connection is closed beneath it.
    if (w) kvWatcher_Stop(w.get());
    if (kv) CloseNow(kv->conn);
  }

  ConnectionDetails connDetails_;
  std::string bucket_;
  std::string key_;
  bool ignoreDeletes_ = false;
  bool includeHistory_ = false;
  bool metaOnly_ = false;
  service::Logger log_;
  // Guards natsConn_ and watcher_. The settings above are written in Init and only read
  // afterwards, so they need no lock.
  std::mutex connMut_;
  KVPtr natsConn_;
  std::shared_ptr<kvWatcher> watcher_;
};

}  // namespace

Error RegisterKVInput(service::Environment& env) {
  return env.RegisterInput("nats_kv", natsKVInputConfig(),
                           [](const service::ParsedConfig& conf,
                              service::Resources res) -> Result<std::shared_ptr<service::Input>> {
                             auto r = std::make_shared<kvReader>();
                             if (Error err = r->Init(conf, res)) return err;
                             // The reader is returned through the toggle wrapper, which takes its
                             // setting from the same config.
                             return service::AutoRetryNacksToggled(conf, r);
                           });
}

}  // namespace morva::impl::nats
