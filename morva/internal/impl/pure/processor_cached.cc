/*
 * Runs a list of processors on a message and stores the messages they produce in a cache resource,
 * so that a later message with the same key gets the stored result instead. Process resolves the
 * key and optional expiry, then tries the cache: a hit is decoded into messages and returned,
 * while a miss runs the processors, asks the skip mapping about the outcome and writes an encoded
 * entry. Encoding and decoding live in a pair of functions that share one binary layout and must
 * change together. The spec function declares the fields that the constructor function reads, and
 * the latter resolves the expressions, mapping and child processors before any message arrives.
 * Failures before or during the cache read fail the message, whereas failures to encode or write
 * the result are only logged.
 */
#include "morva/internal/impl/pure/processor_cached.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "morva/internal/component/component.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/component/processor/execute.h"
#include "morva/internal/impl/pure/state_spec.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/field/expression.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/value/json.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::pure {

using component::cache::V1;
using tarquish::field::ExpressionPtr;
using value::Value;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// Shared by the readers below, which wrap it with %w to say which number was missing. The static
// is built once, on first use.
const Error& ErrTooSmall() {
  static const Error e("message is too small to extract number");
  return e;
}

// Appends v as four bytes, highest first, whatever the byte order of the host. 258 (0x00000102)
// becomes 00 00 01 02. GetU32 must read in the same order.
void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Reads a number at *at, moving past it.
bool GetU32(const std::string& in, size_t* at, uint32_t* v) {
  // The caller must keep *at no greater than in.size(), since the unsigned subtraction would
  // otherwise wrap to a huge number and pass the check. On failure neither *at nor *v is changed.
  if (in.size() - *at < 4) return false;
  // Reading through unsigned char keeps bytes of 0x80 and above from being sign-extended where
  // char is signed.
  const auto* p = reinterpret_cast<const unsigned char*>(in.data() + *at);
  *v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  *at += 4;
  return true;
}

// Decodes what follows the version number: a message count, then a length and that number of bytes
// for each message. Here `at` is the offset just past the version. An entry that ends early gives
// an error, not a partial batch, and bytes left over after the last message are ignored.
Result<message::Batch> cachedProcV1DeserialiseBatch(const message::Part& incoming,
                                                    const std::string& in, size_t at) {
  uint32_t n = 0;
  if (!GetU32(in, &at, &n))
    return vt::core::Errorf("failed to extract batch size: %w", ErrTooSmall());
  // Each message needs at least the four bytes of its length, hence the division by 4. A count of
  // 1,000,000 with 40 bytes left reserves 10 slots, and the loop then fails when the input runs
  // out.
  std::vector<message::Part> parts;
  // A count read from the entry reserves no more than the bytes left can hold.
  parts.reserve(std::min<size_t>(n, (in.size() - at) / 4));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t len = 0;
    if (!GetU32(in, &at, &len)) {
      return vt::core::Errorf("failed to extract message %v size: %w", i, ErrTooSmall());
    }
    // Compared by subtraction so that no sum of offset and length can overflow. A length of 0
    // passes and gives an empty message.
    if (in.size() - at < len) {
      return Error(
          vt::core::Sprintf("failed to extract message %v size: input data ended unexpectedly", i));
    }
    // The entry holds message bytes only, so whatever else a result carries comes from the message
    // being processed now, not from the one that filled the cache. Each result starts from its own
    // copy before its bytes are replaced.
    message::Part p = incoming.ShallowCopy();
    p.SetBytes(value::Bytes(std::string_view(in.data() + at, len)));
    parts.push_back(std::move(p));
    at += len;
  }
  return message::Batch(std::move(parts));
}

// Puts the outcome of Get in *out and itself returns an empty Error, even when the key is missing.
// That lets the caller tell a failure of the access itself from an answer given by the cache.
// Context and key are taken by value so they live in the coroutine frame, while c and out must
// stay valid until the task has finished.
Task<Error> GetInto(V1* c, Context ctx, std::string key, Result<std::string>* out) {
  Task<Result<std::string>> call = c->Get(std::move(ctx), std::move(key));
  *out = co_await std::move(call);
  co_return Error();
}

// Write counterpart of GetInto, with the same split between the returned Error and *out. An empty
// ttl is passed on as it is, which leaves expiry to the cache.
Task<Error> SetInto(V1* c, Context ctx, std::string key, std::string value,
                    std::optional<Duration> ttl, Error* out) {
  Task<Error> call = c->Set(std::move(ctx), std::move(key), std::move(value), ttl);
  *out = co_await std::move(call);
  co_return Error();
}

// Handles one message per call and can return any number of them. The fields are set at
// construction and not reassigned by its methods, so what a call learns stays in its own locals.
class cachedProcessor final : public component::processor::AutoObserved {
 public:
  cachedProcessor(bundle::NewManagementPtr mgr, std::string name, ExpressionPtr key,
                  ExpressionPtr ttl, std::vector<component::processor::V1Ptr> procs,
                  tarquish::mapping::ExecutorPtr skip_on)
      : manager_(std::move(mgr)),
        cacheName_(std::move(name)),
        key_(std::move(key)),
        ttl_(std::move(ttl)),
        processors_(std::move(procs)),
        skipOn_(std::move(skip_on)) {}

  Task<Result<std::vector<message::Part>>> Process(Context ctx, message::Part part) override {
    // Expressions are evaluated against a batch, so the message is wrapped in a batch of one and
    // read at index 0.
    message::Batch single(std::vector<message::Part>{part});
    Result<std::string> key = key_->String(0, &single);
    if (!key.ok())
      co_return vt::core::Errorf("failed to interpolate key expression: %w", key.error());
    // Resolved before the cache is read, so an expiry that can't be interpolated or parsed fails
    // the message even if its key is already stored.
    std::optional<Duration> ttl;
    if (ttl_) {
      Result<std::string> text = ttl_->String(0, &single);
      if (!text.ok()) {
        co_return vt::core::Errorf("failed to interpolate ttl expression: %w", text.error());
      }
      Result<Duration> d = vt::core::ParseDuration(*text);
      if (!d.ok()) co_return vt::core::Errorf("failed to parse ttl expression: %w", d.error());
      ttl = *d;
    }
    // Starts out as a miss, so if the callback leaves it untouched the processors still run.
    Result<std::string> got = component::ErrKeyNotFound();
    std::string k = *key;
    // The lambda is a plain function that returns a task, not a coroutine, so the task doesn't
    // depend on the lambda's captures for its context and key. `got` is captured by reference and
    // lives in this frame, which is kept alive by awaiting the access below.
    bundle::CacheAccessFn get = [ctx, &k, &got](V1& c) { return GetInto(&c, ctx, k, &got); };
    Task<Error> access = manager_->AccessCache(ctx, cacheName_, get);
    Error aerr = co_await std::move(access);
    if (aerr) co_return aerr;
    if (got.ok()) {
      // An entry that can't be decoded fails the message; it is neither treated as a miss nor
      // overwritten.
      Result<message::Batch> b = cachedProcResultToBatch(part, *got);
      if (!b.ok()) {
        co_return vt::core::Errorf(
            "failed to parse cached result, this indicates the data was not set by this "
            "processor: %w",
            b.error());
      }
      std::vector<message::Part> out;
      for (size_t i = 0; i < b->Len(); ++i) out.push_back(b->At(i));
      co_return out;
    }
    // Only a missing key leads on to the processors. Other read errors end the call here, so an
    // unreachable cache doesn't cause the work to be repeated for every message.
    if (!vt::core::Is(got.error(), component::ErrKeyNotFound())) co_return got.error();

    // The processors get a batch built from the original message, since the key and expiry
    // expressions only read from `single`.
    std::vector<message::Batch> in;
    in.push_back(message::Batch(std::vector<message::Part>{part}));
    Task<Result<component::processor::Batches>> run =
        component::processor::ExecuteAll(ctx, processors_, std::move(in));
    Result<component::processor::Batches> ran = co_await std::move(run);
    if (!ran.ok()) co_return ran.error();
    // One flag covers the whole result: a single batch that asks to be skipped, or whose check
    // fails, keeps all of them out of the cache. The loop still runs to the end because it also
    // gathers the messages to return.
    bool skip = false;
    std::vector<message::Part> result;
    for (message::Batch& b : *ran) {
      Result<bool> s = ShouldSkip(b);
      if (!s.ok()) {
        manager_->Logger()->Error(
            "skip_on check failed: %v, caching will be skipped as a precaution",
            s.error().message());
        skip = true;
      } else if (*s) {
        skip = true;
      }
      // Batches are flattened in order, and the boundaries between them are not stored. Batches of
      // 2 and 1 messages become one result, and one entry, of 3.
      for (size_t i = 0; i < b.Len(); ++i) result.push_back(b.Get(static_cast<int64_t>(i)));
    }
    if (!skip) {
      // From here on the result is already in hand, so problems with encoding or storing it are
      // logged and the messages are returned regardless.
      Result<std::string> bytes = cachedProcSerialiseBatch(result);
      if (!bytes.ok()) {
        manager_->Logger()->Error("failed to serialise resulting batch for caching: %v",
                                  bytes.error().message());
      } else {
        Error serr;
        std::string value = std::move(*bytes);
        bundle::CacheAccessFn set = [ctx, &k, &value, ttl, &serr](V1& c) {
          return SetInto(&c, ctx, k, value, ttl, &serr);
        };
        Task<Error> store = manager_->AccessCache(ctx, cacheName_, set);
        Error sa = co_await std::move(store);
        // `sa` reports that the cache could not be accessed and `serr` that Set itself failed. The
        // second is looked at only when the access went through.
        if (sa) {
          manager_->Logger()->Error("failed to access cache for result: %v", sa.message());
        } else if (serr) {
          manager_->Logger()->Error("failed to write result to cache: %v", serr.message());
        }
      }
    }
    co_return result;
  }

  // Closes the child processors one after another. A failure doesn't stop the rest from being
  // closed, and the first error is the one returned. The cache is left alone, as it is reached
  // through the manager by name.
  Task<Error> Close(Context ctx) override {
    Error first;
    for (const component::processor::V1Ptr& p : processors_) {
      Task<Error> closing = p->Close(ctx);
      Error e = co_await std::move(closing);
      if (e && !first) first = e;
    }
    co_return first;
  }

 private:
  // True means the batch must not be cached. The mapping is run for index 0 of the batch, and its
  // result must be a boolean: the string "true" is an error. Process treats errors from here as a
  // reason to skip.
  Result<bool> ShouldSkip(message::Batch& b) const {
    // With no mapping configured, every result is eligible for caching.
    if (!skipOn_) return false;
    Result<std::optional<message::Part>> mapped = skipOn_->MapPart(0, b);
    if (!mapped.ok())
      return vt::core::Errorf("failed to execute skip_on mapping: %w", mapped.error());
    // A mapping that deletes its message leaves no value to read a boolean from, so this counts as
    // an error, not as false.
    if (!mapped->has_value()) return Error("skip_on mapping deleted the message");
    Result<const Value*> v = (*mapped)->AsStructured();
    if (!v.ok()) {
      return vt::core::Errorf("skip_on mapping did not return structured result: %w", v.error());
    }
    if (!(*v)->is(value::Kind::kBool)) {
      Result<std::string> text = value::EncodeJSON(**v);
      return Error(vt::core::Sprintf("skip_on did return boolean result: %v",
                                     text.ok() ? *text : std::string("?")));
    }
    return (*v)->bool_value();
  }

  bundle::NewManagementPtr manager_;
  // Kept as a name, not a pointer: the manager looks the cache up at each access.
  std::string cacheName_;
  // key_ is required, while ttl_ is null when no expiry was configured.
  ExpressionPtr key_, ttl_;
  std::vector<component::processor::V1Ptr> processors_;
  // Null when skip_on was not configured.
  tarquish::mapping::ExecutorPtr skipOn_;
};

}  // namespace

// Layout: version, message count, then the length and bytes of each message, all numbers four
// bytes wide. One message "hi" gives 00000001 00000001 00000002 6869, 14 bytes in all. An empty
// list gives 8 bytes and later counts as a hit that returns no messages.
Result<std::string> cachedProcSerialiseBatch(const std::vector<message::Part>& parts) {
  if (parts.size() > std::numeric_limits<uint32_t>::max()) return Error("too many messages");
  std::string out;
  PutU32(out, 1);
  PutU32(out, static_cast<uint32_t>(parts.size()));
  for (const message::Part& p : parts) {
    value::Bytes b = p.AsBytes();
    // The length field has 32 bits, so a longer message would be cut down by the cast below and
    // every offset after it would be wrong.
    if (b.size() > std::numeric_limits<uint32_t>::max()) return Error("message too large");
    PutU32(out, static_cast<uint32_t>(b.size()));
    out.append(b.view());
  }
  return out;
}

// Reads the version first and leaves `at` at 4 for the decoder of that version. Data written by
// something else usually stops here: the text "hello" reads as version 1751477356 and is rejected.
// A new layout needs its own number and a branch here, so that stored entries stay readable.
Result<message::Batch> cachedProcResultToBatch(const message::Part& incoming,
                                               const std::string& stored) {
  size_t at = 0;
  uint32_t version = 0;
  if (!GetU32(stored, &at, &version)) {
    return vt::core::Errorf("failed to extract serialisation format version: %w", ErrTooSmall());
  }
  if (version != 1) return Error(vt::core::Sprintf("invalid format version: %v", version));
  return cachedProcV1DeserialiseBatch(incoming, stored, at);
}

docs::ComponentSpec CachedProcessorSpec() {
  docs::ComponentSpec s = StablePluginSpec("cached", docs::TypeProcessor, {"Utility"});
  // Assigned after the helper has returned, so this status is the one that stands.
  s.Status = std::string(docs::StatusExperimental);
  s.Version = "1.0.0";
  s.Summary =
      "Cache the result of applying one or more processors to messages identified by a key. If "
      "the key already exists within the cache the contents of the message will be replaced "
      "with the cached result instead of applying the processors. This component is therefore "
      "useful in situations where an expensive set of processors need only be executed "
      "periodically.";
  s.Description =
      "The format of the data when stored within the cache is a custom and versioned schema "
      "chosen to balance performance and storage space. It is therefore not possible to point "
      "this processor to a cache that is pre-populated with data that this processor has not "
      "created itself.";
  s.Examples = {
      {"Cached Enrichment",
       "In the following example we want to we enrich messages consumed from Kafka with data "
       "specific to the origin topic partition, we do this by placing an `http` processor "
       "within a `branch`, where the HTTP URL contains interpolation functions with the topic "
       "and partition in the path.\n\nHowever, it would be inefficient to make this HTTP request "
       "for every single message as the result is consistent for all data of a given topic "
       "partition. We can solve this by placing our enrichment call within a `cached` processor "
       "where the key contains the topic and partition, resulting in messages that originate "
       "from the same topic/partition combination using the cached result of the prior.",
       "pipeline:\n  processors:\n    - branch:\n        processors:\n          - cached:\n     "
       "         key: '${! meta(\"kafka_topic\") }-${! meta(\"kafka_partition\") }'\n           "
       "   cache: foo_cache\n              processors:\n                - mapping: 'root = \"\"'"
       "\n                - http:\n                    url: http://example.com/enrichment/${! "
       "meta(\"kafka_topic\") }/${! meta(\"kafka_partition\") }\n                    verb: GET\n "
       "       result_map: 'root.enrichment = this'\n\ncache_resources:\n  - label: foo_cache\n  "
       "  memory:\n      # Disable compaction so that cached items never expire\n      "
       "compaction_interval: \"\"\n"},
      {"Periodic Global Enrichment",
       "In the following example we enrich all messages with the same data obtained from a "
       "static URL with an `http` processor within a `branch`. However, we expect the data from "
       "this URL to change roughly every 10 minutes, so we configure a `cached` processor with a "
       "static key (since this request is consistent for all messages) and a TTL of `10m`.",
       "pipeline:\n  processors:\n    - branch:\n        request_map: 'root = \"\"'\n        "
       "processors:\n          - cached:\n              key: static_foo\n              cache: "
       "foo_cache\n              ttl: 10m\n              processors:\n                - http:\n "
       "                   url: http://example.com/get/foo.json\n                    verb: GET\n "
       "       result_map: 'root.foo = this'\n\ncache_resources:\n  - label: foo_cache\n    "
       "memory: {}\n"},
  };
  // The names here must match those read by NewCachedProcessor. The two optional fields, skip_on
  // and ttl, are the ones it tests with Contains before reading.
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("cache", "The cache resource to read and write processor results from."),
      docs::FieldTarquish("skip_on",
                          "A condition that can be used to skip caching the results from the "
                          "processors.",
                          {Value::String("errored()")})
          .Optional(),
      docs::FieldString("key",
                        "A key to be resolved for each message, if the key already exists in the "
                        "cache then the cached result is used, otherwise the processors are "
                        "applied and the result is cached under this key. The key could be "
                        "static and therefore apply generally to all messages or it could be "
                        "an interpolated expression that is potentially unique for each message.",
                        {Value::String("my_foo_result"), Value::String("${! this.document.id }"),
                         Value::String("${! meta(\"kafka_key\") }"),
                         Value::String("${! meta(\"kafka_topic\") }")})
          .IsInterpolated(),
      docs::FieldString("ttl",
                        "An optional expiry period to set for each cache entry. Some caches only "
                        "have a general TTL and will therefore ignore this setting.")
          .IsInterpolated()
          .Optional(),
      docs::FieldProcessor("processors", "The list of processors whose result will be cached.")
          .Array(),
  });
  return s;
}

// Turns configuration into a ready processor. An unknown cache, a bad expression or mapping, or a
// child that can't be built is reported here, at construction, instead of on the first message.
Result<component::processor::V1Ptr> NewCachedProcessor(const docs::ParsedConfig& conf,
                                                       bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::string cache, conf.FieldString({"cache"}));
  // This checks only that the name is known now. Process still handles access errors on each call.
  if (!mgr->ProbeCache(cache)) return Error(vt::core::Sprintf("cache named %v not found", cache));
  VT_ASSIGN_OR_RETURN(std::string key_text, conf.FieldString({"key"}));
  Result<ExpressionPtr> key = mgr->TarquEnvironment()->NewField(key_text);
  if (!key.ok()) {
    return Error(vt::core::Sprintf("failed to parse interpolated field '%v': %v", "key",
                                   key.error().message()));
  }
  ExpressionPtr ttl;
  if (conf.Contains({"ttl"})) {
    VT_ASSIGN_OR_RETURN(std::string ttl_text, conf.FieldString({"ttl"}));
    Result<ExpressionPtr> t = mgr->TarquEnvironment()->NewField(ttl_text);
    if (!t.ok()) {
      return Error(vt::core::Sprintf("failed to parse interpolated field '%v': %v", "ttl",
                                     t.error().message()));
    }
    ttl = *t;
  }
  VT_ASSIGN_OR_RETURN(Value list, conf.FieldAny({"processors"}));
  std::vector<component::processor::V1Ptr> procs;
  if (list.is(value::Kind::kArray)) {
    for (size_t i = 0; i < list.array().size(); ++i) {
      Result<component::processor::Config> pc =
          component::processor::FromAny(*mgr->Environment(), list.array()[i]);
      // Errors carry the position in the list, counted from 0, so the second processor is reported
      // as "processor 1".
      if (!pc.ok()) return vt::core::Errorf("processor %v: %w", i, pc.error());
      // Children are built by the same manager that this processor uses.
      Result<component::processor::V1Ptr> p = mgr->NewProcessor(*pc);
      if (!p.ok()) return vt::core::Errorf("processor %v: %w", i, p.error());
      procs.push_back(*p);
    }
  }
  tarquish::mapping::ExecutorPtr skip_on;
  if (conf.Contains({"skip_on"})) {
    VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString({"skip_on"}));
    Result<tarquish::mapping::ExecutorPtr> m = mgr->TarquEnvironment()->NewMapping(text);
    if (!m.ok()) {
      return Error(vt::core::Sprintf("failed to parse tarquish mapping '%v': %v", text,
                                     m.error().message()));
    }
    skip_on = *m;
  }
  // The manager pointer is copied, not moved, because the wrapper below needs it too.
  auto proc = std::make_shared<cachedProcessor>(
      mgr, std::move(cache), std::move(*key), std::move(ttl), std::move(procs), std::move(skip_on));
  return component::processor::NewAutoObservedProcessor("cached", std::move(proc), mgr);
}

}  // namespace morva::impl::pure
