/*
 * Turns statements into request frames, sends them over one connection per node and decodes the
 * answers. The public calls build a Request and pass it to run, which takes the nodes in turn,
 * gets a connection from connFor and retries by the configured policy; resultOf then reads the
 * frame that comes back. The session's mu_ guards the node list, the turn counter, the prepared
 * cache and the closed flag, while each host's own mutex guards its connection. Where both are
 * held, the host's is taken first, and neither is held across a co_await.
 */
#include "morva/internal/impl/cassandra/session.h"

#include "morva/internal/impl/cassandra/conn.h"
#include "morva/internal/impl/cassandra/values.h"
#include "pkg/core/sprintf.h"
#include "pkg/xnet/hostport.h"

namespace morva::impl::cassandra {

using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// One node. The host and port are set before the node is shared and stay as they are; mu guards
// conn and connecting. The connecting flag marks an open in progress, so that a second caller does
// not start another.
struct Session::Host {
  std::string host, port;
  std::mutex mu;
  std::shared_ptr<Conn> conn;
  bool connecting = false;
  std::string address() const { return host + ":" + port; }
};

// A request as the retry loop sends it.
struct Session::Request {
  Opcode op = Opcode::kQuery;
  std::string body;
  // The statement text of a prepared id the request uses: a node that answers "unprepared"
  // gets it prepared and the request again.
  std::string prepared_text;
};

namespace {

// An address that does not split into host and port is taken whole as the host, with the cluster's
// default port.
std::shared_ptr<Session::Host> hostOf(const std::string& address, int default_port) {
  auto h = std::make_shared<Session::Host>();
  Result<std::pair<std::string, std::string>> hp = vt::xnet::SplitHostPort(address);
  if (hp.ok()) {
    h->host = hp->first;
    h->port = hp->second;
  } else {
    h->host = address;
    h->port = std::to_string(default_port);
  }
  return h;
}

// The frame's error, or the decoded result.
Result<QueryResult> resultOf(const Frame& f) {
  VT_ASSIGN_OR_RETURN(std::string_view body, PayloadOf(f));
  if (f.opcode == Opcode::kError) return ErrorOfBody(body);
  if (f.opcode != Opcode::kResult) {
    return Errorf("cql: unexpected response 0x%02x", static_cast<int>(f.opcode));
  }
  return DecodeResult(body);
}

// Converts each value to the type of the marker at the same position. The counts must match
// exactly, and the first value that does not convert fails the whole list, so no request goes out
// with part of its values.
Result<std::vector<BoundValue>> bindValues(const Prepared& p,
                                           const std::vector<value::Value>& args) {
  if (args.size() != p.bind.size()) {
    return Errorf("cql: the statement has %d bind markers, but %d values were given", p.bind.size(),
                  args.size());
  }
  std::vector<BoundValue> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    genericValue g{args[i]};
    Result<BoundValue> b = g.MarshalCQL(p.bind[i].type);
    if (!b.ok()) return b.error();
    out.push_back(std::move(*b));
  }
  return out;
}

Result<Page> decodeRows(const Rows& rows) {
  // Without metadata the cells have neither names nor types to decode by.
  if (rows.meta.no_metadata) return Error("cql: rows without their column metadata");
  Page page;
  size_t cols = rows.meta.columns.size();
  // A value per byte of the rows, beyond an allowance for the fields stored values may lack.
  size_t budget = 65536;
  // Each cell adds its 4-byte length prefix and its bytes, a null just the prefix: a 10-byte cell
  // and a null raise the budget to 65536 + 14 + 4 = 65554.
  for (const std::optional<std::string_view>& cell : rows.cells)
    budget += 4 + (cell ? cell->size() : 0);
  page.rows.reserve(rows.count);
  for (size_t i = 0; i < rows.count; ++i) {
    value::Object row;
    for (size_t c = 0; c < cols; ++c) {
      const ColumnSpec& spec = rows.meta.columns[c];
      // The cells are one flat array, row after row: with 3 columns, row 2, column 1 is cells[7].
      const std::optional<std::string_view>& cell = rows.cells[i * cols + c];
      value::Value v;
      if (cell) {
        Result<value::Value> d = Unmarshal(spec.type, *cell, budget);
        if (!d.ok()) return Errorf("decoding column %s: %v", spec.name, d.error());
        v = std::move(*d);
      }
      // A null cell still gets its key, with a default value. If two columns share a name, the
      // later one wins.
      row.insert_or_assign(value::Bytes(spec.name), std::move(v));
    }
    page.rows.push_back(value::Value::MakeObject(std::move(row)));
  }
  page.paging_state = rows.meta.paging_state;
  return page;
}

// The rows of a page as row objects; running out of memory is an error of the page.
Result<Page> pageOf(const Rows& rows) {
  try {
    return decodeRows(rows);
  } catch (const std::bad_alloc&) {
    return Error("cql: out of memory decoding a page of rows");
  }
}

bool unprepared(const Error& err) {
  const ServerError* e = AsServerError(err);
  return e && e->code == kErrUnprepared;
}

}  // namespace

Session::~Session() { Close(); }

Task<Result<std::shared_ptr<Session>>> Session::Open(Context ctx, ClusterConfig cfg) {
  // The constructor is private, out of reach for std::make_shared, hence the plain new.
  std::shared_ptr<Session> s(new Session(std::move(cfg)));
  if (s->cfg_.hosts.empty()) co_return Error("no hosts provided");
  for (const std::string& a : s->cfg_.hosts) s->hosts_.push_back(hostOf(a, s->cfg_.port));
  std::vector<std::string> failures;
  size_t up = 0;
  // Nodes are tried one after another and a single success is enough. An unreachable node stays in
  // hosts_, so later requests try it again.
  for (size_t i = 0; i < s->hosts_.size(); ++i) {
    std::shared_ptr<Host> h = s->hosts_[i];
    Result<std::shared_ptr<Conn>> c = co_await s->connFor(ctx, h);
    if (c.ok()) {
      ++up;
      continue;
    }
    // A refused login fails the session whatever other nodes say.
    if (AsServerError(c.error())) co_return c.error();
    failures.push_back(c.error().message());
  }
  if (up == 0) {
    std::string text = "no connections were made when creating the session";
    for (const std::string& f : failures) text += ": " + f;
    co_return Error(text);
  }
  if (!s->cfg_.disable_initial_host_lookup) {
    // Without the peer list the session still works with the configured nodes.
    Error ignored = co_await s->lookupPeers(ctx);
    (void)ignored;
  }
  co_return s;
}

// Adds the peers that one node lists to hosts_ and tries to connect to each new one. The query
// goes through run like any other, so hosts_ must already hold the configured nodes. The rows read
// here carry no port, so peers get that of the first configured node.
Task<Error> Session::lookupPeers(Context ctx) {
  auto req = std::make_shared<Request>();
  QueryParams p;
  p.consistency = Consistency::kOne;
  req->body = QueryBody("SELECT peer, rpc_address FROM system.peers", p);
  Result<Frame> f = co_await run(ctx, req);
  if (!f.ok()) co_return f.error();
  Result<QueryResult> r = resultOf(*f);
  if (!r.ok()) co_return r.error();
  if (r->kind != ResultKind::kRows) co_return Error();
  const Rows& rows = r->rows;
  size_t cols = rows.meta.columns.size();
  std::string port = hosts_.empty() ? std::to_string(cfg_.port) : hosts_[0]->port;
  for (size_t i = 0; i < rows.count; ++i) {
    std::optional<value::Value> addr;
    for (size_t c = 0; c < cols; ++c) {
      const ColumnSpec& spec = rows.meta.columns[c];
      const std::optional<std::string_view>& cell = rows.cells[i * cols + c];
      if (!cell || spec.type.id != TypeID::kInet) continue;
      // The rpc_address wins whatever the column order: peer counts only while no address has been
      // found, and a later rpc_address overwrites it.
      if (spec.name != "rpc_address" && !(spec.name == "peer" && !addr)) continue;
      Result<value::Value> v = Unmarshal(spec.type, *cell);
      if (v.ok()) addr = std::move(*v);
    }
    if (!addr || !addr->is(value::Kind::kString)) continue;
    std::string ip(addr->str().view());
    // A wildcard address says where a node listens, not where to reach it, so such a peer is left
    // out.
    if (ip == "0.0.0.0" || ip == "::") continue;
    std::shared_ptr<Host> h = std::make_shared<Host>();
    h->host = ip;
    h->port = port;
    bool known = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& k : hosts_) known = known || (k->host == h->host && k->port == h->port);
      if (!known) hosts_.push_back(h);
    }
    if (!known) {
      Result<std::shared_ptr<Conn>> c = co_await connFor(ctx, h);
      (void)c;  // an unreachable peer is tried again when a query reaches it
    }
  }
  co_return Error();
}

// Returns a copy made under the lock, so a caller can walk it across awaits while nodes are added.
std::vector<std::shared_ptr<Session::Host>> Session::hosts() const {
  std::lock_guard<std::mutex> l(mu_);
  return hosts_;
}

std::vector<std::string> Session::Hosts() const {
  std::vector<std::string> out;
  for (const auto& h : hosts()) out.push_back(h->address());
  return out;
}

// Returns the node's live connection or opens one, in three steps: claim the open under the host's
// lock, connect with no lock held, then lock again to store the result. A caller that meets an
// open already in progress gets an error instead of waiting, and run then passes on to another
// node.
Task<Result<std::shared_ptr<Conn>>> Session::connFor(Context ctx, std::shared_ptr<Host> h) {
  {
    std::lock_guard<std::mutex> l(h->mu);
    if (h->conn && h->conn->Alive()) co_return h->conn;
    if (h->connecting) co_return Errorf("cql: connection to %s is being opened", h->address());
    {
      std::lock_guard<std::mutex> sl(mu_);
      if (closed_) co_return Error("cql: session closed");
    }
    h->connecting = true;
  }
  // Awaited without a lock, because a std::mutex must be released by the thread that took it and
  // the coroutine may resume on another.
  Result<std::shared_ptr<Conn>> c = co_await Conn::Open(ctx, h->host, h->port, cfg_);
  bool closed;
  {
    std::lock_guard<std::mutex> sl(mu_);
    closed = closed_;
  }
  std::lock_guard<std::mutex> l(h->mu);
  // Cleared on failure as well, or the node would turn away every later caller.
  h->connecting = false;
  if (!c.ok()) co_return c.error();
  // When Close ran during the open it found no connection here to close, so the new one is closed
  // instead of stored.
  if (closed) {
    (*c)->Close();
    co_return Error("cql: session closed");
  }
  h->conn = *c;
  co_return *c;
}

// Wall-clock time in microseconds, the unit Cassandra uses for write timestamps. With nullopt the
// request carries none and the server assigns its own.
std::optional<int64_t> Session::timestamp() const {
  if (!cfg_.default_timestamp) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(
             cfg_.clock->WallNow().time_since_epoch())
      .count();
}

// Sends the request until a frame that is not an error arrives, the policy gives up or the context
// ends. The shared counter makes successive requests start on successive nodes: with 3 nodes, a
// start of 4 means plan[1]. Two counts are kept apart: attempts for requests that failed, and
// skipped for nodes passed over in a row without a connection.
Task<Result<Frame>> Session::run(Context ctx, std::shared_ptr<Request> req) {
  std::vector<std::shared_ptr<Host>> plan = hosts();
  size_t at;
  {
    std::lock_guard<std::mutex> l(mu_);
    at = next_++;
  }
  int64_t attempts = 0;
  size_t skipped = 0;
  bool reprepared = false;
  Error last;
  while (true) {
    if (ctx.IsDone()) co_return ctx.Err();
    std::shared_ptr<Host> h = plan[at % plan.size()];
    Result<std::shared_ptr<Conn>> c = co_await connFor(ctx, h);
    if (!c.ok()) {
      // A node without a connection is passed over; the query fails once every node was.
      last = c.error();
      // Passing over a node costs neither an attempt nor a wait, and any connection obtained
      // resets the count.
      if (++skipped >= plan.size()) co_return Errorf("cql: no hosts available: %v", last);
      ++at;
      continue;
    }
    skipped = 0;
    Result<Frame> f = co_await (*c)->Request(ctx, req->op, req->body, cfg_.timeout, *cfg_.clock);
    Error err;
    if (!f.ok()) {
      err = f.error();
    } else if (f->opcode == Opcode::kError) {
      Result<std::string_view> body = PayloadOf(*f);
      err = body.ok() ? ErrorOfBody(*body) : body.error();
      // Done at most once per run. On success the loop sends the same body to the same node, with
      // no attempt counted. That body still holds the earlier id, so this relies on nodes giving
      // equal text an equal id.
      if (unprepared(err) && !req->prepared_text.empty() && !reprepared) {
        reprepared = true;
        std::string prepare = PrepareBody(req->prepared_text);
        Result<Frame> pf = co_await (*c)->Request(ctx, Opcode::kPrepare, std::move(prepare),
                                                  cfg_.timeout, *cfg_.clock);
        Result<QueryResult> pr = pf.ok() ? resultOf(*pf) : Result<QueryResult>(pf.error());
        if (pr.ok()) continue;
        err = pr.error();
      }
    } else {
      co_return std::move(*f);
    }
    if (ctx.IsDone()) co_return ctx.Err();
    ++attempts;
    // Here attempts counts failures: with NumRetries at 3, the first three may be followed by
    // another try and the fourth is returned.
    if (!cfg_.retry.Attempt(attempts)) co_return err;
    RetryType rt = cfg_.retry.GetRetryType(err);
    if (rt != RetryType::kRetry && rt != RetryType::kRetryNextHost) co_return err;
    vt::core::Duration nap = getExponentialTime(cfg_.retry.Min, cfg_.retry.Max, attempts);
    Error slept = co_await vt::core::Sleep(ctx, nap, *cfg_.clock);
    if (slept) co_return slept;
    // For kRetry the position stays, so the same node is asked again.
    if (rt == RetryType::kRetryNextHost) ++at;
  }
}

// Looks the statement up by its exact text and asks a node on a miss. The lock is not held during
// the request, so two callers may both miss and both prepare; the later entry replaces the earlier
// one, which lives on through its shared_ptr. Failures are not cached.
Task<Result<std::shared_ptr<const Prepared>>> Session::prepare(Context ctx, std::string query) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = prepared_.find(query);
    if (it != prepared_.end()) co_return it->second;
  }
  auto req = std::make_shared<Request>();
  req->op = Opcode::kPrepare;
  req->body = PrepareBody(query);
  Result<Frame> f = co_await run(ctx, req);
  if (!f.ok()) co_return f.error();
  Result<QueryResult> r = resultOf(*f);
  if (!r.ok()) co_return r.error();
  if (r->kind != ResultKind::kPrepared) co_return Error("cql: PREPARE answered without an id");
  auto p = std::make_shared<const Prepared>(std::move(r->prepared));
  std::lock_guard<std::mutex> l(mu_);
  prepared_[query] = p;
  co_return p;
}

Task<Result<Page>> Session::QueryPage(Context ctx, std::string query,
                                      std::optional<std::string> paging_state) {
  auto req = std::make_shared<Request>();
  QueryParams p;
  p.consistency = cfg_.consistency;
  p.page_size = cfg_.page_size;
  p.paging_state = std::move(paging_state);
  req->body = QueryBody(query, p);
  Result<Frame> f = co_await run(ctx, req);
  if (!f.ok()) co_return f.error();
  Result<QueryResult> r = resultOf(*f);
  if (!r.ok()) co_return r.error();
  // A statement that yields no rows gives an empty page without paging state, which an Iter takes
  // as the end.
  if (r->kind != ResultKind::kRows) co_return Page();
  co_return pageOf(r->rows);
}

Task<Error> Session::Exec(Context ctx, std::string query, std::vector<value::Value> args,
                          Consistency consistency) {
  QueryParams p;
  p.consistency = consistency;
  p.timestamp = timestamp();
  // Only success or failure is used here, so the server may leave the column metadata out.
  p.skip_metadata = true;
  auto req = std::make_shared<Request>();
  if (args.empty()) {
    req->body = QueryBody(query, p);
    Result<Frame> f = co_await run(ctx, req);
    if (!f.ok()) co_return f.error();
    // Decoding the answer turns a malformed one into an error; the decoded result itself is
    // dropped.
    co_return resultOf(*f).error();
  }
  Result<std::shared_ptr<const Prepared>> prep = co_await prepare(ctx, query);
  if (!prep.ok()) co_return prep.error();
  Result<std::vector<BoundValue>> values = bindValues(**prep, args);
  if (!values.ok()) co_return values.error();
  p.values = std::move(*values);
  req->op = Opcode::kExecute;
  req->body = ExecuteBody((*prep)->id, p);
  // Lets run prepare the text on a node that does not know the id.
  req->prepared_text = query;
  Result<Frame> f = co_await run(ctx, req);
  if (!f.ok()) co_return f.error();
  co_return resultOf(*f).error();
}

Task<Error> Session::Batch(Context ctx, BatchType type, std::string query,
                           std::vector<std::vector<value::Value>> args, Consistency consistency) {
  // The protocol counts a batch's statements in 16 bits; a wrapped count would be read as a
  // batch of its first few statements.
  if (args.size() > kMaxBatchStatements) {
    co_return Errorf("cql: a batch of %d statements exceeds the protocol's %d", args.size(),
                     kMaxBatchStatements);
  }
  // One non-empty list makes every entry a prepared one. An empty list among them is then held to
  // the marker count as well, and fails in bindValues if the statement has markers.
  bool needs_prepare = false;
  for (const auto& a : args) needs_prepare = needs_prepare || !a.empty();
  std::vector<BatchEntry> entries;
  entries.reserve(args.size());
  std::shared_ptr<const Prepared> prep;
  if (needs_prepare) {
    Result<std::shared_ptr<const Prepared>> pr = co_await prepare(ctx, query);
    if (!pr.ok()) co_return pr.error();
    prep = *pr;
  }
  for (const auto& a : args) {
    BatchEntry e;
    if (prep) {
      e.prepared = true;
      e.query_or_id = prep->id;
      Result<std::vector<BoundValue>> values = bindValues(*prep, a);
      if (!values.ok()) co_return values.error();
      e.values = std::move(*values);
    } else {
      e.query_or_id = query;
    }
    entries.push_back(std::move(e));
  }
  auto req = std::make_shared<Request>();
  req->op = Opcode::kBatch;
  req->body = BatchBody(type, entries, consistency, timestamp());
  if (prep) req->prepared_text = query;
  Result<Frame> f = co_await run(ctx, req);
  if (!f.ok()) co_return f.error();
  co_return resultOf(*f).error();
}

// Sets the flag first, so that connFor starts no new connection, then takes each connection out
// under its host's lock and closes it after releasing that lock. Calling it again, as the
// destructor does, finds nothing left to close.
void Session::Close() {
  std::vector<std::shared_ptr<Host>> hs;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    hs = hosts_;
  }
  for (const auto& h : hs) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> l(h->mu);
      c = std::move(h->conn);
    }
    if (c) c->Close();
  }
}

Task<Result<std::optional<value::Value>>> Iter::Next(Context ctx) {
  // A loop, since a fetched page may be empty and still carry the state for another. The end is a
  // fetched page with no state; done_ then makes every later call return nothing.
  while (pos_ >= page_.rows.size()) {
    if (done_ || (started_ && !page_.paging_state)) {
      done_ = true;
      co_return std::optional<value::Value>();
    }
    // Copied rather than moved, so page_ keeps its state if the fetch fails.
    std::optional<std::string> state = page_.paging_state;
    // A failed fetch leaves the position as it was: the next call asks for the same page.
    Result<Page> p = co_await s_->QueryPage(ctx, query_, std::move(state));
    if (!p.ok()) co_return p.error();
    started_ = true;
    page_ = std::move(*p);
    pos_ = 0;
  }
  co_return std::optional<value::Value>(std::move(page_.rows[pos_++]));
}

}  // namespace morva::impl::cassandra
