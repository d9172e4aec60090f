// The `nats_kv` output: each message's content becomes the new value of a key computed per
// message, in an existing key-value bucket.

#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/impl/nats/kv.h"
#include "morva/internal/impl/nats/messages.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/interpolated.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

namespace {

// `max_in_flight` is read by RegisterKVOutput, since the thread count must be known before the
// object is constructed.
service::ConfigSpec natsKVOutputConfig() {
  return service::NewConfigSpec()
      .Beta()
      .Categories({"Services"})
      .Version("1.0.0")
      .Summary("Put messages in a NATS key-value bucket.")
      .Description(std::string("The field `key` supports interpolation functions, allowing you "
                               "to create a unique key for each message.\n\n") +
                   kConnectionNameDescription + "\n\n" + kAuthDescription)
      .Fields(KVDocs(
          {service::NewInterpolatedStringField("key").Description("The key for each message."),
           service::NewIntField("max_in_flight")
               .Description("The maximum number of messages to have in flight at a "
                            "given time. Increase this to improve throughput.")
               .Default(1024)}));
}

// Init stores the settings, ConnectBlocking opens the bucket, and WriteBlocking puts one message
// per call. Writes copy keyValue_ and drop the lock before the request, so several can run at once
// and a close does not wait for them.
class kvOutput : public service::BlockingOutput {
 public:
  explicit kvOutput(int threads) : BlockingOutput(threads) {}

  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(bucket_, conf.FieldString({"bucket"}));
    VT_ASSIGN_OR_RETURN(keyRaw_, conf.FieldString({"key"}));
    // Parsed once here; WriteBlocking evaluates it against each message.
    VT_ASSIGN_OR_RETURN(key_, service::FieldInterpolatedString(conf, {"key"}));
    return Error();
  }

  Error ConnectBlocking(Context) override {
    std::lock_guard lock(connMut_);
    // The lock is held through OpenBucket, so of two simultaneous connects the second waits and
    // then returns success here. After a failed open keyValue_ is still empty, and a later call
    // tries again.
    if (keyValue_) return Error();
    VT_ASSIGN_OR_RETURN(keyValue_, OpenBucket(connDetails_, bucket_));
    return Error();
  }

  Error WriteBlocking(Context, const service::Message& m) override {
    KVPtr kv;
    {
      std::lock_guard lock(connMut_);
      // The copy keeps the handle's memory valid until this write returns, even if CloseBlocking
      // resets keyValue_ in between. It does not keep the connection open.
      kv = keyValue_;
    }
    if (!kv) return service::ErrNotConnected();
    std::string_view data = m.AsBytes();
    // A key that cannot be computed ends the write before anything is sent.
    VT_ASSIGN_OR_RETURN(std::string key, key_->TryString(m));
    // Filled in by the put with the entry's new revision, used below for the log line.
    uint64_t rev = 0;
    if (Error err = KVError(
            kvStore_Put(&rev, kv->kv, key.c_str(), data.data(), static_cast<int>(data.size())))) {
      return err;
    }
    log_.With({"nats_kv_bucket", kvStore_Bucket(kv->kv), "nats_kv_key", key, "nats_kv_revision",
               std::to_string(rev)})
        .Debug("Updated kv bucket entry");
    return Error();
  }

  Error CloseBlocking(Context) override {
    std::lock_guard lock(connMut_);
    // Closing goes through the handle, so it precedes the reset. Writes still holding a copy then
    // delay the freeing of the handle, not the close.
    if (keyValue_) CloseNow(keyValue_->conn);
    keyValue_.reset();
    return Error();
  }

 private:
  ConnectionDetails connDetails_;
  std::string bucket_;
  std::optional<service::InterpolatedString> key_;
  std::string keyRaw_;
  service::Logger log_;
  std::mutex connMut_;
  KVPtr keyValue_;
};

}  // namespace

Error RegisterKVOutput(service::Environment& env) {
  return env.RegisterOutput(
      "nats_kv", natsKVOutputConfig(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<service::OutputWithMaxInFlight> {
        // One number serves twice: PoolThreads derives the thread count from it, and it is
        // returned as the in-flight limit, 1024 by default.
        VT_ASSIGN_OR_RETURN(int64_t maxInFlight, conf.FieldInt({"max_in_flight"}));
        auto w = std::make_shared<kvOutput>(PoolThreads(maxInFlight, true));
        if (Error err = w->Init(conf, res)) return err;
        return service::OutputWithMaxInFlight{w, static_cast<int>(maxInFlight)};
      });
}

}  // namespace morva::impl::nats
