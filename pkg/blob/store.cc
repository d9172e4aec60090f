/*
 * Opens buckets by URL and runs blob operations on them, with tracing, latency metrics and
 * injected faults around the calls. Operations reach a bucket through Preamble, which demands a
 * deadline and looks in a cache keyed by URL text; CreateBucket builds a missing bucket by scheme,
 * and a multi-bucket URL comes back to the same cache for its parts. Metered wraps the plain
 * operations, ranged reads and MapRange report through RangeReadMetrics, and the calls that return
 * whole strings sit on top of the stream calls. One lock covers finding a cache entry and another
 * covers filling it, so a slow creation holds up callers of that URL alone.
 */
#include "pkg/blob/store.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/blob/azblob/driver.h"
#include "pkg/blob/bucket_url.h"
#include "pkg/blob/dynamodb/bucket.h"
#include "pkg/blob/dynamodb/clients.h"
#include "pkg/blob/gcs/driver.h"
#include "pkg/blob/multi_bucket.h"
#include "pkg/blob/s3_driver.h"
#include "pkg/blob/single_bucket.h"
#include "pkg/chaos/chaos.h"
#include "pkg/core/sprintf.h"
#include "pkg/envvars/envvars.h"
#include "pkg/instrumentation/tracing.h"
#include "pkg/logging/logger.h"
#include "pkg/xerrors/invariant.h"

namespace vt::blob {

namespace {

using instrumentation::TagSet;
using logging::Int64Attr;
using logging::StringAttr;

// Builds the tag sets once, on first use, and never changes or frees them, so later lookups need
// no lock. The result of the lookup is used unchecked: op must be one of the names listed, and a
// new operation that reports metrics must be added here first.
const TagSet& OpTags(std::string_view op) {
  static const auto* tags = [] {
    auto* m = new std::map<std::string, TagSet, std::less<>>();
    for (const char* name : {"list", "attributes", "delete", "put_bytes", "put_stream", "get_bytes",
                             "get_stream", "get_bytes_range", "get_stream_range"}) {
      (*m)[name] = instrumentation::types::NewTagSet({StringAttr("operation", name)});
    }
    return m;
  }();
  return tags->find(op)->second;
}

// Refuses query arguments the mem and file buckets do not know.
Error CheckLocalQuery(const BucketURL& u) {
  for (const auto& [k, v] : u.query) {
    // prefix is allowed for both schemes because OpenDriver applies it to whichever driver it
    // opened; max_bytes has a meaning for mem alone.
    if (k != "prefix" && !(k == "max_bytes" && u.scheme == "mem")) {
      return Error(
          core::Sprintf("open bucket %s: unknown query parameter %s", u.String(), core::Quote(k)));
    }
  }
  return {};
}

// Turns a parsed URL into a driver by its scheme and then applies the prefix parameter. The
// dynamodb scheme and role-based S3 access are handled by CreateBucket before it gets here.
Result<DriverPtr> OpenDriver(const Context& ctx, const BucketURL& u,
                             std::shared_ptr<const instrumentation::Scope> scope) {
  DriverPtr d;
  if (u.scheme == "mem") {
    VT_RETURN_IF_ERROR(CheckLocalQuery(u));
    int64_t max_bytes = kDefaultMemBucketMaxBytes;
    if (auto it = u.query.find("max_bytes"); it != u.query.end()) {
      const std::string text = it->second.empty() ? "" : it->second.front();
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), max_bytes);
      // The number must take up the whole text. For "10MB" the parse stops after 10 with ptr short
      // of the end, so it is refused, as are an empty value, zero, a negative count and a number
      // too large for 64 bits.
      if (ec != std::errc() || ptr != text.data() + text.size() || max_bytes <= 0) {
        return Error(
            core::Sprintf("open bucket %s: max_bytes must be a positive byte count, not %s",
                          u.String(), core::Quote(text)));
      }
    }
    d = NewMemDriver(max_bytes);
  } else if (u.scheme == "file") {
    VT_RETURN_IF_ERROR(CheckLocalQuery(u));
    // Host and path are joined: an empty host with path /tmp/x gives /tmp/x, and host data with
    // path /x gives data/x.
    VT_ASSIGN_OR_RETURN(d, NewFileDriver(u.host + u.path));
  } else if (u.scheme == "s3") {
    VT_ASSIGN_OR_RETURN(d, OpenS3Driver(ctx, u, std::move(scope)));
  } else if (u.scheme == "azblob") {
    azblob::DriverSettings settings;
    settings.container = u.host;
    // The settings hold one value per parameter: the first of a repeated one, or an empty string
    // for one without values.
    for (const auto& [k, v] : u.query) settings.query[k] = v.empty() ? "" : v.front();
    VT_ASSIGN_OR_RETURN(d, azblob::OpenDriver(settings));
  } else if (u.scheme == "gs") {
    gcs::DriverSettings settings;
    settings.bucket = u.host;
    for (const auto& [k, v] : u.query) settings.query[k] = v.empty() ? "" : v.front();
    VT_ASSIGN_OR_RETURN(d, gcs::OpenDriver(settings));
  } else {
    return Error(
        core::Sprintf("open bucket %s: no driver registered for %s; available schemes: "
                      "azblob, file, gs, mem, s3",
                      core::Quote(u.String()), core::Quote(u.scheme)));
  }
  // Wrapping happens after the scheme is settled, so a prefix works the same way over each driver
  // opened here.
  if (std::string p = u.First("prefix"); !p.empty()) d = NewPrefixedDriver(std::move(d), p);
  return d;
}

// Keeps one bucket per URL text for as long as the store lives. Two spellings of the same address
// are two entries, each with its own bucket.
class StoreImpl final : public Store {
 public:
  // The scope is copied into a shared pointer because buckets and drivers are handed it as well,
  // so it does not depend on the caller's object staying alive.
  StoreImpl(const instrumentation::Scope& scope, CircuitBreakerBuilders cb)
      : scope_(std::make_shared<const instrumentation::Scope>(scope)), cb_(std::move(cb)) {}

  Store& AsStore() override { return *this; }

  Result<ObjectAttributes> Attributes(const Context& ctx, std::string_view url,
                                      std::string_view key) override {
    ObjectAttributes out;
    Error err = Metered(ctx, "attributes", url, key, {}, [&](const Context& c, Bucket& b) {
      // On failure the macro returns the error from the lambda, so Metered sees it and records it.
      VT_ASSIGN_OR_RETURN(out, b.Attributes(c, std::string(key)));
      return Error();
    });
    if (err) return err;
    return out;
  }

  Error Delete(const Context& ctx, std::string_view url, std::string_view key) override {
    return Metered(ctx, "delete", url, key, {}, [&](const Context& c, Bucket& b) {
      // A second fault point, for deletes alone, after the general one in Metered has let the call
      // through.
      if (Error e = chaos::MaybeFault(chaos::FaultBlobStorageDelete)) return e;
      return b.Delete(c, std::string(key));
    });
  }

  // Opens a stream with GetStream and drains it. One call therefore records two latencies:
  // get_stream for the opening and get_bytes for the opening plus the reading. Passing span.first
  // on makes the inner span a child of this one.
  Result<std::string> GetBytes(const Context& ctx, std::string_view url,
                               std::string_view key) override {
    auto span = instrumentation::Tracer()->Start(
        ctx, "get_bytes",
        {StringAttr("bucket_url", std::string(url)), StringAttr("key", std::string(key))});
    auto start = std::chrono::steady_clock::now();
    std::string out;
    Error err;
    auto s = GetStream(span.first, url, key);
    if (!s.ok()) {
      err = s.error();
    } else {
      // A length of -1 makes ReadAll read to the end of the stream. If it fails, the part already
      // read is dropped and the caller gets the error alone.
      err = ReadAll(**s, -1, &out);
      (void)(*s)->Close();
    }
    Finish(span.second, "get_bytes", start, err);
    if (err) return err;
    return out;
  }

  // Works like GetBytes, over GetStreamRange. If the stream ends before length bytes have come,
  // the result is a shorter string and not an error, so a caller that needs the full range must
  // check the size.
  Result<std::string> GetBytesRange(const Context& ctx, std::string_view url, std::string_view key,
                                    uint64_t offset, uint64_t length) override {
    auto span = instrumentation::Tracer()->Start(
        ctx, "get_bytes_range",
        {StringAttr("bucket_url", std::string(url)), StringAttr("key", std::string(key)),
         Int64Attr("offset", static_cast<int64_t>(offset)),
         Int64Attr("length", static_cast<int64_t>(length))});
    auto start = std::chrono::steady_clock::now();
    std::string out;
    Error err;
    auto s = GetStreamRange(span.first, url, key, offset, length);
    if (!s.ok()) {
      err = s.error();
    } else {
      err = ReadAll(**s, static_cast<int64_t>(length), &out);
      (void)(*s)->Close();
    }
    Finish(span.second, "get_bytes_range", start, err);
    if (err) return err;
    return out;
  }

  // The span and the latency cover opening the stream. Bytes are read later by the caller, outside
  // both.
  Result<ReadStreamPtr> GetStream(const Context& ctx, std::string_view url,
                                  std::string_view key) override {
    ReadStreamPtr out;
    Error err = Metered(ctx, "get_stream", url, key, {}, [&](const Context& c, Bucket& b) {
      auto r = b.NewReader(c, std::string(key));
      if (!r.ok()) {
        return core::Errorf("error opening GET stream for bucket: %s, file: %s, err: %w", url, key,
                            r.error());
      }
      out = std::move(*r);
      return Error();
    });
    if (err) return err;
    return out;
  }

  // Does not use Metered, because a ranged read also records its byte count and opens the stream
  // under a helper span of its own. Only the opening is timed.
  Result<ReadStreamPtr> GetStreamRange(const Context& ctx, std::string_view url,
                                       std::string_view key, uint64_t offset,
                                       uint64_t length) override {
    auto span = instrumentation::Tracer()->Start(
        ctx, "get_stream_range",
        {StringAttr("bucket_url", std::string(url)), StringAttr("key", std::string(key)),
         Int64Attr("offset", static_cast<int64_t>(offset)),
         Int64Attr("length", static_cast<int64_t>(length))});
    auto start = std::chrono::steady_clock::now();
    auto r = GetStreamRangeHelper(span.first, url, key, offset, length);
    Error err = r.ok() ? Error() : r.error();
    instrumentation::EndSpan(span.second, err);
    RangeReadMetrics(start, length, err);
    return r;
  }

  // Each failure, including a bucket that cannot be opened, comes back as nullopt, with no error
  // and no metric. A caller that then falls back to GetStreamRange is thus counted once.
  std::optional<MappedRange> MapRange(const Context& ctx, std::string_view url,
                                      std::string_view key, uint64_t offset,
                                      uint64_t length) override {
    // This path has no fault point of its own, so with fault injection enabled it declines and
    // leaves no way around the faults.
    if (chaos::Enabled()) return std::nullopt;
    auto start = std::chrono::steady_clock::now();
    Result<BucketPtr> b = Preamble(ctx, url);
    if (!b.ok()) return std::nullopt;
    std::optional<MappedRange> m = (*b)->MapRange(
        ctx, std::string(key), static_cast<int64_t>(offset), static_cast<int64_t>(length));
    if (!m) return std::nullopt;
    // Counted as the ranged read it stands for, so that the bucket's bytes per byte served add up
    // whichever way they came.
    RangeReadMetrics(start, length, Error());
    return m;
  }

  Result<ListIteratorPtr> List(const Context& ctx, std::string_view url,
                               std::string_view prefix) override {
    ListIteratorPtr out;
    std::vector<logging::Attr> attrs;
    attrs.push_back(StringAttr("prefix", std::string(prefix)));
    // The empty key together with a non-empty extra list makes Metered tag the span with the
    // prefix instead of a key. The latency covers getting the iterator, not walking it.
    Error err = Metered(ctx, "list", url, {}, std::move(attrs), [&](const Context&, Bucket& b) {
      BucketListOptions o;
      o.prefix = std::string(prefix);
      out = b.List(o);
      return Error();
    });
    if (err) return err;
    return out;
  }

  Error PutBytes(const Context& ctx, std::string_view url, std::string_view key,
                 PooledBytesPtr value, const PutStreamOptions& opts) override {
    // Tells who must close the value. Metered can fail before running the lambda, on a missing
    // deadline, a bucket that cannot be created or an injected fault; then the value is closed
    // below. Once the lambda runs, closing is the bucket's job, and closing here too would release
    // the value twice.
    bool handed = false;
    Error err = Metered(ctx, "put_bytes", url, key, {}, [&](const Context& c, Bucket& b) {
      handed = true;
      return b.PutBytesPooled(c, std::string(key), value, SizedWriterOptions(opts));
    });
    // A value that never reached a bucket goes back to its owner here.
    if (!handed && value) (void)value->Close();
    return err;
  }

  // Measures the opening of the writer. Errors from later writes, or from the Close that completes
  // the upload, reach the caller through the stream and are not counted here.
  Result<WriteStreamPtr> PutStream(const Context& ctx, std::string_view url, std::string_view key,
                                   const PutStreamOptions& opts) override {
    WriteStreamPtr out;
    Error err = Metered(ctx, "put_stream", url, key, {}, [&](const Context& c, Bucket& b) {
      auto w = b.NewWriter(c, std::string(key), SizedWriterOptions(opts));
      if (!w.ok()) {
        return core::Errorf("error opening PUT stream for bucket: %s, file: %s, err: %w", url, key,
                            w.error());
      }
      out = std::move(*w);
      return Error();
    });
    if (err) return err;
    return out;
  }

  // Runs the same deadline check and general fault point as the other operations, but starts no
  // span and records no metric.
  Result<std::string> SignedURL(const Context& ctx, std::string_view url, std::string_view key,
                                const SignedURLOptions& opts) override {
    VT_ASSIGN_OR_RETURN(BucketPtr b, Preamble(ctx, url));
    if (Error e = chaos::MaybeFault(chaos::FaultBlobStorage)) return e;
    auto r = b->SignedURL(ctx, std::string(key), opts);
    if (!r.ok()) {
      return core::Errorf("error getting signed URL for bucket: %s, key: %s, err: %w", url, key,
                          r.error());
    }
    return r;
  }

 private:
  // A cache slot for one URL. mu guards bucket, which stays null until a creation succeeds. Slots
  // are held by shared pointer so that a caller can keep using one after letting go of the map
  // lock.
  struct Entry {
    std::mutex mu;
    BucketPtr bucket;
  };

  // Runs fn on the bucket for url inside a span, and reports the outcome. fn runs only if the
  // bucket was found or created and no fault was injected, so callers must not count on its side
  // effects.
  template <class F>
  Error Metered(const Context& ctx, std::string_view op, std::string_view url, std::string_view key,
                std::vector<logging::Attr> extra, F&& fn) {
    std::vector<logging::Attr> attrs;
    attrs.push_back(StringAttr("bucket_url", std::string(url)));
    // The key is left out only when it is empty and other attributes were given, as for list. An
    // empty key passed to get_stream is still recorded.
    if (!key.empty() || extra.empty()) attrs.push_back(StringAttr("key", std::string(key)));
    for (auto& a : extra) attrs.push_back(std::move(a));
    auto span = instrumentation::Tracer()->Start(ctx, op, std::move(attrs));
    auto start = std::chrono::steady_clock::now();
    // The early returns leave this inner lambda and not Metered, so Finish still runs and failures
    // in Preamble or from a fault are measured too.
    Error err = [&]() -> Error {
      VT_ASSIGN_OR_RETURN(BucketPtr b, Preamble(span.first, url));
      if (Error e = chaos::MaybeFault(chaos::FaultBlobStorage)) return e;
      return fn(span.first, *b);
    }();
    Finish(span.second, op, start, err);
    return err;
  }

  void Finish(const instrumentation::trace::SpanPtr& span, std::string_view op,
              std::chrono::steady_clock::time_point start, const Error& err) {
    // The span ends whether or not the scope has metrics; only the latency depends on them.
    instrumentation::EndSpan(span, err);
    if (const auto& m = scope_->Metrics()) {
      instrumentation::EmitMethodLatencyAndOutcomeWithTags(
          "blob_store_operation_latency", *m, std::chrono::steady_clock::now() - start, err,
          OpTags(op), instrumentation::LowLatencyBucketSet());
    }
  }

  // A ranged read's latency and outcome, and the bytes it asked for.
  void RangeReadMetrics(std::chrono::steady_clock::time_point start, uint64_t length,
                        const Error& err) {
    if (const auto& m = scope_->Metrics()) {
      instrumentation::EmitMethodLatencyAndOutcomeWithTags(
          "blob_store_operation_latency", *m, std::chrono::steady_clock::now() - start, err,
          OpTags("get_stream_range"), instrumentation::LowLatencyBucketSet());
      // Recorded whatever err is, so the distribution also holds the lengths of ranged reads that
      // failed to open.
      m->DistributionRaw("blob_store_get_stream_range_num_bytes_distribution", TagSet(),
                         static_cast<double>(length), instrumentation::BytesBucketSet());
    }
  }

  // Does the actual opening for GetStreamRange: the bucket, then the general fault point, then the
  // range reader. The inner lambda lets each early return still pass the EndSpan below.
  Result<ReadStreamPtr> GetStreamRangeHelper(const Context& ctx, std::string_view url,
                                             std::string_view key, uint64_t offset,
                                             uint64_t length) {
    auto span = instrumentation::Tracer()->Start(ctx, "get_stream_range_helper",
                                                 {logging::BoolAttr("is_fast_retry", false)});
    Result<ReadStreamPtr> r = [&]() -> Result<ReadStreamPtr> {
      VT_ASSIGN_OR_RETURN(BucketPtr b, Preamble(span.first, url));
      if (Error e = chaos::MaybeFault(chaos::FaultBlobStorage)) return e;
      auto s = b->NewRangeReader(span.first, std::string(key), static_cast<int64_t>(offset),
                                 static_cast<int64_t>(length));
      if (!s.ok()) {
        return core::Errorf("error opening GET stream for bucket: %s, file: %s, err: %w", url, key,
                            s.error());
      }
      return s;
    }();
    instrumentation::EndSpan(span.second, r.ok() ? Error() : r.error());
    return r;
  }

  // Reads to the end of the stream. The buffer grows with what arrives, so a length taken from
  // untrusted bytes never allocates more than the object holds.
  static Error ReadAll(ReadCloseStream& s, int64_t length, std::string* out) {
    constexpr size_t kChunk = 256 * 1024;
    while (true) {
      size_t old = out->size();
      size_t want = kChunk;
      if (length > 0) {
        // The min keeps the unsigned subtraction from wrapping. For a length of 600000 the
        // requests, if each is filled, are 262144, 262144 and 75712 bytes, and then left is 0 and
        // the loop ends without waiting for the end of the stream. A length of 0 or less skips
        // this and reads until the stream ends.
        uint64_t left = static_cast<uint64_t>(length) - std::min<uint64_t>(old, length);
        if (left == 0) return {};
        want = std::min<uint64_t>(want, left);
      }
      out->resize(old + want);
      auto r = s.Read(out->data() + old, want);
      // Cuts the buffer back to what came in. Without it a short read would leave zero bytes in
      // the middle of the result. It comes before the error check because a read may deliver bytes
      // together with its error.
      out->resize(old + r.n);
      if (r.err) return core::Is(r.err, core::ErrEOF()) ? Error() : r.err;
    }
  }

  // The gate in front of the buckets. The deadline is checked before any lock is taken or bucket
  // created, so a call without one fails the same way whether or not the bucket is cached.
  Result<BucketPtr> Preamble(const Context& ctx, std::string_view url) {
    if (!ctx.Deadline()) return Error("BlobStore: all contexts must have a deadline");
    auto r = GetOrCreate(ctx, url);
    if (!r.ok()) return core::Errorf("error creating bucket: %w", r.error());
    return r;
  }

  // One creation per URL text at a time, under that URL's own lock: creating one bucket never
  // stalls calls on the others.
  Result<BucketPtr> GetOrCreate(const Context& ctx, std::string_view url) {
    std::shared_ptr<Entry> e;
    {
      // The usual case: the entry exists, and a shared lock lets callers look it up side by side.
      std::shared_lock lock(mu_);
      auto it = buckets_.find(std::string(url));
      if (it != buckets_.end()) e = it->second;
    }
    if (!e) {
      std::unique_lock lock(mu_);
      // Another thread may have added the entry between the two locks, so the slot is looked up
      // again and filled only if it is still empty. Replacing it would give two threads different
      // entries and two buckets for one URL.
      auto& slot = buckets_[std::string(url)];
      if (!slot) slot = std::make_shared<Entry>();
      e = slot;
    }
    // Callers of the same URL wait here and then find the bucket made. The map lock has been
    // released by now, which matters beyond speed: a multi-bucket creation calls GetOrCreate again
    // for its parts and would block on itself. The outer entry stays locked meanwhile.
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->bucket) return e->bucket;
    // A failed creation returns here with the bucket still null, so nothing is remembered and the
    // next call tries again.
    VT_ASSIGN_OR_RETURN(BucketPtr b, CreateBucket(ctx, std::string(url)));
    e->bucket = b;
    return b;
  }

  Result<BucketPtr> CreateBucket(const Context& ctx, const std::string& url) {
    // Tested before parsing, because such a URL holds several bucket URLs and has its own parser.
    // The prefix is looked for anywhere in the text, not just at the start.
    if (url.find(kMultiBucketPrefix) != std::string::npos) return CreateMultiBucket(ctx, url);
    auto parsed = ParseBucketURL(url);
    if (!parsed.ok()) return core::Errorf("error parsing bucket URL: %w", parsed.error());
    BucketURL u = std::move(*parsed);
    if (u.scheme == "dynamodb") return CreateDynamoDBBucket(ctx, u);
    // Only mem and file buckets may have a path. The check stands before the role branch so that
    // it covers buckets opened with a role as well.
    if (!u.path.empty() && u.scheme != "mem" && u.scheme != "file") {
      return Error(NonEmptyPathMessage(url, u.path));
    }
    // Must come before CompleteS3URL: the role branch takes the URL as parsed, without the
    // completion done for plain s3 URLs.
    if (ShouldCreateBucketWithAssumeAWSRole(u)) return CreateBucketWithAssumeRole(ctx, url, u);
    if (u.scheme == "s3") {
      VT_ASSIGN_OR_RETURN(u, CompleteS3URL(url, std::move(u)));
    }
    auto d = OpenDriver(ctx, u, scope_);
    if (!d.ok()) return core::Errorf("error opening bucket: %w", d.error());
    // Build is called for each bucket. With the default builders that gives it breakers of its
    // own, so failures in one bucket do not stop calls to another.
    return NewSingleBucket(std::move(*d), cb_.Build(), scope_);
  }

  Result<BucketPtr> CreateBucketWithAssumeRole(const Context& ctx, const std::string& url,
                                               const BucketURL& u) {
    RoleChoice role = FindAssumeRoleARN(u);
    // CreateBucket calls this only after ShouldCreateBucketWithAssumeAWSRole said yes, so an empty
    // ARN means the two lookups disagree. That is reported as an invariant violation and not as a
    // bad URL.
    if (role.arn.empty()) {
      return xerrors::NewInvariantViolation(
          Error("createBucketWithAssumeAWSRole called, but no roleARN detected"));
    }
    auto d =
        OpenS3DriverWithAssumeRole(ctx, u, role.arn, u.First("assumeRoleDurationMinutes"), scope_);
    // Gives the failure and the success log the same three attributes, so the two lines can be
    // matched by URL, role and where the role was found.
    auto attrs = [&] {
      return std::make_tuple(StringAttr("url", url), StringAttr("role_arn", role.arn),
                             StringAttr("role_arn_source", role.source));
    };
    if (!d.ok()) {
      auto [a, b, c] = attrs();
      scope_->Logger().Error(ctx, "error creating bucket with assume role", a, b, c,
                             logging::Error(d.error()));
      return d.error();
    }
    auto [a, b, c] = attrs();
    scope_->Logger().Info(ctx, "successfully created bucket with assume role", a, b, c);
    return NewSingleBucket(std::move(*d), cb_.Build(), scope_);
  }

  Result<BucketPtr> CreateDynamoDBBucket(const Context& ctx, const BucketURL& u) {
    deployment::Environment env = envvars::GetEnvironment();
    auto client = dynamodb::GetDynamodbClient(ctx, env, scope_);
    if (!client.ok())
      return core::Errorf("error creating agent dynamodb client: %w", client.error());
    dynamodb::BucketOptions opts;
    // An unnamed environment is treated as "local".
    opts.environment_name = env.Name.empty() ? "local" : env.Name;
    // Takes the breaker builders themselves, unlike the single buckets, which get a set already
    // built.
    auto b = dynamodb::NewDynamoDBBucket(ctx, scope_, u.Hostname(), *client, cb_, opts);
    if (!b.ok()) return core::Errorf("error creating dynamodb bucket: %w", b.error());
    return b;
  }

  Result<BucketPtr> CreateMultiBucket(const Context& ctx, const std::string& url) {
    auto subs = ParseMultiBucketURL(url);
    if (!subs.ok()) return core::Errorf("error parsing multi bucket URL: %w", subs.error());
    std::vector<BucketPtr> buckets;
    for (const auto& sub : *subs) {
      // Parts come from the shared cache, so a part that is also used by its own URL is the same
      // bucket with the same breakers. The first failure fails the whole multi-bucket, but parts
      // made before it stay cached and a retry picks them up.
      auto b = GetOrCreate(ctx, sub);
      if (!b.ok()) return core::Errorf("error creating sub-bucket: %s, err: %w", sub, b.error());
      buckets.push_back(std::move(*b));
    }
    return NewMultiBuckets(std::move(buckets), scope_);
  }

  // Guards the map alone; the bucket in an entry is guarded by that entry's own lock.
  std::shared_mutex mu_;
  // Keyed by the exact URL text, parts of multi-buckets included. Entries are never removed, so
  // the map grows with the number of distinct URLs asked for, failed ones too.
  std::unordered_map<std::string, std::shared_ptr<Entry>> buckets_;
  std::shared_ptr<const instrumentation::Scope> scope_;
  CircuitBreakerBuilders cb_;
};

}  // namespace

// Turns a caller's hints into options that buckets accept. No hint, or a negative one, means
// kMaxPartSize; a hint of 1 is raised to kMinPartSize and one above the maximum is lowered to it.
// Concurrency is at least 1, so the zero values that a single bucket refuses do not come from
// here.
BucketWriterOptions SizedWriterOptions(const PutStreamOptions& opts) {
  BucketWriterOptions o;
  int64_t part = opts.PartSizeHint > 0 ? opts.PartSizeHint : kMaxPartSize;
  o.buffer_size = std::clamp(part, kMinPartSize, kMaxPartSize);
  o.max_concurrency = opts.Concurrency > 0 ? opts.Concurrency : 1;
  o.metadata = opts.metadata;
  return o;
}

stream::BufferedReaderPool& DefaultBufioPool() {
  // Created on first use and never deleted, so it is still usable by code that runs while the
  // program shuts down.
  static auto* pool = new stream::BufferedReaderPool(262144);
  return *pool;
}

CircuitBreakerBuilders NewDefaultCircuitBreakers(const instrumentation::Scope& scope) {
  auto make = [scope](const char* name) {
    // The scope is captured by value because the builders are called later, when a bucket is
    // created, and by then the argument may be gone. The name is a plain pointer, which is fine
    // for the string literals passed below.
    return [scope, name] { return ratelimit::NewDefaultCircuitBreaker(scope, name); };
  };
  return {make("bucket_read"), make("bucket_write"), make("bucket_delete")};
}

StorePtr NewStore(const instrumentation::Scope& scope) {
  return NewStoreWithBreakers(scope, NewDefaultCircuitBreakers(scope));
}

// The way in for callers that bring their own breakers: the builders are kept and used again for
// each bucket the store creates, so they must stay callable for as long as the store lives.
StorePtr NewStoreWithBreakers(const instrumentation::Scope& scope, CircuitBreakerBuilders cb) {
  return std::make_shared<StoreImpl>(scope, std::move(cb));
}

}  // namespace vt::blob
