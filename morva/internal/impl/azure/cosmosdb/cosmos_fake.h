/*
 * An in-process HTTP server hands each request to Serve, which filters by path, method and
 * signature, records what passes, and then calls Batch or Query unless AnswerWith has set a fixed
 * answer. Both work on docs_, keyed first by the raw text of the partition key header and then by
 * document id, so a test calling Put or Docs has to use the header text the client sends, such as
 * ["reef"]. Batch and Query take no lock themselves: they rely on Serve holding mu_.
 */
#pragma once

// A small fake of the Cosmos DB REST API for one container, on a free loopback port: it checks
// every request's master-key signature, runs transactional batches atomically (a failing
// operation leaves nothing written), applies patch operations to top-level paths, pages query
// results by the requested item count, and records what it was sent.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/impl/azure/cosmosdb/cosmosdb.h"
#include "pkg/xhttp/test_util.h"

namespace morva::impl::azure::cosmosdb::testing {

class CosmosFake {
 public:
  // One request that passed the signature check, in the form the tests compare: header values and
  // body exactly as they arrived.
  struct Seen {
    std::string partition_key, body, prefer;
    bool batch = false;
  };

  // The key is the raw HMAC key, already decoded from base64. The server starts last, after the
  // handler is in place, so no request can find it missing.
  CosmosFake(std::string db, std::string coll, std::string key)
      : db_(std::move(db)), coll_(std::move(coll)), key_(std::move(key)) {
    server_.mux().Handle(
        "/",
        [this](const vt::core::Context&,
               const vt::xhttp::Request& req) -> vt::core::Task<vt::xhttp::Response> {
          vt::xhttp::Response r = Serve(req);
          co_return r;
        });
    server_.Start();
  }

  std::string Endpoint() const { return server_.URL(""); }
  // Returns a copy made under the lock, so a test can walk it while further requests arrive.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The stored document of a partition (its JSON text) by id.
  std::map<std::string, std::string> Docs(const std::string& pk_header) {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> out;
    for (const auto& kv : docs_[pk_header]) {
      vt::core::Result<std::string> j = kv.second.ToJSON();
      // A document that cannot be serialised shows up with empty text instead of being left out.
      out[kv.first] = j.ok() ? *j : "";
    }
    return out;
  }
  // The JSON must parse, because the result is used without a check. The partition is created on
  // first use.
  void Put(const std::string& pk_header, const std::string& id, const std::string& json) {
    std::lock_guard lock(mu_);
    docs_[pk_header][id] = *svc::Value::FromJSON(json);
  }
  // From now on every signed request is answered with this status, body and continuation, as a
  // misbehaving service would answer.
  void AnswerWith(int status, std::string body, std::string continuation = "") {
    // The scripted answer replaces Batch and Query but not the checks before them: a wrong path
    // still gets 404, a wrong signature 401.
    std::lock_guard lock(mu_);
    scripted_ = Answer(status, std::move(body));
    if (!continuation.empty()) scripted_->header.Set("X-Ms-Continuation", continuation);
  }

 private:
  using Docs_t = std::map<std::string, std::map<std::string, svc::Value>>;

  static vt::xhttp::Response Answer(int status, std::string body) {
    vt::xhttp::Response r;
    r.status = status;
    r.body = std::move(body);
    r.header.Set("X-Ms-Activity-Id", "activity-1");
    r.header.Set("X-Ms-Request-Charge", "2.5");
    return r;
  }

  vt::xhttp::Response Serve(const vt::xhttp::Request& req) {
    std::string link = "dbs/" + db_ + "/colls/" + coll_;
    if (req.path != "/" + link + "/docs" || req.method != "POST") return Answer(404, "{}");
    std::string date = req.header.Get("X-Ms-Date");
    // Recomputes the signature from the date header the client sent, with the same function the
    // client uses. This shows that key, link and date agree between header and signature, not that
    // the function itself is right.
    if (req.header.Get("Authorization") !=
        MasterKeyAuthorization(key_, "POST", "docs", link, date)) {
      return Answer(401, R"({"code":"Unauthorized","message":"bad signature"})");
    }
    std::lock_guard lock(mu_);
    Seen s;
    s.partition_key = req.header.Get("X-Ms-Documentdb-Partitionkey");
    s.body = req.body;
    s.prefer = req.header.Get("Prefer");
    s.batch = req.header.Get("X-Ms-Cosmos-Is-Batch-Request") == "True";
    // Recorded before a scripted answer is returned, so scripted exchanges appear in Requests too,
    // while those refused with 404 or 401 do not.
    seen_.push_back(s);
    if (scripted_) return *scripted_;
    if (s.batch) return Batch(s.partition_key, req.body);
    return Query(s.partition_key, req);
  }

  // The SQL text is not evaluated: a query returns the whole partition in id order. The
  // continuation is an index into that order, so a document added between two pages can shift it.
  vt::xhttp::Response Query(const std::string& pk, const vt::xhttp::Request& req) {
    int max = std::atoi(req.header.Get("X-Ms-Max-Item-Count").c_str());
    size_t from = static_cast<size_t>(std::atoi(req.header.Get("X-Ms-Continuation").c_str()));
    std::vector<svc::Value> all;
    for (const auto& kv : docs_[pk]) all.push_back(kv.second);
    // With 5 documents and a limit of 2, the pages cover 0-2, 2-4 and 4-5 and carry the
    // continuations 2, 4 and none. A limit of -1, or none, returns everything from the start index
    // on.
    size_t to = max > 0 ? std::min(all.size(), from + static_cast<size_t>(max)) : all.size();
    svc::Value docs = svc::Value::Array();
    for (size_t i = from; i < to; ++i) (void)docs.Append(all[i]);
    svc::Value body = svc::Value::Object();
    (void)body.Set("Documents", docs);
    vt::xhttp::Response r = Answer(200, *body.ToJSON());
    if (to < all.size()) r.header.Set("X-Ms-Continuation", std::to_string(to));
    return r;
  }

  // Works on its own copy of the document, so a step that fails midway leaves the caller's
  // document as it was.
  static std::pair<int, std::optional<svc::Value>> Patch(svc::Value doc, const svc::Value& body) {
    std::optional<svc::Value> ops = body.Get("operations");
    for (size_t i = 0; ops && i < ops->Len(); ++i) {
      svc::Value op = *ops->At(i);
      std::string name = op.Get("op")->GetString().value_or("");
      // Drops the leading slash, so /diet becomes the key diet. The path must not be empty, as
      // substr(1) would throw on it.
      std::string path = op.Get("path")->GetString().value_or("").substr(1);
      std::optional<svc::Value> value = op.Get("value");
      if (name == "add" || name == "set") {
        (void)doc.Set(path, *value);
      } else if (name == "replace" || name == "remove") {
        if (!doc.Get(path)) return {400, std::nullopt};
        if (name == "replace") (void)doc.Set(path, *value);
        if (name == "remove") doc.Delete(path);
      } else if (name == "incr") {
        std::optional<svc::Value> cur = doc.Get(path);
        // An absent field counts as 0: incrementing it by 3 stores 3.
        int64_t base = cur ? cur->GetInt().value_or(0) : 0;
        (void)doc.Set(path, svc::Value::Int(base + *value->GetInt()));
      } else {
        return {400, std::nullopt};
      }
    }
    return {200, doc};
  }

  vt::xhttp::Response Batch(const std::string& pk, const std::string& body) {
    vt::core::Result<svc::Value> ops = svc::Value::FromJSON(body);
    if (!ops.ok()) return Answer(400, R"({"code":"BadRequest","message":"not JSON"})");
    std::map<std::string, svc::Value> docs = docs_[pk];  // committed only when all succeed
    std::vector<std::pair<int, std::optional<svc::Value>>> results;
    bool failed = false;
    for (size_t i = 0; i < ops->Len(); ++i) {
      svc::Value op = *ops->At(i);
      std::string type = op.Get("operationType")->GetString().value_or("");
      std::optional<svc::Value> res = op.Get("resourceBody");
      std::string id = op.Get("id") ? op.Get("id")->GetString().value_or("") : "";
      // An id inside the document wins over the one given beside the operation.
      if (res && res->Get("id") && res->Get("id")->GetString()) id = *res->Get("id")->GetString();
      std::pair<int, std::optional<svc::Value>> r{400, std::nullopt};
      bool exists = docs.count(id) > 0;
      if (type == "Create") {
        r = exists ? std::make_pair(409, std::optional<svc::Value>()) : std::make_pair(201, res);
      } else if (type == "Upsert") {
        r = {exists ? 200 : 201, res};
      } else if (type == "Replace") {
        r = exists ? std::make_pair(200, res) : std::make_pair(404, std::optional<svc::Value>());
      } else if (type == "Read") {
        r = exists ? std::make_pair(200, std::optional<svc::Value>(docs[id]))
                   : std::make_pair(404, std::optional<svc::Value>());
      } else if (type == "Delete") {
        r = {exists ? 204 : 404, std::nullopt};
      } else if (type == "Patch") {
        r = exists ? Patch(docs[id], *res) : std::make_pair(404, std::optional<svc::Value>());
      }
      if (r.first >= 400) failed = true;
      // Later operations are still evaluated after a failure, so that each gets a status, but
      // nothing more is applied to the working copy.
      if (!failed) {
        if (type == "Delete")
          docs.erase(id);
        else if (r.second && type != "Read")
          docs[id] = *r.second;
      }
      results.push_back(r);
    }
    svc::Value out = svc::Value::Array();
    for (const auto& r : results) {
      svc::Value item = svc::Value::Object();
      // Operations that would have passed are reported as 424 once another has failed: a good
      // Create followed by a duplicate one gives 424 and 409 under an overall 207.
      int status = failed && r.first < 400 ? 424 : r.first;
      (void)item.Set("statusCode", svc::Value::Int(status));
      (void)item.Set("requestCharge", svc::Value::Float(1.5));
      if (!failed && r.second) (void)item.Set("resourceBody", *r.second);
      (void)out.Append(item);
    }
    if (!failed) docs_[pk] = std::move(docs);
    return Answer(failed ? 207 : 200, *out.ToJSON());
  }

  std::string db_, coll_, key_;
  vt::xhttp::testing::TestServer server_;
  // Guards seen_, docs_ and scripted_, which the test and the request handler both use.
  std::mutex mu_;
  std::vector<Seen> seen_;
  Docs_t docs_;
  std::optional<vt::xhttp::Response> scripted_;
};

}  // namespace morva::impl::azure::cosmosdb::testing
