// The `cassandra` input and output built from YAML, against the in-memory CQL server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "morva/internal/impl/cassandra/client.h"
#include "morva/internal/impl/cassandra/components.h"
#include "morva/internal/impl/cassandra/session.h"
#include "morva/internal/impl/cassandra/testing/cql_fake.h"
#include "morva/internal/impl/cassandra/testing/streams.h"
#include "morva/internal/impl/cassandra/values.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/clock.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::impl::cassandra {
namespace {

using namespace std::chrono_literals;
using testing::CqlFake;
using ::testing::HasSubstr;
using testing::RunningStream;
using testing::T;
namespace plugins = morva::pub::service::testplugins;

std::vector<std::string> Acks(const std::string& record) {
  auto rec = plugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->acks;
}

std::vector<std::string> Written(const std::string& record) {
  auto rec = plugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->written;
}

std::string Decoded(const TypeInfo& t, const BoundValue& cell) {
  if (!cell) return "null";
  vt::core::Result<value::Value> v = Unmarshal(t, *cell);
  if (!v.ok()) return "error: " + v.error().message();
  vt::core::Result<std::string> j = value::EncodeJSON(*v);
  return j.ok() ? *j : "error: " + j.error().message();
}

// An output stream: the lines as one batch (or one message each with single), to a node list.
std::string OutputStream(const std::string& record, const std::vector<std::string>& lines,
                         bool single, const std::string& addresses, const std::string& fields) {
  std::string list;
  for (const std::string& l : lines) list += (list.empty() ? "" : ", ") + ("'" + l + "'");
  return std::string("input:\n  ") + (single ? "test_lines" : "test_batch_lines") +
         ":\n    record: " + record + "\n    lines: [" + list +
         "]\n"
         "output:\n  cassandra:\n    addresses: " +
         addresses + "\n" + fields;
}

std::string RunToEnd(const std::string& yaml) {
  RunningStream s(yaml);
  if (!s.BuildError().empty()) return "build: " + s.BuildError();
  if (!s.WaitEnded(30s)) return "still running; log: " + s.Log();
  return s.RunError();
}

void CreateBar(CqlFake& fake) {
  fake.CreateTable("foo.bar", {{"id", T(TypeID::kInt)},
                               {"big", T(TypeID::kBigint)},
                               {"d", T(TypeID::kDouble)},
                               {"t", T(TypeID::kVarchar)},
                               {"ts", T(TypeID::kTimestamp)}});
}

// The conversions by column type: a JSON number reaches int, bigint, double and text columns
// as that number, and both an RFC 3339 text with a zone offset and Unix seconds write a
// timestamp.
TEST(CassandraOutput, BindsValuesByColumnType) {
  CqlFake fake;
  CreateBar(fake);
  std::string yaml = OutputStream(
      "bind",
      {R"({"n":1605219406,"f":2.5,"when":"2020-11-12T22:16:46+01:00"})",
       R"({"n":7,"f":-0.25,"when":1605219406})"},
      true, "['" + fake.Address() + "']",
      "    query: 'INSERT INTO foo.bar (id, big, d, t, ts) VALUES (?, ?, ?, ?, ?)'\n"
      "    args_mapping: 'root = [ this.n % 1000, this.n, this.f, this.n, this.when ]'\n");
  ASSERT_EQ(RunToEnd(yaml), "");
  EXPECT_EQ(Acks("bind"), (std::vector<std::string>{"", ""}));
  std::vector<std::vector<BoundValue>> rows = fake.Rows("foo.bar");
  ASSERT_EQ(rows.size(), 2u);
  std::vector<CqlFake::Column> cols = fake.Columns("foo.bar");
  std::vector<std::vector<std::string>> got;
  for (const auto& r : rows) {
    std::vector<std::string> row;
    for (size_t c = 0; c < cols.size(); ++c) row.push_back(Decoded(cols[c].type, r[c]));
    got.push_back(row);
  }
  // The two messages' statements run concurrently, so the rows may land in either order.
  EXPECT_THAT(
      got, ::testing::UnorderedElementsAre(
               std::vector<std::string>{"406", "1605219406", "2.5", "\"1605219406\"",
                                        "\"2020-11-12T21:16:46Z\""},
               std::vector<std::string>{"7", "7", "-0.25", "\"7\"", "\"2020-11-12T22:16:46Z\""}));
  // One statement per message: prepared once, executed twice, never batched.
  std::vector<CqlFake::Recorded> data = fake.DataRequests();
  ASSERT_EQ(data.size(), 2u);
  for (const auto& r : data) {
    EXPECT_EQ(r.op, Opcode::kExecute);
    EXPECT_EQ(r.consistency, Consistency::kQuorum);
    EXPECT_TRUE(r.timestamp);
  }
}

// A batch of several messages is one BATCH request, logged or unlogged as configured, at the
// configured consistency; a batch of one is a single statement whatever logged_batch says.
TEST(CassandraOutput, BatchKinds) {
  struct Case {
    std::string fields;
    size_t messages;
    Opcode op;
    std::optional<BatchType> type;
    Consistency consistency;
  };
  const std::vector<Case> cases = {
      {"", 3, Opcode::kBatch, BatchType::kLogged, Consistency::kQuorum},
      {"    logged_batch: false\n", 3, Opcode::kBatch, BatchType::kUnlogged, Consistency::kQuorum},
      {"    consistency: local_quorum\n", 2, Opcode::kBatch, BatchType::kLogged,
       Consistency::kLocalQuorum},
      {"    logged_batch: true\n", 1, Opcode::kExecute, std::nullopt, Consistency::kQuorum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    CqlFake fake;
    CreateBar(fake);
    std::vector<std::string> lines;
    for (size_t i = 0; i < c.messages; ++i) lines.push_back(R"({"id":)" + std::to_string(i) + "}");
    std::string yaml = OutputStream("kinds", lines, false, "['" + fake.Address() + "']",
                                    "    query: 'INSERT INTO foo.bar (id, t) VALUES (?, ?)'\n"
                                    "    args_mapping: 'root = [ this.id, \"row\" ]'\n" +
                                        c.fields);
    ASSERT_EQ(RunToEnd(yaml), "");
    std::vector<CqlFake::Recorded> data = fake.DataRequests();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].op, c.op);
    EXPECT_EQ(data[0].batch_type, c.type);
    EXPECT_EQ(data[0].consistency, c.consistency);
    EXPECT_EQ(data[0].values.size(), c.messages);
    EXPECT_EQ(fake.Rows("foo.bar").size(), c.messages);
    plugins::ResetRecords();
  }
}

// Mapping failures fail the whole batch before anything is sent.
TEST(CassandraOutput, MappingFailuresSendNothing) {
  struct Case {
    std::string mapping;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"root = [ this.id.number() ]", "parsing args for part: 2: executing tarquish mapping: "},
      {"root = this",
       "parsing args for part: 0: expected tarquish mapping result to be array "
       "but was object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    CqlFake fake;
    CreateBar(fake);
    std::string yaml =
        OutputStream("mapfail", {R"({"id":1})", R"({"id":2})", R"({"id":"three"})"}, false,
                     "['" + fake.Address() + "']",
                     "    query: 'INSERT INTO foo.bar (id) VALUES (?)'\n    args_mapping: '" +
                         c.mapping + "'\n");
    ASSERT_EQ(RunToEnd(yaml), "");
    std::vector<std::string> acks = Acks("mapfail");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_THAT(acks[0], HasSubstr(c.want));
    EXPECT_TRUE(fake.DataRequests().empty());
    EXPECT_TRUE(fake.Rows("foo.bar").empty());
    plugins::ResetRecords();
  }
}

// Without args_mapping the statement goes as a plain query with no values.
TEST(CassandraOutput, NoArgsMappingSendsNoValues) {
  CqlFake fake;
  CreateBar(fake);
  std::string yaml = OutputStream("noargs", {"a"}, true, "['" + fake.Address() + "']",
                                  "    query: 'INSERT INTO foo.bar (id) VALUES (1)'\n");
  ASSERT_EQ(RunToEnd(yaml), "");
  std::vector<CqlFake::Recorded> data = fake.DataRequests();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].op, Opcode::kQuery);
  EXPECT_TRUE(data[0].values.at(0).empty());
}

// A CQL batch counts its statements in 16 bits: a larger batch of messages is refused, not sent
// with a count that has wrapped (which a node would read as a batch of the first few, acked
// for all).
TEST(CassandraOutput, BatchBeyondTheStatementCountIsRefused) {
  CqlFake fake;
  CreateBar(fake);
  std::vector<std::string> lines(65537, "a");
  std::string yaml = OutputStream("wide", lines, false, "['" + fake.Address() + "']",
                                  "    query: 'INSERT INTO foo.bar (id) VALUES (1)'\n");
  ASSERT_EQ(RunToEnd(yaml), "");
  std::vector<std::string> acks = Acks("wide");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_THAT(acks[0], HasSubstr("65537 statements"));
  EXPECT_TRUE(fake.DataRequests().empty());
  EXPECT_TRUE(fake.Rows("foo.bar").empty());
  plugins::ResetRecords();
}

// The password login: the right credentials are sent as the authenticator's token; wrong ones
// keep Connect failing with the server's answer, and the password shows in no log line.
TEST(CassandraOutput, PasswordAuthentication) {
  CqlFake::Options o;
  o.user = "writer";
  o.password = "s3cr3t-pw";
  CqlFake fake(o);
  CreateBar(fake);
  auto auth = [](const std::string& pw) {
    return "    query: 'INSERT INTO foo.bar (id) VALUES (?)'\n"
           "    args_mapping: 'root = [ 1 ]'\n"
           "    password_authenticator: {enabled: true, username: writer, password: " +
           pw + "}\n";
  };
  ASSERT_EQ(
      RunToEnd(OutputStream("auth", {"a"}, true, "['" + fake.Address() + "']", auth("s3cr3t-pw"))),
      "");
  EXPECT_EQ(fake.Rows("foo.bar").size(), 1u);

  // The input, which holds no message while it cannot connect, so that the stream stops at once.
  RunningStream bad("input:\n  cassandra:\n    addresses: ['" + fake.Address() +
                    "']\n    query: 'SELECT * FROM foo.bar'\n"
                    "    password_authenticator: {enabled: true, username: writer, password: "
                    "wrong-pw}\noutput:\n  test_collect: {record: auth2}\n");
  ASSERT_EQ(bad.BuildError(), "");
  EXPECT_TRUE(vt::e2e::WaitUntil(
      [&] {
        return bad.Log().find(
                   "creating Cassandra session: Provided username and/or password "
                   "are incorrect") != std::string::npos;
      },
      20s))
      << bad.Log();
  bad.Stop();
  EXPECT_EQ(bad.Log().find("wrong-pw"), std::string::npos);
  EXPECT_TRUE(Written("auth2").empty());
}

// The retry decisions and their back-off, stepped on a fake clock, against two nodes that
// each answer their first data requests with the given errors.
TEST(CassandraOutput, RetryDecisionsAndBackOff) {
  auto unavailable = [](int alive) {
    ServerError e;
    e.code = kErrUnavailable;
    e.message = "Cannot achieve consistency level QUORUM";
    e.consistency = Consistency::kQuorum;
    e.required = 2;
    e.alive = alive;
    return e;
  };
  auto writeTimeout = [](int received, const std::string& type = "SIMPLE") {
    ServerError e;
    e.code = kErrWriteTimeout;
    e.message = "Operation timed out - received only " + std::to_string(received) + " responses.";
    e.consistency = Consistency::kQuorum;
    e.received = received;
    e.blockfor = 2;
    e.write_type = type;
    return e;
  };
  struct Case {
    std::string name;
    std::vector<ServerError> errors;  // for each node
    int max_retries;
    std::string max_interval;
    // Which node each attempt reached: "same" as the first, or "other".
    std::vector<std::string> attempts;
    std::vector<std::pair<double, double>> waits;  // seconds
    std::string error;                             // of the write; "" for success
  };
  const std::vector<Case> cases = {
      {"unavailable with live replicas: next host",
       {unavailable(2)},
       3,
       "1m",
       {"same", "other", "same"},
       {{5, 15}, {15, 25}},
       ""},
      {"unavailable without live replicas: same host",
       {unavailable(0)},
       3,
       "1m",
       {"same", "same"},
       {{5, 15}},
       ""},
      {"write timeout without acknowledgements: same host",
       {writeTimeout(0)},
       3,
       "1m",
       {"same", "same"},
       {{5, 15}},
       ""},
      {"write timeout with an acknowledgement: an error",
       {writeTimeout(1)},
       3,
       "1m",
       {"same"},
       {},
       "Operation timed out - received only 1 responses."},
      // The leader replica may have applied the increment: a second attempt could count it
      // twice.
      {"counter write timeout without acknowledgements: an error",
       {writeTimeout(0, "COUNTER")},
       3,
       "1m",
       {"same"},
       {},
       "Operation timed out - received only 0 responses."},
      {"max_retries 0: the first failure is final",
       {unavailable(0)},
       0,
       "1m",
       {"same"},
       {},
       "Cannot achieve consistency level QUORUM"},
      {"three failures: growing waits, the last capped",
       {unavailable(0), unavailable(0), unavailable(0)},
       3,
       "20s",
       {"same", "same", "same", "same"},
       {{5, 15}, {15, 20}, {20, 20}},
       ""},
      {"four failures outlast three retries",
       {unavailable(0), unavailable(0), unavailable(0), unavailable(0)},
       3,
       "1m",
       {"same", "same", "same", "same"},
       {{5, 15}, {15, 25}, {35, 45}},
       "Cannot achieve consistency level QUORUM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::core::FakeClock clock;
    ScopedSessionClock scoped(&clock);
    CqlFake a, b;
    CreateBar(a);
    CreateBar(b);
    a.FailNext(c.errors);
    b.FailNext(c.errors);
    RunningStream s(OutputStream("retry", {"x"}, true,
                                 "['" + a.Address() + "', '" + b.Address() + "']",
                                 "    query: 'INSERT INTO foo.bar (id) VALUES (?)'\n"
                                 "    args_mapping: 'root = [ 5 ]'\n"
                                 "    timeout: 1s\n"
                                 "    max_retries: " +
                                     std::to_string(c.max_retries) +
                                     "\n"
                                     "    backoff: {initial_interval: 10s, max_interval: " +
                                     c.max_interval + "}\n"));
    ASSERT_EQ(s.BuildError(), "");
    std::vector<double> waits;
    for (size_t attempt = 1; attempt < c.attempts.size(); ++attempt) {
      // The attempt has failed and its back-off is the one timer far enough ahead.
      bool waiting = vt::e2e::WaitUntil(
          [&] {
            std::optional<vt::core::TimePoint> due = clock.NextDue();
            return a.DataRequests().size() + b.DataRequests().size() >= attempt && due &&
                   *due - clock.Now() >= 4s;
          },
          20s);
      ASSERT_TRUE(waiting) << s.Log();
      vt::core::Duration d = *clock.NextDue() - clock.Now();
      waits.push_back(std::chrono::duration<double>(d).count());
      clock.Advance(d);
    }
    ASSERT_TRUE(s.WaitEnded(20s)) << s.Log();
    ASSERT_EQ(waits.size(), c.waits.size());
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], c.waits[i].first) << i;
      EXPECT_LE(waits[i], c.waits[i].second) << i;
    }
    std::vector<CqlFake::Recorded> da = a.DataRequests(), db = b.DataRequests();
    ASSERT_EQ(da.size() + db.size(), c.attempts.size());
    // Same-host attempts stay on the node of the first one; the others reach the other node.
    size_t same = std::count(c.attempts.begin(), c.attempts.end(), "same");
    std::vector<size_t> want = {same, c.attempts.size() - same};
    std::vector<size_t> got = {da.size(), db.size()};
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    std::vector<std::string> acks = Acks("retry");
    ASSERT_EQ(acks.size(), 1u);
    if (c.error.empty()) {
      EXPECT_EQ(acks[0], "");
      EXPECT_EQ(a.Rows("foo.bar").size() + b.Rows("foo.bar").size(), 1u);
    } else {
      EXPECT_THAT(acks[0], HasSubstr(c.error));
      EXPECT_EQ(a.Rows("foo.bar").size() + b.Rows("foo.bar").size(), 0u);
    }
    s.Stop();
    plugins::ResetRecords();
  }
}

// TLS: verified against the given root, or not verified when asked; a certificate the client
// cannot verify fails Connect.
TEST(CassandraOutput, TLS) {
  const vt::core::testing::TempDir dir("cql-tls");
  int status = 0;
  std::string made = vt::core::testing::CommandOutput(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
      "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
          (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0) << made;
  CqlFake::Options o;
  o.cert_file = (dir / "cert.pem").string();
  o.key_file = (dir / "key.pem").string();
  CqlFake fake(o);
  CreateBar(fake);
  for (const std::string& tls : {std::string("{enabled: true, skip_cert_verify: true}"),
                                 "{enabled: true, root_cas_file: '" + o.cert_file + "'}"}) {
    SCOPED_TRACE(tls);
    ASSERT_EQ(RunToEnd(OutputStream("tls", {"a"}, true, "['" + fake.Address() + "']",
                                    "    query: 'INSERT INTO foo.bar (id) VALUES (?)'\n"
                                    "    args_mapping: 'root = [ 1 ]'\n    tls: " +
                                        tls + "\n")),
              "");
    plugins::ResetRecords();
  }
  EXPECT_EQ(fake.Rows("foo.bar").size(), 2u);

  RunningStream bad("input:\n  cassandra:\n    addresses: ['" + fake.Address() +
                    "']\n    query: 'SELECT * FROM foo.bar'\n    tls: {enabled: true}\n"
                    "output:\n  test_collect: {record: tls_bad}\n");
  ASSERT_EQ(bad.BuildError(), "");
  EXPECT_TRUE(vt::e2e::WaitUntil(
      [&] {
        std::string log = bad.Log();
        return log.find("creating Cassandra session: ") != std::string::npos &&
               log.find("certificate verify failed") != std::string::npos;
      },
      20s))
      << bad.Log();
  bad.Stop();
}

// The nodes system.peers lists are connected to as well, unless the lookup is turned off.
TEST(CassandraOutput, InitialHostLookup) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    CqlFake::Options po;
    po.listen = "127.0.0.2";
    CqlFake peer(po);
    CqlFake::Options so;
    so.peers = {"127.0.0.2"};
    so.port = peer.Port();
    CqlFake seed(so);
    CreateBar(seed);
    CreateBar(peer);
    RunningStream s(OutputStream("lookup", {"a"}, true, "['" + seed.Address() + "']",
                                 "    query: 'INSERT INTO foo.bar (id) VALUES (?)'\n"
                                 "    args_mapping: 'root = [ 1 ]'\n"
                                 "    disable_initial_host_lookup: " +
                                     std::string(disabled ? "true" : "false") + "\n"));
    ASSERT_TRUE(s.WaitEnded(30s)) << s.Log();
    EXPECT_EQ(s.RunError(), "");
    std::vector<CqlFake::Recorded> peer_requests = peer.Requests();
    bool peer_connected =
        std::any_of(peer_requests.begin(), peer_requests.end(),
                    [](const CqlFake::Recorded& r) { return r.op == Opcode::kStartup; });
    EXPECT_EQ(peer_connected, !disabled);
    std::vector<CqlFake::Recorded> seed_requests = seed.Requests();
    bool looked_up =
        std::any_of(seed_requests.begin(), seed_requests.end(), [](const CqlFake::Recorded& r) {
          return r.query.find("system.peers") != std::string::npos;
        });
    EXPECT_EQ(looked_up, !disabled);
    EXPECT_EQ(seed.Rows("foo.bar").size() + peer.Rows("foo.bar").size(), 1u);
    plugins::ResetRecords();
  }
}

// A node that never answers: the request ends at the configured time-out on the session's
// clock, and the write fails with it.
TEST(CassandraOutput, RequestTimeOut) {
  vt::core::FakeClock clock;
  ScopedSessionClock scoped(&clock);
  CqlFake fake;
  CreateBar(fake);
  fake.SetSilent(true);
  RunningStream s(OutputStream("silent", {"x"}, true, "['" + fake.Address() + "']",
                               "    query: 'INSERT INTO foo.bar (id) VALUES (?)'\n"
                               "    args_mapping: 'root = [ 1 ]'\n    timeout: 3s\n"));
  ASSERT_EQ(s.BuildError(), "");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        std::optional<vt::core::TimePoint> due = clock.NextDue();
        return fake.DataRequests().size() == 1 && due && *due - clock.Now() == 3s;
      },
      20s))
      << s.Log();
  clock.Advance(3s);
  ASSERT_TRUE(s.WaitEnded(20s)) << s.Log();
  std::vector<std::string> acks = Acks("silent");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_THAT(acks[0], HasSubstr("timed out after 3s"));
  EXPECT_TRUE(fake.Rows("foo.bar").empty());
  plugins::ResetRecords();
}

// A node that stops sending in the middle of an answer loses that connection once a request
// time-out has passed without a byte: the request fails, and the next message is written on a
// new connection instead of waiting behind the cut-off frame for ever.
TEST(CassandraOutput, StalledFrameDropsTheConnection) {
  plugins::ResetRecords();
  vt::core::FakeClock clock;
  ScopedSessionClock scoped(&clock);
  CqlFake fake;
  CreateBar(fake);
  fake.StallNext();
  RunningStream s(OutputStream("stalled", {"1", "2"}, true, "['" + fake.Address() + "']",
                               "    query: 'INSERT INTO foo.bar (id) VALUES (?)'\n"
                               "    args_mapping: 'root = [ this ]'\n"
                               "    timeout: 3s\n    max_in_flight: 1\n"));
  ASSERT_EQ(s.BuildError(), "");
  // The request's deadline and the one of the frame the client holds half of.
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return fake.DataRequests().size() == 1 && clock.PendingTimers() == 2; }, 20s))
      << "pending timers: " << clock.PendingTimers() << "; log: " << s.Log();
  clock.Advance(3s);
  ASSERT_TRUE(s.WaitEnded(20s)) << s.Log();
  std::vector<std::string> acks = Acks("stalled");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_NE(acks[0], "") << "the cut-off answer is no success";
  EXPECT_EQ(acks[1], "");
  // The node applied the first insert before its answer was cut off.
  std::vector<std::vector<BoundValue>> rows = fake.Rows("foo.bar");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Decoded(T(TypeID::kInt), rows[0][0]), "1");
  EXPECT_EQ(Decoded(T(TypeID::kInt), rows[1][0]), "2");
  plugins::ResetRecords();
}

// A node that takes requests and drops every answer: each stream id stays held after its
// request timed out, for a late answer must not reach a later request. Once most ids are held
// so, the connection is given up and the next write goes out on a new one instead of failing
// for want of a free stream for ever.
TEST(CassandraOutput, UnansweredRequestsDropTheConnection) {
  vt::core::FakeClock clock;
  CqlFake fake;
  CreateBar(fake);
  ClusterConfig cfg;
  cfg.hosts = {fake.Address()};
  cfg.disable_initial_host_lookup = true;
  cfg.timeout = 1s;
  cfg.clock = &clock;
  vt::core::Context bg = vt::core::Context::Background();
  vt::core::Result<std::shared_ptr<Session>> s = vt::core::RunSync(Session::Open(bg, cfg));
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::shared_ptr<Session> session = *s;
  const std::string insert = "INSERT INTO foo.bar (id) VALUES (?)";
  auto exec = [&](int64_t id) {
    return session->Exec(bg, insert, {value::Value::Int(id)}, Consistency::kOne);
  };
  // Prepared while the node still answers, so that what follows is EXECUTE only.
  ASSERT_FALSE(vt::core::RunSync(exec(0)));
  fake.SetSilent(true);
  constexpr size_t kIds = 32767;  // every stream id of one connection
  std::mutex mu;
  std::vector<std::string> errors;
  for (size_t i = 0; i < kIds; ++i) {
    vt::core::Spawn([](decltype(exec) run, std::mutex* mu, std::vector<std::string>* errors,
                       int64_t id) -> vt::core::Task<void> {
      vt::core::Error err = co_await run(id);
      std::lock_guard<std::mutex> l(*mu);
      errors->push_back(err ? err.message() : "");
    }(exec, &mu, &errors, static_cast<int64_t>(i + 1)));
  }
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return clock.PendingTimers() == kIds; }, 60s))
      << "pending timers: " << clock.PendingTimers();
  clock.Advance(1s);
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        return errors.size() == kIds;
      },
      60s));
  {
    std::lock_guard<std::mutex> l(mu);
    // Requests whose time-out had not fired yet when the connection was given up fail with it.
    for (const std::string& e : errors) {
      ASSERT_THAT(e, ::testing::AnyOf(HasSubstr("timed out after 1s"),
                                      HasSubstr("unanswered past their time-out")));
    }
  }
  fake.SetSilent(false);
  EXPECT_EQ(vt::core::RunSync(exec(-1)).message(), "");
  std::vector<CqlFake::Recorded> requests = fake.Requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const CqlFake::Recorded& r) { return r.op == Opcode::kStartup; }),
            2)
      << "the write after the unanswered ones goes out on a new connection";
  EXPECT_EQ(fake.Rows("foo.bar").size(), 2u);
  session->Close();
}

std::string InputStream(const std::string& address, const std::string& query,
                        const std::string& record) {
  return "input:\n  cassandra:\n    addresses: ['" + address + "']\n    query: '" + query +
         "'\noutput:\n  test_collect:\n    record: " + record + "\n";
}

// 12,000 rows come back across three pages of 5000, each as one object of its columns.
TEST(CassandraInput, ReadsEveryPage) {
  CqlFake fake;
  fake.CreateTable("ks.users", {{"id", T(TypeID::kInt)},
                                {"name", T(TypeID::kVarchar)},
                                {"tags", testing::ListOf(T(TypeID::kVarchar))}});
  std::vector<std::vector<BoundValue>> rows;
  for (int i = 0; i < 12000; ++i) {
    Writer id;
    id.Int(i);
    Writer tags;
    tags.Int(1);
    tags.Bytes("t" + std::to_string(i % 3));
    rows.push_back({id.Take().substr(0), "user-" + std::to_string(i),
                    i % 2 ? BoundValue() : BoundValue(tags.Take())});
  }
  fake.AddRows("ks.users", std::move(rows));
  ASSERT_EQ(RunToEnd(InputStream(fake.Address(), "SELECT * FROM ks.users", "pages")), "");
  std::vector<std::string> got = Written("pages");
  ASSERT_EQ(got.size(), 12000u);
  EXPECT_EQ(got[0], R"({"id":0,"name":"user-0","tags":["t0"]})");
  EXPECT_EQ(got[11999], R"({"id":11999,"name":"user-11999","tags":null})");
  std::vector<CqlFake::Recorded> data = fake.DataRequests();
  ASSERT_EQ(data.size(), 3u);
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i].page_size, 5000);
    EXPECT_EQ(data[i].paging_state, i > 0);
    EXPECT_EQ(data[i].consistency, Consistency::kQuorum);
  }
}

TEST(CassandraInput, EmptyResultEndsTheInput) {
  CqlFake fake;
  fake.CreateTable("ks.empty", {{"id", T(TypeID::kInt)}});
  ASSERT_EQ(RunToEnd(InputStream(fake.Address(), "SELECT * FROM ks.empty", "empty")), "");
  EXPECT_TRUE(Written("empty").empty());
  EXPECT_EQ(fake.DataRequests().size(), 1u);
}

// A failed query is an error of the input, not an empty result: it is logged and the page is
// asked for again, so once the table exists its rows arrive.
TEST(CassandraInput, FailedQuerySurfacesAndIsRetried) {
  CqlFake fake;
  RunningStream s(InputStream(fake.Address(), "SELECT * FROM ks.later", "later"));
  ASSERT_EQ(s.BuildError(), "");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return s.Log().find("unconfigured table ks.later") != std::string::npos; }, 20s))
      << s.Log();
  EXPECT_THAT(s.Log(), HasSubstr("reading Cassandra rows: unconfigured table ks.later"));
  EXPECT_FALSE(s.WaitEnded(0ms));
  EXPECT_TRUE(Written("later").empty());
  fake.CreateTable("ks.later", {{"id", T(TypeID::kInt)}});
  Writer id;
  id.Int(9);
  fake.AddRows("ks.later", {{id.Take()}});
  ASSERT_TRUE(s.WaitEnded(30s)) << s.Log();
  EXPECT_EQ(s.RunError(), "");
  EXPECT_EQ(Written("later"), std::vector<std::string>{R"({"id":9})"});
}

// A user type value may carry fewer fields than its type, the rest reading as null; a page
// whose few bytes would so decode to hundreds of thousands of values is an error of the input,
// not rows that hold memory far beyond what the node sent.
TEST(CassandraInput, ValuesBoundedByTheBytesOfTheirPage) {
  TypeInfo wide{TypeID::kUDT, "wide", "ks", {}, {}};
  for (int i = 0; i < 4096; ++i) {
    wide.fields.push_back("f" + std::to_string(i));
    wide.elems.push_back(T(TypeID::kInt));
  }
  CqlFake fake;
  fake.CreateTable("ks.wide", {{"v", wide}});
  fake.AddRows("ks.wide", std::vector<std::vector<BoundValue>>(100, {BoundValue("")}));
  RunningStream s(InputStream(fake.Address(), "SELECT * FROM ks.wide", "wide"));
  ASSERT_EQ(s.BuildError(), "");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        return s.Log().find("more values than their bytes") != std::string::npos ||
               s.WaitEnded(0ms);
      },
      20s))
      << s.Log();
  EXPECT_THAT(s.Log(), HasSubstr("reading Cassandra rows: "));
  EXPECT_EQ(Written("wide").size(), 0u);
  plugins::ResetRecords();
}

// A node that cannot be reached fails Connect with the session's error.
TEST(CassandraInput, UnreachableNodeFailsConnect) {
  int port = vt::e2e::FreeLoopbackPort();
  RunningStream s(InputStream("127.0.0.1:" + std::to_string(port), "SELECT * FROM ks.x", "gone"));
  ASSERT_EQ(s.BuildError(), "");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return s.Log().find("creating Cassandra session: ") != std::string::npos; }, 20s))
      << s.Log();
  EXPECT_FALSE(s.WaitEnded(0ms));
}

// Connect runs the query once per session: a second Connect while the session is open
// neither opens another nor asks again; after the rows, every Read is the end of input.
TEST(CassandraInput, ConnectTwiceQueriesOnce) {
  CqlFake fake;
  fake.CreateTable("ks.one", {{"id", T(TypeID::kInt)}});
  Writer id;
  id.Int(4);
  fake.AddRows("ks.one", {{id.Take()}});
  (void)pub::service::StartMappingOnce();
  pub::service::ParsedConfig conf =
      pub::service::ParsedJSON(inputConfigSpec(), R"({"addresses":[")" + fake.Address() +
                                                      R"("],"query":"SELECT * FROM ks.one"})");
  vt::core::Result<std::shared_ptr<pub::service::Input>> in = newCassandraInput(conf);
  ASSERT_TRUE(in.ok()) << in.error().message();
  vt::core::Context bg;
  ASSERT_FALSE(vt::core::RunSync((*in)->Connect(bg)));
  ASSERT_FALSE(vt::core::RunSync((*in)->Connect(bg)));
  vt::core::Result<pub::service::ReadResult> r = vt::core::RunSync((*in)->Read(bg));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->msg.AsBytes(), R"({"id":4})");
  EXPECT_FALSE(vt::core::RunSync(r->ack(bg, vt::core::Error())));
  for (int i = 0; i < 2; ++i) {
    vt::core::Result<pub::service::ReadResult> end = vt::core::RunSync((*in)->Read(bg));
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(vt::core::Is(end.error(), pub::service::ErrEndOfInput()));
  }
  EXPECT_EQ(fake.DataRequests().size(), 1u);
  EXPECT_EQ(fake.Connections(), 1u);
  EXPECT_FALSE(vt::core::RunSync((*in)->Close(bg)));
}

}  // namespace
}  // namespace morva::impl::cassandra
