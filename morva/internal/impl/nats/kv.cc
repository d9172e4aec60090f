/*
 * Opens a key-value bucket as one owned handle, turns bucket entries into messages, and maps
 * library status codes to errors. OpenBucket fills a KVHandle step by step, so whichever step
 * fails, the handle's destructor releases what was already made. Write results pass through
 * KVError, or through CreateError for creates, whose key-exists error IsKeyExists recognises.
 */
#include "morva/internal/impl/nats/kv.h"

#include "morva/internal/value/timestamp.h"
#include "morva/internal/value/value.h"
#include "morva/public/service/value_impl.h"

namespace morva::impl::nats {

namespace service = morva::pub::service;
using vt::core::Error;
using vt::core::Result;

// The null checks cover a handle that OpenBucket abandoned half-built. conn is a member, so it is
// released after this body, once nothing made from it remains.
KVHandle::~KVHandle() {
  if (kv != nullptr) kvStore_Destroy(kv);
  if (js != nullptr) jsCtx_Destroy(js);
}

Result<KVPtr> OpenBucket(const ConnectionDetails& d, const std::string& bucket, int64_t wait_ms) {
  auto h = std::make_shared<KVHandle>();
  h->bucket = bucket;
  VT_ASSIGN_OR_RETURN(h->conn, Connect(d));
  jsOptions opts;
  jsOptions_Init(&opts);
  // Zero or less keeps the wait that jsOptions_Init set.
  if (wait_ms > 0) opts.Wait = wait_ms;
  natsStatus s = natsConnection_JetStream(&h->js, h->conn.get(), &opts);
  if (s != NATS_OK) return StatusError(s);
  s = js_KeyValue(&h->kv, h->js, bucket.c_str());
  if (s != NATS_OK) {
    Error err = s == NATS_NOT_FOUND ? Error("nats: bucket not found") : StatusError(s);
    return err;
  }
  return h;
}

std::string OperationString(kvOperation op) {
  switch (op) {
    case kvOp_Put:
      return "KeyValuePutOp";
    case kvOp_Delete:
      return "KeyValueDeleteOp";
    case kvOp_Purge:
      return "KeyValuePurgeOp";
    default:
      return "Unknown Operation";
  }
}

service::Message NewMessageFromKVEntry(kvEntry* e) {
  // The bytes are copied, so the caller may destroy the entry afterwards. An entry without a value
  // gives empty content.
  const void* data = kvEntry_Value(e);
  int len = kvEntry_ValueLen(e);
  service::Message m(data != nullptr && len > 0
                         ? std::string(static_cast<const char*>(data), static_cast<size_t>(len))
                         : std::string());
  const char* key = kvEntry_Key(e);
  const char* bucket = kvEntry_Bucket(e);
  m.MetaSetMut("nats_kv_key", service::Value::String(key != nullptr ? key : ""));
  m.MetaSetMut("nats_kv_bucket", service::Value::String(bucket != nullptr ? bucket : ""));
  m.MetaSetMut("nats_kv_revision", service::WrapValue(value::Value::Uint(kvEntry_Revision(e))));
  m.MetaSetMut("nats_kv_delta", service::WrapValue(value::Value::Uint(kvEntry_Delta(e))));
  m.MetaSetMut("nats_kv_operation", service::Value::String(OperationString(kvEntry_Operation(e))));
  // Nanoseconds since the epoch, split for FromUnix: 1700000000123456789 becomes 1700000000 s and
  // 123456789 ns.
  int64_t created = kvEntry_Created(e);
  m.MetaSetMut("nats_kv_created", service::WrapValue(value::Value::Time(value::Timestamp::FromUnix(
                                      created / 1000000000, created % 1000000000))));
  return m;
}

namespace {
const Error& ErrKeyExists() {
  static const Error e("nats: key exists", vt::core::Kind::kAlreadyExists);
  return e;
}
}  // namespace

Error KVError(natsStatus s) {
  if (s == NATS_OK) return Error();
  if (s == NATS_NOT_FOUND) return Error("nats: key not found", vt::core::Kind::kNotFound);
  return StatusError(s);
}

Error CreateError(natsStatus s) {
  if (s == NATS_OK) return Error();
  natsStatus last = NATS_OK;
  // The library keeps its last error text per thread, so this must run on the thread of the failed
  // create, before another library call there.
  const char* text = nats_GetLastError(&last);
  // A create is an update that expects no earlier revision.
  if (text != nullptr && std::string_view(text).find("wrong last sequence") != std::string::npos) {
    return ErrKeyExists();
  }
  return KVError(s);
}

bool IsKeyExists(const Error& err) { return vt::core::Is(err, ErrKeyExists()); }

}  // namespace morva::impl::nats
