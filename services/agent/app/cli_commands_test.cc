// The client tool's pieces that need no broker: client options, TLS material, record splitting,
// console hints, the wait before deleting everything, and the usage text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/core/test_temp_dir.h"
#include "services/agent/app/cli.h"
#include "zolvane/pkg/sasl/sasl.h"
#include "zolvane/pkg/zir/compression.h"
#include "zolvane/pkg/zir/config.h"
#include "zolvane/pkg/zir/net.h"

namespace vt::app::kcmd {
namespace {

namespace fs = std::filesystem;
namespace zir = zolvane::zir;

// Applies the options in order onto the client's default configuration, so a test can read the
// resulting fields without building a client or reaching a broker.
zir::cfg Applied(const std::vector<zir::Opt>& opts) {
  zir::cfg c = zir::defaultCfg();
  for (const auto& o : opts) o.apply(c);
  return c;
}

// A row holds what depends on the command or the settings. The values checked against constants in
// the loop, such as the 2 retries, must come out the same for every row.
TEST(KcmdClientOptsTest, EveryOptionReachesTheConfiguration) {
  struct Case {
    std::string command;
    ClientSettings s;
    bool auto_create;
    bool reset_to_end;
    std::string sasl;  // mechanism name, empty for none
    bool tls;
  } cases[] = {
      {"list-topics", {}, false, false, "", false},
      {"produce", {}, true, false, "", false},
      {"console-producer", {}, true, false, "", false},
      {"console-consumer", {}, false, true, "", false},
      {"fetch", {}, false, false, "", false},
      // A user name alone leaves SASL off; a password alone turns it on.
      {"list-topics", {.username = "u"}, false, false, "", false},
      {"list-topics", {.password = "p"}, false, false, "PLAIN", false},
      {"list-topics",
       {.username = "u", .password = "p", .scram = true},
       false,
       false,
       "SCRAM-SHA-512",
       false},
      {"list-topics", {.tls = true}, false, false, "", true},
      // Serverless hosts turn TLS on without -tls; a host with one of the words does not.
      {"list-topics",
       {.bootstrap_host = "a.serverless.vellumtide.io", .username = "u", .password = "p"},
       false,
       false,
       "PLAIN",
       true},
      {"list-topics", {.bootstrap_host = "a.serverless.example.io"}, false, false, "", false},
      {"list-topics", {.bootstrap_host = "vellumtide.example.io"}, false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " host=" + c.s.bootstrap_host);
    // The address passed here differs from c.s.bootstrap_host on purpose. The seed broker must
    // come from the host and port arguments, while the serverless decision reads the host in the
    // settings.
    auto opts = zirClientOpts(c.s, c.command, "broker.local", 9093, "my-id");
    ASSERT_TRUE(opts.ok()) << opts.error().message();
    zir::cfg cfg = Applied(*opts);
    EXPECT_EQ(cfg.seedBrokers, std::vector<std::string>{"broker.local:9093"});
    // Exactly one codec is expected, so the client has no second one to fall back on. The
    // assertion also guards the index on the next line.
    ASSERT_EQ(cfg.compression.size(), 1u);
    EXPECT_EQ(cfg.compression[0].codec, zir::NoCompression().codec);
    EXPECT_EQ(cfg.retries, 2);
    EXPECT_EQ(cfg.recordRetries, 2);
    EXPECT_EQ(cfg.maxWait, 5000);
    EXPECT_EQ(cfg.id, std::optional<std::string>("my-id"));
    EXPECT_EQ(cfg.allowAutoTopicCreation, c.auto_create);
    // In Kafka the offset -1 stands for the end of the log. With afterMilli unset that is a plain
    // start at the end, which the table expects for console-consumer and for no other row.
    EXPECT_EQ(cfg.resetOffset.at == -1 && !cfg.resetOffset.afterMilli, c.reset_to_end)
        << cfg.resetOffset.at;
    if (c.sasl.empty()) {
      EXPECT_TRUE(cfg.sasls.empty());
    } else {
      // One mechanism, not a list to negotiate from: the row with scram set must offer
      // SCRAM-SHA-512 without PLAIN beside it.
      ASSERT_EQ(cfg.sasls.size(), 1u);
      EXPECT_EQ(cfg.sasls[0]->Name(), c.sasl);
    }
    // A set dialTLS is the sign that connections will use TLS; nothing is dialled here.
    EXPECT_EQ(cfg.dialTLS != nullptr, c.tls);
  }
}

// -timeout bounds how long the client waits for an answer past a request's own time-out, at
// least the client's minimum of 1 s; without it the client keeps its own.
TEST(KcmdClientOptsTest, RequestTimeoutBoundsTheClientsWait) {
  using std::chrono::milliseconds;
  // The first row compares with the library's own default instead of a number, so it holds if that
  // default changes. The last row shows the lower bound: 200 ms comes out as 1000 ms.
  struct Case {
    std::optional<core::Duration> timeout;
    core::Duration overhead;
  } cases[] = {
      {std::nullopt, zir::defaultCfg().requestTimeoutOverhead},
      {milliseconds(3000), milliseconds(3000)},
      {milliseconds(200), milliseconds(1000)},
  };
  for (const auto& c : cases) {
    ClientSettings s;
    s.request_timeout = c.timeout;
    auto opts = zirClientOpts(s, "fetch", "h", 1, "kcmd");
    ASSERT_TRUE(opts.ok()) << opts.error().message();
    EXPECT_EQ(Applied(*opts).requestTimeoutOverhead, c.overhead);
  }
}

// No credentials, a user name alone and a password alone are all refused. The host in the settings
// decides this, not the argument "h", and the two words count without any domain around them.
TEST(KcmdClientOptsTest, ServerlessHostNeedsBothCredentials) {
  for (const ClientSettings& s :
       {ClientSettings{.bootstrap_host = "x-serverless-vellumtide"},
        ClientSettings{.bootstrap_host = "x-serverless-vellumtide", .username = "u"},
        ClientSettings{.bootstrap_host = "x-serverless-vellumtide", .password = "p"}}) {
    auto opts = zirClientOpts(s, "list-topics", "h", 1, "kcmd");
    ASSERT_FALSE(opts.ok());
    EXPECT_EQ(opts.error().message(),
              "SASL -username and -password flags must be provided when connecting to Vellumtide "
              "serverless clusters. Alternatively, the SASL_USERNAME and SASL_PASSWORD "
              "environment variables must be set");
  }
}

// GoogleTest builds a new fixture object for each test, so files written through dir_ by one test
// are not seen by the next.
class KcmdTLSTest : public ::testing::Test {
 protected:
  // The stream is a temporary that is destroyed at the end of its statement. That flushes and
  // closes the file before the path is returned, so a reader finds the whole content.
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = (dir_ / name).string();
    std::ofstream(p) << content;
    return p;
  }
  vt::core::testing::TempDir dir_{"kcmd_tls"};
};

// Covers a half-given certificate pair in both directions and an unreadable file for each of the
// three paths. An unreadable authority file is reported with the same words as an unreadable
// certificate.
TEST_F(KcmdTLSTest, MaterialErrors) {
  const std::string cert = Write("c.pem", "CERT");
  const std::string key = Write("k.pem", "KEY");
  const std::string missing = (dir_ / "none.pem").string();
  struct Case {
    std::string cert, key, ca;
    std::string want;  // error text, or empty for success
  } cases[] = {
      {cert, "", "",
       "tlsClientPrivateKeyFile flag is required when tlsClientCertFile is specified. Please "
       "provide a valid server private key file."},
      {"", key, "",
       "tlsClientCertFile flag is required when tlsClientPrivateKeyFile is specified. Please "
       "provide a valid server certificate file."},
      {missing, key, "", "error reading server certificate file '" + missing + "': "},
      {cert, missing, "", "error reading server private key file '" + missing + "': "},
      {"", "", missing, "error reading server certificate file '" + missing + "': "},
  };
  for (const auto& c : cases) {
    auto st = maybeParseTLSState(c.cert, c.key, c.ca);
    ASSERT_FALSE(st.ok()) << c.want;
    // rfind with position 0 matches at the start or not at all, so this is a prefix test. The
    // reason that follows the file name is left open.
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
  }
}

// Contents such as "C" and "K" are accepted here, so reading copies the bytes without parsing
// them. Bad PEM shows up later, when zirClientOpts builds the client certificate.
TEST_F(KcmdTLSTest, MaterialIsRead) {
  // Three empty paths are a success that holds no value, so a caller has to check both the result
  // and the optional inside it.
  auto none = maybeParseTLSState("", "", "");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto ca_only = maybeParseTLSState("", "", Write("ca.pem", "CA"));
  ASSERT_TRUE(ca_only.ok());
  ASSERT_TRUE(ca_only->has_value());
  EXPECT_EQ((*ca_only)->CertAuthorityPEM, std::optional<std::string>("CA"));
  EXPECT_FALSE((*ca_only)->PublicPEM.has_value());

  auto all = maybeParseTLSState(Write("c.pem", "C"), Write("k.pem", "K"), Write("ca.pem", "CA"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)->PublicPEM, std::optional<std::string>("C"));
  EXPECT_EQ((*all)->PrivatePEM, std::optional<std::string>("K"));
  EXPECT_EQ((*all)->CertAuthorityPEM, std::optional<std::string>("CA"));
  // Giving an authority file does not switch on the demand for a client certificate.
  EXPECT_FALSE((*all)->VerifyClientCert);
}

TEST_F(KcmdTLSTest, UnparsableClientPairEndsTheTool) {
  ClientSettings s{.tls = true,
                   .tls_client_cert_file = Write("c.pem", "not a certificate"),
                   .tls_client_private_key_file = Write("k.pem", "not a key")};
  // Both files can be read, so maybeParseTLSState succeeds and the failure comes from parsing the
  // pair, which adds its own prefix to the message.
  auto opts = zirClientOpts(s, "list-topics", "h", 1, "kcmd");
  ASSERT_FALSE(opts.ok());
  EXPECT_EQ(opts.error().message().rfind("couldn't set up client cert: ", 0), 0u)
      << opts.error().message();

  // Unreadable material ends the tool with the reader's own text.
  s.tls_client_private_key_file.clear();
  opts = zirClientOpts(s, "list-topics", "h", 1, "kcmd");
  ASSERT_FALSE(opts.ok());
  EXPECT_EQ(opts.error().message().rfind("tlsClientPrivateKeyFile flag is required", 0), 0u);
}

// Separators are taken from the left. "a,,,b" splits at the first two commas and leaves ",b", and
// the four commas in "b,,,,c" are two separators with an empty record between them. A single comma
// belongs to the record.
TEST(KcmdRecordsTest, SplitKeepsEmptyPieces) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"a,,b,,,,c", {"a", "b", "", "c"}},
      {",,", {"", ""}},
      {"a", {"a"}},
      {"a,b", {"a,b"}},
      {"a,,,b", {"a", ",b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitRecords(c.in), c.want) << c.in;
}

// One credential is enough to add both variables: a password without a user name gives an empty
// SASL_USERNAME. With neither, the command line comes back unchanged.
TEST(KcmdConsoleTest, HintNeverHoldsThePassword) {
  EXPECT_EQ(ConsoleHint("cmd", "", ""), "cmd");
  EXPECT_EQ(ConsoleHint("cmd", "alice", "s3cret"),
            "SASL_USERNAME=alice SASL_PASSWORD=<password> cmd");
  EXPECT_EQ(ConsoleHint("cmd", "", "s3cret"), "SASL_USERNAME= SASL_PASSWORD=<password> cmd");
}

TEST(KcmdDeleteAllTest, WaitEndsAtItsTimeOrWithTheContext) {
  core::FakeClock clock;
  {
    // Atomic because the waiter thread sets it while the test thread reads it.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      WaitOrDone(core::Context::Background(), std::chrono::seconds(30), clock);
      done = true;
    });
    while (clock.PendingTimers() == 0) std::this_thread::yield();
    // Time moves only after the waiter's timer is registered. Moved earlier, the 30 s would count
    // from a later start and 29 s plus 1 s would not reach the end.
    clock.Advance(std::chrono::seconds(29));
    EXPECT_FALSE(done.load());
    clock.Advance(std::chrono::seconds(1));
    waiter.join();
    EXPECT_TRUE(done.load());
  }
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // The thread holds its own copy of the context, taken by an init capture because ctx is a
    // structured binding. The clock is shared by reference.
    std::thread waiter([&, c = ctx] { WaitOrDone(c, std::chrono::seconds(30), clock); });
    while (clock.PendingTimers() == 0) std::this_thread::yield();
    cancel();  // as a signal does: the wait ends at once, the clock never moved
    waiter.join();
    EXPECT_TRUE(ctx.IsDone());
  }
}

TEST(KcmdUsageTest, ListsEveryCommandInByteOrder) {
  const std::string usage = UsageText();
  EXPECT_EQ(
      usage.rfind("Usage: vellumtide kcmd sub-command [options]\nAvailable sub-commands:\n", 0),
      0u);
  // The map iterates its keys in ascending byte order, so the names joined in that order must
  // appear in the usage as one unbroken block followed by an empty line.
  std::string listed;
  for (const auto& [name, _] : registeredCommands()) listed += "    " + name + "\n";
  EXPECT_NE(usage.find(listed + "\n"), std::string::npos);
  // The block above is built from the table itself and would not notice a command missing from it.
  // These literal names do.
  for (const char* name : {"api-versions", "produce", "console-consumer", "update",
                           "delete-all-topics-unsafe", "describe-log-dirs"}) {
    EXPECT_NE(usage.find(std::string("    ") + name + "\n"), std::string::npos) << name;
  }
  // The newline ties the match to the end of a line, so a longer name that begins with
  // describe-group would not trip this.
  EXPECT_EQ(usage.find("describe-group\n"), std::string::npos);
  EXPECT_LT(usage.find("alter-broker-config"), usage.find("update"));
}

}  // namespace
}  // namespace vt::app::kcmd
