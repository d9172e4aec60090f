// The `nats_kv` cache: cache items kept in an existing key-value bucket. Time-to-live values
// are the bucket's business and are not used.

#include <memory>
#include <shared_mutex>
#include <string>

#include "morva/internal/impl/nats/kv.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/public/service/errors.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

namespace {

// No fields are added here, so the `bucket` that Init reads comes from KVDocs.
service::ConfigSpec natsKVCacheConfig() {
  return service::NewConfigSpec()
      .Categories({"Services"})
      .Version("1.0.0")
      .Summary("Cache key/values in a NATS key-value bucket.")
      .Description(std::string(kConnectionNameDescription) + "\n\n" + kAuthDescription)
      .Fields(KVDocs({}));
}

// Connects once, in Init; nothing here reopens the bucket, so after CloseBlocking the operations
// return ErrNotConnected. Operations hold connMut_ shared for the whole request and can overlap,
// while Init and CloseBlocking take it exclusively.
class kvCache : public service::BlockingCache {
 public:
  kvCache() : BlockingCache(16) {}

  // Blocks while connecting. An absent bucket makes Init fail, and with it the creation of the
  // cache.
  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(bucket_, conf.FieldString({"bucket"}));
    std::unique_lock lock(connMut_);
    VT_ASSIGN_OR_RETURN(kv_, OpenBucket(connDetails_, bucket_));
    return Error();
  }

  Result<std::string> GetBlocking(Context, const std::string& key) override {
    std::shared_lock lock(connMut_);
    if (!kv_) return service::ErrNotConnected();
    kvEntry* raw = nullptr;
    // kv_ is used without copying the pointer, so the shared lock has to be held until the request
    // returns; otherwise CloseBlocking could destroy the bucket under it.
    natsStatus s = kvStore_Get(&raw, kv_->kv, key.c_str());
    // Translated before KVError sees it, so a miss is reported as the cache's own error and not as
    // "nats: key not found".
    if (s == NATS_NOT_FOUND) return service::ErrKeyNotFound();
    if (s != NATS_OK) return KVError(s);
    // Takes ownership once the get has succeeded; the returned string is a copy made before the
    // entry is freed.
    EntryPtr e(raw);
    const void* data = kvEntry_Value(raw);
    int len = kvEntry_ValueLen(raw);
    return data != nullptr && len > 0
               ? std::string(static_cast<const char*>(data), static_cast<size_t>(len))
               : std::string();
  }

  Error SetBlocking(Context, const std::string& key, const std::string& value,
                    std::optional<vt::core::Duration>) override {
    std::shared_lock lock(connMut_);
    if (!kv_) return service::ErrNotConnected();
    // The call needs somewhere to put the new revision, which a cache has no use for.
    uint64_t rev = 0;
    return KVError(
        kvStore_Put(&rev, kv_->kv, key.c_str(), value.data(), static_cast<int>(value.size())));
  }

  Error AddBlocking(Context, const std::string& key, const std::string& value,
                    std::optional<vt::core::Duration>) override {
    std::shared_lock lock(connMut_);
    if (!kv_) return service::ErrNotConnected();
    uint64_t rev = 0;
    // A present key passes through two translations: CreateError recognises the refused create as
    // "nats: key exists", then the check below turns that into the cache's ErrKeyAlreadyExists.
    // Other failures are returned unchanged.
    Error err = CreateError(
        kvStore_Create(&rev, kv_->kv, key.c_str(), value.data(), static_cast<int>(value.size())));
    if (IsKeyExists(err)) return service::ErrKeyAlreadyExists();
    return err;
  }

  Error DeleteBlocking(Context, const std::string& key) override {
    std::shared_lock lock(connMut_);
    if (!kv_) return service::ErrNotConnected();
    return KVError(kvStore_Delete(kv_->kv, key.c_str()));
  }

  Error CloseBlocking(Context) override {
    // The exclusive lock waits for running requests to finish. CloseNow needs the connection
    // inside kv_, so it comes before the reset; a second close finds kv_ empty and does nothing.
    std::unique_lock lock(connMut_);
    if (kv_) CloseNow(kv_->conn);
    kv_.reset();
    return Error();
  }

 private:
  ConnectionDetails connDetails_;
  std::string bucket_;
  service::Logger log_;
  std::shared_mutex connMut_;
  KVPtr kv_;
};

}  // namespace

Error RegisterKVCache(service::Environment& env) {
  return env.RegisterCache("nats_kv", natsKVCacheConfig(),
                           [](const service::ParsedConfig& conf,
                              service::Resources res) -> Result<std::shared_ptr<service::Cache>> {
                             // Init runs here, so the factory blocks on the network and returns
                             // the connection error itself.
                             auto c = std::make_shared<kvCache>();
                             if (Error err = c->Init(conf, res)) return err;
                             return std::static_pointer_cast<service::Cache>(c);
                           });
}

}  // namespace morva::impl::nats
