/*
 * Writes message batches to a DynamoDB table and registers that output under `aws_dynamodb`.
 * WriteBatch first builds one put request per message, at the message's index, then sends them in
 * chunks; a chunk whose batch call fails goes to SinglePuts, while requests the service left
 * unprocessed are gathered and sent again after the last chunk. One Retries object covers both
 * paths. Item fills an item from the configured columns, using SelectPath to find a value in the
 * document and DocumentToAttributeValue to convert it. Connect must succeed before the first
 * write.
 */
#include "morva/internal/impl/aws/dynamodb_output.h"

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/aws/batch_output.h"
#include "morva/internal/impl/aws/dynamodb.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/internal/value/coerce.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/message.h"
#include "morva/public/service/value_impl.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::aws {

namespace svc = pub::service;
namespace dynamodb = vt::blob::dynamodb;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// Gives the shortest fixed-notation text that reads back as the same double: 0.1 stays 0.1, and
// 1e21 becomes a 1 with 21 zeros, without an exponent. The buffer has room for any finite value,
// as the largest has 309 digits and the smallest need fewer than 330 characters.
std::string FloatText(double f) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(f);
  return std::string(buf, end);
}

// A path segment with its escapes undone.
std::string Unescape(std::string_view seg) {
  std::string out;
  // A single pass from left to right: `~1` becomes a dot and `~0` a tilde, so `a~1b` gives `a.b`,
  // and `~01` gives `~1` rather than a dot. A tilde before anything else, or at the end, stays as
  // it is.
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '1' || seg[i + 1] == '0')) {
      out.push_back(seg[i + 1] == '1' ? '.' : '~');
      ++i;
    } else {
      out.push_back(seg[i]);
    }
  }
  return out;
}

// Follows the segments from `at` downwards and gives nothing as soon as a step cannot be taken.
// Objects are tested first, so on an object `*` and digits are plain member names; only on an
// array do they act as wildcard and index.
std::optional<svc::Value> Select(const svc::Value& v, const std::vector<std::string>& segs,
                                 size_t at) {
  if (at == segs.size()) return v;
  const std::string& seg = segs[at];
  if (v.GetType() == svc::Value::Type::kObject) {
    std::optional<svc::Value> m = v.Get(seg);
    if (!m) return std::nullopt;
    return Select(*m, segs, at + 1);
  }
  if (v.GetType() != svc::Value::Type::kArray) return std::nullopt;
  if (seg == "*") {
    // A final `*` gives the array itself, even an empty one. Earlier in a path it gathers what the
    // rest finds in each element and skips the misses: `items.*.id` on items [{id:1},{x:2},{id:3}]
    // gives [1,3].
    if (at + 1 == segs.size()) return v;
    std::vector<svc::Value> found;
    for (size_t i = 0; i < v.Len(); ++i) {
      if (std::optional<svc::Value> e = Select(*v.At(i), segs, at + 1)) found.push_back(*e);
    }
    if (found.empty()) return std::nullopt;
    return svc::Value::Array(std::move(found));
  }
  size_t idx = 0;
  auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), idx);
  // The whole segment must be a number within the array: `1x`, `-1` and an empty segment find
  // nothing, and neither does 3 in an array of three.
  if (ec != std::errc() || end != seg.data() + seg.size() || idx >= v.Len()) return std::nullopt;
  return Select(*v.At(idx), segs, at + 1);
}

}  // namespace

std::optional<svc::Value> SelectPath(const svc::Value& doc, const std::string& path) {
  if (path.empty()) return doc;
  std::vector<std::string> segs;
  for (size_t from = 0;;) {
    size_t dot = path.find('.', from);
    // The split on dots comes before the unescaping, so an escaped dot stays in its segment:
    // `a~1b.c` gives `a.b` and `c`.
    segs.push_back(Unescape(std::string_view(path).substr(
        from, dot == std::string::npos ? std::string::npos : dot - from)));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return Select(doc, segs, 0);
}

dynamodb::AttributeValue DocumentToAttributeValue(const svc::Value& v) {
  using AV = dynamodb::AttributeValue;
  // The raw kind tells a number kept as text from a computed one: the first becomes S with its
  // text unchanged, the second N. Members and elements come back through this function, so the
  // same holds at any depth.
  const value::Value& raw = svc::ValueOf(v);
  switch (raw.kind()) {
    case value::Kind::kNull:
    case value::Kind::kNothing:
    case value::Kind::kDelete:
      return AV::Null();
    case value::Kind::kString:
      return AV::S(std::string(raw.str().view()));
    case value::Kind::kNumber:
      return AV::S(std::string(raw.number_text()));
    case value::Kind::kFloat:
      return AV::N(FloatText(raw.float_value()));
    case value::Kind::kInt:
      return AV::N(raw.int_value());
    case value::Kind::kBool:
      return AV::Bool(raw.bool_value());
    default:
      break;
  }
  if (v.GetType() == svc::Value::Type::kObject) {
    std::map<std::string, AV> m;
    for (const std::string& k : v.Keys()) m.emplace(k, DocumentToAttributeValue(*v.Get(k)));
    return AV::M(std::move(m));
  }
  if (v.GetType() == svc::Value::Type::kArray) {
    std::vector<AV> l;
    l.reserve(v.Len());
    for (size_t i = 0; i < v.Len(); ++i) l.push_back(DocumentToAttributeValue(*v.At(i)));
    return AV::L(std::move(l));
  }
  return AV::S(value::IToString(raw));
}

namespace {

struct OutputConfig {
  std::string table;
  std::map<std::string, svc::InterpolatedString> stringColumns;
  std::map<std::string, std::string> jsonMapColumns;
  vt::core::Duration ttl{};
  std::string ttlKey;
  int64_t maxRetries = 0;
};

// The back-off of one write and its draw limit.
class Retries {
 public:
  Retries(svc::BackOff b, int64_t max) : b_(std::move(b)), max_(max) {}
  // With a limit of 3, up to three calls give a wait and the fourth gives none. A limit of 0 or
  // less leaves the end to the back-off alone.
  std::optional<vt::core::Duration> Next() {
    if (max_ > 0 && drawn_ >= max_) return std::nullopt;
    ++drawn_;
    return b_.NextBackOff();
  }

 private:
  svc::BackOff b_;
  int64_t max_;
  int64_t drawn_ = 0;
};

class DynamoDBWriter final : public svc::BatchOutput {
 public:
  DynamoDBWriter(OutputConfig c, Session session, svc::ParsedConfig conf, svc::Logger log,
                 vt::core::Clock& clock)
      : c_(std::move(c)),
        session_(std::move(session)),
        conf_(std::move(conf)),
        log_(std::move(log)),
        clock_(clock) {}

  // Does nothing once connected. The client is stored only after the table proved ACTIVE, so until
  // then WriteBatch answers ErrNotConnected and Connect can be tried again. The lock is not held
  // across the awaited call.
  Task<Error> Connect(Context ctx) override {
    if (Client()) co_return Error();
    std::shared_ptr<dynamodb::Client> client = NewDynamoDBClient(session_, clock_);
    Result<std::string> status = co_await client->DescribeTable(ctx, c_.table);
    if (!status.ok()) co_return status.error();
    if (*status != "ACTIVE") {
      co_return Error(vt::core::Sprintf("dynamodb table '%s' must be active", c_.table));
    }
    std::lock_guard<std::mutex> l(mu_);
    client_ = std::move(client);
    co_return Error();
  }

  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    std::shared_ptr<dynamodb::Client> client = Client();
    if (!client) co_return svc::ErrNotConnected();
    std::vector<dynamodb::WriteRequest> reqs(b.size());
    std::vector<svc::MessageBatchInterpolationExecutor> columns;
    columns.reserve(c_.stringColumns.size());
    // One executor per string column, in map order, which Item relies on when it counts through
    // the same map. They are bound to `b`, which stays in this frame until the write ends.
    for (const auto& kv : c_.stringColumns) columns.push_back(b.InterpolationExecutor(kv.second));
    Error built = svc::WalkWithBatchedErrors(b, [&](int64_t i, const svc::Message&) -> Error {
      Result<dynamodb::Item> item = Item(b, columns, i);
      if (!item.ok()) return item.error();
      reqs[static_cast<size_t>(i)] = dynamodb::WriteRequest{false, std::move(*item)};
      return Error();
    });
    // Nothing has been sent yet, so a message whose item cannot be built stops the batch before
    // any write.
    if (built) co_return built;

    Result<svc::BackOff> boff = svc::FieldBackOff(conf_, {"backoff"}, clock_);
    if (!boff.ok()) co_return boff.error();
    Retries retries(std::move(*boff), c_.maxRetries);

    std::vector<dynamodb::WriteRequest> unprocessed;
    for (size_t from = 0; from < reqs.size(); from += dynamodb::kMaxBatchWriteItems) {
      size_t to = std::min(reqs.size(), from + dynamodb::kMaxBatchWriteItems);
      // Copied, not moved: SinglePuts needs the requests in `reqs` if this call fails, and finds
      // them by message index. For 60 messages the chunks are [0,25), [25,50) and [50,60).
      std::vector<dynamodb::WriteRequest> chunk(reqs.begin() + from, reqs.begin() + to);
      Result<std::vector<dynamodb::WriteRequest>> left =
          co_await client->BatchWriteItem(ctx, c_.table, std::move(chunk));
      if (left.ok()) {
        for (auto& w : *left) unprocessed.push_back(std::move(w));
        continue;
      }
      Error err = co_await SinglePuts(ctx, *client, b, reqs, from, to, left.error(), retries);
      if (!err) continue;
      // Items an earlier call left unprocessed are named by no index: the whole batch fails.
      if (!unprocessed.empty()) co_return Error(err.message());
      co_return err;
    }

    Error last;
    // Each round draws one wait and resends all that is left; 30 requests take one call of 25 and
    // one of 5. A chunk that fails is carried over whole, so `unprocessed` becomes empty only when
    // every request was taken, and `last` is then null.
    while (!unprocessed.empty()) {
      std::optional<vt::core::Duration> wait = retries.Next();
      if (!wait) break;
      if (co_await vt::core::Sleep(ctx, *wait, clock_)) break;
      std::vector<dynamodb::WriteRequest> next;
      Error failed;
      for (size_t from = 0; from < unprocessed.size(); from += dynamodb::kMaxBatchWriteItems) {
        size_t to = std::min(unprocessed.size(), from + dynamodb::kMaxBatchWriteItems);
        std::vector<dynamodb::WriteRequest> chunk(unprocessed.begin() + from,
                                                  unprocessed.begin() + to);
        Result<std::vector<dynamodb::WriteRequest>> left =
            co_await client->BatchWriteItem(ctx, c_.table, chunk);
        if (!left.ok()) {
          log_.Errorf("Write multi error: %v\n", left.error());
          failed = left.error();
          for (auto& w : chunk) next.push_back(std::move(w));
        } else {
          for (auto& w : *left) next.push_back(std::move(w));
        }
      }
      unprocessed = std::move(next);
      if (failed) {
        last = failed;
      } else if (!unprocessed.empty()) {
        last = vt::core::Errorf("failed to set %v items", unprocessed.size());
      } else {
        last = Error();
      }
    }
    // True only if no round was run: no wait was left to draw, or the context ended during the
    // first one.
    if (!unprocessed.empty() && !last) co_return Error("ran out of request retries");
    co_return last;
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  std::shared_ptr<dynamodb::Client> Client() {
    std::lock_guard<std::mutex> l(mu_);
    return client_;
  }

  // Single puts of reqs[from, to) after their batch write failed with `cause`: passes over the
  // requests still pending until all are written; the error in force when the back-off stops
  // or the context ends.
  Task<Error> SinglePuts(Context ctx, dynamodb::Client& client, const svc::MessageBatch& b,
                         const std::vector<dynamodb::WriteRequest>& reqs, size_t from, size_t to,
                         Error cause, Retries& retries) {
    std::vector<size_t> pending;
    for (size_t i = from; i < to; ++i) pending.push_back(i);
    Error current = std::move(cause);
    while (!pending.empty()) {
      // Made anew on each pass, so it names the messages that failed in this pass and those beyond
      // the chunk. `current` changes only after a full pass; a stop in the middle returns the
      // error of the pass before, or `cause` during the first.
      svc::BatchError failures(b, current);
      std::vector<size_t> still;
      for (size_t i : pending) {
        Error err = co_await client.PutItem(ctx, c_.table, reqs[i].item);
        if (!err) continue;
        log_.Errorf("Put error: %v\n", err);
        // Each failed put draws a wait from the count shared with the rest of WriteBatch, and
        // sleeps before the next item is tried. Three failures in one pass take three draws, not
        // one.
        std::optional<vt::core::Duration> wait = retries.Next();
        if (!wait) co_return current;
        if (co_await vt::core::Sleep(ctx, *wait, clock_)) co_return current;
        failures.Failed(static_cast<int64_t>(i), err);
        still.push_back(i);
      }
      if (still.empty()) break;
      // Messages beyond this chunk are not written yet: they fail with it.
      for (size_t i = to; i < b.size(); ++i) failures.Failed(static_cast<int64_t>(i), current);
      current = failures.ToError();
      pending = std::move(still);
    }
    co_return Error();
  }

  // columns: the string columns, in order, bound to b.
  Result<dynamodb::Item> Item(const svc::MessageBatch& b,
                              const std::vector<svc::MessageBatchInterpolationExecutor>& columns,
                              int64_t i) const {
    // Later steps overwrite earlier ones under the same name: first the expiry time, then the
    // string columns, then the document columns.
    dynamodb::Item item;
    if (c_.ttl.count() != 0 && !c_.ttlKey.empty()) {
      auto at = std::chrono::duration_cast<std::chrono::seconds>(
          clock_.WallNow().time_since_epoch() + c_.ttl);
      item[c_.ttlKey] = dynamodb::AttributeValue::N(static_cast<int64_t>(at.count()));
    }
    size_t column = 0;
    for (const auto& kv : c_.stringColumns) {
      Result<std::string> v = columns[column++].TryString(i);
      if (!v.ok())
        return vt::core::Errorf("string column %v interpolation error: %w", kv.first, v.error());
      item[kv.first] = dynamodb::AttributeValue::S(std::move(*v));
    }
    // Returning here lets a message without a structured body be written when only string columns
    // are configured.
    if (c_.jsonMapColumns.empty()) return item;
    Result<svc::Value> doc = b[static_cast<size_t>(i)].AsStructured();
    if (!doc.ok()) {
      log_.Errorf("Failed to extract JSON maps from document: %v", doc.error());
      return doc.error();
    }
    for (const auto& [name, path] : c_.jsonMapColumns) {
      std::optional<svc::Value> found = SelectPath(*doc, path);
      dynamodb::AttributeValue av =
          found ? DocumentToAttributeValue(*found) : dynamodb::AttributeValue::Null();
      // The empty name sorts first in the map, so named columns are set after the merge and win
      // over merged members. With the whole document under the empty name and `id` mapped to
      // `user.id`, the item's `id` is the value found at `user.id`, not the document's own `id`.
      if (name.empty() && av.type == dynamodb::AttributeValue::Type::kM) {
        for (auto& [k, e] : av.m) item[k] = std::move(e);
      } else {
        item[name] = std::move(av);
      }
    }
    return item;
  }

  const OutputConfig c_;
  const Session session_;
  const svc::ParsedConfig conf_;
  const svc::Logger log_;
  vt::core::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<dynamodb::Client> client_;  // guarded by mu_; set once connected
};

}  // namespace

// The defaults let either column map be left out of a configuration; RegisterDynamoDBOutput then
// insists on at least one column in total.
svc::ConfigSpec dynamoDBOutputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Version("1.0.0")
      .Categories({"Services", "AWS"})
      .Summary("Inserts items into a DynamoDB table.")
      .Description(
          "The field `string_columns` is a map of column names to string values, where the "
          "values are interpolated for each message of a batch. The field `json_map_columns` is "
          "a map of column names to dot paths into the message's document; the value found is "
          "converted into an attribute value (a path that finds nothing writes NULL, and the "
          "empty column name with the path `.` merges the document's members into the item). "
          "JSON numbers of a document are written as strings (S), in the text they were "
          "written with; numbers that a mapping computed are written as numbers (N). Batches "
          "are written with BatchWriteItem, at most 25 items per call; a failed batch write "
          "falls back to single puts.")
      .Field(svc::NewStringField("table").Description("The table to store messages in."))
      .Field(svc::NewInterpolatedStringMapField("string_columns")
                 .Description("A map of column keys to string values to store.")
                 .DefaultJSON("{}"))
      .Field(svc::NewStringMapField("json_map_columns")
                 .Description("A map of column keys to field paths pointing to value data within "
                              "messages.")
                 .DefaultJSON("{}"))
      .Field(svc::NewStringField("ttl")
                 .Description("An optional TTL to set for items, calculated from the moment the "
                              "message is sent.")
                 .Default("")
                 .Advanced())
      .Field(svc::NewStringField("ttl_key")
                 .Description("The column key to place the TTL value within.")
                 .Default("")
                 .Advanced())
      .Fields(BatchOutputFields(3));
}

// `clock` is captured by reference and handed to each writer, so it must outlive the registered
// factory and the outputs made by it.
Error RegisterDynamoDBOutput(svc::Environment& env, vt::core::Clock& clock) {
  return env.RegisterBatchOutput(
      "aws_dynamodb", dynamoDBOutputSpec(),
      [&clock](const svc::ParsedConfig& conf,
               svc::Resources res) -> Result<svc::BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(BatchOutputBase base, BatchOutputBaseFromParsed(conf));
        OutputConfig c;
        c.maxRetries = base.maxRetries;
        VT_ASSIGN_OR_RETURN(c.table, conf.FieldString({"table"}));
        VT_ASSIGN_OR_RETURN(c.stringColumns,
                            svc::FieldInterpolatedStringMap(conf, {"string_columns"}));
        VT_ASSIGN_OR_RETURN(c.jsonMapColumns, conf.FieldStringMap({"json_map_columns"}));
        VT_ASSIGN_OR_RETURN(std::string ttl, conf.FieldString({"ttl"}));
        VT_ASSIGN_OR_RETURN(c.ttlKey, conf.FieldString({"ttl_key"}));
        if (c.stringColumns.empty() && c.jsonMapColumns.empty()) {
          return Error("you must provide at least one column");
        }
        for (auto& [name, path] : c.jsonMapColumns) {
          // SelectPath takes an empty path as the whole document, whereas `.` would split into two
          // empty segments and look for members with empty names.
          if (path == ".") path.clear();
        }
        // An empty string leaves `c.ttl` at zero, which Item reads as no expiry.
        if (!ttl.empty()) {
          Result<vt::core::Duration> d = vt::core::ParseDuration(ttl);
          if (!d.ok()) return vt::core::Errorf("failed to parse TTL: %v", d.error());
          c.ttl = *d;
        }
        Session session = std::move(base.session);
        return std::move(base).Batched(std::make_shared<DynamoDBWriter>(
            std::move(c), std::move(session), conf, res.GetLogger(), clock));
      });
}

}  // namespace morva::impl::aws
