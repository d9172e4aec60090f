#pragma once

// What the key-value components share: the handle of an existing bucket (with the connection
// and JetStream context it lives on) and the message made from a bucket entry.

#include <nats/nats.h>

#include <memory>
#include <string>

#include "morva/internal/impl/nats/connection.h"
#include "morva/public/service/message.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::nats {

// Destroyed in order: bucket, JetStream context, connection.
struct KVHandle {
  ConnPtr conn;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  std::string bucket;
  KVHandle() = default;
  KVHandle(const KVHandle&) = delete;
  KVHandle& operator=(const KVHandle&) = delete;
  ~KVHandle();
};
using KVPtr = std::shared_ptr<KVHandle>;

// Connects and looks the bucket up (nothing creates it); wait_ms above 0 bounds each request of
// the JetStream context. On failure the connection is closed again. Blocks.
vt::core::Result<KVPtr> OpenBucket(const ConnectionDetails& d, const std::string& bucket,
                                   int64_t wait_ms = 0);

// "KeyValuePutOp", "KeyValueDeleteOp", "KeyValuePurgeOp" or "Unknown Operation".
std::string OperationString(kvOperation op);

// The entry's value as content with the six `nats_kv_` metadata keys.
morva::pub::service::Message NewMessageFromKVEntry(kvEntry* e);

// A key-value status as an error: not found as "nats: key not found", the rest as StatusError.
vt::core::Error KVError(natsStatus s);
// The same for a create, whose failure on a present key is "nats: key exists".
vt::core::Error CreateError(natsStatus s);
// Whether err is the key-exists error of KVError.
bool IsKeyExists(const vt::core::Error& err);

struct EntryFree {
  void operator()(kvEntry* e) const { kvEntry_Destroy(e); }
};
using EntryPtr = std::unique_ptr<kvEntry, EntryFree>;

}  // namespace morva::impl::nats
