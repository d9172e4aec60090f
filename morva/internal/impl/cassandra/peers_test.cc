// The CQL fake against real drivers (python3-cassandra and the node cassandra-driver), with the
// components writing and reading the same table: what each side writes, the other reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "morva/internal/impl/cassandra/testing/cql_fake.h"
#include "morva/internal/impl/cassandra/testing/streams.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/test_command.h"

namespace morva::impl::cassandra {
namespace {

using namespace std::chrono_literals;
using testing::CqlFake;
using testing::T;
namespace fs = std::filesystem;
namespace plugins = morva::pub::service::testplugins;

// The command's standard output, or its exit status and output when it fails.
std::string Output(const std::string& cmd) {
  int status = 0;
  std::string out = vt::core::testing::CommandOutput(cmd, &status);
  if (status != 0) return "exit " + std::to_string(status) + ": " + out;
  return out;
}

// Runs a stream until it ends by itself. An empty result means success; otherwise the text tells a
// build failure, a stream still running after 30 seconds or a run error apart, so a failed
// comparison with "" shows the cause.
std::string RunToEnd(const std::string& yaml) {
  testing::RunningStream s(yaml);
  if (!s.BuildError().empty()) return "build: " + s.BuildError();
  if (!s.WaitEnded(30s)) return "still running; log: " + s.Log();
  return s.RunError();
}

class CassandraPeers : public ::testing::TestWithParam<std::string> {};

// Three steps share one table: the output writes row 3, the driver script adds its own row and
// prints what it reads, then the input reads both rows back.
TEST_P(CassandraPeers, DriverAndComponentsAgree) {
  CqlFake::Options o;
  o.user = "peer";
  o.password = "peer-pw";
  CqlFake fake(o);
  fake.CreateTable(
      "foo.bar",
      {{"id", T(TypeID::kInt)}, {"t", T(TypeID::kVarchar)}, {"ts", T(TypeID::kTimestamp)}});
  // The same login as in the fake's options, reused by both stream configurations.
  const std::string auth =
      "    password_authenticator: {enabled: true, username: peer, password: peer-pw}\n";
  // The time goes in as an ISO 8601 string for a timestamp column, so this also exercises that
  // conversion. The row must be in place before the script runs, as the script's expected output
  // includes it.
  ASSERT_EQ(RunToEnd("input:\n  test_lines:\n    record: peer_in\n"
                     "    lines: ['{\"id\":3,\"when\":\"2020-11-12T22:16:46Z\"}']\n"
                     "output:\n  cassandra:\n    addresses: ['" +
                     fake.Address() + "']\n" + auth +
                     "    query: 'INSERT INTO foo.bar (id, t, ts) VALUES (?, ?, ?)'\n"
                     "    args_mapping: 'root = [ this.id, \"from morva\", this.when ]'\n"),
            "");

  fs::path dir = fs::path(VT_SOURCE_DIR) / "morva/internal/impl/cassandra/testing";
  std::string port = std::to_string(fake.Port());
  std::string got;
  std::string want;
  // The two drivers differ in row id (1 or 2), in JSON spacing and in how the same instant is
  // printed: Python without a zone, node with milliseconds and a Z.
  if (GetParam() == "python") {
    got = Output("/usr/bin/python3 '" + (dir / "peer_check.py").string() + "' 127.0.0.1 " + port);
    want =
        R"([[1, "from python", "2020-11-12T22:16:46"], [3, "from morva", "2020-11-12T22:16:46"]])";
  } else {
    fs::path peers = fs::path(VT_SOURCE_DIR) / "tests/peers";
    got = Output("cd '" + peers.string() + "' && NODE_PATH='" + (peers / "node_modules").string() +
                 "' node '" + (dir / "peer_check.js").string() + "' 127.0.0.1 " + port);
    want =
        R"([[2,"from node","2020-11-12T22:16:46.000Z"],[3,"from morva","2020-11-12T22:16:46.000Z"]])";
  }
  // The script's output ends in a newline, which the expected literals leave out.
  EXPECT_EQ(got, want + "\n");

  // The row the driver wrote comes back through the input.
  ASSERT_EQ(RunToEnd("input:\n  cassandra:\n    addresses: ['" + fake.Address() + "']\n" + auth +
                     "    query: 'SELECT * FROM foo.bar'\n"
                     "output:\n  test_collect: {record: peer_out}\n"),
            "");
  auto rec = plugins::RecordFor("peer_out");
  std::lock_guard<std::mutex> l(rec->mu);
  ASSERT_EQ(rec->written.size(), 2u);
  std::string driver_row = GetParam() == "python"
                               ? R"({"id":1,"t":"from python","ts":"2020-11-12T22:16:46Z"})"
                               : R"({"id":2,"t":"from node","ts":"2020-11-12T22:16:46Z"})";
  // The component's row was inserted first, so the driver's row is expected at index 1, although
  // its id is lower than 3.
  EXPECT_EQ(rec->written[1], driver_row);
  // Both parameters collect under the name peer_out, so rows left from one run would upset the
  // other's count of two.
  plugins::ResetRecords();
}

INSTANTIATE_TEST_SUITE_P(Drivers, CassandraPeers, ::testing::Values("python", "node"));

}  // namespace
}  // namespace morva::impl::cassandra
