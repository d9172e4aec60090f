// Client construction, the broker lists, metadata fetches for the client itself, broker handles,
// purges and close.

#include "zolvane/pkg/zir/client.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <numeric>
#include <vector>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "pkg/core/sprintf.h"
#include "pkg/xnet/hostport.h"
#include "zolvane/pkg/zir/broker_cxn.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/producer.h"
#include "zolvane/pkg/zir/request_internal.h"
#include "zolvane/pkg/zir/sharded.h"

namespace zolvane::zir {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
namespace kp = kafkaproto;

// ---- Seeds ----

namespace {

// Takes a whole decimal number that fits an int32. Overflow is tested first because it has its own
// message: "99999999999" is reported as out of range, while "90x", where parsing stops before the
// end, and the empty string are reported as invalid syntax.
Result<int32_t> parsePort(std::string_view s) {
  int32_t v = 0;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  if (r.ec == std::errc::result_out_of_range) {
    return Errorf("parsing %q: value out of range", std::string(s));
  }
  if (r.ec != std::errc() || r.ptr != end || s.empty()) {
    return Errorf("parsing %q: invalid syntax", std::string(s));
  }
  return v;
}

}  // namespace

// Splits an address into host and port, leaving out.port at the default of hostport when no port
// is given. Three shapes are told apart: a bracketed host, a string without a colon, which is all
// host, and the rest, which goes through SplitHostPort.
Result<hostport> parseBrokerAddr(std::string_view addr) {
  hostport out;
  if (!addr.empty() && addr.front() == '[') {
    std::string_view rest = addr.substr(1);
    std::vector<std::string_view> pieces;
    size_t at = 0;
    // Cuts the text after the opening bracket at every closing one. "[::1]:9092" gives "::1" and
    // ":9092"; "[::1]" gives "::1" and an empty piece. A missing closing bracket gives one piece
    // and a second one gives three, and both are refused below.
    for (;;) {
      size_t close = rest.find(']', at);
      if (close == std::string_view::npos) {
        pieces.push_back(rest.substr(at));
        break;
      }
      pieces.push_back(rest.substr(at, close - at));
      at = close + 1;
    }
    if (pieces.size() != 2) return Errorf("invalid addr: %s", std::string(addr));
    out.host = std::string(pieces[0]);
    if (pieces[1].empty()) return out;
    Result<int32_t> port = parsePort(pieces[1].substr(1));
    if (!port.ok()) return Errorf("unable to parse port from addr: %w", port.error());
    out.port = *port;
    return out;
  }
  if (addr.find(':') == std::string_view::npos) {
    out.host = std::string(addr);
    return out;
  }
  Result<std::pair<std::string, std::string>> hp = vt::xnet::SplitHostPort(addr);
  // An address that has a colon but does not split is not an error: the whole string becomes the
  // host, with the default port.
  if (!hp.ok()) {
    out.host = std::string(addr);
    return out;
  }
  Result<int32_t> port = parsePort(hp->second);
  if (!port.ok()) return Errorf("unable to parse port from addr: %w", port.error());
  out.host = hp->first;
  out.port = *port;
  return out;
}

// Keeps the order of the input, since a seed's position decides its node ID. One bad address fails
// the whole list, so callers never start with part of their seeds.
Result<std::vector<hostport>> parseSeeds(const std::vector<std::string>& addrs) {
  std::vector<hostport> out;
  for (const std::string& a : addrs) {
    Result<hostport> hp = parseBrokerAddr(a);
    if (!hp.ok()) return hp.error();
    out.push_back(*hp);
  }
  return out;
}

// ---- Construction ----

namespace {

// Splits the address only to reject a malformed one before any connection is attempted; the dialer
// still gets the full string. The parameters are taken by value so that they live in the coroutine
// for as long as the dial runs.
Task<Result<ConnPtr>> dialTLSChecked(Context ctx, std::string addr, std::shared_ptr<TLSContext> tls,
                                     Duration timeout) {
  Result<std::pair<std::string, std::string>> hp = vt::xnet::SplitHostPort(addr);
  if (!hp.ok()) co_return Errorf("unable to split host:port for dialing: %w", hp.error());
  co_return co_await DialTLSConn(ctx, addr, tls, timeout);
}

Task<Result<ConnPtr>> dialPlain(Context ctx, std::string addr, Duration timeout) {
  co_return co_await DialTCP(ctx, addr, timeout);
}

// Both mechanisms put the password or token itself into the exchange, so without TLS it can be
// read on the wire.
bool cleartextMechanism(const std::string& name) {
  return name == "PLAIN" || name == "OAUTHBEARER";
}

// Gives functions that return a Task without being coroutines themselves something to return when
// there is nothing to do.
Task<void> noop() { co_return; }

}  // namespace

// Everything that can fail (options, seed addresses, compression, TLS set-up) is done before the
// client object exists, so an error return leaves no client and no running loops behind.
Result<std::shared_ptr<Client>> newClientWithClock(std::vector<Opt> opts, vt::core::Clock& clock) {
  Result<cfg> built = BuildCfg(opts);
  if (!built.ok()) return built.error();
  cfg c = std::move(*built);
  Result<std::vector<hostport>> seeds = parseSeeds(c.seedBrokers);
  if (!seeds.ok()) return seeds.error();
  Result<std::shared_ptr<const compressor>> comp = compressor::newCompressor(c.compression);
  if (!comp.ok()) return comp.error();

  // Fills in the retry limit per request key only when the caller set none: keys 11, 12 and 14 may
  // be retried for the session timeout, the others for 30 seconds. The session timeout is copied
  // into the lambda because c is moved from further down.
  if (!c.retryTimeout) {
    Duration session = c.sessionTimeout;
    c.retryTimeout = [session](int16_t key) -> Duration {
      if (key == 11 || key == 12 || key == 14) return session;
      return std::chrono::seconds(30);
    };
  }
  // Must be read before the default dialer is installed below; afterwards dialFn is set in either
  // case and a caller's own dialer could no longer be told apart.
  const bool customDialer = static_cast<bool>(c.dialFn);
  if (!c.dialFn) {
    Duration timeout = c.dialTimeout;
    if (c.dialTLS) {
      Result<std::shared_ptr<TLSContext>> tls = NewTLSContext(*c.dialTLS, c.logger.get());
      if (!tls.ok()) return tls.error();
      std::shared_ptr<TLSContext> t = *tls;
      c.dialFn = [t, timeout](Context ctx, std::string, std::string addr) {
        return dialTLSChecked(std::move(ctx), std::move(addr), t, timeout);
      };
    } else {
      c.dialFn = [timeout](Context ctx, std::string, std::string addr) {
        return dialPlain(std::move(ctx), std::move(addr), timeout);
      };
    }
  }
  // Taken now because c is moved into the client on the next statement.
  const bool tlsConfigured = static_cast<bool>(c.dialTLS);

  auto cl = std::make_shared<Client>(std::move(c), std::move(opts), clock);
  cl->compressor = *comp;
  cl->decompressor = decompressor::newDecompressor();

  // Credentials that travel readable are worth a warning once per client.
  if (!tlsConfigured && !customDialer) {
    for (const auto& m : cl->cfg.sasls) {
      if (cleartextMechanism(m->Name())) {
        cl->warnedCleartextSASL.store(true);
        cl->logKV(LogLevelWarn,
                  "sasl mechanism sends its credentials readable and no TLS is configured",
                  "mechanism", m->Name());
        break;
      }
    }
  }

  // The hook sees the client before its producer, consumer and seed list are set, so it may keep
  // the pointer but cannot send requests through it yet.
  cl->cfg.hooks.eachOf<HookNewClient>([&](HookNewClient* h) { h->OnNewClient(cl.get()); });
  cl->producer = std::make_unique<producer>();
  cl->consumer = std::make_unique<consumer>();
  cl->producer->init(cl.get());
  cl->consumer->init(cl.get());

  brokerList seedList;
  for (size_t i = 0; i < seeds->size(); ++i) {
    const hostport& hp = (*seeds)[i];
    seedList.push_back(
        cl->newBroker(seedNodeID(static_cast<int32_t>(i)), hp.host, hp.port, std::nullopt));
  }
  // The seeds must be in place before the loops below start, since anyBroker falls back to them as
  // long as no broker has been discovered.
  cl->seeds.store(std::make_shared<const brokerList>(std::move(seedList)));

  cl->spawn(cl->updateMetadataLoop());
  cl->spawn(cl->reapConnectionsLoop());
  return cl;
}

Result<std::shared_ptr<Client>> NewClient(std::vector<Opt> opts) {
  return newClientWithClock(std::move(opts), vt::core::SystemClock());
}

std::shared_ptr<broker> Client::newBroker(int32_t nodeID, std::string host, int32_t port,
                                          std::optional<std::string> rack) {
  return std::make_shared<broker>(this,
                                  BrokerMetadata{nodeID, port, std::move(host), std::move(rack)});
}

// ---- Broker lists ----

void Client::reinitAnyBrokerOrd() {
  // The order holds positions in brokers, which anyBroker uses without a bounds check. It must
  // therefore be rebuilt after every change to brokers, under the same exclusive hold of
  // brokersMu.
  anyBrokerOrd.resize(brokers.size());
  std::iota(anyBrokerOrd.begin(), anyBrokerOrd.end(), 0);
  rng([this](std::mt19937_64& g) { std::shuffle(anyBrokerOrd.begin(), anyBrokerOrd.end(), g); });
}

namespace {

// Whether the sorted list names exactly the brokers of current, each at the same address and rack.
bool sameBrokers(const brokerList& current, const std::vector<BrokerMetadata>& list) {
  // Position by position is enough because both lists are sorted by node ID: brokers is kept that
  // way by updateBrokers and ensureBrokersPresent.
  if (current.size() != list.size()) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!(current[i]->meta == list[i])) return false;
  }
  return true;
}

}  // namespace

// Makes brokers match the given list exactly: unlisted brokers are stopped and dropped. Unchanged
// ones keep their object, and with it their connections, while a changed address or rack means a
// new object. After doClose has set stopBrokers nothing is added any more.
void Client::updateBrokers(std::vector<BrokerMetadata> list) {
  std::sort(list.begin(), list.end(),
            [](const BrokerMetadata& a, const BrokerMetadata& b) { return a.NodeID < b.NodeID; });
  // Nearly every answer lists the brokers already known: those leave the list and the order of
  // the any-broker choice as they are, under the read lock, so callers cycling through the
  // brokers are neither reshuffled nor held up by a writer.
  {
    std::shared_lock lock(brokersMu);
    if (stopBrokers || sameBrokers(brokers, list)) return;
  }
  std::unique_lock lock(brokersMu);
  if (stopBrokers) return;
  brokerList next;
  bool changed = false;
  size_t o = 0, n = 0;
  // Merges the two sorted lists. With brokers 1, 2, 4 and an answer of 2, 3 and 4 at a new host: 1
  // is stopped, 2 is kept, 3 is created, and 4 is stopped and replaced. The two loops after this
  // one handle whatever remains of either list.
  while (o < brokers.size() && n < list.size()) {
    const std::shared_ptr<broker>& old = brokers[o];
    const BrokerMetadata& m = list[n];
    if (old->meta.NodeID < m.NodeID) {
      old->stopForever();
      changed = true;
      ++o;
    } else if (old->meta.NodeID == m.NodeID) {
      if (old->meta == m) {
        next.push_back(old);
      } else {
        old->stopForever();
        next.push_back(newBroker(m.NodeID, m.Host, m.Port, m.Rack));
        changed = true;
      }
      ++o;
      ++n;
    } else {
      next.push_back(newBroker(m.NodeID, m.Host, m.Port, m.Rack));
      changed = true;
      ++n;
    }
  }
  for (; o < brokers.size(); ++o) {
    brokers[o]->stopForever();
    changed = true;
  }
  for (; n < list.size(); ++n) {
    next.push_back(newBroker(list[n].NodeID, list[n].Host, list[n].Port, list[n].Rack));
    changed = true;
  }
  // Another answer may have made the same change between the two locks.
  if (!changed) return;
  brokers = std::move(next);
  reinitAnyBrokerOrd();
}

// Adds or replaces the listed brokers and, unlike updateBrokers, leaves unlisted ones alone, so it
// suits an answer that names only some of the cluster. The list need not be sorted: each broker is
// searched for and inserted at its place, which keeps the order findBroker's binary search needs.
void Client::ensureBrokersPresent(std::vector<BrokerMetadata> list) {
  std::unique_lock lock(brokersMu);
  if (stopBrokers) return;
  bool changed = false;
  for (const BrokerMetadata& m : list) {
    auto it = std::lower_bound(
        brokers.begin(), brokers.end(), m.NodeID,
        [](const std::shared_ptr<broker>& b, int32_t id) { return b->meta.NodeID < id; });
    if (it != brokers.end() && (*it)->meta.NodeID == m.NodeID) {
      if ((*it)->meta == m) continue;
      (*it)->stopForever();
      *it = newBroker(m.NodeID, m.Host, m.Port, m.Rack);
    } else {
      brokers.insert(it, newBroker(m.NodeID, m.Host, m.Port, m.Rack));
    }
    changed = true;
  }
  if (changed) reinitAnyBrokerOrd();
}

// Hands out each discovered broker once in shuffled order, then one seed, then starts a new
// shuffle. With three brokers, every fourth call goes to a seed; with none, all calls do. The lock
// is exclusive because each call consumes an entry of the order.
std::shared_ptr<broker> Client::anyBroker() {
  std::unique_lock lock(brokersMu);
  if (!anyBrokerOrd.empty()) {
    int32_t pos = anyBrokerOrd.front();
    anyBrokerOrd.erase(anyBrokerOrd.begin());
    return brokers[pos];
  }
  std::shared_ptr<const brokerList> s = seeds.load();
  // Seeds take turns. The remainder also covers a seed list that has shrunk since the last call:
  // index 4 with two seeds left becomes 0. The list must not be empty, which is why
  // UpdateSeedBrokers ignores an empty one.
  int32_t idx = anySeedIdx % static_cast<int32_t>(s->size());
  anySeedIdx = idx + 1;
  reinitAnyBrokerOrd();
  return (*s)[idx];
}

// Binary search, so the list must be sorted by node ID; null when the ID is absent. For the
// client's own brokers the caller holds brokersMu.
std::shared_ptr<broker> Client::findBroker(const brokerList& list, int32_t id) {
  auto it = std::lower_bound(
      list.begin(), list.end(), id,
      [](const std::shared_ptr<broker>& b, int32_t want) { return b->meta.NodeID < want; });
  if (it != list.end() && (*it)->meta.NodeID == id) return *it;
  return nullptr;
}

Task<Result<std::shared_ptr<broker>>> Client::brokerOrErr(std::optional<Context> lookupCtx,
                                                          int32_t id, Error fallback) {
  // A negative ID, such as that of unknownBrokerMetadata, is answered with the fallback at once,
  // without a metadata fetch.
  if (id < 0) co_return fallback;
  for (int round = 0; round < 2; ++round) {
    std::shared_ptr<broker> b;
    {
      std::shared_lock lock(brokersMu);
      b = findBroker(brokers, id);
    }
    if (b) co_return b;
    // Without a lookup context the caller wants only what is already known. Otherwise metadata is
    // fetched and the next round looks again, which works because fetchMetadata updates the broker
    // list before it returns. The lock is released before the await.
    if (!lookupCtx) co_return fallback;
    Error err = co_await fetchBrokerMetadata(*lookupCtx);
    if (err) co_return err;
  }
  co_return fallback;
}

namespace {

Task<void> runBrokerFetch(Client* cl, std::shared_ptr<fetchingBrokers> f) {
  auto req = std::make_shared<kp::MetadataRequest>();
  req->Topics.reset();
  req->AllowAutoTopicCreation = cl->cfg.allowAutoTopicCreation;
  fetchMetaResult r = co_await cl->fetchMetadata(cl->ctx, req, true);
  f->err = r.err;
  {
    // The slot is cleared before the waiters are woken, so one that calls fetchBrokerMetadata
    // again starts a new fetch instead of joining this finished one. The error is stored before
    // Set for the same waiters, who read it right after the event.
    std::lock_guard lock(cl->fetchingBrokersMu);
    cl->fetchingBrokers.reset();
  }
  f->done.Set();
}

}  // namespace

// Lets concurrent callers share one fetch: the first creates the entry and starts the task, later
// ones find the entry and wait on it.
Task<Error> Client::fetchBrokerMetadata(Context waitCtx) {
  std::shared_ptr<zir::fetchingBrokers> f;
  bool mine = false;
  {
    std::lock_guard lock(fetchingBrokersMu);
    if (fetchingBrokers) {
      f = fetchingBrokers;
    } else {
      f = std::make_shared<zir::fetchingBrokers>();
      fetchingBrokers = f;
      mine = true;
    }
  }
  // The fetch runs under the client's context, so a caller giving up leaves it running for the
  // others; each caller waits for it or for its own context.
  if (mine) spawn(runBrokerFetch(this, f));
  Error err = co_await vt::core::WaitEvent(f->done, waitCtx);
  if (err) co_return err;
  co_return f->err;
}

Task<fetchMetaResult> Client::fetchMetadataForTopics(Context reqCtx, bool all,
                                                     std::vector<std::string> topics) {
  auto req = std::make_shared<kp::MetadataRequest>();
  req->AllowAutoTopicCreation = cfg.allowAutoTopicCreation;
  // An absent topic list asks for all topics, while a present but empty one asks for none, so the
  // two must not be confused when topics is empty.
  if (all) {
    req->Topics.reset();
  } else {
    req->Topics.emplace();
    for (const std::string& t : topics) {
      kp::MetadataRequest::MetadataRequestTopic rt;
      rt.Name = t;
      req->Topics->push_back(std::move(rt));
    }
  }
  co_return co_await fetchMetadata(reqCtx, req, true);
}

// Sends the request to any broker and takes the answer into the client: controller ID and broker
// list are updated before the caller sees the result. out.br is filled in on failure too.
Task<fetchMetaResult> Client::fetchMetadata(Context reqCtx,
                                            std::shared_ptr<kp::MetadataRequest> req,
                                            bool limitRetries) {
  retryable r(this, anyBrokerChoiceFn(this));
  if (limitRetries) r.limitRetries = 3;
  RequestResult res = co_await r.Request(reqCtx, req);
  fetchMetaResult out;
  out.br = r.last;
  out.err = res.err;
  if (!res.err) {
    out.resp = std::dynamic_pointer_cast<kp::MetadataResponse>(res.resp);
    if (!out.resp) {
      out.err = Error("metadata request answered with another kind of response");
      co_return out;
    }
    // A negative ID means the cluster reported no controller; the last known one is then kept.
    if (out.resp->ControllerId >= 0) {
      std::lock_guard lock(controllerIDMu);
      controllerID = out.resp->ControllerId;
    }
    std::vector<BrokerMetadata> list;
    for (const auto& b : out.resp->Brokers) {
      list.push_back(BrokerMetadata{b.NodeId, b.Port, b.Host, b.Rack});
    }
    updateBrokers(std::move(list));
  }
  co_return out;
}

// True as soon as one discovered or seed broker is known to support the version, not only when all
// do. Brokers whose versions have not been loaded are skipped, so a client that has not yet
// connected gets false. The key check guards the index into versions.
bool Client::supportsKeyVersion(int16_t key, int16_t version) {
  if (key < 0 || key > 68) return false;
  std::shared_lock lock(brokersMu);
  std::shared_ptr<const brokerList> s = seeds.load();
  const brokerList* lists[] = {&brokers, s.get()};
  for (const brokerList* list : lists) {
    for (const auto& b : *list) {
      std::shared_ptr<const brokerVersions> v = b->loadVersions();
      if (!v) continue;
      if (v->versions[key] >= version) return true;
    }
  }
  return false;
}

void Client::allSinksAndSources(const std::function<void(sinkAndSource&)>& fn) {
  // The callback runs with the lock held and cannot await; doClose therefore only collects its
  // sources here and talks to them afterwards.
  std::lock_guard lock(sinksAndSourcesMu);
  for (auto& entry : sinksAndSources) fn(entry.second);
}

sinkAndSource& Client::ensureSinkAndSourceLocked(int32_t node) {
  // The caller must hold sinksAndSourcesMu. Sink and source are created together, so an entry made
  // here has both.
  auto it = sinksAndSources.find(node);
  if (it != sinksAndSources.end()) return it->second;
  sinkAndSource ss;
  ss.sink = newSink(node);
  ss.source = newSource(node);
  return sinksAndSources.emplace(node, std::move(ss)).first->second;
}

// ---- Handles, ping, seeds ----

std::vector<zir::Broker> Client::DiscoveredBrokers() {
  // A handle carries only the node ID and the client, and the broker is looked up when a request
  // is made. Handles therefore stay usable when updateBrokers replaces the broker object behind
  // them.
  std::vector<zir::Broker> out;
  std::shared_lock lock(brokersMu);
  for (const auto& b : brokers) out.emplace_back(b->meta.NodeID, this);
  return out;
}

std::vector<zir::Broker> Client::SeedBrokers() {
  std::vector<zir::Broker> out;
  for (const auto& b : *seeds.load()) out.emplace_back(b->meta.NodeID, this);
  return out;
}

Error Client::UpdateSeedBrokers(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return Error();
  Result<std::vector<hostport>> parsed = parseSeeds(addrs);
  if (!parsed.ok()) return parsed.error();
  brokerList next;
  for (size_t i = 0; i < parsed->size(); ++i) {
    next.push_back(newBroker(seedNodeID(static_cast<int32_t>(i)), (*parsed)[i].host,
                             (*parsed)[i].port, std::nullopt));
  }
  std::shared_ptr<const brokerList> old;
  {
    std::unique_lock lock(brokersMu);
    // The new list is visible before the old brokers are stopped, so whoever loads the seeds from
    // then on does not get a stopped one.
    old = seeds.exchange(std::make_shared<const brokerList>(std::move(next)));
  }
  for (const auto& b : *old) b->stopForever();
  return Error();
}

// Asks the discovered brokers and then the seeds, one after the other, and succeeds on the first
// answer. Only when all fail does the caller get an error, that of the last broker asked. The list
// is copied so that brokersMu is not held across the awaits.
Task<Error> Client::Ping(Context pingCtx) {
  auto req = std::make_shared<kp::ApiVersionsRequest>();
  req->ClientSoftwareName = cfg.softwareName;
  req->ClientSoftwareVersion = cfg.softwareVersion;
  brokerList all;
  {
    std::shared_lock lock(brokersMu);
    all = brokers;
  }
  std::shared_ptr<const brokerList> s = seeds.load();
  all.insert(all.end(), s->begin(), s->end());
  Error last;
  for (const auto& b : all) {
    RequestResult r = co_await b->waitResp(pingCtx, req);
    if (!r.err) co_return Error();
    last = r.err;
  }
  co_return last;
}

namespace {

// Shared by the waiting call and the task doing the request: the call may return early when its
// context ends, and the task must still have somewhere to put its result.
struct handleCall {
  vt::core::Event done;
  RequestResult r;
};

Task<void> runHandleRequest(Client* cl, std::shared_ptr<handleCall> call, Context ctx, int32_t id,
                            std::shared_ptr<kp::Request> req, bool retry) {
  // Without retries the broker is looked up once and asked directly. With them, retryable gets a
  // function instead of a broker, so it can look the ID up anew and find a replacement object.
  if (!retry) {
    Result<std::shared_ptr<broker>> b = co_await cl->brokerOrErr(ctx, id, errUnknownBroker());
    if (!b.ok()) {
      call->r.err = b.error();
    } else {
      call->r = co_await (*b)->waitResp(ctx, req);
    }
  } else {
    brokerChoice choose = [cl, ctx, id]() { return cl->brokerOrErr(ctx, id, errUnknownBroker()); };
    retryable r(cl, std::move(choose));
    call->r = co_await r.Request(ctx, req);
  }
  call->done.Set();
}

}  // namespace

Task<RequestResult> Broker::Request(Context ctx, std::shared_ptr<kp::Request> req) const {
  co_return co_await request(std::move(ctx), std::move(req), false);
}

Task<RequestResult> Broker::RetriableRequest(Context ctx, std::shared_ptr<kp::Request> req) const {
  co_return co_await request(std::move(ctx), std::move(req), true);
}

Task<RequestResult> Broker::request(Context ctx, std::shared_ptr<kp::Request> req,
                                    bool retry) const {
  // The derived context ends with the caller's or, through the registration below, with the
  // client's, so closing the client also releases callers whose own context has no end.
  std::pair<Context, vt::core::CancelFunc> derived = vt::core::WithCancel(ctx);
  vt::core::CancelFunc cancel = derived.second;
  vt::core::Registration onClose = cl_->ctx.OnDone([cancel] { cancel(); });
  auto call = std::make_shared<handleCall>();
  cl_->spawn(runHandleRequest(cl_, call, derived.first, id_, std::move(req), retry));
  Error err = co_await vt::core::WaitEvent(call->done, derived.first);
  onClose.Reset();
  cancel();
  // A result that arrived together with the cancellation is still returned. Otherwise the caller's
  // own error takes precedence, and the client's is given when only the client ended.
  if (err && !call->done.IsSet()) {
    RequestResult out;
    out.err = ctx.Err() ? ctx.Err() : cl_->ctx.Err();
    co_return out;
  }
  co_return call->r;
}

// ---- Purges ----

namespace {

Task<void> purgeSides(Client* cl, std::vector<std::string> topics, bool produce, bool consume) {
  if (produce) co_await cl->producer->purgeTopics(topics);
  if (consume) co_await cl->consumer->purgeTopics(topics);
}

}  // namespace

Task<void> Client::purge(std::vector<std::string> topics, bool produce, bool consume) {
  // Purging consumed topics is a rebalance for the gate: it waits for polled records here, on
  // the caller's task, so that the metadata loop never waits behind a caller. A closing client
  // ends the wait and purges all the same.
  bool gated = consume && !(co_await consumer->gate->waitAndAddRebalance(ctx));
  // The function runs on the metadata loop, where it cannot overlap a metadata update. It owns a
  // copy of the topics, which are needed again below.
  metadataInbox::fn f = [this, topics, produce, consume]() {
    return purgeSides(this, topics, produce, consume);
  };
  co_await blockingMetadataFn(std::move(f));
  // Undone only if the wait really added a rebalance; when closing cut the wait short there is
  // nothing to take back.
  if (gated) consumer->gate->unaddRebalance();
  // The cached metadata goes only when both sides let go of the topics; after a one-sided purge
  // the other side may still be using them.
  if (produce && consume) {
    std::lock_guard lock(mappedMetaMu);
    if (mappedMeta) {
      for (const std::string& t : topics) mappedMeta->erase(t);
    }
  }
}

Task<void> Client::PurgeTopicsFromClient(std::vector<std::string>& topics) {
  // Not a coroutine: the caller's vector is sorted in place during the call and purge receives a
  // copy, so the returned task does not refer to the vector any more.
  if (topics.empty()) return noop();
  std::sort(topics.begin(), topics.end());
  return purge(topics, true, true);
}

Task<void> Client::PurgeTopicsFromProducing(std::vector<std::string>& topics) {
  if (topics.empty()) return noop();
  std::sort(topics.begin(), topics.end());
  return purge(topics, true, false);
}

Task<void> Client::PurgeTopicsFromConsuming(std::vector<std::string>& topics) {
  if (topics.empty()) return noop();
  std::sort(topics.begin(), topics.end());
  return purge(topics, false, true);
}

// ---- Close ----

Task<void> Client::Close() { return doClose(); }

Task<void> Client::CloseAllowingRebalance() {
  // Must come first: leaving the group in doClose could otherwise wait for records the application
  // has polled and still holds.
  consumer->allowRebalance();
  return doClose();
}

Task<void> Client::doClose() {
  // Keeps the client alive to the end of the close, even if the caller drops its last reference
  // meanwhile.
  auto self = shared_from_this();
  consumer->kill.store(true);
  // Leaving the group and ending the fetch sessions need working connections and a live context,
  // so both come before ctxCancel.
  if (consumer->g) {
    (void)co_await consumer->LeaveGroupContext(ctx);
  } else if (consumer->d) {
    co_await consumer->assignInvalidateAll("");
  }

  {
    // One second in total for all sources, not one each, since they are asked in turn under the
    // same context.
    std::pair<Context, vt::core::CancelFunc> second =
        vt::core::WithTimeout(ctx, std::chrono::seconds(1), *clock);
    std::vector<std::shared_ptr<source>> open;
    allSinksAndSources([&](sinkAndSource& ss) {
      if (ss.source && ss.source->session.id != 0) open.push_back(ss.source);
    });
    for (const auto& s : open) co_await s->killSessionOnClose(second.first);
    second.second();
  }

  ctxCancel();
  brokerList seedsNow;
  {
    std::unique_lock lock(brokersMu);
    // Set under the lock so that a metadata answer arriving late finds it in updateBrokers or
    // ensureBrokersPresent and adds no broker that nobody would stop.
    stopBrokers = true;
    for (const auto& b : brokers) b->stopForever();
  }
  for (const auto& b : *seeds.load()) b->stopForever();
  co_await vt::core::WaitEvent(metadone);

  allSinksAndSources([](sinkAndSource& ss) {
    if (ss.sink) ss.sink->maybeDrain();
    if (ss.source) ss.source->maybeConsume();
  });
  failBufferedRecords(ErrClientClosed());
  // Hands every buffered fetch back, releasing its cursors and counts.
  (void)co_await consumer->pollRecords(std::nullopt, 0);
  for (const auto& m : cfg.sasls) {
    if (auto* closing = dynamic_cast<const sasl::ClosingMechanism*>(m.get())) {
      const_cast<sasl::ClosingMechanism*>(closing)->Close();
    }
  }
  // Every task of the client ends now that its context, brokers and connections are gone.
  co_await vt::core::WaitEvent(reaperdone);
  co_await vt::core::WaitEvent(tasks.idle());
  // Sinks and sources hold their record buffers and cursors, which point back at them: with
  // nothing left running, the lists let go so that both can be freed.
  allSinksAndSources([](sinkAndSource& ss) {
    if (ss.sink) {
      for (const auto& rb : ss.sink->recBufsSnapshot()) ss.sink->removeRecBuf(rb);
    }
    if (ss.source) {
      for (const auto& c : ss.source->cursorsSnapshot()) ss.source->removeCursor(c);
    }
  });
  cfg.hooks.eachOf<HookClientClosed>([&](HookClientClosed* h) { h->OnClientClosed(this); });
}

// ---- Blocking forms ----

const Error& errBlockingOnExecutor() {
  // Allocated once and never destroyed, so the returned reference stays valid even while the
  // process is shutting down.
  static const Error* e =
      new Error("a blocking client call cannot run on an executor thread; await the call instead");
  return *e;
}

namespace {
// Set while the thread runs a blocking call's task in a loop of its own (runOnCaller).
thread_local bool runningBlockingCall = false;
}  // namespace

// A broker loop's thread and a thread inside a blocking call are as good as executor threads:
// waiting there would wait for the thread itself.
bool onExecutorThread() {
  return vt::core::Executor::Default().io().get_executor().running_in_this_thread() ||
         OnConnLoop() || runningBlockingCall;
}

// Blocks the calling thread until the task ends. On a thread that is needed to run the task this
// could never finish, so such a call is refused with an error instead.
Error blockOn(Task<void> task) {
  if (onExecutorThread()) return errBlockingOnExecutor();
  vt::core::RunSync(std::move(task));
  return Error();
}

// The event loops of blocking calls, each lent to one call at a time and never destroyed: the
// thread that resumes a call posts into its loop and may still be inside that post when the
// call has returned, so a loop owned by the caller's thread could be freed under it when the
// thread ends. The list grows to the most blocking calls ever in progress at once.
class callerLoops {
 public:
  static vt::core::asio::io_context* take() {
    std::lock_guard lock(mu());
    std::vector<vt::core::asio::io_context*>& idle = idleLoops();
    // The hint of 1 fits because only the borrowing thread runs the loop; other threads merely
    // post to it.
    if (idle.empty()) return new vt::core::asio::io_context(1);
    vt::core::asio::io_context* loop = idle.back();
    idle.pop_back();
    return loop;
  }
  static void give(vt::core::asio::io_context* loop) {
    std::lock_guard lock(mu());
    idleLoops().push_back(loop);
  }

 private:
  static std::mutex& mu() {
    static std::mutex* m = new std::mutex;
    return *m;
  }
  static std::vector<vt::core::asio::io_context*>& idleLoops() {
    static auto* v = new std::vector<vt::core::asio::io_context*>;
    return *v;
  }
};

// Runs a task on the calling thread, in an event loop lent to the call, until it ends: the
// caller's thread does the task's own work (choosing a broker, taking in the answer) and is woken
// once, by the answer, instead of handing the task to the executor and being woken by it.
template <class T>
Result<T> runOnCaller(Task<T> task) {
  if (onExecutorThread()) return errBlockingOnExecutor();
  vt::core::asio::io_context& here = *callerLoops::take();
  // Gives the loop back on every way out, including a rethrown exception. It is declared before
  // marked and so destroyed after it, once the thread no longer counts as blocked.
  struct lent {
    vt::core::asio::io_context* loop;
    ~lent() { callerLoops::give(loop); }
  } giveBack{&here};
  std::optional<T> out;
  std::exception_ptr failed;
  vt::core::asio::co_spawn(here, std::move(task), [&out, &failed](std::exception_ptr e, T v) {
    failed = e;
    if (!e) out.emplace(std::move(v));
  });
  struct inCall {
    // A plain flag is enough, with no count, because a nested blocking call is refused at the top
    // of runOnCaller.
    inCall() { runningBlockingCall = true; }
    ~inCall() { runningBlockingCall = false; }
  } marked;
  // An io_context that has run out of work stays stopped, and run would return at once on a reused
  // loop, leaving out empty. restart clears that state.
  here.restart();
  here.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

RequestResult Client::RequestBlocking(Context reqCtx, std::shared_ptr<kp::Request> req) {
  // A refusal to block is passed on in the result's err field, so callers have one place to check
  // for failure.
  Result<RequestResult> r = runOnCaller(Request(std::move(reqCtx), std::move(req)));
  if (!r.ok()) {
    RequestResult out;
    out.err = r.error();
    return out;
  }
  return *r;
}

Error blockOn(Task<Error> task) {
  if (onExecutorThread()) return errBlockingOnExecutor();
  return vt::core::RunSync(std::move(task));
}

Error Client::PingBlocking(Context pingCtx) { return blockOn(Ping(std::move(pingCtx))); }

Error Client::CloseBlocking() { return blockOn(Close()); }

}  // namespace zolvane::zir
