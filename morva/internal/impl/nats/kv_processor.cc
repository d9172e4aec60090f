// The `nats_kv` processor: one configured operation on an existing key-value bucket per
// message, with the key (and the revision where one is needed) computed per message.

#include <charconv>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "morva/internal/impl/nats/kv.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/internal/value/timestamp.h"
#include "morva/internal/value/value.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/value_impl.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

namespace {

using kvpOperationType = std::string;

// Supplies both the allowed values of the `operation` field and their documentation.
// ProcessBlocking compares against the same names, so a new operation needs an entry here and a
// branch there.
const std::map<std::string, std::string>& kvpOperations() {
  static const std::map<std::string, std::string> ops = {
      {"get", "Returns the latest value for `key`."},
      {"get_revision", "Returns the value of `key` for the specified `revision`."},
      {"create",
       "Adds the key/value pair if it does not exist. Returns an error if it already "
       "exists."},
      {"put", "Places a new value for the key into the store."},
      {"update",
       "Updates the value for `key` only if the `revision` matches the latest "
       "revision."},
      {"delete", "Deletes the key/value pair, but keeps historical values."},
      {"purge", "Deletes the key/value pair and all historical values."},
      {"history",
       "Returns historical values of `key` as an array of objects containing the "
       "following fields: `key`, `value`, `bucket`, `revision`, `delta`, "
       "`operation`, `created`."},
      {"keys",
       "Returns the keys in the `bucket` which match the `keys` filter as an array of "
       "strings."},
  };
  return ops;
}

// The last lint rule ties `revision` to the two operations that use it, `get_revision` and
// `update`. It works on the config alone; parseRevision checks again at run time and also
// validates the computed text.
service::ConfigSpec natsKVProcessorConfig() {
  return service::NewConfigSpec()
      .Beta()
      .Categories({"Services"})
      .Version("1.0.0")
      .Summary("Perform operations on a NATS key-value bucket.")
      .Description(
          std::string("### KV Operations\n\nThe NATS KV processor supports a multitude of KV "
                      "operations via the [operation](#operation) field. Along with `get`, "
                      "`put`, and `delete`, this processor supports atomic operations like "
                      "`update` and `create`, as well as utility operations like `purge`, "
                      "`history`, and `keys`.\n\n### Metadata\n\nThis processor adds the "
                      "following metadata fields to each message, depending on the chosen "
                      "`operation`: `get` and `get_revision` give nats_kv_key, "
                      "nats_kv_bucket, nats_kv_revision, nats_kv_delta, nats_kv_operation and "
                      "nats_kv_created; `create`, `update`, `delete` and `purge` give "
                      "nats_kv_key, nats_kv_bucket, nats_kv_revision and nats_kv_operation; "
                      "`keys` gives nats_kv_bucket.\n\n") +
          kConnectionNameDescription + "\n\n" + kAuthDescription)
      .Fields(KVDocs(
          {service::NewStringAnnotatedEnumField("operation", kvpOperations())
               .Description("The operation to perform on the KV bucket."),
           service::NewInterpolatedStringField("key")
               .Description("The key for each message. Supports wildcards for the `history` "
                            "and `keys` operations.")
               .LintRule(R"(root = if this == "" {"'key' must be set to a non-empty string"})"),
           service::NewInterpolatedStringField("revision")
               .Description("The revision of the key to operate on. Used for `get_revision` "
                            "and `update` operations.")
               .Optional()
               .Advanced(),
           service::NewDurationField("timeout")
               .Description("The maximum period to wait on an operation before aborting and "
                            "returning an error.")
               .Default("5s")
               .Advanced()}))
      .LintRule(R"(root = match {
  ["get_revision", "update"].contains(this.operation) && !this.exists("revision") => [ "'revision' must be set when operation is '" + this.operation + "'" ],
  !["get_revision", "update"].contains(this.operation) && this.exists("revision") => [ "'revision' cannot be set when operation is '" + this.operation + "'" ],
})");
}

// The bucket is opened in Init and shared by all messages. ProcessBlocking picks the branch for
// operation_: reads, `history` and `keys` answer with a new message, while writes return a copy of
// the input with metadata added.
class kvProcessor : public service::BlockingProcessor {
 public:
  // hardware_concurrency may return 0 when the count is unknown, hence the floor: 0 or 2 gives 4
  // threads, 16 gives 16.
  kvProcessor()
      : BlockingProcessor(static_cast<int>(std::max(4u, std::thread::hardware_concurrency()))) {}

  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(bucket_, conf.FieldString({"bucket"}));
    VT_ASSIGN_OR_RETURN(operation_, conf.FieldString({"operation"}));
    VT_ASSIGN_OR_RETURN(key_, service::FieldInterpolatedString(conf, {"key"}));
    // revision_ stays empty when the field is absent, which parseRevision reports as an error if
    // the operation needs it.
    if (conf.Contains({"revision"})) {
      VT_ASSIGN_OR_RETURN(revision_, service::FieldInterpolatedString(conf, {"revision"}));
    }
    VT_ASSIGN_OR_RETURN(timeout_, conf.FieldDuration({"timeout"}));
    std::unique_lock lock(connMut_);
    // Nanoseconds to milliseconds: the default 5s is 5000000000, giving 5000. A timeout under a
    // millisecond would divide to 0, which OpenBucket takes as "keep the default wait", so it is
    // raised to 1.
    int64_t waitMs = std::max<int64_t>(1, timeout_.count() / 1000000);
    VT_ASSIGN_OR_RETURN(kv_, OpenBucket(connDetails_, bucket_, waitMs));
    return Error();
  }

  Result<service::MessageBatch> ProcessBlocking(Context ctx, const service::Message& m) override {
    KVPtr kv;
    {
      // Held just for the copy, so a long operation does not block CloseBlocking. The copied
      // pointer keeps the handle's memory valid until this call returns.
      std::shared_lock lock(connMut_);
      kv = kv_;
    }
    if (!kv) return service::ErrNotConnected();
    VT_ASSIGN_OR_RETURN(std::string key, key_->TryString(m));
    std::string_view bytes = m.AsBytes();
    // Of the operations below, only `keys` consults this context. The others are single library
    // calls, for which Init handed the same timeout to the JetStream context.
    std::pair<Context, vt::core::CancelFunc> op = vt::core::WithTimeout(ctx, timeout_);
    // Cancels the timeout on whichever return is taken, including the early ones hidden in
    // VT_ASSIGN_OR_RETURN.
    struct Cancel {
      vt::core::CancelFunc f;
      ~Cancel() { f(); }
    } cancel{op.second};
    const std::string& o = operation_;
    uint64_t rev = 0;
    if (o == "get" || o == "get_revision") {
      kvEntry* raw = nullptr;
      natsStatus s;
      if (o == "get") {
        s = kvStore_Get(&raw, kv->kv, key.c_str());
      } else {
        // Parsed before the request, so a bad revision fails without reaching the server.
        VT_ASSIGN_OR_RETURN(rev, parseRevision(m));
        s = kvStore_GetRevision(&raw, kv->kv, key.c_str(), rev);
      }
      if (Error err = KVError(s)) return err;
      EntryPtr e(raw);
      // Built from the entry alone: the content and metadata of the incoming message are not
      // carried over.
      return service::MessageBatch{NewMessageFromKVEntry(raw)};
    }
    if (o == "put" || o == "create" || o == "update") {
      natsStatus s;
      Error err;
      int len = static_cast<int>(bytes.size());
      if (o == "put") {
        // The library writes the new revision to rev, which addMetadata puts on the returned
        // message.
        err = KVError(kvStore_Put(&rev, kv->kv, key.c_str(), bytes.data(), len));
      } else if (o == "create") {
        // A present key comes back as "nats: key exists", which plain KVError would not
        // distinguish.
        err = CreateError(kvStore_Create(&rev, kv->kv, key.c_str(), bytes.data(), len));
      } else {
        // The revision the key must still have. With 7, the update is refused if someone has
        // written the key since revision 7. On success rev holds the new one, which need not be 8,
        // because revisions are counted across the bucket.
        VT_ASSIGN_OR_RETURN(uint64_t last, parseRevision(m));
        s = kvStore_Update(&rev, kv->kv, key.c_str(), bytes.data(), len, last);
        err = KVError(s);
      }
      if (err) return err;
      // m is const and may be used elsewhere, so a copy is changed. Create and update are stored
      // as puts, so `nats_kv_operation` reads "KeyValuePutOp" for all three.
      return service::MessageBatch{addMetadata(m.Copy(), key, rev, kvOp_Put)};
    }
    if (o == "delete") {
      if (Error err = KVError(kvStore_Delete(kv->kv, key.c_str()))) return err;
      // kvStore_Delete gives back no revision, so `nats_kv_revision` is 0 here, as it is for purge
      // below.
      return service::MessageBatch{addMetadata(m.Copy(), key, 0, kvOp_Delete)};
    }
    if (o == "purge") {
      // Unlike delete, this also removes the key's earlier values, so a later `history` cannot
      // show them.
      if (Error err = KVError(kvStore_Purge(kv->kv, key.c_str(), nullptr))) return err;
      return service::MessageBatch{addMetadata(m.Copy(), key, 0, kvOp_Purge)};
    }
    if (o == "history") return history(kv, key);
    // Gets the timeout context because it waits in a loop of its own, which no single request
    // timeout would bound.
    if (o == "keys") return keys(kv, key, op.first);
    // Reached when operation_ matches none of the names above.
    return Error(vt::core::Sprintf("invalid kv operation: %s", o));
  }

  Error CloseBlocking(Context) override {
    // Waits for the short pointer copies in ProcessBlocking, not for operations in progress. The
    // reset makes later messages fail with ErrNotConnected, and a repeated close does nothing.
    std::unique_lock lock(connMut_);
    if (kv_) CloseNow(kv_->conn);
    kv_.reset();
    return Error();
  }

 private:
  // Evaluates the revision for this message and accepts plain decimal digits only. "42" gives 42,
  // while "", "-1", "+1" and "42 " are errors.
  Result<uint64_t> parseRevision(const service::Message& m) {
    if (!revision_) return Error("'revision' must be set when operation is '" + operation_ + "'");
    VT_ASSIGN_OR_RETURN(std::string text, revision_->TryString(m));
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end check rejects trailing characters, which from_chars would otherwise leave unread
    // with no error. Values beyond 64 bits set ec and get the same message.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return Error(vt::core::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", text));
    }
    return v;
  }

  // Adds four of the six keys that NewMessageFromKVEntry sets. Delta and creation time are left
  // out, because a write returns no entry to read them from. msg is taken by value, so the
  // caller's message is not touched.
  service::Message addMetadata(service::Message msg, const std::string& key, uint64_t revision,
                               kvOperation kind) {
    msg.MetaSetMut("nats_kv_key", service::Value::String(key));
    msg.MetaSetMut("nats_kv_bucket", service::Value::String(bucket_));
    msg.MetaSetMut("nats_kv_revision", service::WrapValue(value::Value::Uint(revision)));
    msg.MetaSetMut("nats_kv_operation", service::Value::String(OperationString(kind)));
    return msg;
  }

  // Collects the stored revisions of the key into one array of objects. The result is a new
  // message without metadata, since each object carries its own bucket, key and revision.
  Result<service::MessageBatch> history(const KVPtr& kv, const std::string& key) {
    kvEntryList list{};
    natsStatus s = kvStore_History(&list, kv->kv, key.c_str(), nullptr);
    if (Error err = KVError(s)) return err;
    value::Array items;
    for (int i = 0; i < list.Count; ++i) {
      // Borrowed from list, which owns the entries, so it is not destroyed one by one.
      kvEntry* e = list.Entries[i];
      const void* data = kvEntry_Value(e);
      int len = kvEntry_ValueLen(e);
      int64_t created = kvEntry_Created(e);
      value::Object obj;
      obj.emplace(value::Bytes("key"), value::Value::String(kvEntry_Key(e)));
      // A delete or purge marker has no value, and appears with an empty one; its `operation`
      // field tells it from an empty put.
      obj.emplace(value::Bytes("value"),
                  value::Value::ByteString(value::Bytes(
                      data != nullptr && len > 0 ? std::string_view(static_cast<const char*>(data),
                                                                    static_cast<size_t>(len))
                                                 : std::string_view())));
      obj.emplace(value::Bytes("bucket"), value::Value::String(kvEntry_Bucket(e)));
      obj.emplace(value::Bytes("revision"), value::Value::Uint(kvEntry_Revision(e)));
      obj.emplace(value::Bytes("delta"), value::Value::Uint(kvEntry_Delta(e)));
      obj.emplace(value::Bytes("operation"),
                  value::Value::String(OperationString(kvEntry_Operation(e))));
      obj.emplace(value::Bytes("created"), value::Value::Time(value::Timestamp::FromUnix(
                                               created / 1000000000, created % 1000000000)));
      items.push_back(value::Value::MakeObject(std::move(obj)));
    }
    // Has to follow the loop, as it frees the entries that e and data pointed into.
    kvEntryList_Destroy(&list);
    service::Message out;
    out.SetStructuredMut(service::WrapValue(value::Value::MakeArray(std::move(items))));
    return service::MessageBatch{out};
  }

  // Lists keys by watching the filter and stopping once the stored entries have been delivered.
  // Deleted keys are skipped, and values are not fetched because the names are enough.
  Result<service::MessageBatch> keys(const KVPtr& kv, const std::string& key, const Context& op) {
    kvWatchOptions opts;
    kvWatchOptions_Init(&opts);
    opts.IgnoreDeletes = true;
    opts.MetaOnly = true;
    kvWatcher* w = nullptr;
    natsStatus s = kvStore_Watch(&w, kv->kv, key.c_str(), &opts);
    if (s != NATS_OK) return StatusError(s);
    // Declared once the watch exists, so w is valid, and every exit from here on stops the watcher
    // before destroying it. A failed stop is logged and does not change the result.
    struct Stop {
      kvWatcher* w;
      service::Logger log;
      ~Stop() {
        if (natsStatus st = kvWatcher_Stop(w); st != NATS_OK && st != NATS_ILLEGAL_STATE) {
          log.Debugf("Failed to close key watcher: %s", StatusError(st).message());
        }
        kvWatcher_Destroy(w);
      }
    } stop{w, log_};
    value::Array names;
    for (;;) {
      // Running out of time or being cancelled gives an error, not the names gathered so far, so a
      // short list is not mistaken for the whole bucket.
      if (op.IsDone()) {
        return Error(
            vt::core::Sprintf("watcher update loop exited prematurely: %s", op.Err().message()));
      }
      // Waits at most 100 ms at a time so that cancellation is noticed, and less when the deadline
      // is near: 5000 ms left gives 100, 37 gives 37. If the deadline passes after the check
      // above, the negative remainder is raised to 1.
      int64_t slice = 100;
      if (std::optional<vt::core::TimePoint> dl = op.Deadline()) {
        slice = std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        *dl - std::chrono::steady_clock::now())
                                        .count(),
                                    1, 100);
      }
      kvEntry* e = nullptr;
      s = kvWatcher_Next(&e, w, slice);
      if (s == NATS_TIMEOUT) continue;
      // A null entry marks the end of the stored keys; waiting on would deliver live updates.
      if (s != NATS_OK || e == nullptr) break;
      names.push_back(value::Value::String(kvEntry_Key(e)));
      // Freed by hand once the name has been taken, as this loop uses no EntryPtr.
      kvEntry_Destroy(e);
    }
    service::Message out;
    out.SetStructuredMut(service::WrapValue(value::Value::MakeArray(std::move(names))));
    out.MetaSetMut("nats_kv_bucket", service::Value::String(bucket_));
    return service::MessageBatch{out};
  }

  ConnectionDetails connDetails_;
  std::string bucket_;
  kvpOperationType operation_;
  std::optional<service::InterpolatedString> key_;
  std::optional<service::InterpolatedString> revision_;
  // Used twice: in milliseconds as the request wait given to OpenBucket, and as the limit of the
  // context made for each message.
  vt::core::Duration timeout_{};
  service::Logger log_;
  // Guards kv_, which is set in Init and cleared in CloseBlocking. Readers take it shared, so
  // messages do not hold each other up.
  std::shared_mutex connMut_;
  KVPtr kv_;
};

}  // namespace

Error RegisterKVProcessor(service::Environment& env) {
  return env.RegisterProcessor(
      "nats_kv", natsKVProcessorConfig(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<std::shared_ptr<service::Processor>> {
        auto p = std::make_shared<kvProcessor>();
        // Connects while the processor is being created, so an unreachable server or an absent
        // bucket is reported here and not on the first message.
        if (Error err = p->Init(conf, res)) return err;
        return std::static_pointer_cast<service::Processor>(p);
      });
}

}  // namespace morva::impl::nats
