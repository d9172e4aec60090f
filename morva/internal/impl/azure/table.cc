/*
 * Reads Azure tables page by page as message batches and writes message batches back as
 * entity-group transactions, both over the REST interface through a shared StorageClient. The
 * reader keeps its place in a pair of continuation keys, which move on only once a page has been
 * fetched and parsed. The writer first renders the whole batch into entities sorted by table and
 * partition, checks their transaction kinds, cuts them into groups and then submits the groups one
 * after another. A group whose table is missing has the table created and is sent once more.
 * Fingerprints of committed inserts outlive a single batch, so a retry can pass over what it
 * already stored. The functions at the end declare the configuration, build both components from
 * it and register them under one name.
 */
#include "morva/internal/impl/azure/table.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/value.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::azure {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// ---- input ----

struct TSIConfig {
  std::shared_ptr<StorageClient> client;
  std::string table, filter, select;
  // Sent as $top; at zero or below the option is left out and the service picks the page size.
  int32_t page_size = 1000;
};

// Each ReadBatch call yields one non-empty page, and the object holds the position between calls.
// That position is plain unlocked state, so reads must not overlap.
class TableInput final : public svc::BatchInput {
 public:
  TableInput(TSIConfig conf, svc::Logger log) : conf_(std::move(conf)), log_(std::move(log)) {}

  // Clearing the position makes the next read start again at the first page. row_ is left alone,
  // so row numbers keep rising across a reconnect.
  Task<Error> Connect(Context) override {
    fetched_ = false;
    next_pk_.clear();
    next_rk_.clear();
    co_return Error();
  }
  Task<Error> Close(Context) override { co_return Error(); }

  Task<Result<svc::BatchReadResult>> ReadBatch(Context ctx) override {
    for (;;) {
      // Before the first page the keys are empty too, so fetched_ is what tells a stream not yet
      // begun from one that has ended.
      if (fetched_ && (next_pk_.empty() || next_rk_.empty())) co_return svc::ErrEndOfInput();
      StorageClient::Call call;
      call.path = "/" + Escape(conf_.table) + "()";
      call.header.Set("Accept", "application/json;odata=minimalmetadata");
      if (!conf_.filter.empty()) call.query.emplace_back("$filter", conf_.filter);
      if (!conf_.select.empty()) call.query.emplace_back("$select", conf_.select);
      if (conf_.page_size > 0) call.query.emplace_back("$top", std::to_string(conf_.page_size));
      // The service resumes a query from the two keys it returned with the page before. The
      // filter, select and page size are sent again with them, as every request carries the full
      // query.
      if (fetched_) {
        call.query.emplace_back("NextPartitionKey", next_pk_);
        call.query.emplace_back("NextRowKey", next_rk_);
      }
      Result<vt::xhttp::Response> resp = co_await conf_.client->Send(ctx, std::move(call));
      Error err = resp.ok() ? Error() : resp.error();
      // A response can arrive with its body broken off, so body_error is tested even on a 200. It
      // also takes precedence over the status, because ErrorFrom would otherwise work from an
      // incomplete body.
      if (!err && (resp->status != 200 || resp->body_error)) {
        err = resp->body_error ? resp->body_error : conf_.client->ErrorFrom("QueryEntities", *resp);
      }
      // A transport failure, a bad status and unparsable JSON are folded into one result here.
      // When err is set, resp may hold no response, and its body is then not touched.
      Result<svc::Value> page = err ? Result<svc::Value>(err) : svc::Value::FromJSON(resp->body);
      // fetched_ and the keys have not changed yet at this point, so the next call sends the same
      // request again. If ctx has ended, the failure is neither logged nor passed on but reported
      // as the end of input.
      if (!page.ok()) {
        // A failed page is returned, so that the runtime reads it again rather than the stream
        // ending as if the table had been read whole.
        if (ctx.Err()) co_return svc::ErrEndOfInput();
        log_.Errorf("error fetching next page: %v", page.error());
        co_return page.error();
      }
      // The position moves only after the page has parsed. Setting it earlier would make a retry
      // after a failure skip that page.
      fetched_ = true;
      next_pk_ = resp->header.Get("X-Ms-Continuation-Nextpartitionkey");
      next_rk_ = resp->header.Get("X-Ms-Continuation-Nextrowkey");
      std::optional<svc::Value> items = page->Get("value");
      size_t n = items ? items->Len() : 0;
      // A query may answer with no rows and still give continuation keys, for instance when a
      // filter matches nothing in the range scanned. Looping asks for the next page instead of
      // handing out an empty batch; if there are no keys, the test at the top ends the stream.
      if (n == 0) continue;
      svc::MessageBatch batch;
      for (size_t i = 0; i < n; ++i) {
        Result<std::string> json = items->At(i)->ToJSON();
        if (!json.ok()) co_return json.error();
        svc::Message m = svc::NewMessage(std::move(*json));
        m.MetaSetMut("table_storage_name", svc::Value::String(conf_.table));
        // fetch_add returns the old value, so the added 1 makes the first row number 1. The count
        // runs on over page borders: with pages of 1000 the second page starts at 1001.
        m.MetaSetMut("row_num", svc::Value::Int(row_.fetch_add(1) + 1));
        batch.push_back(std::move(m));
      }
      svc::BatchReadResult out;
      out.batch = std::move(batch);
      out.ack = [](Context, Error) -> Task<Error> { co_return Error(); };
      co_return out;
    }
  }

 private:
  TSIConfig conf_;
  svc::Logger log_;
  bool fetched_ = false;
  std::string next_pk_, next_rk_;
  std::atomic<int64_t> row_{0};
};

// ---- output ----

struct TSOConfig {
  std::shared_ptr<StorageClient> client;
  // The interpolated strings are resolved per message, so one batch can spread over several
  // tables, partitions and transaction kinds.
  svc::InterpolatedString table{nullptr}, partition_key{nullptr}, row_key{nullptr},
      transaction_type{nullptr};
  // When empty, the message's own JSON fields become the entity's properties instead.
  std::map<std::string, svc::InterpolatedString> properties;
  // Limits each transaction request separately; zero or less means no limit beyond the caller's
  // context.
  vt::core::Duration timeout{};
};

// Maps a configured kind to the action name that BatchBody and Submit compare against. The match
// is exact and case-sensitive, so "insert" gives nullopt, which CheckKinds turns into an error.
std::optional<std::string> ActionType(const std::string& t) {
  if (t == "INSERT") return "add";
  if (t == "INSERT_MERGE") return "insertmerge";
  if (t == "INSERT_REPLACE") return "insertreplace";
  if (t == "UPDATE_MERGE") return "updatemerge";
  if (t == "UPDATE_REPLACE") return "updatereplace";
  if (t == "DELETE") return "delete";
  return std::nullopt;
}

// One message rendered for writing. The keys are held apart from json, which contains them as
// well, because they also form the entity's address and Groups compares row keys.
struct Entity {
  std::string pk, rk, json;
  std::string type;  // the transaction type as rendered
};

// table → partition key → entities in message order.
using WriteRequests = std::map<std::string, std::map<std::string, std::vector<Entity>>>;

// Quotes a key as an OData string literal, in which a single quote is written twice: O'Neil
// becomes 'O''Neil'. Without the doubling, the quote would end the literal early. Callers apply
// Escape afterwards, for use in a URL.
std::string KeyLiteral(const std::string& k) {
  std::string out = "'";
  for (char c : k) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The multipart/mixed body of one entity-group transaction.
std::string BatchBody(const StorageClient& client, const std::string& table,
                      const std::string& action, const std::vector<Entity>& ents, size_t from,
                      size_t to, const std::string& batch_b, const std::string& change_b) {
  // Operations inside a batch carry absolute URLs, so the origin and base path are put in front of
  // the table name.
  std::string base = client.Settings().origin + client.Settings().base_path + "/" + Escape(table);
  std::string b =
      "--" + batch_b + "\r\nContent-Type: multipart/mixed; boundary=" + change_b + "\r\n\r\n";
  for (size_t i = from; i < to; ++i) {
    const Entity& e = ents[i];
    // These defaults serve "add", which has no branch below: a POST to the table itself, with the
    // keys only in the JSON. The other actions address a single entity, so key is appended to the
    // URL.
    std::string method = "POST", url = base, if_match;
    std::string key =
        "(PartitionKey=" + Escape(KeyLiteral(e.pk)) + ",RowKey=" + Escape(KeyLiteral(e.rk)) + ")";
    if (action == "insertmerge") {
      method = "MERGE";
      url += key;
    } else if (action == "insertreplace") {
      method = "PUT";
      url += key;
    } else if (action == "updatemerge") {
      method = "MERGE";
      url += key;
      // If-Match with "*" accepts any version of the entity but requires that it exists. This
      // header is the only difference between an update and the matching insert-or-merge or
      // insert-or-replace, which create a missing entity.
      if_match = "*";
    } else if (action == "updatereplace") {
      method = "PUT";
      url += key;
      if_match = "*";
    } else if (action == "delete") {
      method = "DELETE";
      url += key;
      if_match = "*";
    }
    b += "--" + change_b +
         "\r\nContent-Type: application/http\r\nContent-Transfer-Encoding: "
         "binary\r\n\r\n";
    b += method + " " + url + " HTTP/1.1\r\n";
    b += "Accept: application/json;odata=minimalmetadata\r\nDataServiceVersion: 3.0\r\n";
    if (!if_match.empty()) b += "If-Match: " + if_match + "\r\n";
    if (method == "POST") b += "Prefer: return-no-content\r\n";
    // A delete is fully described by its URL and If-Match, so its part ends after the headers and
    // the rendered json goes unused. For the others Content-Length counts the bytes of json,
    // without the line break that follows it.
    if (method != "DELETE") {
      b += "Content-Type: application/json\r\nContent-Length: " + std::to_string(e.json.size()) +
           "\r\n\r\n" + e.json + "\r\n";
    } else {
      b += "\r\n";
    }
  }
  // The inner changeset has to be closed before the outer batch; the trailing dashes mark each
  // boundary as the last one.
  b += "--" + change_b + "--\r\n\r\n--" + batch_b + "--\r\n";
  return b;
}

// The first failed operation of a transaction's answer, as an error; none only when the answer
// holds a success for each of the `ops` operations, so that an answer cut short or without its
// results is never taken for a commit.
Error BatchAnswerError(const std::string& body, size_t ops) {
  size_t pos = 0, succeeded = 0;
  // Each operation's result is an embedded HTTP response, found by its status line. For two
  // operations, two 204 lines give success, while a single 204 falls through to the count check
  // and becomes an error.
  while ((pos = body.find("HTTP/1.1 ", pos)) != std::string::npos) {
    bool line_start = pos == 0 || body[pos - 1] == '\n';
    int status = std::atoi(body.c_str() + pos + 9);
    // Stepping past the match comes before either continue, or find would return the same place
    // forever. Matches in the middle of a line are text within a payload and are not counted.
    pos += 9;
    if (!line_start) continue;
    if (status < 300) {
      ++succeeded;
      continue;
    }
    std::string code, message;
    size_t json = body.find('{', pos);
    if (json != std::string::npos) {
      // The JSON runs from its first brace to the line break before the next boundary, or to the
      // end of the body if no boundary follows.
      size_t end = body.find("\r\n--", json);
      Result<svc::Value> v = svc::Value::FromJSON(
          body.substr(json, end == std::string::npos ? std::string::npos : end - json));
      if (v.ok()) {
        std::optional<svc::Value> e = v->Get("odata.error");
        if (e) {
          code = e->Get("code").value_or(svc::Value()).GetString().value_or("");
          std::optional<svc::Value> m = e->Get("message");
          if (m) {
            // The message may be a plain string or an object with the text under "value", so both
            // shapes are read. Anything that cannot be read leaves code or message empty, and the
            // status is still reported.
            message = m->GetString()
                          ? *m->GetString()
                          : m->Get("value").value_or(svc::Value()).GetString().value_or("");
          }
        }
      }
    }
    // Only the first line of the message is kept. With status 409, code EntityAlreadyExists and
    // message "1:It exists.\nRequestId:7", the text is "SubmitTransaction: status 409
    // EntityAlreadyExists: 1:It exists." Submit relies on the code being in this text and in the
    // payload.
    std::string text = vt::core::Sprintf("SubmitTransaction: status %d %s", status, code);
    if (!message.empty()) text += ": " + message.substr(0, message.find('\n'));
    return Error::WithPayload(std::move(text), std::make_shared<ResponseError>(status, code));
  }
  if (succeeded != ops) {
    return vt::core::Errorf("SubmitTransaction: the answer holds %d results for %d operations",
                            succeeded, ops);
  }
  return Error();
}

// Fingerprints of insert transactions this writer committed, so that a retried batch that finds
// its own earlier commits counts them as done. Bounded: the oldest are forgotten first.
class CommittedInserts {
 public:
  void Add(size_t fp) {
    std::lock_guard lock(mu_);
    // A known fingerprint is not queued again, so set_ and order_ hold the same values. A second
    // copy in order_ would later evict an entry from the set while the other copy remained queued.
    if (!set_.insert(fp).second) return;
    order_.push_back(fp);
    // Adding number 100001 drops the oldest, which keeps the store at 100000 entries.
    if (order_.size() > 100000) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool Has(size_t fp) const {
    std::lock_guard lock(mu_);
    return set_.count(fp) > 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<size_t> set_;
  std::deque<size_t> order_;
};

// Builds the body for creating a table, such as {"TableName":"logs"}. Going through Value leaves
// the quoting of the name to the JSON writer.
Result<std::string> TableNameJSON(const std::string& table) {
  svc::Value v = svc::Value::Object();
  VT_RETURN_IF_ERROR(v.Set("TableName", svc::Value::String(table)));
  return v.ToJSON();
}

// Turns a message batch into transactions. Atomicity holds per group only: when a later group
// fails, earlier ones stay committed, and the retry goes through all of them again.
class TableOutput final : public svc::BatchOutput {
 public:
  TableOutput(TSOConfig conf, svc::Logger log) : conf_(std::move(conf)), log_(std::move(log)) {}

  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Close(Context) override { co_return Error(); }

  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    WriteRequests reqs;
    Error walked = Render(b, reqs);
    if (walked) co_return walked;
    // Every kind is known before anything is submitted, so that no group commits ahead of an
    // unknown one.
    Error kinds = CheckKinds(reqs);
    if (kinds) co_return kinds;
    std::vector<Group> groups = Groups(reqs);
    // Groups go out one at a time, and the first failure stops the rest. Sending them in parallel
    // would lose the order of writes to an entity whose operations fall into different groups.
    for (const Group& g : groups) {
      Error err = co_await Submit(ctx, g);
      if (err) co_return err;
    }
    co_return Error();
  }

 private:
  // A slice [from, to) of one partition's entities. ents points into the WriteRequests map, so
  // that map must outlive the groups and stay unchanged; WriteBatch keeps both until its last
  // submission is done.
  struct Group {
    std::string table, action;
    const std::vector<Entity>* ents;
    size_t from, to;
  };

  // Resolves the templates for each message and files the resulting entity under its table and
  // partition key. Appending in message order is what lets Groups preserve the order of writes
  // within a partition.
  Error Render(const svc::MessageBatch& b, WriteRequests& reqs) const {
    const svc::MessageBatchInterpolationExecutor transactionType =
        b.InterpolationExecutor(conf_.transaction_type);
    const svc::MessageBatchInterpolationExecutor tableName = b.InterpolationExecutor(conf_.table);
    const svc::MessageBatchInterpolationExecutor partitionKey =
        b.InterpolationExecutor(conf_.partition_key);
    const svc::MessageBatchInterpolationExecutor rowKey = b.InterpolationExecutor(conf_.row_key);
    // Holds one executor per configured property, in the map's iteration order. The walk below
    // pairs them up again by counting along the same map, so both loops must iterate it alike.
    std::vector<svc::MessageBatchInterpolationExecutor> properties;
    properties.reserve(conf_.properties.size());
    for (const auto& kv : conf_.properties)
      properties.push_back(b.InterpolationExecutor(kv.second));
    return svc::WalkWithBatchedErrors(b, [&](int64_t i, const svc::Message& m) -> Error {
      Result<std::string> tt = transactionType.TryString(i);
      if (!tt.ok()) return vt::core::Errorf("transaction type interpolation error: %w", tt.error());
      Result<std::string> table = tableName.TryString(i);
      if (!table.ok()) return vt::core::Errorf("table name interpolation error: %w", table.error());
      Result<std::string> pk = partitionKey.TryString(i);
      if (!pk.ok()) return vt::core::Errorf("partition key interpolation error: %w", pk.error());
      Result<std::string> rk = rowKey.TryString(i);
      if (!rk.ok()) return vt::core::Errorf("row key interpolation error: %w", rk.error());
      svc::Value props = svc::Value::Object();
      if (!conf_.properties.empty()) {
        size_t property = 0;
        for (const auto& kv : conf_.properties) {
          Result<std::string> v = properties[property++].TryString(i);
          if (!v.ok()) {
            return vt::core::Errorf("property %v interpolation error: %w", kv.first, v.error());
          }
          (void)props.Set(kv.first, svc::Value::String(*v));
        }
      } else {
        // Without configured properties the message must be a JSON object; an array or a bare
        // number fails that message.
        Result<svc::Value> parsed = svc::Value::FromJSON(m.AsBytes());
        if (!parsed.ok()) return parsed.error();
        if (parsed->GetType() != svc::Value::Type::kObject) {
          return Error("message is not a JSON object");
        }
        for (const std::string& k : parsed->Keys()) {
          svc::Value v = *parsed->Get(k);
          svc::Value::Type t = v.GetType();
          // Nested values are stored as their JSON text, while scalars keep their type:
          // {"a":{"b":1},"n":2} gives a the string {"b":1} and leaves n the number 2. If a nested
          // value cannot be serialized, the failure is logged and an empty string stored in its
          // place.
          if (t == svc::Value::Type::kObject || t == svc::Value::Type::kArray) {
            Result<std::string> text = v.ToJSON();
            if (!text.ok()) {
              log_.Errorf("error marshaling property: %v.", k);
              v = svc::Value::String("");
            } else {
              v = svc::Value::String(*text);
            }
          }
          (void)props.Set(k, v);
        }
      }
      (void)props.Set("PartitionKey", svc::Value::String(*pk));
      (void)props.Set("RowKey", svc::Value::String(*rk));
      // The keys were set after all other properties, so the configured ones are those written
      // even when the message has its own PartitionKey or RowKey field.
      Result<std::string> json = props.ToJSON();
      if (!json.ok()) return vt::core::Errorf("error marshalling entity: %v", json.error());
      reqs[*table][*pk].push_back(Entity{*pk, *rk, std::move(*json), *tt});
      return Error();
    });
  }

  // Groups dereferences ActionType without a test, so this check has to come first. One unknown
  // kind rejects the whole batch.
  static Error CheckKinds(const WriteRequests& reqs) {
    for (const auto& t : reqs) {
      for (const auto& p : t.second) {
        for (const Entity& e : p.second) {
          if (!ActionType(e.type)) return Error("invalid transaction type");
        }
      }
    }
    return Error();
  }

  // The transactions of each partition, in message order: one ends before an entity of another
  // kind, before a second write of an entity it holds (which the service refuses within one
  // transaction), and at 100 operations. So the writes to one entity take effect in the order
  // of their messages.
  static std::vector<Group> Groups(const WriteRequests& reqs) {
    std::vector<Group> out;
    // Tables and partitions are visited in sorted key order, not in the order their messages
    // arrived; message order is kept only inside a partition.
    for (const auto& t : reqs) {
      for (const auto& p : t.second) {
        const std::vector<Entity>& ents = p.second;
        for (size_t from = 0; from < ents.size();) {
          std::set<std::string> rows;
          size_t to = from;
          // The first entity passes every test, since its type equals itself and rows is empty, so
          // each round takes at least one and the loop ends. Rows a, b, a of one kind become [0,2)
          // and [2,3); 250 distinct rows become groups of 100, 100 and 50.
          while (to < ents.size() && to - from < 100 && ents[to].type == ents[from].type &&
                 rows.insert(ents[to].rk).second) {
            ++to;
          }
          out.push_back(Group{t.first, *ActionType(ents[from].type), &ents, from, to});
          from = to;
        }
      }
    }
    return out;
  }

  // Hashes the table, the action and every entity's json in order. The partition and row keys
  // count through the json. The zero bytes keep neighbours apart, so that "ab","c" and "a","bc"
  // give different input. A retry matches only if its messages fall into the same groups as
  // before.
  static size_t Fingerprint(const Group& g) {
    std::string s = g.table + '\0' + g.action;
    for (size_t i = g.from; i < g.to; ++i) s += '\0' + (*g.ents)[i].json;
    return std::hash<std::string>()(s);
  }

  Task<Error> SubmitOnce(Context ctx, const Group& g) {
    // Shared by all writers in the process, so that requests running at the same time get
    // different boundary strings.
    static std::atomic<uint64_t> seq{0};
    std::string n = std::to_string(seq.fetch_add(1));
    std::string batch_b = "batch_" + n, change_b = "changeset_" + n;
    StorageClient::Call call;
    call.method = "POST";
    call.path = "/$batch";
    call.header.Set("Content-Type", "multipart/mixed; boundary=" + batch_b);
    call.body =
        BatchBody(*conf_.client, g.table, g.action, *g.ents, g.from, g.to, batch_b, change_b);
    Context bounded_ctx = ctx;
    vt::core::CancelFunc cancel;
    // The limit starts anew with each call, so a group that is sent twice may take up to twice the
    // timeout, plus the time to create the table.
    if (conf_.timeout.count() > 0) {
      auto b = vt::core::WithTimeout(ctx, conf_.timeout);
      bounded_ctx = b.first;
      cancel = b.second;
    }
    Result<vt::xhttp::Response> resp = co_await conf_.client->Send(bounded_ctx, std::move(call));
    if (cancel) cancel();
    if (!resp.ok()) co_return resp.error();
    // 202 says only that the batch was accepted for processing. Whether the operations succeeded
    // stands in the body, which BatchAnswerError reads.
    if (resp->status != 202) co_return conf_.client->ErrorFrom("SubmitTransaction", *resp);
    if (resp->body_error) {
      co_return vt::core::Errorf("SubmitTransaction: reading the answer: %v", resp->body_error);
    }
    co_return BatchAnswerError(resp->body, g.to - g.from);
  }

  // Sends one group, with at most one repeat after creating a missing table, and decides whether a
  // conflict on insert is really an earlier success.
  Task<Error> Submit(Context ctx, const Group& g) {
    log_.Debugf("submitting a transaction of %d %s operations to table %s", g.to - g.from, g.action,
                g.table);
    Error err = co_await SubmitOnce(ctx, g);
    const ResponseError* re = DirectResponseError(err);
    // The code is searched for in the message text, which covers a refusal of the whole request as
    // well as one reported inside the batch answer. Requiring re limits this to errors that came
    // as a response from the service.
    if (err && re && err.message().find("TableNotFound") != std::string::npos) {
      Error created = co_await CreateTable(ctx, g.table);
      if (created) co_return created;
      err = co_await SubmitOnce(ctx, g);
      // Must be taken again from the new err, or the conflict check below would judge the first
      // attempt.
      re = DirectResponseError(err);
    }
    // Only plain inserts are fingerprinted, because they are the kind that fails when repeated
    // after a commit. The 0 for other actions is never looked up or stored, as both uses test for
    // "add".
    size_t fp = g.action == "add" ? Fingerprint(g) : 0;
    if (err && re && re->Code() == "EntityAlreadyExists" && g.action == "add" &&
        committed_.Has(fp)) {
      // This very transaction was committed by an earlier attempt of the batch.
      co_return Error();
    }
    // Recorded only after the service confirmed every operation, so a failed insert cannot later
    // pass for a committed one.
    if (!err && g.action == "add") committed_.Add(fp);
    co_return err;
  }

  Task<Error> CreateTable(Context ctx, std::string table) {
    StorageClient::Call call;
    call.method = "POST";
    call.path = "/Tables";
    call.header.Set("Content-Type", "application/json");
    call.header.Set("Prefer", "return-no-content");
    Result<std::string> body = TableNameJSON(table);
    if (!body.ok()) co_return body.error();
    call.body = std::move(*body);
    Result<vt::xhttp::Response> resp = co_await conf_.client->Send(ctx, std::move(call));
    if (!resp.ok()) co_return resp.error();
    // 204 is the answer to the requested return-no-content, and 201 is the one that carries the
    // new table as its body.
    if (resp->status == 201 || resp->status == 204) co_return Error();
    Error err = conf_.client->ErrorFrom("CreateTable", *resp);
    // A conflict counts as success, so when two submissions find the same table missing and both
    // create it, the slower one still goes on to its second attempt.
    if (resp->status == 409) co_return Error();
    co_return err;
  }

  TSOConfig conf_;
  svc::Logger log_;
  CommittedInserts committed_;
};

}  // namespace

// The field names must match those newAzureTableStorage reads. The empty defaults of filter and
// select make ReadBatch leave those query options out.
svc::ConfigSpec tsiSpec() {
  svc::ConfigSpec spec = azureComponentSpec();
  spec.Beta()
      .Version("1.0.0")
      .Summary("Queries an Azure Storage Account Table, optionally with multiple filters.")
      .Description(
          "Queries an Azure Storage Account Table, optionally with multiple filters.\n\n"
          "Metadata: `table_storage_name`, `row_num`.")
      .Field(svc::NewStringField("table_name").Description("The table to read messages from."))
      .Field(svc::NewStringField("filter")
                 .Description("OData filter expression. Is not set all rows are returned. Valid "
                              "operators are `eq, ne, gt, lt, ge and le`")
                 .Default("")
                 .Advanced())
      .Field(svc::NewStringField("select")
                 .Description("Select expression using OData notation. Limits the columns on "
                              "each record to just those requested.")
                 .Default("")
                 .Advanced())
      .Field(svc::NewIntField("page_size")
                 .Description("Maximum number of records to return on each page.")
                 .Default(1000)
                 .Advanced());
  return spec;
}

// Starts from the shared account settings and adds the writer's own fields. The kinds listed here
// are the strings ActionType accepts, so a new kind has to be added in both places and in
// BatchBody.
svc::ConfigSpec tsoSpec() {
  std::vector<std::string> kinds = {"INSERT",       "INSERT_MERGE",   "INSERT_REPLACE",
                                    "UPDATE_MERGE", "UPDATE_REPLACE", "DELETE"};
  svc::ConfigSpec spec = azureComponentSpec();
  spec.Beta()
      .Version("1.0.0")
      .Summary("Stores messages in an Azure Table Storage table.")
      .Description(std::string(kShortAuthDocs) +
                   "\n\nIn order to set the `table_name`, `partition_key` and `row_key` you can "
                   "use function interpolations, which are calculated per message of a batch.\n\n"
                   "If the `properties` are not set in the config, all the `json` fields are "
                   "marshalled and stored in the table, which will be created if it does not "
                   "exist. The `object` and `array` fields are marshalled as strings.\n\n"
                   "## Performance\n\nThis output benefits from sending multiple messages in "
                   "flight in parallel (`max_in_flight`) and from sending messages in batches "
                   "(`batching`).")
      .Field(svc::NewInterpolatedStringField("table_name")
                 .Description("The table to store messages into."))
      .Field(svc::NewInterpolatedStringField("partition_key")
                 .Description("The partition key.")
                 .Default(""))
      .Field(svc::NewInterpolatedStringField("row_key").Description("The row key.").Default(""))
      .Field(svc::NewInterpolatedStringMapField("properties")
                 .Description("A map of properties to store into the table.")
                 .DefaultJSON("{}"))
      .Field(svc::NewInterpolatedStringEnumField("insert_type",
                                                 {"INSERT", "INSERT_MERGE", "INSERT_REPLACE"})
                 .Description("Type of insert operation. Valid options are `INSERT`, "
                              "`INSERT_MERGE` and `INSERT_REPLACE`")
                 .Default("")
                 .Advanced()
                 .Deprecated())
      .Field(svc::NewInterpolatedStringEnumField("transaction_type", kinds)
                 .Description("Type of transaction operation.")
                 .Default("INSERT")
                 .Advanced())
      .Field(svc::NewOutputMaxInFlightField().Description(
          "The maximum number of parallel message batches to have in flight at any given time."))
      .Field(svc::NewDurationField("timeout")
                 .Description("The maximum period to wait on an upload before abandoning it and "
                              "reattempting.")
                 .Default("5s")
                 .Advanced())
      .Field(svc::NewBatchPolicyField("batching"));
  return spec;
}

Result<std::shared_ptr<svc::BatchInput>> newAzureTableStorage(const svc::ParsedConfig& conf,
                                                              const svc::Resources& res) {
  TSIConfig c;
  VT_ASSIGN_OR_RETURN(c.client, tablesServiceClientFromParsed(conf, res.GetLogger()));
  VT_ASSIGN_OR_RETURN(c.table, conf.FieldString({"table_name"}));
  VT_ASSIGN_OR_RETURN(c.filter, conf.FieldString({"filter"}));
  VT_ASSIGN_OR_RETURN(c.select, conf.FieldString({"select"}));
  VT_ASSIGN_OR_RETURN(int64_t ps, conf.FieldInt({"page_size"}));
  c.page_size = static_cast<int32_t>(ps);
  return std::shared_ptr<svc::BatchInput>(
      std::make_shared<TableInput>(std::move(c), res.GetLogger()));
}

Result<svc::BatchOutputWithPolicy> newAzureTableStorageWriter(const svc::ParsedConfig& conf,
                                                              const svc::Resources& res) {
  TSOConfig c;
  VT_ASSIGN_OR_RETURN(c.client, tablesServiceClientFromParsed(conf, res.GetLogger()));
  VT_ASSIGN_OR_RETURN(c.table, svc::FieldInterpolatedString(conf, {"table_name"}));
  VT_ASSIGN_OR_RETURN(c.partition_key, svc::FieldInterpolatedString(conf, {"partition_key"}));
  VT_ASSIGN_OR_RETURN(c.row_key, svc::FieldInterpolatedString(conf, {"row_key"}));
  VT_ASSIGN_OR_RETURN(c.properties, svc::FieldInterpolatedStringMap(conf, {"properties"}));
  // Read as a plain string just to see whether it is set. A non-empty insert_type wins over
  // transaction_type: with INSERT_MERGE there, a transaction_type of DELETE is ignored. The chosen
  // field is then parsed as an interpolated string.
  VT_ASSIGN_OR_RETURN(std::string insert_type, conf.FieldString({"insert_type"}));
  VT_ASSIGN_OR_RETURN(c.transaction_type,
                      svc::FieldInterpolatedString(
                          conf, {insert_type.empty() ? "transaction_type" : "insert_type"}));
  VT_ASSIGN_OR_RETURN(c.timeout, conf.FieldDuration({"timeout"}));
  svc::BatchOutputWithPolicy out;
  VT_ASSIGN_OR_RETURN(out.policy, svc::FieldBatchPolicy(conf, {"batching"}));
  VT_ASSIGN_OR_RETURN(out.maxInFlight, svc::FieldMaxInFlight(conf));
  out.output = std::make_shared<TableOutput>(std::move(c), res.GetLogger());
  return out;
}

// Input and output can share a name because they are registered separately. If the input fails to
// register, the output is not attempted.
Error RegisterTable(svc::Environment& env) {
  VT_RETURN_IF_ERROR(env.RegisterBatchInput("azure_table_storage", tsiSpec(),
                                            [](const svc::ParsedConfig& conf, svc::Resources res) {
                                              return newAzureTableStorage(conf, res);
                                            }));
  return env.RegisterBatchOutput("azure_table_storage", tsoSpec(),
                                 [](const svc::ParsedConfig& conf, svc::Resources res) {
                                   return newAzureTableStorageWriter(conf, res);
                                 });
}

}  // namespace morva::impl::azure
