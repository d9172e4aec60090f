/*
 * Turns S3 objects into message batches. An ObjectTargetReader yields one target at a time, from a
 * bucket listing or from SQS notifications; S3Reader looks the object up, opens its body and runs
 * a scanner over it until that ends, then takes the next target. Each target carries an
 * acknowledgement, handed to the scanner, that settles the notification first and then deletes the
 * object if so configured. One semaphore covers connecting, reading and closing, so the target
 * readers need no locks, while the state shared by acknowledgements is atomic.
 */
#include "morva/internal/impl/aws/s3_input.h"

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/internal/impl/aws/sqs_api.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/replay.h"
#include "morva/public/service/scanner.h"
#include "pkg/blob/s3/client.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"
#include "pkg/xhttp/url.h"
#include "pkg/xsync/semaphore.h"

namespace morva::impl::aws {

namespace {

namespace svc = pub::service;
namespace s3 = vt::blob::s3;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// Keys asked for per listing request. A bucket of 250 objects takes three pages that bring objects
// and a fourth, empty one that shows the end.
constexpr int kListPageKeys = 100;

namespace json = boost::json;

// The least time between a receive that gave no target and the next one; without it, a wait time
// of 0 would poll an empty queue in a tight loop.
constexpr vt::core::Duration kEmptyReceivePause = std::chrono::milliseconds(500);

// The notification mode's settings; an empty url means the listing mode.
struct s3iSQSConfig {
  std::string URL;
  std::string Endpoint;
  // When empty, the message body itself is the notification document.
  std::string EnvelopePath;
  std::string KeyPath = "Records.*.s3.object.key";
  // When empty, no bucket is looked for in the message and the configured one is used.
  std::string BucketPath = "Records.*.s3.bucket.name";
  // The `delay_period` setting; zero means that no object is waited for.
  vt::core::Duration gracePeriod{};
  int64_t MaxMessages = 10;
  int64_t WaitTimeSeconds = 0;
};

// S3InputConfigFromParsed ensures that a bucket or a queue URL is set, and that a prefix never
// comes with a queue URL. In notification mode the bucket serves both as the fallback for keys
// without one and as the only bucket accepted.
struct S3InputConfig {
  std::string bucket;
  std::string prefix;
  bool forcePathStyleURLs = false;
  bool deleteObjects = false;
  s3iSQSConfig sqs;
  Session session;
};

// One object to read and the acknowledgement that settles its source.
struct ObjectTarget {
  std::string key;
  std::string bucket;
  // When its notification was sent; zero when unknown, and for listed objects.
  vt::core::WallTime notificationAt{};
  svc::AckFunc ack;
};

Task<Error> DeleteAfterDelivery(svc::AckFunc previous, std::shared_ptr<s3::Client> client, bool del,
                                std::string bucket, std::string key, svc::Logger log,
                                vt::core::Clock& clock, Context ctx, Error outcome) {
  if (previous) {
    // The object stays when its notification could not be settled: the queue may deliver that
    // notification again, and the object must then still be there.
    Error err = co_await previous(ctx, outcome);
    if (err) co_return err;
  }
  // A failed delivery is not an error of the acknowledgement itself; the previous step has already
  // dealt with it, and the object is kept.
  if (!del || outcome) co_return Error();
  CallContext call(ctx, kCallTimeout, clock);
  Error err = co_await client->DeleteObject(call.ctx, bucket, key);
  // The scanner may settle the object while closing, where the error would be heard by no one.
  if (err) log.Errorf("Failed to delete object %q of bucket %q: %v", key, bucket, err);
  co_return err;
}

// The acknowledgement of an object: first the previous step (settling its notification), then
// the object is deleted, only after its messages were delivered and only with delete_objects.
svc::AckFunc DeleteObjectAck(svc::AckFunc previous, std::shared_ptr<s3::Client> client, bool del,
                             std::string bucket, std::string key, svc::Logger log,
                             vt::core::Clock& clock) {
  // This lambda is no coroutine itself: it copies its captures into the parameters of one, so the
  // running task does not depend on the lambda staying alive. Only the clock is held by reference
  // and must outlive both.
  return [previous, client, del, bucket, key, log, &clock](Context ctx, Error outcome) {
    return DeleteAfterDelivery(previous, client, del, bucket, key, log, clock, std::move(ctx),
                               std::move(outcome));
  };
}

// Where the objects to read come from: a listing, or notifications.
class ObjectTargetReader {
 public:
  virtual ~ObjectTargetReader() = default;
  // The next target; ErrEndOfInput once there are no more (listing only), ErrCanceled when a
  // receive brought nothing (notifications only), or the error of a failed call or wait.
  virtual Task<Result<ObjectTarget>> Pop(Context ctx) = 0;
};

// Walks the keys of one bucket page by page, each page starting after the last key of the
// previous one; the listing ends after a page with no object.
class ListingReader final : public ObjectTargetReader {
 public:
  ListingReader(std::shared_ptr<s3::Client> client, const S3InputConfig& c, svc::Logger log,
                vt::core::Clock& clock)
      : client_(std::move(client)),
        bucket_(c.bucket),
        prefix_(c.prefix),
        del_(c.deleteObjects),
        log_(std::move(log)),
        clock_(clock) {}

  // Appends the objects of the next page to pending_. S3Reader calls it once while connecting, so
  // that a denied or missing bucket fails the connect; Pop calls it for the pages after that.
  Task<Error> ListPage(Context ctx) {
    std::optional<CallContext> call(std::in_place, ctx, kCallTimeout, clock_);
    Result<s3::ListPage> page = co_await client_->ListObjectsV2(
        call->ctx, bucket_, prefix_, "", "", kListPageKeys, startAfter_.value_or(""));
    call.reset();
    if (!page.ok()) co_return Errorf("failed to list objects: %v", page.error());
    std::string last;
    for (const vt::blob::ListEntry& e : page->entries) {
      if (e.is_dir) continue;
      // A listed object has no notification to settle, so its acknowledgement has no previous step
      // and at most deletes the object.
      pending_.push_back(
          ObjectTarget{e.key,
                       bucket_,
                       {},
                       DeleteObjectAck(nullptr, client_, del_, bucket_, e.key, log_, clock_)});
      last = e.key;
    }
    // An empty page leaves the position as it was; clearing it would start the listing over from
    // the first key.
    if (!last.empty()) startAfter_ = last;
    co_return Error();
  }

  // The next target, or ErrEndOfInput once the listing is exhausted.
  Task<Result<ObjectTarget>> Pop(Context ctx) override {
    // Asks for another page only when the queue is drained and an earlier page brought an object.
    // A failed request leaves startAfter_ alone, so the next Pop asks for the same page again.
    if (pending_.empty() && startAfter_) {
      Error err = co_await ListPage(ctx);
      if (err) co_return err;
    }
    if (pending_.empty()) co_return svc::ErrEndOfInput();
    ObjectTarget t = std::move(pending_.front());
    pending_.pop_front();
    co_return t;
  }

 private:
  std::shared_ptr<s3::Client> client_;
  const std::string bucket_, prefix_;
  const bool del_;
  const svc::Logger log_;
  vt::core::Clock& clock_;
  std::deque<ObjectTarget> pending_;
  // The last key queued so far; unset until a page has brought an object.
  std::optional<std::string> startAfter_;
};

// The value at a dot path: each segment names an object field, and "*" applies the rest of the
// path to every element of an array (elements where it finds nothing are left out). None when
// the path leads nowhere.
std::optional<json::value> Dig(const json::value& v, const std::vector<std::string>& path,
                               size_t at) {
  // The path is used up, so this is the value looked for; it is returned as a copy, independent of
  // the document.
  if (at == path.size()) return v;
  // With Records.*.s3.object.key, a document whose two records hold the keys a and b gives the
  // array of a and b. A second "*" further down gives arrays within that array.
  if (path[at] == "*") {
    if (!v.is_array()) return std::nullopt;
    json::array out;
    for (const json::value& e : v.as_array()) {
      if (std::optional<json::value> found = Dig(e, path, at + 1)) out.push_back(std::move(*found));
    }
    // An array without a single match counts as nothing found, so callers need not tell an empty
    // array from a missing field.
    if (out.empty()) return std::nullopt;
    return json::value(std::move(out));
  }
  // A named segment works on objects only: a number in the path does not index an array.
  if (!v.is_object()) return std::nullopt;
  const json::value* child = v.as_object().if_contains(path[at]);
  if (child == nullptr) return std::nullopt;
  return Dig(*child, path, at + 1);
}

std::optional<json::value> DigPath(const json::value& v, const std::string& path) {
  std::vector<std::string> segs;
  // Splits at every dot, so a field whose name contains a dot cannot be reached. For "a.b" the
  // first round takes "a" and moves to position 2, the second finds no further dot, takes "b" and
  // stops. An empty path gives one empty segment, which looks up a field with an empty name rather
  // than the whole document.
  for (size_t from = 0;;) {
    size_t dot = path.find('.', from);
    segs.push_back(path.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return Dig(v, segs, 0);
}

// The strings of a value, depth first: a string itself, or those within (nested) arrays.
void digStrsFromSlices(const json::value& v, std::vector<std::string>& out) {
  // Nested arrays are flattened in order: an array of [a, b] and [c] gives a, b, c. Numbers,
  // objects and nulls are passed over without an error.
  if (v.is_string()) {
    out.emplace_back(v.as_string());
  } else if (v.is_array()) {
    for (const json::value& e : v.as_array()) digStrsFromSlices(e, out);
  }
}

// A path that leads nowhere and one that leads to no string both give an empty list.
std::vector<std::string> StringsAt(const json::value& doc, const std::string& path) {
  std::vector<std::string> out;
  if (std::optional<json::value> v = DigPath(doc, path)) digStrsFromSlices(*v, out);
  return out;
}

const char* TypeName(const std::optional<json::value>& v) {
  if (!v) return "nothing";
  switch (v->kind()) {
    case json::kind::object:
      return "object";
    case json::kind::array:
      return "array";
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::null:
      return "null";
    // Boost.JSON keeps signed, unsigned and floating-point numbers as three kinds; all of them end
    // up here.
    default:
      return "number";
  }
}

// An object as parseObjectPaths hands it out: the key already decoded, the bucket already checked.
struct KeyAndBucket {
  std::string key, bucket;
};

// Bucket names are letters, digits, ".", "-" and "_" (the last two and capitals only in old
// names), at most 255 of them. A notification's name becomes part of the request's host, so
// anything else could end the host and send the signed request elsewhere.
bool IsBucketName(std::string_view b) {
  if (b.empty() || b.size() > 255) return false;
  // The ranges are spelled out because std::isalnum depends on the locale and could let other
  // bytes through.
  return std::all_of(b.begin(), b.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// The objects a notification names, in order.
Result<std::vector<KeyAndBucket>> parseObjectPaths(const std::string& body,
                                                   const S3InputConfig& conf) {
  // With an error code, malformed JSON comes back as an error instead of an exception thrown
  // through the coroutine.
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec) return Errorf("failed to parse SQS message: %v", ec.message());
  if (!conf.sqs.EnvelopePath.empty()) {
    std::optional<json::value> env = DigPath(doc, conf.sqs.EnvelopePath);
    // An envelope holds the event as a string of JSON, as SNS does in `Message`, so what is found
    // there must be a string and is parsed a second time. An object at that place is refused.
    if (!env || !env->is_string()) {
      return Errorf("expected string at envelope path, found %s", TypeName(env));
    }
    json::value inner = json::parse(env->as_string(), ec);
    if (ec) return Errorf("failed to parse enveloped message: %v", ec.message());
    doc = std::move(inner);
  }
  std::vector<std::string> keys = StringsAt(doc, conf.sqs.KeyPath);
  std::vector<std::string> buckets;
  if (!conf.sqs.BucketPath.empty()) buckets = StringsAt(doc, conf.sqs.BucketPath);
  std::vector<KeyAndBucket> out;
  // Keys and buckets are paired by position. With two keys and one bucket found, the second key
  // falls back to the configured bucket, and without one the notification is refused. One bad
  // entry refuses the whole notification, so it never yields only some of its objects.
  for (size_t i = 0; i < keys.size(); ++i) {
    // S3 puts keys into its notifications URL-encoded, while requests need the plain key.
    Result<std::string> key = vt::xhttp::PercentDecodeStrict(keys[i], true);
    if (!key.ok()) return Errorf("failed to parse key from SQS message: %v", key.error());
    // Checked after decoding, because the decoded form is what the requests will use.
    VT_RETURN_IF_ERROR(CheckObjectKey(*key));
    std::string bucket = i < buckets.size() ? buckets[i] : conf.bucket;
    if (bucket.empty()) return Error("required bucket was not found in SQS message");
    if (!IsBucketName(bucket)) return Errorf("%q is not a bucket name", bucket);
    // A notification may only name objects of the configured bucket: a forged or foreign one
    // must not make this input read, or delete, objects elsewhere.
    if (!conf.bucket.empty() && bucket != conf.bucket) {
      return Errorf("notification names the bucket %q, not the configured bucket %q", bucket,
                    conf.bucket);
    }
    out.push_back(KeyAndBucket{std::move(*key), std::move(bucket)});
  }
  return out;
}

// What the targets of one notification share: the notification is deleted from the queue once
// every one of them was delivered, and pushed back at once, and only once, when one failed.
struct NotificationAck {
  std::shared_ptr<sqsAPI> sqs;
  std::string receiptHandle;
  // Targets not yet delivered. It must hold their full number before the first acknowledgement can
  // run.
  std::atomic<int32_t> pending{0};
  // Set by the first target that fails; later failures see it and do nothing.
  std::atomic<bool> nacked{false};
  svc::Logger log;
};

Task<Error> SettleNotification(std::shared_ptr<NotificationAck> n,
                               std::shared_ptr<std::atomic<bool>> acked, Context ctx,
                               Error outcome) {
  if (outcome) {
    if (n->nacked.exchange(true)) co_return Error();
    // Keeps later successes from deleting a notification that was pushed back: they count on from
    // -1 to -2 and so on, and never see the 1 that marks the last delivery.
    n->pending = -1;
    n->log.Debugf("Pushing SQS notification back into the queue due to error: %v\n", outcome);
    // A visibility time-out of 0 lets the queue deliver the message again at once, instead of
    // after the rest of its current time-out.
    Error err = co_await n->sqs->ChangeMessageVisibility(ctx, n->receiptHandle, 0);
    if (err) n->log.Errorf("Failed to push SQS notification back into the queue: %v", err);
    co_return err;
  }
  // A target counts once however often it is acknowledged; a second count could delete the
  // notification while another of its objects is still undelivered.
  if (acked->exchange(true)) co_return Error();
  // fetch_sub returns the value before the subtraction. With two targets, the first delivery sees
  // 2 and leaves, the second sees 1 and goes on to delete the notification.
  if (n->pending.fetch_sub(1) != 1) co_return Error();
  // As for the objects: the scanner may settle the notification where no one hears the error.
  Error err = co_await n->sqs->DeleteMessage(ctx, n->receiptHandle);
  if (err) n->log.Errorf("Failed to delete SQS notification: %v", err);
  co_return err;
}

svc::AckFunc NotificationAckFn(std::shared_ptr<NotificationAck> n) {
  // One flag per call, and so per target, whereas n is shared by all targets of the notification.
  auto acked = std::make_shared<std::atomic<bool>>(false);
  return [n, acked](Context ctx, Error outcome) {
    return SettleNotification(n, acked, std::move(ctx), std::move(outcome));
  };
}

// When the notification was sent: its "SentTimestamp" in milliseconds, zero when missing or
// not a positive number.
vt::core::WallTime SentAt(const SQSMessage& m) {
  auto it = m.attributes.find("SentTimestamp");
  if (it == m.attributes.end()) return vt::core::WallTime{};
  int64_t ms = 0;
  // std::stoll throws when the text has no leading number or the number does not fit; both count
  // as an unknown time.
  try {
    size_t used = 0;
    ms = std::stoll(it->second, &used, 10);
    // Rejects trailing characters: "123abc" parses as 123 but uses only 3 of its 6 characters.
    if (used != it->second.size()) ms = 0;
  } catch (const std::exception&) {
    ms = 0;
  }
  if (ms <= 0) return vt::core::WallTime{};
  return vt::core::WallTime(std::chrono::milliseconds(ms));
}

// Receives S3 event notifications from the queue and hands out the objects they name; it never
// ends. Notifications it can make nothing of are pushed back into the queue at once and counted.
class NotificationReader final : public ObjectTargetReader {
 public:
  NotificationReader(const S3InputConfig& c, std::shared_ptr<s3::Client> s3,
                     std::shared_ptr<sqsAPI> sqs, svc::Logger log, svc::MetricCounter pushedBack,
                     vt::core::Clock& clock)
      : conf_(c),
        s3_(std::move(s3)),
        sqs_(std::move(sqs)),
        log_(std::move(log)),
        pushedBack_(std::move(pushedBack)),
        clock_(clock) {}

  Task<Result<ObjectTarget>> Pop(Context ctx) override {
    if (pending_.empty()) {
      // Set only after a receive that gave no target. If the next Pop comes 200 ms later, it
      // sleeps the remaining 300 ms; if the sleep is cut short, the time stands and a later Pop
      // waits only for what is left.
      if (nextRequest_) {
        const vt::core::Duration left = *nextRequest_ - clock_.Now();
        if (left > vt::core::Duration(0)) {
          Error slept = co_await vt::core::Sleep(ctx, left, clock_);
          if (slept) co_return slept;
        }
      }
      Result<std::deque<ObjectTarget>> got = co_await readSQSEvents(ctx);
      if (!got.ok()) co_return got.error();
      pending_ = std::move(*got);
      // Also the case when messages came but none was usable. Returning here instead of looping
      // lets S3Reader release its semaphore between receives, so that a waiting Close gets its
      // turn.
      if (pending_.empty()) {
        nextRequest_ = clock_.Now() + kEmptyReceivePause;
        co_return vt::core::ErrCanceled();
      }
      nextRequest_.reset();
    }
    ObjectTarget t = std::move(pending_.front());
    pending_.pop_front();
    co_return t;
  }

 private:
  // Receives once and flattens the objects of all usable messages into one queue. An unusable
  // message does not fail the receive: it is set aside, and those are pushed back together at the
  // end.
  Task<Result<std::deque<ObjectTarget>>> readSQSEvents(Context ctx) {
    SQSReceiveOptions opts = ReceiveOptions();
    Result<std::vector<SQSMessage>> msgs = co_await sqs_->ReceiveMessage(ctx, std::move(opts));
    if (!msgs.ok()) co_return msgs.error();
    std::deque<ObjectTarget> targets;
    std::vector<SQSHandle> pushBack;
    for (const SQSMessage& m : *msgs) {
      if (!TargetsOf(m, targets)) {
        SQSHandle h;
        h.id = m.id;
        h.receiptHandle = m.receiptHandle;
        pushBack.push_back(std::move(h));
      }
    }
    if (!pushBack.empty()) co_await PushBack(ctx, std::move(pushBack));
    co_return targets;
  }

  SQSReceiveOptions ReceiveOptions() const {
    SQSReceiveOptions opts;
    // The narrowing here and on the next line loses nothing, as SQSConfigFromParsed has limited
    // both values to small ranges.
    opts.maxNumberOfMessages = static_cast<int32_t>(conf_.sqs.MaxMessages);
    opts.waitTimeSeconds = static_cast<int32_t>(conf_.sqs.WaitTimeSeconds);
    // SQS returns only the attributes asked for; without this one SentAt would find no time and
    // delay_period would have no effect.
    opts.attributeNames = {"SentTimestamp"};
    opts.messageAttributeNames = {"SentTimestamp"};
    return opts;
  }

  // Appends the message's targets; false when the message is unusable.
  bool TargetsOf(const SQSMessage& m, std::deque<ObjectTarget>& targets) const {
    if (!m.body) {
      log_.Errorf("Received empty SQS message");
      return false;
    }
    Result<std::vector<KeyAndBucket>> objects = parseObjectPaths(*m.body, conf_);
    if (!objects.ok()) {
      log_.Errorf("SQS extract key error: %v", objects.error());
      return false;
    }
    // Valid JSON can still name no object, as does the test event S3 sends when notifications are
    // set up. Such a message is pushed back like the other unusable ones.
    if (objects->empty()) {
      log_.Debugf("Extracted zero target keys from SQS message");
      return false;
    }
    auto n = std::make_shared<NotificationAck>();
    n->sqs = sqs_;
    n->receiptHandle = m.receiptHandle;
    // Has to be set before the acknowledgements are handed out, or the first delivery would count
    // down from zero and the notification would never be deleted.
    n->pending = static_cast<int32_t>(objects->size());
    n->log = log_;
    const vt::core::WallTime sent = SentAt(m);
    for (KeyAndBucket& o : *objects) {
      ObjectTarget t;
      // Bucket and key are copied into the acknowledgement before the lines below move them into
      // the target; in the other order it would be built from moved-from strings. Settling the
      // notification is the previous step, so it comes before the deletion of the object.
      t.ack = DeleteObjectAck(NotificationAckFn(n), s3_, conf_.deleteObjects, o.bucket, o.key, log_,
                              clock_);
      t.key = std::move(o.key);
      t.bucket = std::move(o.bucket);
      t.notificationAt = sent;
      targets.push_back(std::move(t));
    }
    return true;
  }

  // Makes the unusable messages visible again at once, ten per request; the answers do not
  // matter, as a message left invisible comes back once its time-out runs out anyway.
  Task<void> PushBack(Context ctx, std::vector<SQSHandle> handles) {
    // Counts messages, not requests.
    pushedBack_.Incr(static_cast<int64_t>(handles.size()));
    log_.Warnf("Pushing %v unusable SQS notifications back into the queue", handles.size());
    // Cuts the handles into half-open ranges: with a batch size of 10, 23 handles would go out as
    // 0 to 10, 10 to 20 and 20 to 23.
    for (size_t from = 0; from < handles.size(); from += kSQSMaxBatchEntries) {
      const size_t to = std::min(from + kSQSMaxBatchEntries, handles.size());
      std::vector<SQSHandle> batch(handles.begin() + static_cast<std::ptrdiff_t>(from),
                                   handles.begin() + static_cast<std::ptrdiff_t>(to));
      Result<std::vector<SQSFailedEntry>> r =
          co_await sqs_->ChangeMessageVisibilityBatch(ctx, std::move(batch), 0);
      (void)r;
    }
  }

  // Refers to the configuration held by S3Reader, which is declared there before keyReader_ and is
  // therefore destroyed after this reader.
  const S3InputConfig& conf_;
  std::shared_ptr<s3::Client> s3_;
  std::shared_ptr<sqsAPI> sqs_;
  const svc::Logger log_;
  const svc::MetricCounter pushedBack_;
  vt::core::Clock& clock_;
  // The earliest time of the next receive; unset while receives bring targets.
  std::optional<vt::core::TimePoint> nextRequest_;
  // Targets received but not yet handed out; a new receive is made only when none are left.
  std::deque<ObjectTarget> pending_;
};

// The error of a step of an object's download, told apart when it overran its time.
Error StepError(const StepDeadline& deadline, const std::string& key, Error err) {
  // Names the object, as the error may reach a log far from the download; the cause stays wrapped
  // in it.
  if (!deadline.Expired()) return err;
  return Errorf("object %q: no answer within %v: %w", key, kCallTimeout, err);
}

// An object body read in pieces on the network pool; each read must bring bytes within
// kCallTimeout, however long the whole body takes.
class ObjectBody final : public svc::ReadCloser {
 public:
  ObjectBody(vt::blob::ReadStreamPtr s, std::shared_ptr<StepDeadline> deadline, std::string key)
      : s_(std::move(s)), deadline_(std::move(deadline)), key_(std::move(key)) {}
  Task<Result<size_t>> Read(char* buf, size_t n) override {
    vt::stream::streamtypes::ReadCloseStream* s = s_.get();
    // The read runs on another thread and writes into buf, so the caller must keep the buffer and
    // this body alive until the task is done.
    auto read = [s, buf, n] { return s->Read(buf, n); };
    deadline_->Begin();
    vt::stream::streamtypes::IOResult r = co_await vt::core::RunBlockingIO(std::move(read));
    deadline_->End();
    // Bytes that arrive along with an error are handed out and the error is not reported by this
    // call. The end of the body is given as 0 bytes, not as an error.
    if (r.n > 0) co_return r.n;
    if (!r.err || vt::core::Is(r.err, vt::core::ErrEOF())) co_return size_t{0};
    co_return StepError(*deadline_, key_, r.err);
  }
  Task<Error> Close() override { co_return s_->Close(); }

 private:
  vt::blob::ReadStreamPtr s_;
  // The download's context, which the body's reads run under.
  std::shared_ptr<StepDeadline> deadline_;
  const std::string key_;
};

// The object being scanned. It outlives a single ReadBatch, since one object can give many
// batches.
struct PendingObject {
  ObjectTarget target;
  vt::blob::ObjectAttributes attrs;
  // Batches handed out, not messages; it is only ever compared with zero.
  int64_t extracted = 0;
  std::optional<svc::OwnedScanner> scanner;
};

class S3Reader final : public svc::BatchInput {
 public:
  S3Reader(S3InputConfig c, svc::OwnedScannerCreator scanners, svc::Logger log,
           svc::MetricCounter pushedBack, vt::core::Clock& clock)
      : c_(std::move(c)),
        scanners_(std::move(scanners)),
        log_(std::move(log)),
        pushedBack_(std::move(pushedBack)),
        clock_(clock) {}

  Task<Error> Connect(Context ctx) override {
    // Acquire and Release are paired by hand, so nothing between them may return early. The work
    // sits in ConnectLocked, and for ReadBatch in ReadLocked, where any co_return still leads back
    // to the release.
    Error locked = co_await mu_.Acquire(ctx, 1);
    if (locked) co_return locked;
    Error err = co_await ConnectLocked(ctx);
    mu_.Release(1);
    co_return err;
  }

  Task<Result<svc::BatchReadResult>> ReadBatch(Context ctx) override {
    Error locked = co_await mu_.Acquire(ctx, 1);
    if (locked) co_return locked;
    // Only an exhausted listing ends the input: a call that failed with EOF (a connection the
    // server closed before answering) is a failed read like any other.
    Result<svc::BatchReadResult> r = co_await ReadLocked(ctx);
    mu_.Release(1);
    co_return r;
  }

  Task<Error> Close(Context ctx) override {
    // Waits under the background context so that a cancelled ctx cannot skip the closing of the
    // scanner. A read in progress finishes first.
    Error locked = co_await mu_.Acquire(Context::Background(), 1);
    (void)locked;
    Error err;
    if (object_) {
      err = co_await object_->scanner->Close(ctx);
      object_.reset();
    }
    mu_.Release(1);
    co_return err;
  }

 private:
  Task<Error> ConnectLocked(Context ctx) {
    // client_ doubles as the sign of being connected: it is set only when everything before it
    // succeeded, so a failed connect can be repeated and a second one after success does nothing.
    if (client_) co_return Error();
    std::shared_ptr<s3::Client> client = NewS3Client(c_.session, c_.forcePathStyleURLs);
    if (!c_.sqs.URL.empty()) {
      Result<Session> sqsSession = SessionWithEndpoint(c_.session, c_.sqs.Endpoint);
      if (!sqsSession.ok()) co_return sqsSession.error();
      // Nothing is awaited in this branch, so a queue that does not answer shows up in the first
      // read, not in the connect.
      auto sqs = std::make_shared<sqsAPI>(std::move(*sqsSession), c_.sqs.URL);
      keyReader_ = std::make_unique<NotificationReader>(c_, client, sqs, log_, pushedBack_, clock_);
      client_ = std::move(client);
      co_return Error();
    }
    auto listing = std::make_unique<ListingReader>(client, c_, log_, clock_);
    // The first page is fetched here, before client_ is set, so a listing that fails leaves the
    // reader unconnected.
    Error err = co_await listing->ListPage(ctx);
    if (err) co_return err;
    client_ = std::move(client);
    keyReader_ = std::move(listing);
    co_return Error();
  }

  Task<Error> NextObject(Context ctx) {
    // An object still being scanned is kept; a new target is taken only after ReadLocked has
    // cleared object_.
    if (object_) co_return Error();
    Result<ObjectTarget> t = co_await keyReader_->Pop(ctx);
    if (!t.ok()) co_return t.error();
    if (Error waited = co_await WaitGracePeriod(ctx, *t)) co_return waited;
    // The attributes come from a request of their own, with its own time limit, and later become
    // the metadata of the messages. If it fails, the body is not asked for.
    std::optional<CallContext> call(std::in_place, ctx, kCallTimeout, clock_);
    Result<vt::blob::ObjectAttributes> attrs =
        co_await client_->HeadObject(call->ctx, t->bucket, t->key);
    call.reset();
    // The body is read under the download's own context, for as long as bytes keep coming.
    auto deadline = std::make_shared<StepDeadline>(ctx, kCallTimeout, clock_);
    Result<vt::blob::ReadStreamPtr> body;
    if (attrs.ok()) {
      deadline->Begin();
      body = co_await client_->GetObject(deadline->ctx(), t->bucket, t->key, 0, -1);
      deadline->End();
    }
    // The attributes must be judged first: without them body was never assigned, and its state
    // says nothing about the object.
    Error failed = !attrs.ok()  ? attrs.error()
                   : !body.ok() ? StepError(*deadline, t->key, body.error())
                                : Error();
    if (failed) {
      // Rejects the target, which pushes its notification back and keeps the object. The caller
      // gets the original failure, not an error of this step.
      Error acked = co_await t->ack(ctx, failed);
      (void)acked;
      co_return failed;
    }
    svc::ScannerSourceDetails details = svc::NewScannerSourceDetails();
    details.SetName(t->key);
    // The scanner receives its own way to settle the target, while t keeps the acknowledgement for
    // the error path below. The body shares ownership of the deadline, since its reads go on under
    // that context after this method has returned.
    Result<svc::OwnedScanner> scanner = scanners_.Create(
        std::make_unique<ObjectBody>(std::move(*body), deadline, t->key), t->ack, &details);
    if (!scanner.ok()) {
      Error err = scanner.error();
      // An end met while creating the scanner means the body had no content. It is replaced by a
      // new error that does not wrap it, because ErrEndOfInput passed on from here would end the
      // whole input over one empty object.
      if (vt::core::Is(err, svc::ErrEndOfInput()) || vt::core::Is(err, vt::core::ErrEOF())) {
        err = Errorf("encountered an empty file for key '%v'", t->key);
      }
      Error acked = co_await t->ack(ctx, err);
      (void)acked;
      co_return err;
    }
    // Filled in only once nothing can fail any more, so a set object_ always has a scanner.
    object_.emplace();
    object_->target = std::move(*t);
    object_->attrs = std::move(*attrs);
    object_->scanner.emplace(std::move(*scanner));
    co_return Error();
  }

  // Waits until the object's notification is delay_period old. When ctx ends first the target
  // is dropped unacknowledged: its notification returns once its visibility time-out passes.
  Task<Error> WaitGracePeriod(Context ctx, const ObjectTarget& t) {
    if (c_.sqs.gracePeriod <= vt::core::Duration(0)) co_return Error();
    if (t.notificationAt == vt::core::WallTime{}) co_return Error();
    // With a delay of 10 s, a notification sent 4 s ago leaves 6 s to wait, and one sent 12 s ago
    // leaves -2 s and goes on at once.
    const vt::core::Duration left = c_.sqs.gracePeriod - (clock_.WallNow() - t.notificationAt);
    // The second test covers a send time equal to or ahead of this clock: sent 3 s in the future,
    // the rest would be 13 s, longer than the delay itself. Such a time is not relied on and there
    // is no wait.
    if (left <= vt::core::Duration(0) || left >= c_.sqs.gracePeriod) co_return Error();
    co_return co_await vt::core::Sleep(ctx, left, clock_);
  }

  // Needs object_ to be set, as it is when ReadLocked calls this right after a successful batch.
  // Attributes the object lacks are left out rather than set to empty values.
  void SetMeta(svc::MessageBatch& b) const {
    const ObjectTarget& t = object_->target;
    const vt::blob::ObjectAttributes& a = object_->attrs;
    for (svc::Message& m : b) {
      m.MetaSetMut("s3_key", svc::Value::String(t.key));
      m.MetaSetMut("s3_bucket", svc::Value::String(t.bucket));
      if (a.mod_time != vt::core::WallTime{}) {
        m.MetaSetMut("s3_last_modified",
                     svc::Value::String(vt::core::FormatRFC3339Nano(a.mod_time)));
        m.MetaSetMut("s3_last_modified_unix",
                     svc::Value::Int(std::chrono::duration_cast<std::chrono::seconds>(
                                         a.mod_time.time_since_epoch())
                                         .count()));
      }
      if (!a.content_type.empty()) {
        m.MetaSetMut("s3_content_type", svc::Value::String(a.content_type));
      }
      if (!a.content_encoding.empty()) {
        m.MetaSetMut("s3_content_encoding", svc::Value::String(a.content_encoding));
      }
      // S3 gives the version ID "null" to objects stored without versioning, so it names no real
      // version.
      if (!a.version_id.empty() && a.version_id != "null") {
        m.MetaSetMut("s3_version_id", svc::Value::String(a.version_id));
      }
      // User metadata goes in under its own names, without a prefix.
      for (const auto& [k, v] : a.metadata) m.MetaSetMut(k, svc::Value::String(v));
    }
  }

  Task<Result<svc::BatchReadResult>> ReadLocked(Context ctx) {
    if (!client_) co_return svc::ErrNotConnected();
    // Goes round again only when an object has ended; a batch or an error leaves the loop. Objects
    // that give no messages are thus passed over within one call.
    for (;;) {
      Error err = co_await NextObject(ctx);
      if (err) co_return err;
      Result<svc::BatchReadResult> r = co_await object_->scanner->NextBatch(ctx);
      if (r.ok()) {
        object_->extracted++;
        SetMeta(r->batch);
        co_return r;
      }
      // Scanners may report their end in either of two ways; both mean that this object is done,
      // not that the input is.
      const bool ended = vt::core::Is(r.error(), svc::ErrEndOfInput()) ||
                         vt::core::Is(r.error(), vt::core::ErrEOF());
      std::optional<PendingObject> done = std::move(object_);
      // Moving from an optional leaves it engaged, so without the reset NextObject would take the
      // emptied object for one still open. After an error too, the next read begins with a new
      // target.
      object_.reset();
      if (!ended) co_return r.error();
      Error closed = co_await done->scanner->Close(ctx);
      // Only logged, since the batches of this object have already been handed out and the next
      // object can still be read.
      if (closed) log_.Warnf("Failed to close bucket object scanner cleanly: %v", closed);
      if (done->extracted == 0) {
        log_.Debugf("Extracted zero messages from key %v", done->target.key);
      }
    }
  }

  const S3InputConfig c_;
  const svc::OwnedScannerCreator scanners_;
  const svc::Logger log_;
  const svc::MetricCounter pushedBack_;
  vt::core::Clock& clock_;
  vt::xsync::LocalSemaphore mu_{1};  // one read, connect or close at a time
  std::shared_ptr<s3::Client> client_;
  // Set together with client_ in ConnectLocked, so the check for a client in ReadLocked covers it
  // too.
  std::unique_ptr<ObjectTargetReader> keyReader_;
  std::optional<PendingObject> object_;
};

Result<s3iSQSConfig> SQSConfigFromParsed(const svc::ParsedConfig& conf) {
  s3iSQSConfig s;
  VT_ASSIGN_OR_RETURN(s.URL, conf.FieldString({"sqs", "url"}));
  VT_ASSIGN_OR_RETURN(s.Endpoint, conf.FieldString({"sqs", "endpoint"}));
  VT_ASSIGN_OR_RETURN(s.KeyPath, conf.FieldString({"sqs", "key_path"}));
  VT_ASSIGN_OR_RETURN(s.BucketPath, conf.FieldString({"sqs", "bucket_path"}));
  VT_ASSIGN_OR_RETURN(s.EnvelopePath, conf.FieldString({"sqs", "envelope_path"}));
  VT_ASSIGN_OR_RETURN(std::string delay, conf.FieldString({"sqs", "delay_period"}));
  // An empty setting leaves the delay at zero, which switches the waiting off.
  if (!delay.empty()) {
    Result<vt::core::Duration> d = vt::core::ParseDuration(delay);
    if (!d.ok()) return Errorf("failed to parse grace period: %w", d.error());
    s.gracePeriod = *d;
  }
  VT_ASSIGN_OR_RETURN(s.MaxMessages, conf.FieldInt({"sqs", "max_messages"}));
  // SQS refuses other values on every receive, so they are stopped while the configuration is
  // read; the same goes for the wait time below.
  if (s.MaxMessages < 1 || s.MaxMessages > static_cast<int64_t>(kSQSMaxBatchEntries)) {
    return Errorf("sqs.max_messages must be between 1 and %d, got %d", kSQSMaxBatchEntries,
                  s.MaxMessages);
  }
  VT_ASSIGN_OR_RETURN(s.WaitTimeSeconds, conf.FieldInt({"sqs", "wait_time_seconds"}));
  if (s.WaitTimeSeconds < 0 || s.WaitTimeSeconds > 20) {
    return Errorf("sqs.wait_time_seconds must be between 0 and 20, got %d", s.WaitTimeSeconds);
  }
  return s;
}

Result<S3InputConfig> S3InputConfigFromParsed(const svc::ParsedConfig& conf,
                                              vt::core::Clock& clock) {
  S3InputConfig c;
  VT_ASSIGN_OR_RETURN(c.bucket, conf.FieldString({"bucket"}));
  VT_ASSIGN_OR_RETURN(c.prefix, conf.FieldString({"prefix"}));
  VT_ASSIGN_OR_RETURN(c.forcePathStyleURLs, conf.FieldBool({"force_path_style_urls"}));
  VT_ASSIGN_OR_RETURN(c.deleteObjects, conf.FieldBool({"delete_objects"}));
  // Without an `sqs` block the settings keep the defaults of the struct, whose empty URL selects
  // the listing mode.
  if (conf.Contains({"sqs"})) {
    VT_ASSIGN_OR_RETURN(c.sqs, SQSConfigFromParsed(conf));
  }
  // A queue alone is enough, as its notifications can name the bucket; a listing cannot do without
  // one.
  if (c.bucket.empty() && c.sqs.URL.empty()) {
    return Error("either a bucket or an sqs.url must be specified");
  }
  // A prefix only narrows a listing and would have no effect on notifications, so the combination
  // is refused instead of ignored.
  if (!c.prefix.empty() && !c.sqs.URL.empty()) {
    return Error("cannot specify both a prefix and sqs.url");
  }
  SessionOptions so;
  // The session runs on the same clock as the deadlines and waits, so a clock passed in by a
  // caller governs both.
  so.clock = &clock;
  VT_ASSIGN_OR_RETURN(c.session, GetSession(conf, so));
  if (!c.sqs.URL.empty()) {
    // The notification mode's own endpoint is checked now, so that a refused one fails the
    // build rather than every connection.
    VT_ASSIGN_OR_RETURN(Session sqsSession, SessionWithEndpoint(c.session, c.sqs.Endpoint));
    (void)sqsSession;
  }
  return c;
}

}  // namespace

// The names must match those read by S3InputConfigFromParsed and SQSConfigFromParsed. Several
// defaults of the `sqs` fields also stand in s3iSQSConfig, which applies when the block is absent,
// so the two should be changed together.
svc::ConfigSpec s3InputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Categories({"Services", "AWS"})
      .Summary("Downloads objects within an Amazon S3 bucket, optionally filtered by a prefix.")
      .Description(
          "The bucket is listed page by page and every object is read with the configured "
          "scanner; the input ends once the listing is exhausted. Each message carries the "
          "metadata `s3_key`, `s3_bucket`, `s3_last_modified`, `s3_last_modified_unix`, "
          "`s3_content_type`, `s3_content_encoding` and the object's user metadata. With "
          "`delete_objects`, an object is deleted only once its messages were delivered.")
      .Field(svc::NewStringField("bucket").Description("The bucket to consume from.").Default(""))
      .Field(svc::NewStringField("prefix")
                 .Description("An optional path prefix; only keys that begin with it are read.")
                 .Default(""))
      .Fields(config::SessionFields())
      .Field(svc::NewBoolField("force_path_style_urls")
                 .Description("Forces the client API to use path style URLs for downloading "
                              "keys, which is often required when connecting to custom "
                              "endpoints.")
                 .Default(false)
                 .Advanced())
      .Field(svc::NewBoolField("delete_objects")
                 .Description("Whether to delete downloaded objects from the bucket once they "
                              "are processed.")
                 .Default(false)
                 .Advanced())
      .Fields(svc::DeprecatedCodecFields("to_the_end"))
      .Field(svc::NewObjectField(
                 "sqs",
                 {
                     svc::NewStringField("url")
                         .Description("An optional SQS URL to connect to. When specified this "
                                      "queue will control which objects are downloaded.")
                         .Default(""),
                     svc::NewStringField("endpoint")
                         .Description("A custom endpoint to use when connecting to SQS.")
                         .Default("")
                         .Advanced(),
                     svc::NewStringField("key_path")
                         .Description("A dot path whereby object keys are found in SQS "
                                      "messages.")
                         .Default("Records.*.s3.object.key"),
                     svc::NewStringField("bucket_path")
                         .Description("A dot path whereby the bucket name can be found in SQS "
                                      "messages; only buckets equal to `bucket` are read when "
                                      "that is set.")
                         .Default("Records.*.s3.bucket.name"),
                     svc::NewStringField("envelope_path")
                         .Description("A dot path of a field to extract an enveloped JSON "
                                      "payload for further extracting the key and bucket from "
                                      "SQS messages. This is specifically useful when "
                                      "subscribing an SQS queue to an SNS topic that receives "
                                      "bucket events, for example `Message`.")
                         .Default(""),
                     svc::NewStringField("delay_period")
                         .Description("An optional period of time to wait from when a "
                                      "notification was originally sent to when the target key "
                                      "download is attempted, for example `10s` or `5m`.")
                         .Default("")
                         .Advanced(),
                     svc::NewIntField("max_messages")
                         .Description("The maximum number of SQS messages to consume from each "
                                      "request, from 1 to 10.")
                         .Default(int64_t{10})
                         .Advanced(),
                     svc::NewIntField("wait_time_seconds")
                         .Description("Whether to set the wait time. Enabling this activates "
                                      "long-polling. Valid values: 0 to 20.")
                         .Default(int64_t{0})
                         .Advanced(),
                 })
                 .Description("Consume SQS messages in order to trigger key downloads.")
                 .Optional());
}

Result<std::shared_ptr<svc::BatchInput>> NewS3ReaderFromParsed(const svc::ParsedConfig& conf,
                                                               svc::Resources res,
                                                               vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(S3InputConfig c, S3InputConfigFromParsed(conf, clock));
  VT_ASSIGN_OR_RETURN(svc::OwnedScannerCreator scanners, svc::DeprecatedCodecFromParsed(conf));
  // Read before c is moved into the reader; afterwards the URL could be empty and the wrong mode
  // would be chosen.
  const bool notifications = !c.sqs.URL.empty();
  std::shared_ptr<svc::BatchInput> in = std::make_shared<S3Reader>(
      std::move(c), std::move(scanners), res.GetLogger(),
      res.GetMetrics().NewCounter("aws_s3_sqs_notifications_pushed_back"), clock);
  // A rejected batch of a notification pushes the notification back, and the queue delivers
  // it again; listed objects are read again by the adapter.
  if (notifications) return in;
  return svc::AutoRetryNacksBatched(std::move(in));
}

Error RegisterS3Input(svc::Environment& env) {
  return env.RegisterBatchInput("aws_s3", s3InputSpec(),
                                [](const svc::ParsedConfig& conf,
                                   svc::Resources res) -> Result<std::shared_ptr<svc::BatchInput>> {
                                  return NewS3ReaderFromParsed(conf, std::move(res));
                                });
}

}  // namespace morva::impl::aws
