#include "tavix/server/http_service.h"

#include <charconv>

#include "pkg/compression/compression.h"
#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/agentpool.pb.h"
#include "pkg/stream/pb/agentpool_envelope.h"
#include "pkg/stream/pb/envelope.h"
#include "pkg/stream/pb/rsm.pb.h"
#include "pkg/xhttp/compression.h"
#include "pkg/xhttp/proto_over_http.h"
#include "tavix/server/account_api.h"
#include "tavix/server/blocking.h"
#include "tavix/server/console.h"

namespace tavix::server {

namespace core = vt::core;
namespace xhttp = vt::xhttp;
using core::Task;

struct HTTPService::State {
  ControlPlane* cp;
  HTTPOptions opts;
  // Agent keys checked before, by their hash; emptied whenever the control plane has revoked
  // keys since (`revocations` is its count as of the keys held).
  std::mutex mu;
  std::unordered_map<std::string, std::string> known_keys;
  uint64_t revocations = 0;
};

namespace {

constexpr uint64_t kMaxLogBatchBytes = uint64_t{8} << 20;

xhttp::Response Text(int status, std::string body) {
  return xhttp::TextResponse(status, std::move(body));
}

xhttp::Response Proto(const google::protobuf::Message& m) {
  xhttp::Response r;
  r.status = 200;
  r.header.Set("Content-Type", "application/protobuf");
  r.body = m.SerializeAsString();
  return r;
}

// What every call passes first: the method, the key, the cluster, the budget and the body.
struct Checked {
  std::optional<xhttp::Response> refusal;
  std::string vci;
  core::TimePoint deadline;
  std::string body;
};

Task<Checked> Check(std::shared_ptr<HTTPService::State> st, const xhttp::Request& req) {
  Checked c;
  auto refuse = [&](int status, std::string text) {
    c.refusal = Text(status, std::move(text));
    return c;
  };
  if (req.method != "POST") co_return refuse(405, "method not allowed");
  const std::string key = req.header.Get(xhttp::VellumtideApiKeyHeader);
  if (key.empty()) co_return refuse(401, "missing agent key");
  const std::string hash = store::HashAgentKey(key);
  std::optional<std::string> vci;
  // Read before the store is asked, so that a key revoked during the lookup is not remembered.
  const uint64_t revocations = st->cp->agent_key_revocations();
  {
    std::lock_guard lock(st->mu);
    if (st->revocations != revocations) {
      st->known_keys.clear();
      st->revocations = revocations;
    }
    if (auto it = st->known_keys.find(hash); it != st->known_keys.end()) vci = it->second;
  }
  if (!vci) {
    ControlPlane* cp = st->cp;
    std::optional<core::Result<std::optional<std::string>>> found;
    auto lookup = [&] { found = cp->store().VirtualClusterForKey(key); };
    co_await Blocking(lookup);
    if (!found->ok()) co_return refuse(500, "error checking the agent key");
    if (!(*found)->has_value()) co_return refuse(401, "invalid agent key");
    vci = ***found;
    std::lock_guard lock(st->mu);
    if (st->revocations == revocations && cp->agent_key_revocations() == revocations) {
      st->known_keys[hash] = *vci;
    }
  }
  const std::string asked = req.header.Get("vellumtide-virtual-cluster-id");
  if (!asked.empty() && asked != *vci) {
    co_return refuse(403, "the agent key does not belong to virtual cluster " + asked);
  }
  c.vci = *vci;

  core::Duration budget = st->opts.default_budget;
  if (auto t = req.header.Find("vellumtide-timeout-ms")) {
    int64_t ms = 0;
    auto r = std::from_chars(t->data(), t->data() + t->size(), ms);
    if (r.ec != std::errc() || r.ptr != t->data() + t->size()) {
      co_return refuse(400, "invalid vellumtide-timeout-ms: " + *t);
    }
    if (ms <= 0) co_return refuse(504, "the request's time budget is spent");
    // Capped in milliseconds: a budget of centuries would overflow in the clock's unit.
    const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(st->opts.max_budget);
    budget =
        ms < max_ms.count() ? core::Duration(std::chrono::milliseconds(ms)) : st->opts.max_budget;
  }
  c.deadline = st->cp->clock().Now() + budget;

  const std::string enc = req.header.Get("Content-Encoding");
  if (enc.empty() || enc == "identity") {
    if (req.body.size() > st->opts.max_body_bytes) co_return refuse(413, "request body too large");
    c.body = req.body;
  } else if (enc == "gzip") {
    std::string out;
    if (core::Error e =
            vt::compression::Gzip().Decompress(out, req.body, st->opts.max_body_bytes)) {
      co_return refuse(400, "error decompressing the request body: " + e.message());
    }
    c.body = std::move(out);
  } else {
    co_return refuse(415, "unsupported Content-Encoding " + enc);
  }
  co_return c;
}

// How long before its deadline a waiting JoinGroup or SyncGroup is answered, so that the answer
// reaches the agent in time.
constexpr core::Duration kAnswerMargin = std::chrono::seconds(1);

// An agent polling a join or sync that is not ready sleeps the recommended interval before it
// asks again, so a group would form only at the first poll after it is ready. The answer is
// held instead: looked at again every kGroupPollStep until the member's join or sync has
// completed (or failed), for at most kGroupPollHold and never past the request's deadline.
constexpr core::Duration kGroupPollStep = std::chrono::milliseconds(25);
constexpr core::Duration kGroupPollHold = std::chrono::seconds(2);

bool PollsAgain(const streampb::Response& resp) {
  if (resp.has_error()) return false;
  if (resp.has_join_group()) {
    return resp.join_group().poll_state().state() == streampb::PollState::POLL_AGAIN;
  }
  if (resp.has_sync_group()) {
    return resp.sync_group().poll_state().state() == streampb::PollState::POLL_AGAIN;
  }
  return false;
}

Task<void> HoldGroupPoll(ControlPlane* cp, core::Context ctx, std::string vci,
                         std::shared_ptr<streampb::Request> env, core::TimePoint deadline,
                         streampb::Response* resp) {
  if (cp->groups() == nullptr || !(env->has_join_group() || env->has_sync_group())) co_return;
  const core::TimePoint until =
      std::min(cp->clock().Now() + kGroupPollHold, deadline - kAnswerMargin);
  while (PollsAgain(*resp) && cp->clock().Now() + kGroupPollStep < until) {
    if (core::Error e = co_await core::Sleep(ctx, kGroupPollStep, cp->clock())) co_return;
    if (env->has_join_group()) {
      // The member's ID is the one the first answer gave (a new member came without one).
      streampb::JoinGroupResponse ready;
      const std::string member = resp->join_group().member_id();
      bool done = false;
      auto peek = [&] {
        done = cp->groups()->JoinReady(vci, env->join_group().group_id(), member, &ready);
      };
      co_await Blocking(peek);
      if (done) *resp->mutable_join_group() = std::move(ready);
    } else {
      // A sync is the same question asked again: it changes nothing the first did not.
      streampb::Response again;
      auto ask = [&] { again = cp->HandleStream(vci, *env, deadline); };
      co_await Blocking(ask);
      if (!PollsAgain(again)) *resp = std::move(again);
    }
  }
}

// Whether a call holds a forwarded ListOffsets, which may read record times from the buckets.
bool ReadsBuckets(const streampb::Request& env) {
  constexpr int32_t kListOffsets = 2;
  if (env.has_kafka()) return env.kafka().key() == kListOffsets;
  for (const auto& kr : env.kafka_batch().kafkarequests()) {
    if (kr.key() == kListOffsets) return true;
  }
  return false;
}

Task<xhttp::Response> ServeStream(std::shared_ptr<HTTPService::State> st, core::Context ctx,
                                  const xhttp::Request& req) {
  Checked c = co_await Check(st, req);
  if (c.refusal) co_return std::move(*c.refusal);
  auto env = std::make_shared<streampb::Request>();
  if (!env->ParseFromString(c.body))
    co_return Text(400, "error unmarshaling streampb.Request message");
  ControlPlane* cp = st->cp;
  std::string vci = c.vci;
  core::TimePoint deadline = c.deadline;
  streampb::Response resp;
  // A forwarded JoinGroup or SyncGroup is polled until its group is ready; between polls this
  // task waits on a timer and holds no thread.
  groups::GroupWait wait;
  auto work = [&] { resp = cp->HandleStream(vci, *env, deadline, &wait); };
  // A forwarded ListOffsets may read record times from the buckets: it waits on the network, so
  // it runs on the pool kept for such waits, not on the pool of CPU and database work. The agent
  // batches ListOffsets by default.
  const bool reads_buckets = ReadsBuckets(*env);
  core::Duration interval = std::chrono::milliseconds(500);
  bool closing = false;
  for (;;) {
    wait.last = closing || deadline - cp->clock().Now() < interval + kAnswerMargin;
    // Only the call just made may ask for another: one refused before it reached the group (its
    // deadline passed while this task waited) ends the polls.
    wait.retry_after.reset();
    if (reads_buckets) {
      co_await BlockingIO(work);
    } else {
      co_await Blocking(work);
    }
    if (!wait.retry_after) break;
    interval = *wait.retry_after;
    // When the server closes, the group's answer as it stands is given at once.
    if (core::Error e = co_await core::Sleep(ctx, interval, cp->clock())) closing = true;
  }
  co_await HoldGroupPoll(cp, ctx, vci, env, deadline, &resp);
  co_return Proto(resp);
}

Task<xhttp::Response> ServeAgentPool(std::shared_ptr<HTTPService::State> st,
                                     const xhttp::Request& req) {
  Checked c = co_await Check(st, req);
  if (c.refusal) co_return std::move(*c.refusal);
  auto env = std::make_shared<agentpoolpb::AgentRequest>();
  if (!env->ParseFromString(c.body))
    co_return Text(400, "error unmarshaling agentpoolpb.AgentRequest message");
  ControlPlane* cp = st->cp;
  std::string vci = c.vci;
  std::optional<Result<agentpoolpb::AgentResponse>> resp;
  auto work = [&] { resp = cp->HandleAgent(vci, *env); };
  co_await Blocking(work);
  if (!resp->ok()) co_return Text(400, resp->error().message());
  co_return Proto(**resp);
}

// Takes in a forwarded log batch (zstd over a LogBuffer) of cluster `vci`; a refusal otherwise.
std::optional<xhttp::Response> TakeInLogs(const HTTPService::State& st, const std::string& vci,
                                          const std::string& compressed) {
  std::string raw;
  if (core::Error e = vt::compression::Zstd().Decompress(raw, compressed, kMaxLogBatchBytes)) {
    return Text(400, "error decompressing the log batch: " + e.message());
  }
  rsmpb::LogBuffer buf;
  if (!buf.ParseFromString(raw)) return Text(400, "error unmarshaling rsmpb.LogBuffer message");
  if (st.opts.log) {
    for (const auto& r : buf.records()) {
      st.opts.log(core::Sprintf("agent log (%s): level %d: %s", vci, r.level(), r.message()));
    }
  }
  return std::nullopt;
}

Task<xhttp::Response> ServeLogs(std::shared_ptr<HTTPService::State> st, const xhttp::Request& req) {
  Checked c = co_await Check(st, req);
  if (c.refusal) co_return std::move(*c.refusal);
  rsmpb::SendLogsRequest logs;
  if (!logs.ParseFromString(c.body))
    co_return Text(400, "error unmarshaling rsmpb.SendLogsRequest message");
  if (auto refusal = TakeInLogs(*st, c.vci, logs.compressed_batch())) co_return std::move(*refusal);
  co_return Proto(rsmpb::SendLogsResponse());
}

// The agent's own error-log forwarding posts here.
Task<xhttp::Response> ServeAgentPoolLogs(std::shared_ptr<HTTPService::State> st,
                                         const xhttp::Request& req) {
  Checked c = co_await Check(st, req);
  if (c.refusal) co_return std::move(*c.refusal);
  agentpoolpb::SendLogsRequest logs;
  if (!logs.ParseFromString(c.body))
    co_return Text(400, "error unmarshaling agentpoolpb.SendLogsRequest message");
  if (auto refusal = TakeInLogs(*st, c.vci, logs.compressed_batch())) co_return std::move(*refusal);
  co_return Proto(agentpoolpb::SendLogsResponse());
}

// Account calls carry small JSON records.
constexpr uint64_t kMaxAccountBodyBytes = uint64_t{1} << 20;

xhttp::Response JSONResponse(int status, std::string body) {
  xhttp::Response r;
  r.status = status;
  r.header.Set("Content-Type", "application/json");
  // Answers carry keys and passwords.
  r.header.Set("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

Task<xhttp::Response> ServeAccount(std::shared_ptr<HTTPService::State> st,
                                   const xhttp::Request& req) {
  if (req.body.size() > kMaxAccountBodyBytes) {
    co_return JSONResponse(413, R"({"code":"too_large","message":"request body too large"})");
  }
  auto call = std::make_shared<AccountRequest>();
  call->method = req.method;
  call->path = req.path;
  call->api_key = req.header.Get(xhttp::VellumtideApiKeyHeader);
  call->session = CookieValue(req.header.Values("Cookie"), kSessionCookie);
  call->body = req.body;
  AccountAPI* api = st->opts.accounts;
  AccountAnswer ans;
  auto work = [&] { ans = api->Handle(*call); };
  co_await Blocking(work);
  co_return JSONResponse(ans.status, std::move(ans.body));
}

}  // namespace

HTTPService::HTTPService(ControlPlane& cp, HTTPOptions opts) : state_(std::make_shared<State>()) {
  state_->cp = &cp;
  state_->opts = std::move(opts);
  xhttp::ServerConfig cfg;
  cfg.addr = state_->opts.addr;
  cfg.read_header_timeout = std::chrono::seconds(10);
  cfg.read_timeout = state_->opts.read_timeout;
  // Answers may be large and slow to take, so only a write that makes no progress is cut off.
  cfg.write_progress_timeout = state_->opts.read_timeout;
  cfg.idle_timeout = std::chrono::seconds(120);
  // Compressed bodies may shrink a lot; the limit after decompression is checked per call.
  cfg.max_body_bytes = state_->opts.max_body_bytes;
  auto log = state_->opts.log;
  cfg.error_log = [log](std::string_view m) {
    if (log) log(m);
  };
  server_ = std::make_unique<xhttp::Server>(std::move(cfg));
  auto st = state_;
  auto& mux = server_->GetMux();
  mux.Handle(
      std::string(vt::stream::pb::kStreamServicePath),
      [st](const core::Context& ctx, const xhttp::Request& r) { return ServeStream(st, ctx, r); });
  mux.Handle(std::string(vt::stream::pb::kAgentPoolPath),
             [st](const core::Context&, const xhttp::Request& r) { return ServeAgentPool(st, r); });
  mux.Handle(
      std::string(vt::stream::pb::kAgentPoolPath) + std::string(vt::stream::pb::kSendLogsSuffix),
      [st](const core::Context&, const xhttp::Request& r) { return ServeAgentPoolLogs(st, r); });
  mux.Handle("/api/v1/logs",
             [st](const core::Context&, const xhttp::Request& r) { return ServeLogs(st, r); });
  if (state_->opts.accounts != nullptr) {
    for (const std::string& path : AccountAPI::Paths()) {
      mux.Handle(path, [st](const core::Context&, const xhttp::Request& r) {
        return ServeAccount(st, r);
      });
    }
    RegisterConsole(mux, state_->cp);
  }
}

HTTPService::~HTTPService() = default;

core::Error HTTPService::Listen() { return server_->Listen(); }
uint16_t HTTPService::Port() const { return server_->Port(); }
Task<core::Error> HTTPService::Serve() { return server_->ListenAndServe(); }
Task<core::Error> HTTPService::Close(const core::Context& ctx) { return server_->Close(ctx); }

}  // namespace tavix::server
