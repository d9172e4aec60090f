// Runs the real executable over arguments and environments.
#include "services/agent/app/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/stream/segment/batch_writer.h"
#include "pkg/stream/segment/writer.h"
#include "services/agent/app/app.h"
#include "tests/e2e/process.h"

// POSIX leaves the declaration of environ to the program. RunBinary walks it to build the child's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A well-formed virtual cluster ID that the agent's start-up check accepts, in contrast to
// "vci_x/../../etc" in AgentStartUpChecks.
constexpr const char* kVCI = "vci_0b9f5c1e_4d2a_4c8e_9a55_1f2e3d4c5b6a";
// A local-file bucket that cannot be written: an agent that passed its checks stops at once at
// the bucket access check, before any control-plane call.
constexpr const char* kBucketURL = "file:///proc/vt-cli-test-bucket";

struct RunResult {
  int status = -1;
  std::string out;  // standard output and standard error together
};

// Starts the binary with a chosen environment, collects its output to the end and then takes its
// exit status. The child inherits the test's own environment except for the VELLUMTIDE_ variables
// and the names the case gives.
RunResult RunBinary(const std::string& binary, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("VELLUMTIDE_", 0) == 0) continue;               // only what the case sets
    // Compares the part before the first '=', so "PATH=/bin" is dropped when the case sets PATH.
    // Otherwise the child would receive the name twice, and which value wins would be up to its
    // lookup.
    if (env.count(entry.substr(0, entry.find('='))) > 0) continue;  // the case overrides it
    envs.push_back(entry);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // The pointers are taken once envs is complete. Adding strings later could move them in memory
  // and leave the pointers dangling. posix_spawn needs the closing null pointer to find the end of
  // the array.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // By convention the first argument is the program itself, so the case's own arguments start at
  // index 1.
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output and standard error go to the same pipe, so the text keeps the order in which
  // the child wrote it and a case can search both at once.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  // With the parent's write end closed, the reads below reach end of file once the child side has
  // closed its copies. An open write end here would hold that back for good.
  RunResult r;
  char buf[4096];
  // The output is drained before waitpid. A child that writes more than the pipe can hold would
  // otherwise block on its write while the parent blocks waiting for it to end.
  for (;;) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;  // bounded: a hung child fails the case
    ssize_t n = ::read(pipefd[0], buf, sizeof(buf));
    if (n <= 0) break;
    r.out.append(buf, n);
  }
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Follows the shell's convention for a child ended by a signal: SIGKILL, number 9, gives 137. A
  // crash therefore cannot pass for one of the small statuses the tables expect.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Runs the executable that the macro VT_BINARY names. Without env the child still gets the test's
// environment, less the VELLUMTIDE_ variables.
RunResult Vellumtide(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) {
  return RunBinary(VT_BINARY, args, env);
}

// The settings that carry an agent through its argument checks. Tests take a copy and change
// single entries, so a failure can be put down to the entry changed. The redaction tests search
// the output for part of the agent key given here.
std::map<std::string, std::string> AgentEnv() {
  return {{"VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID", kVCI},
          {"VELLUMTIDE_BUCKET_URL", kBucketURL},
          {"VELLUMTIDE_METADATA_URL", "http://127.0.0.1:1"},
          {"VELLUMTIDE_AGENT_KEY", "vtk_topsecretvalue"},
          {"VELLUMTIDE_ADVERTISE_HOSTNAME_STRATEGY", "local"}};
}

// Status 2 marks a flag or variable that cannot be parsed, 1 a missing or unknown sub-command or a
// failed check, and 0 a request for help. Names are case-sensitive: "Agent" is unknown. The export
// row fails on a playground variable, so variables are parsed whichever sub-command runs. The same
// custom host name flag is undefined for demo but defined, and then validated, for playground.
TEST(AgentCliTest, EntryTable) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    // A piece of the combined output, not the whole of it, so log lines or usage text around it do
    // not matter.
    std::string want;
  } cases[] = {
      {{},
       {},
       1,
       "no sub command provided, try one of:\n\tcli\n\tdemo\n\tplayground\n\tagent\n\texport"},
      {{"foo"}, {}, 1, "unknown command: foo, try one of: [cli, demo, playground, agent, export]"},
      {{"Agent"}, {}, 1, "unknown command: Agent"},
      {{"CLI"}, {}, 1, "unknown command: CLI"},
      {{"export"},
       {{"VELLUMTIDE_PLAYGROUND_TIMEOUT", "4"}},
       2,
       "unable to parse environment variable VELLUMTIDE_PLAYGROUND_TIMEOUT value: 4 as duration"},
      {{"agent"},
       {{"VELLUMTIDE_ENABLE_KAFKA", "0"}},
       2,
       "unable to parse environment variable VELLUMTIDE_ENABLE_KAFKA value: 0 as bool"},
      {{"agent", "-h"}, {}, 0, "Usage of agent:"},
      {{"agent", "-nope"}, {}, 2, "flag provided but not defined: -nope"},
      {{"agent", "-kafkaPort=abc"},
       {},
       2,
       "invalid value \"abc\" for flag -kafkaPort: parse error"},
      {{"demo", "-advertiseHostnameCustom=x"}, {}, 2, "flag provided but not defined"},
      {{"playground", "-advertiseHostnameCustom=myhost"},
       {},
       1,
       "error validating flags: advertiseHostnameCustom was not empty: myhost, but should be when "
       "using non-custom strategy: local"},
      {{"playground", "-kafkaTLS", "-tlsServerCertFile=c.pem"},
       {},
       1,
       "both tlsServerCertFile and tlsServerPrivateKeyFile need to be specified"},
      {{"kcmd"}, {}, 1, "Usage: vellumtide kcmd sub-command [options]\nAvailable sub-commands:\n"},
      // The local modes take the agent's status period from its variable, checked as the
      // agent checks it.
      {{"playground"}, {{"VELLUMTIDE_LOG_INTERVAL", "0s"}}, 1, "logInterval must be > 0"},
      {{"demo"}, {{"VELLUMTIDE_LOG_INTERVAL", "-1s"}}, 1, "logInterval must be > 0"},
  };
  for (const auto& c : cases) {
    RunResult r = Vellumtide(c.args, c.env);
    // The first row has no arguments, so args[0] may be read only after the emptiness check.
    std::string label = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(r.status, c.status) << label << ": " << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << label << ": " << r.out;
  }
}

// The names a listing shows: each line that starts with `indent` and then a name gives it.
std::vector<std::string> IndentedWords(const std::string& text, const std::string& indent) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts. Then at becomes size + 1 below, which ends the
    // loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // The scan starts right after the indent, before the indent itself has been checked. That
    // works for short lines too, as the loop is not entered when the line is no longer than the
    // indent.
    size_t word_end = indent.size();
    // A name starts with a letter or digit and may hold dashes after that. With an indent of four
    // spaces, "    api-versions" gives "api-versions", while "    -type string" and a more deeply
    // indented line give nothing.
    while (word_end < line.size() && (std::isalnum(static_cast<unsigned char>(line[word_end])) ||
                                      (word_end > indent.size() && line[word_end] == '-'))) {
      ++word_end;
    }
    if (line.rfind(indent, 0) == 0 && word_end > indent.size()) {
      out.push_back(line.substr(indent.size(), word_end - indent.size()));
    }
    at = end + 1;
  }
  return out;
}

// The words of "[a, b, c]" following `after` in text.
std::vector<std::string> BracketWords(const std::string& text, const std::string& after) {
  // A missing marker or bracket gives an empty list. The callers compare it with a list they know
  // is not empty, so the case fails with both lists printed.
  std::vector<std::string> out;
  size_t open = text.find(after);
  if (open == std::string::npos) return out;
  // If no '[' follows, open becomes npos, and a search from npos finds nothing either. One check
  // after both searches is therefore enough.
  open = text.find('[', open);
  size_t close = text.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return out;
  std::string inner = text.substr(open + 1, close - open - 1);
  // For "a, b" the first comma is at 1, giving "a" and at = 3; no further comma is found, so "b"
  // runs to the end and at = 6 stops the loop. The <= lets a trailing ", " show up as an extra
  // empty word instead of being lost.
  for (size_t at = 0; at <= inner.size();) {
    size_t comma = inner.find(", ", at);
    if (comma == std::string::npos) comma = inner.size();
    out.push_back(inner.substr(at, comma - at));
    at = comma + 2;
  }
  return out;
}

// Every list of sub-commands the executable prints comes from its one table: the entry's help
// and both messages about a missing or unknown sub-command, and the client's usage, its -h and
// its -type help.
TEST(AgentCliTest, HelpListsNameTheSubCommandsOfTheirTable) {
  // The expected names are the first word of each listed entry. Further words of an entry, and
  // entries not marked as listed, must stay out of the output, since the comparisons below are for
  // equal lists in equal order.
  std::vector<std::string> entry;
  for (const vt::app::SubCommand& c : vt::app::SubCommands()) {
    if (c.listed) entry.push_back(c.words.front());
  }
  // An empty table would equal an empty listing and the test would prove nothing.
  ASSERT_FALSE(entry.empty());
  RunResult help = Vellumtide({"-h"});
  EXPECT_EQ(help.status, 0) << help.out;
  EXPECT_EQ(IndentedWords(help.out, "    "), entry) << help.out;
  // A missing sub-command prints the same names as the help, but indented by a tab and with status
  // 1.
  RunResult none = Vellumtide({});
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_EQ(IndentedWords(none.out, "\t"), entry) << none.out;
  RunResult unknown = Vellumtide({"nope"});
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_EQ(BracketWords(unknown.out, "unknown command: nope, try one of: "), entry) << unknown.out;

  std::vector<std::string> commands;
  for (const auto& [name, _] : vt::app::kcmd::registeredCommands()) commands.push_back(name);
  ASSERT_FALSE(commands.empty());
  // Without a command the client prints its usage as a failure, and with -h as a success. Both
  // must list the same names in the map's order.
  RunResult usage = Vellumtide({"cli"});
  EXPECT_EQ(usage.status, 1) << usage.out;
  EXPECT_EQ(IndentedWords(usage.out, "    "), commands) << usage.out;
  RunResult cli_help = Vellumtide({"cli", "-h"});
  EXPECT_EQ(cli_help.status, 0) << cli_help.out;
  EXPECT_EQ(IndentedWords(cli_help.out, "    "), commands) << cli_help.out;
  // The option's own help line is the marker, so the search goes on to the bracketed list that
  // belongs to -type.
  EXPECT_EQ(BracketWords(cli_help.out, "  -type string\n"), commands) << cli_help.out;
}

// The client tool's command choice, option checks and exit statuses; no case reaches a broker
// (port 1 is closed).
TEST(AgentCliTest, KafkaCommandExitTable) {
  // Ends with the first command name, so a match also shows that the list follows its heading
  // directly and starts in byte order.
  const std::string usage_head =
      "Usage: vellumtide kcmd sub-command [options]\nAvailable sub-commands:\n    "
      "alter-broker-config\n";
  const std::string serverless =
      "SASL -username and -password flags must be provided when connecting to Vellumtide "
      "serverless clusters.";
  // The oversized numbers sit just past 32 bits: 4294967296 is 2^32 and would be cut to 0, and
  // 4294967297 would be cut to 1, both plausible values for a partition or a count. BOOTSTRAP_PORT
  // set to " 1 " is read as 1, so spaces around the number are allowed. With 2 diagnose attempts,
  // number 1 must be printed and number 2 must not, although the closing message counts 2
  // attempts.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    // All of these pieces must occur in the output, in any order.
    std::vector<std::string> want;
    // None of these may occur. "running" begins the line the tool prints when it starts a command
    // such as broker-metadata, so its absence shows that the arguments were refused before the
    // command began.
    std::vector<std::string> not_want;
  } cases[] = {
      {{"cli"}, {}, 1, {usage_head, "    update\n\n"}, {"running"}},
      {{"kcmd", "-type", "describe-group"}, {}, 1, {usage_head, "invalid kcmd subcommand"}, {}},
      {{"kcmd", "-type", "nope", "-bootstrap-port=1"}, {}, 1, {"invalid kcmd subcommand"}, {}},
      // The name as the first argument and through -type run the same command.
      {{"kcmd", "update"}, {}, 1, {"update failed: "}, {"running update"}},
      {{"kcmd", "-type", "update"}, {}, 1, {"update failed: "}, {"running update"}},
      {{"kcmd", "list-topics", "-nope"}, {}, 2, {"flag provided but not defined: -nope"}, {}},
      // Options before the command's name are understood; a word no command takes is refused.
      {{"cli", "-bootstrap-port=1", "-bootstrap-host", "127.0.0.1", "broker-metadata"},
       {},
       1,
       {"running broker-metadata sub-command with bootstrap-host: 127.0.0.1 and bootstrap-port: "
        "1\n",
        "failed to fetch broker metadata: "},
       {"invalid kcmd subcommand"}},
      {{"cli", "-bootstrap-port=1", "broker-metadata", "-bootstrap-host=127.0.0.1"},
       {},
       1,
       {"bootstrap-host: 127.0.0.1 and bootstrap-port: 1\n"},
       {}},
      {{"cli", "list-topics", "extra"},
       {},
       2,
       {"unexpected argument \"extra\": kcmd takes flags only", usage_head, "Usage of kcmd:"},
       {"running"}},
      {{"cli", "-type", "list-topics", "-bootstrap-port=1", "extra"},
       {},
       2,
       {"unexpected argument \"extra\""},
       {"running"}},
      {{"cli", "nope", "-bootstrap-port=1"}, {}, 1, {usage_head, "invalid kcmd subcommand"}, {}},
      {{"kcmd", "diagnose-connection", "-diagnose-retry-attempts=-1"},
       {},
       2,
       {"invalid value \"-1\" for flag -diagnose-retry-attempts: parse error"},
       {"running"}},
      // Numbers past what the commands send are refused, not cut to their low bits.
      {{"kcmd", "fetch", "-topic=t", "-partition=4294967296"},
       {},
       2,
       {"invalid value \"4294967296\" for flag -partition: parse error"},
       {"running"}},
      {{"kcmd", "create-topic", "-topic=t", "-partition-count=4294967297"},
       {},
       2,
       {"invalid value \"4294967297\" for flag -partition-count: parse error"},
       {"running"}},
      {{"kcmd", "list-topics", "-bootstrap-port=4294967296"},
       {},
       2,
       {"invalid value \"4294967296\" for flag -bootstrap-port: parse error"},
       {"running"}},
      {{"kcmd", "diagnose-connection", "-diagnose-retry-attempts=4294967296"},
       {},
       2,
       {"invalid value \"4294967296\" for flag -diagnose-retry-attempts: parse error"},
       {"running"}},
      {{"kcmd", "fetch", "-topic=", "-bootstrap-port=1"},
       {},
       1,
       {"kcmd subcommand: fetch requires flag: -topic to be set."},
       {}},
      {{"kcmd", "-h"}, {}, 0, {"-bootstrap-host string", "-diagnose-retry-attempts int"}, {}},
      {{"kcmd", "list-topics", "-bootstrap-host="},
       {},
       1,
       {"kcmd subcommand: list-topics requires flag: -bootstrap-host to be set. Usage: kafka "
        "bootstrap host"},
       {"running"}},
      {{"kcmd", "create-topic", "-topic=t", "-topic-cleanup-policy="},
       {},
       1,
       {"kcmd subcommand: create-topic requires flag: -topic-cleanup-policy to be set."},
       {}},
      {{"kcmd", "produce", "-topic=t"},
       {},
       1,
       {"kcmd subcommand: produce requires flag: -records to be set. Usage: double comma"},
       {}},
      // The environment gives the default; the command line beats it.
      {{"kcmd", "list-topics"},
       {{"BOOTSTRAP_HOST", "a.serverless.vellumtide.io"}},
       1,
       {serverless},
       {}},
      {{"kcmd", "list-topics", "-bootstrap-host=a.serverless.vellumtide.io"},
       {{"BOOTSTRAP_HOST", "localhost"}},
       1,
       {serverless},
       {}},
      {{"kcmd", "broker-metadata", "-bootstrap-host=127.0.0.1"},
       {{"BOOTSTRAP_HOST", "a.serverless.vellumtide.io"}, {"BOOTSTRAP_PORT", " 1 "}},
       1,
       {"bootstrap-host: 127.0.0.1 and bootstrap-port: 1\n", "failed to fetch broker metadata: "},
       {serverless}},
      {{"kcmd", "diagnose-connection", "-bootstrap-port=1", "-diagnose-retry-attempts=2"},
       {},
       1,
       {"Attempting to fetch Metadata from bootstrap broker, attempt number: 1\n",
        " after 2 attempts, this usually means that the provided bootstrap host: localhost:1 is "
        "inaccessible on the current network"},
       {"attempt number: 2"}},
      {{"kcmd", "update"},
       {{"BOOTSTRAP_PORT", "abc"}},
       2,
       {"unable to parse environment variable BOOTSTRAP_PORT value: abc as integer"},
       {}},
      // Credentials: the user name is shown, the password never, and a password on the command
      // line is warned about.
      {{"kcmd", "broker-metadata", "-bootstrap-port=1", "-username=u", "-password=s3cret"},
       {},
       1,
       {"SASL credentials were detected from flags or environment, using credentials with "
        "username: u\n",
        "can be read by other local users; set SASL_PASSWORD instead",
        "failed to fetch broker metadata: "},
       {"s3cret"}},
      {{"kcmd", "broker-metadata", "-bootstrap-port=1", "-h"},
       {{"SASL_PASSWORD", "s3cret"}},
       0,
       {"-password string"},
       {"s3cret"}},
      {{"kcmd", "broker-metadata", "-bootstrap-port=1"},
       {{"SASL_USERNAME", "u"}, {"SASL_PASSWORD", "s3cret"}},
       1,
       {"using credentials with username: u\n", "failed to fetch broker metadata: "},
       {"s3cret", "other local users"}},
      {{"kcmd", "broker-metadata", "-tls", "-tlsClientCertFile=/nonexistent.pem"},
       {},
       1,
       {"tlsClientPrivateKeyFile flag is required when tlsClientCertFile is specified."},
       {}},
      {{"kcmd", "broker-metadata", "-tls", "-tlsServerCACertFile=/nonexistent.pem"},
       {},
       1,
       {"error reading server certificate file '/nonexistent.pem': "},
       {}},
  };
  for (const auto& c : cases) {
    RunResult r = Vellumtide(c.args, c.env);
    std::string label;
    // Many rows share their first words, so the label joins all the arguments.
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.status, c.status) << label << ": " << r.out;
    for (const auto& w : c.want)
      EXPECT_NE(r.out.find(w), std::string::npos) << label << ": " << r.out;
    for (const auto& w : c.not_want) {
      EXPECT_EQ(r.out.find(w), std::string::npos) << label << ": " << r.out;
    }
  }
}

// -tlsServerCACertFile names the only authority the tool trusts: a file that holds no
// certificate trusts no server, never the system's roots instead. openssl's server on loopback
// has a certificate that the system store (SSL_CERT_FILE) vouches for; the client id it receives
// shows that the tool trusted it and sent a request.
TEST(AgentCliTest, ServerCAFileWithoutACertificateTrustsNoServer) {
  // A machine without openssl fails the test here with a clear reason, instead of failing later on
  // a missing certificate.
  ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1"), 0) << "openssl is needed";
  vt::core::testing::TempDir dir("vt_cli_tls");
  const std::string d = dir.path();
  std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
  int made = -1;
  // Makes two unrelated authorities and one server certificate signed by the first. The steps are
  // joined with &&, so made holds the status of the first one that fails, and 2>&1 puts openssl's
  // complaints into the log. -nodes leaves the keys unencrypted, so no step stops to ask for a
  // passphrase.
  const std::string log = vt::core::testing::CommandOutput(
      "cd " + d +
          " && ( timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kcmd-ca"
          " -keyout ca.key -out ca.pem"
          " && timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca"
          " -keyout other.key -out other-ca.pem"
          " && timeout 60 openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1"
          " -keyout server.key -out server.csr"
          " && timeout 60 openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
          " -CAcreateserial -days 2 -extfile san.ext -out server.pem ) 2>&1",
      &made);
  ASSERT_EQ(made, 0) << log;
  // One file has no bytes and the other just line ends. Both exist and can be read, so the refusal
  // has to come from finding no certificate in them.
  std::ofstream(dir / "empty.pem") << "";
  std::ofstream(dir / "blank.pem") << "\n\n";

  const int port = vt::e2e::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  // The server prints what it receives; its standard input stays open for as long as it runs,
  // or it would end each connection at once.
  const fs::path received = dir / "s_server.out";
  // The trailing newline is cut off because the text is used as the program's path.
  const std::string openssl = vt::core::testing::CommandOutput("command -v openssl | tr -d '\\n'");
  int input[2];
  ASSERT_TRUE(vt::e2e::CloexecPipe(input));
  // Appending keeps the output of all the runs in one file, which is why the loop measures its
  // size before each run. O_CLOEXEC keeps the tool runs from inheriting the descriptor.
  const int out = ::open(received.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  // Stops the server however the test is left, a failed ASSERT included. It signals first, then
  // closes the input that kept the server running, then reaps the process. The pid > 0 checks
  // matter: kill with -1 would signal every process the user may signal.
  struct Server {
    pid_t pid;
    int input;
    ~Server() {
      if (pid > 0) ::kill(pid, SIGTERM);
      ::close(input);
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
  } server{vt::e2e::SpawnChild(
               {openssl, "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                "-cert", d + "/server.pem", "-key", d + "/server.key"},
               input[0], out, out),
           input[1]};
  ::close(input[0]);
  ::close(out);
  ASSERT_GT(server.pid, 0);
  // The runs must not start before the port accepts. A refused connection would give the other-ca
  // row its expected message without any handshake having been tried.
  ASSERT_TRUE(
      vt::e2e::WaitUntil([&] { return vt::e2e::Accepts(port); }, std::chrono::milliseconds(20000)));

  // The server speaks TLS but not Kafka. Even the trusted run therefore ends with status 1, after
  // the 2 s of -timeout, and differs from the others by its message and by what reached the
  // server.
  struct Case {
    std::string ca_file;
    bool trusted;  // the handshake passes and the request reaches the server
    std::string want;
  } cases[] = {
      // The control: the authority that signed the server's certificate.
      {"ca.pem", true, "no answer from 127.0.0.1:" + std::to_string(port)},
      {"other-ca.pem", false, "failed to fetch broker metadata: "},
      {"empty.pem", false, "holds no certificate"},
      {"blank.pem", false, "failed creating kafka client, err: loading CA certificates"},
  };
  for (const auto& c : cases) {
    // Remembers how much the earlier runs left in the log, so that seen holds just the bytes of
    // this run.
    const size_t before = vt::e2e::ReadFile(received).size();
    // A Kafka request carries its client id as plain text, so finding it in the server's output
    // proves that the handshake passed and a request followed. The file name in it ties the id to
    // one row.
    const std::string client_id = "kcmd-ca-" + c.ca_file;
    RunResult r =
        Vellumtide({"kcmd", "broker-metadata", "-tls", "-bootstrap-host=127.0.0.1",
                    "-bootstrap-port=" + std::to_string(port), "-timeout=2s",
                    "-client-id=" + client_id, "-tlsServerCACertFile=" + d + "/" + c.ca_file},
                   {{"SSL_CERT_FILE", d + "/ca.pem"}});
    const std::string seen = vt::e2e::ReadFile(received).substr(before);
    EXPECT_EQ(r.status, 1) << c.ca_file << ": " << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.ca_file << ": " << r.out;
    // Checks both directions: the control row must have reached the server, and the other rows
    // must not have.
    EXPECT_EQ(seen.find(client_id) != std::string::npos, c.trusted)
        << c.ca_file << ": " << r.out << "\nthe server received: " << seen;
  }
}

// Each row breaks one thing in a set of settings that would otherwise pass, and expects status 1
// with the message of that check.
TEST(AgentCliTest, AgentStartUpChecks) {
  // Two intervals are tried just under their limit: 99 ms against 100 ms and 999 ms against 1 s.
  // Names are matched with their case, so LZ4, Auto-IP4 and US-EAST-1 are unknown. The region row
  // fails because AgentEnv already gives a metadata URL, and the next row removes that URL to
  // reach the region check itself.
  struct Case {
    std::map<std::string, std::string> env;  // applied over AgentEnv; "" removes
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{{"VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID", ""}},
       {},
       "defaultVirtualClusterID argument (or VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID environment "
       "variable) cannot be empty"},
      {{{"VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID", "vci_x/../../etc"}},
       {},
       "invalid virtual cluster ID"},
      {{{"VELLUMTIDE_BUCKET_URL", ""}}, {}, "bucketURL argument (or VELLUMTIDE_BUCKET_URL"},
      {{{"VELLUMTIDE_INGESTION_BUCKET_URL", "s3://a"}},
       {},
       "both ingestionBucketURL (VELLUMTIDE_INGESTION_BUCKET_URL) and compactionBucketURL"},
      {{{"VELLUMTIDE_REGION", "mars-1"}},
       {},
       "failed to resolve metadata URL: you cannot define both"},
      {{{"VELLUMTIDE_METADATA_URL", ""}, {"VELLUMTIDE_REGION", "US-EAST-1"}},
       {},
       "unsupported region US-EAST-1 requested"},
      {{{"VELLUMTIDE_AGENT_KEY", ""}}, {}, "agentKey must be set"},
      {{{"VELLUMTIDE_AGENT_KEY", ""}, {"VELLUMTIDE_API_KEY", "x"}}, {}, "invalid API key"},
      {{},
       {"-kafkaFetchCompression=LZ4"},
       "error parsing fetch response compression: unknown compression type"},
      {{}, {"-heartbeatEvery=99ms"}, "heartbeat every must be >= 100ms"},
      {{},
       {"-requireAuthentication", "-tlsVerifyClientCert"},
       "cannot require both requireSASLAuthentication and requireMTLSAuthentication"},
      {{{"VELLUMTIDE_REQUIRE_MTLS_AUTHENTICATION", "true"}},
       {},
       "requireMTLSAuthentication (or the deprecated tlsVerifyClientCert) needs kafkaTLS"},
      {{}, {"-kafkaMetadataRefreshInterval=999ms"}, "kafkaMetadataRefreshInterval must be >= 1s"},
      {{{"VELLUMTIDE_LOG_INTERVAL", "0s"}}, {}, "logInterval must be > 0"},
      {{}, {"-storageCompression=none"}, "Unsupported compression type: none"},
      {{},
       {"-advertiseHostnameStrategy=Auto-IP4"},
       "error getting the hostname to advertise on: unhandled cluster node advertised hostname "
       "strategy: Auto-IP4"},
      {{},
       {"-kafkaTLS", "-tlsServerCertFile=/nonexistent/c.pem", "-tlsServerPrivateKeyFile=k"},
       "error reading certificate file '/nonexistent/c.pem'"},
  };
  for (const auto& c : cases) {
    auto env = AgentEnv();
    for (const auto& [k, v] : c.env) {
      // An empty value takes the variable away instead of setting it to nothing. As RunBinary also
      // drops inherited VELLUMTIDE_ variables, the agent then sees it as unset.
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    std::vector<std::string> args = {"agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Vellumtide(args, env);
    EXPECT_EQ(r.status, 1) << c.want << "\n" << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.want << "\n" << r.out;
  }
}

// A bucket that cannot be used is an error of the start, not a stop of the process.
TEST(AgentCliTest, AgentPastItsChecksStartsAndChecksTheBucket) {
  // AgentEnv unchanged passes the argument checks, so the agent gets as far as the bucket and ends
  // there with a normal exit status.
  RunResult r = Vellumtide({"agent"}, AgentEnv());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("panic"), std::string::npos) << r.out;
  // A file bucket is accepted as a setting but draws this warning, printed with the URL before the
  // access check fails.
  EXPECT_NE(
      r.out.find("RUNNING WITH EPHEMERAL MEMORY OR FILE STORAGE: file:///proc/vt-cli-test-bucket"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("error starting agent: error verifying access to object storage for bucket "
                       "URL: file:///proc/vt-cli-test-bucket, err: "),
            std::string::npos)
      << r.out;
}

TEST(AgentCliTest, LinesCarryThePrivateAddressesAndSayWhichFlagsDoNothing) {
  auto env = AgentEnv();
  env["VELLUMTIDE_PRIVATE_IP_OVERRIDE"] = "10.9.8.7";
  // One of the two options is set by a variable and the other on the command line, and
  // enableKinesis is even set to false. Being set at all is what brings the notice.
  env["VELLUMTIDE_MORVA_BUCKET_URL"] = "file:///tmp";
  RunResult r = Vellumtide({"agent", "-enableKinesis=false"}, env);
  EXPECT_NE(r.out.find("\"private_ips\":[\"10.9.8.7\"]"), std::string::npos) << r.out;
  for (const char* flag : {"enableKinesis", "morvaBucketURL"}) {
    std::string line = std::string("flag -") + flag + " has no effect in this build";
    size_t at = r.out.find(line);
    EXPECT_NE(at, std::string::npos) << flag << "\n" << r.out;
    // Searching again from just past the first match finds a repeat. The notice must appear
    // exactly once per flag.
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "said twice: " << flag;
  }
  // The counter-check: this option was not set in the run, so no notice may mention it.
  EXPECT_EQ(r.out.find("flag -morvaConfigPath"), std::string::npos) << r.out;
}

TEST(AgentCliTest, TracerAndProfilerStartWhenAskedFor) {
  RunResult r =
      Vellumtide({"agent", "-enableDatadogTracing", "-enableDatadogProfiling"}, AgentEnv());
  EXPECT_NE(r.out.find("\"started tracer\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("spans are not exported in this build"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("continuous profiles are not collected"), std::string::npos) << r.out;
  // The same agent without the two flags is the control. It shows that the lines above come from
  // the flags and are not printed at every start.
  RunResult plain = Vellumtide({"agent"}, AgentEnv());
  EXPECT_EQ(plain.out.find("started tracer"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("starting profiler"), std::string::npos) << plain.out;
}

TEST(AgentCliTest, ParsedFlagsRedactSecretsAndFlagsBeatVariables) {
  auto env = AgentEnv();
  env["VELLUMTIDE_KAFKA_PORT"] = "19092";
  env["VELLUMTIDE_EXTERNAL_SCHEMA_REGISTRY_BASIC_AUTH_PASSWORD"] = "pw-not-to-show";
  RunResult r = Vellumtide({"agent", "-kafkaPort=29092"}, env);
  EXPECT_NE(r.out.find("\"parsed flags\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"kafkaPort\":29092"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"agentKey\":\"REDACTED\""), std::string::npos) << r.out;
  // No API key is set in this run, yet its field must read REDACTED too, so the log does not tell
  // whether one was given.
  EXPECT_NE(r.out.find("\"apiKey\":\"REDACTED\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"runtime.NumVCPU()\""), std::string::npos) << r.out;
  // The search leaves out the key's vtk_ prefix, so a key printed without its beginning would be
  // caught as well.
  EXPECT_EQ(r.out.find("topsecretvalue"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("pw-not-to-show"), std::string::npos) << r.out;
}

// The usage that help and every parse error print lists each flag's default, which its
// variable may give: a secret from the environment is never among them.
TEST(AgentCliTest, UsageNeverShowsASecretFromTheEnvironment) {
  auto env = AgentEnv();
  env["VELLUMTIDE_API_KEY"] = "vtk_olderkeyvalue";
  env["VELLUMTIDE_EXTERNAL_SCHEMA_REGISTRY_BASIC_AUTH_PASSWORD"] = "pw-not-to-show";
  // Not a secret: its value must show up as a default in the usage. That proves the usage really
  // reads the variables, without which the missing secrets would mean little.
  env["VELLUMTIDE_KAFKA_PORT"] = "19092";
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"agent", "-h"}, 0},
      {{"agent", "-nosuchflag"}, 2},
      {{"agent", "-kafkaPort=x"}, 2},
  };
  // Three ways to get the usage printed: asking for help, an undefined flag and a value that does
  // not parse. The last two end with status 2.
  for (const auto& c : cases) {
    RunResult r = Vellumtide(c.args, env);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find("-agentKey string"), std::string::npos) << r.out;
    // Other defaults still come from their variables.
    EXPECT_NE(r.out.find("(default 19092)"), std::string::npos) << r.out;
    for (const char* secret : {"topsecretvalue", "olderkeyvalue", "pw-not-to-show"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << "\n" << r.out;
    }
  }
}

using vt::core::testing::TempDir;

TEST(AgentCliTest, EnvironmentFilesBesideTheExecutable) {
  // The executable is copied because its configuration files are looked up beside it, and the test
  // must not write into the build's own directory.
  TempDir dir("vt_cli");
  fs::copy_file(VT_BINARY, dir / "vellumtide");
  // Creates the folders on the way and replaces a file that already exists, which the second write
  // of config/svc/env below relies on.
  auto write = [&](const std::string& rel, const std::string& content) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << content;
  };
  // Shows the order of precedence with one clash per level. The Kafka port is 19093, as the
  // region's file beats the service's 19094. The HTTP port is 18081, as the service's file beats
  // the common 18082. The registry port is 19096 from the process, not 19095 from the common file.
  write("config/svc/eu/env", "VELLUMTIDE_KAFKA_PORT=19093\n");
  write("config/svc/env", "VELLUMTIDE_KAFKA_PORT=19094\nVELLUMTIDE_HTTP_PORT=18081\n");
  write("config/common/env", "VELLUMTIDE_HTTP_PORT=18082\nVELLUMTIDE_SCHEMA_REGISTRY_PORT=19095\n");
  auto env = AgentEnv();
  env["VELLUMTIDE_LOAD_CONFIGURATION_FILES"] = "svc";
  env["REGION"] = "eu";
  env["VELLUMTIDE_SCHEMA_REGISTRY_PORT"] = "19096";  // the process environment beats every file
  RunResult r = RunBinary((dir / "vellumtide").string(), {"agent"}, env);
  EXPECT_NE(r.out.find("\"kafkaPort\":19093"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"httpPort\":18081"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"schemaRegistryPort\":19096"), std::string::npos) << r.out;

  // A line without '=' is an error, not an empty setting. The region's file still gives a Kafka
  // port, but that does not excuse the broken line in the service's file.
  write("config/svc/env", "VELLUMTIDE_KAFKA_PORT\n");
  RunResult bad = RunBinary((dir / "vellumtide").string(), {"agent"}, env);
  EXPECT_EQ(bad.status, 2) << bad.out;
  EXPECT_NE(bad.out.find("empty value in env file: VELLUMTIDE_KAFKA_PORT"), std::string::npos)
      << bad.out;

  env["REGION"] = "../../..";
  RunResult escape = RunBinary((dir / "vellumtide").string(), {"agent"}, env);
  EXPECT_EQ(escape.status, 2) << escape.out;
}

// The playground's service-status metrics tick at the agent's logInterval, read from its
// variable: at 100 ms the ticks pile up within seconds of the start.
TEST(AgentCliTest, PlaygroundTicksAtTheAgentsLogInterval) {
  ASSERT_EQ(std::system("command -v curl >/dev/null 2>&1"), 0) << "curl is needed";
  TempDir dir("vt_cli_playground");
  const int http_port = vt::e2e::FreeLoopbackPort(), kafka_port = vt::e2e::FreeLoopbackPort();
  ASSERT_GT(http_port, 0);
  ASSERT_GT(kafka_port, 0);
  const fs::path out = dir / "playground.out";
  // The mode's own 2 minute limit ends it even if this test goes away without stopping it. TMPDIR
  // points into the test's directory, to keep its temporary files there.
  vt::e2e::Child mode({VT_BINARY, "playground", "-timeout", "2m", "-httpPort",
                       std::to_string(http_port), "-kafkaPort", std::to_string(kafka_port)},
                      {"VELLUMTIDE_LOG_INTERVAL=100ms", "TMPDIR=" + dir.path()}, out);
  ASSERT_TRUE(mode.Started());
  // --noproxy keeps curl from sending the loopback request to a proxy named in the environment,
  // and the 5 s limit keeps one stuck request from using up the whole wait.
  const std::string metrics_cmd =
      "timeout 5 curl -s --noproxy '*' http://127.0.0.1:" + std::to_string(http_port) + "/metrics";
  double ticks = -1;
  const bool ticking = vt::e2e::WaitUntil(
      [&] {
        ticks = vt::e2e::MetricSum(vt::core::testing::CommandOutput(metrics_cmd),
                                   "vellumtide_server_tick_running");
        // The wait also ends when the process has died, so a playground that fails to start is
        // reported at once and not after 30 s.
        return ticks >= 5 || !mode.Running();
      },
      std::chrono::milliseconds(30000));
  // ticking is also true when the process died, so the count is checked again. Five ticks at 100
  // ms take about half a second; the rest of the 30 s is room for a slow start.
  EXPECT_TRUE(ticking && ticks >= 5) << ticks << "\n" << vt::e2e::ReadFile(out);
  int status = -1;
  EXPECT_TRUE(mode.Stop(SIGINT, std::chrono::milliseconds(30000), &status));
  // An interrupt is a regular end of the playground: it must exit by itself with status 0 and not
  // be killed by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                             << vt::e2e::ReadFile(out);
}

TEST(AgentCliTest, DiscoverAZWritesTheZone) {
  TempDir dir("vt_cli");
  // The zone goes to a file that does not exist yet, so the command has to create it.
  std::string out = (dir / "az").string();
  RunResult r = Vellumtide({"discover-az", "-outputFile", out},
                           {{"VELLUMTIDE_AVAILABILITY_ZONE", "eu-west-1b"}});
  EXPECT_EQ(r.status, 0) << r.out;
  std::ifstream in(out, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds the bare name with no newline after it, so a script can use its content as it
  // stands.
  EXPECT_EQ(content, "eu-west-1b");

  // RunBinary drops an inherited zone variable, and the zero time-out leaves a lookup no time. The
  // command must then fail with status 2 and not print an empty zone.
  RunResult none = Vellumtide({"discover-az", "-timeout=0s"}, {});
  EXPECT_EQ(none.status, 2) << none.out;
  EXPECT_NE(none.out.find("failed to resolve az: failed to resolve availability zone"),
            std::string::npos)
      << none.out;
}

TEST(AgentCliTest, FaultInjectionVariablesAreChecked) {
  // AgentEnv is not applied here. The complaint about the fault variable with status 2 thus comes
  // before the agent's own checks, which would end with status 1 over the missing virtual cluster
  // ID.
  RunResult r = Vellumtide({"agent"}, {{"VELLUMTIDE_CHAOS_FAULT_fault_kafka_produce", "0.5"}});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("but faults are not enabled"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// A segment file of one page holding one record: key "k", value "v", one header.
std::string OneRecordSegmentFile() {
  using namespace vt::stream;
  segment::BatchWriter bw;
  bw.Reset(segmentpb::COMPRESSION_TYPE_NONE);
  std::vector<segment::RecordHeader> headers = {{"h", std::string("x")}};
  // The writer's calls return an error if there is one, so false means success. The record's 1000
  // comes back as timestamp_ns in the exported JSON.
  EXPECT_FALSE(bw.Write("k", "v", 1000, segmentpb::CREATE_TIME, headers, -1));
  // Closing the batch gives the finished page. page is an object of its own, so the fields set
  // below do not touch the writer.
  segmentpb::RecordBatch page = **bw.Close();
  page.set_stream_id(1);
  // Kafka uses -1 for the producer ID, epoch and first sequence of records from a producer without
  // idempotence.
  page.set_kafka_producer_id(-1);
  page.set_kafka_producer_epoch(-1);
  page.set_kafka_first_sequence(-1);
  std::string file;
  // The stream appends to file through the pointer, so the bytes are in place once the footer has
  // been written. Header, page and footer must be written in this order.
  streamtypes::StringWriteStream out(&file);
  segment::Writer w(segment::WriterOptions{streamtypes::kFileVersion1, 0});
  w.Reset(&out);
  vt::core::Context ctx;
  EXPECT_FALSE(w.WriteHeader(ctx));
  EXPECT_TRUE(w.WriteBatch(ctx, page).ok());
  EXPECT_TRUE(w.WriteFooter(ctx).ok());
  return file;
}

}  // namespace

// The export runs a stand-in `aws` found on PATH: it notes its arguments and copies a local
// fixture, or fails with a message on standard error for the key "s3://b/missing".
TEST(AgentCliTest, ExportCommand) {
  const TempDir dir("vt-export-cli");
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "tmp");
  {
    // The inner block closes the three files before the first run. Until then content could still
    // sit in a buffer, and Linux refuses to execute a file that is open for writing.
    std::ofstream f(dir / "good.seg", std::ios::binary);
    f << OneRecordSegmentFile();
    std::ofstream bad(dir / "bad.seg", std::ios::binary);
    // The first 30 bytes alone: the copy succeeds, and the failure has to come from reading the
    // cut-off file.
    bad << OneRecordSegmentFile().substr(0, 30);
    // The tool calls "aws s3 cp SOURCE TARGET", so in the script $3 is the object to fetch and $4
    // the temporary file to fill.
    std::ofstream aws(dir / "bin" / "aws");
    aws << "#!/bin/sh\n"
           "echo \"$@\" >> \""
        << (dir / "aws-args").string()
        << "\"\n"
           "case \"$3\" in\n"
           "  s3://b/missing) echo 'fatal error: An error occurred (404) when calling the "
           "HeadObject operation: Key \"missing\" does not exist' >&2; exit 1;;\n"
           "  s3://b/bad) cp \""
        << (dir / "bad.seg").string()
        << "\" \"$4\";;\n"
           "  *) cp \""
        << (dir / "good.seg").string()
        << "\" \"$4\";;\n"
           "esac\n";
  }
  fs::permissions(dir / "bin" / "aws", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {
      {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}, {"TMPDIR", (dir / "tmp").string()}};
  const std::string out_json = (dir / "out.json").string();
  // Keys, values and header values are base64, since they may be any bytes: "k" is aw==, "v" is
  // dg== and "x" is eA==. The header's own key stays plain text.
  const std::string want_json =
      R"({"records":[{"key":"aw==","value":"dg==","timestamp_ns":1000,)"
      R"("timestamp_type":"create_time","headers":[{"key":"h","value":"eA=="}]})"
      "\n]}";

  // The order of the rows matters at the end: the checks after the loop look at what the last one
  // left in out.json and aws-args.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string want;
  } cases[] = {
      {{"export"}, env, 1, "file-path cannot be empty"},
      {{"export", "-h"}, env, 0, "Usage of export-file:"},
      {{"export", "-nope"}, env, 2, "flag provided but not defined: -nope"},
      {{"export", "-file-path=--endpoint-url=http://x"}, env, 1, "file-path must start with s3://"},
      {{"export", "-file-path", "s3://b/missing", "-output-json-file", out_json},
       env,
       1,
       "could not fetch file from s3: fatal error: An error occurred (404) when calling the "
       "HeadObject operation: Key \"missing\" does not exist"},
      {{"export", "-file-path", "s3://b/f", "-output-json-file", out_json},
       {{"PATH", (dir / "nothing").string()}, {"TMPDIR", (dir / "tmp").string()}},
       1,
       "could not fetch file from s3: exec: \"aws\": No such file or directory"},
      {{"export", "-file-path", "s3://b/bad", "-output-json-file", out_json},
       env,
       1,
       "unable to export file: "},
      {{"export", "-file-path", "s3://b/f"}, env, 1, "unable to export file: open : "},
      {{"export", "-file-path", "s3://b/f", "-output-json-file", "/dev/stdout"}, env, 0, want_json},
      {{"export", "-file-path", "s3://b/f", "-output-json-file", out_json},
       env,
       0,
       "exporting " + (dir / "tmp").string() + "/s3"},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "aws-args");
    RunResult r = Vellumtide(c.args, c.env);
    const std::string label = c.args.size() > 1 ? c.args[1] : "export";
    EXPECT_EQ(r.status, c.status) << label << ": " << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << label << ": " << r.out;
    // The temporary copy never outlives the command.
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << label;
  }
  std::ifstream got(out_json, std::ios::binary);
  std::string doc((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  EXPECT_EQ(doc, want_json);
  std::ifstream args_in(dir / "aws-args");
  std::string args_line;
  std::getline(args_in, args_line);
  // Just the beginning is compared, because the temporary file's name goes on after "/s3" with a
  // part the test does not know.
  EXPECT_EQ(args_line.rfind("s3 cp s3://b/f " + (dir / "tmp").string() + "/s3", 0), 0u)
      << args_line;
}

// SIGINT or SIGTERM while the aws program runs: it is stopped and waited for, the temporary copy
// is removed, and the command fails. The stand-in notes its process ID and then waits for a
// signal.
TEST(AgentCliTest, InterruptedExportStopsTheCopyAndRemovesTheTemporaryCopy) {
  for (int sig : {SIGINT, SIGTERM}) {
    const TempDir dir("vt-export-int");
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "tmp");
    {
      // The process ID is written to a second file that is then renamed. The test therefore sees
      // no file or a complete number, not a half-written one. exec turns the shell into sleep
      // under the same process ID, so the noted ID is that of the process to be stopped.
      std::ofstream aws(dir / "bin" / "aws");
      aws << "#!/bin/sh\necho $$ > \"" << (dir / "started.tmp").string() << "\"\nmv \""
          << (dir / "started.tmp").string() << "\" \"" << (dir / "started").string()
          << "\"\nexec sleep 600\n";
    }
    fs::permissions(dir / "bin" / "aws", fs::perms::owner_all);
    std::vector<std::string> argv_s = {VT_BINARY,           "export",
                                       "-file-path",        "s3://b/f",
                                       "-output-json-file", (dir / "out.json").string()};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                     "TMPDIR=" + (dir / "tmp").string()};
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Started by hand and not through RunBinary, which returns after the command has ended; here
    // the test needs the process ID while it runs. Output goes to a file, so nothing has to be
    // drained meanwhile.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "said").c_str(), O_WRONLY | O_CREAT, 0644);
    // The actions run in the order they were added. Standard output must be opened on the file
    // first, or standard error would be copied from the old one.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VT_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    // Waits for the stand-in to run (bounded: a command that never starts it fails the case).
    int aws_pid = 0;
    // 6000 rounds of 10 ms give about a minute. While the file is missing the read fails and
    // aws_pid stays 0.
    for (int i = 0; i < 6000 && aws_pid == 0; ++i) {
      std::ifstream(dir / "started") >> aws_pid;
      if (aws_pid == 0) ::usleep(10000);
    }
    ASSERT_GT(aws_pid, 0) << "the stand-in aws never ran";
    // The signal goes to the tool's process alone, not to its group as Ctrl-C on a terminal would.
    // If aws ends, it is because the tool stopped it.
    ASSERT_EQ(::kill(pid, sig), 0);
    // Bounded: a command that goes on waiting for the copy fails the case.
    int st = 0;
    pid_t done = 0;
    for (int i = 0; i < 6000 && done == 0; ++i) {
      // With WNOHANG the call returns 0 while the command still runs and its process ID once it
      // has ended and been reaped.
      done = ::waitpid(pid, &st, WNOHANG);
      if (done == 0) ::usleep(10000);
    }
    // Ends and reaps what is left before FAIL returns from the test, so no sleeping process
    // outlives it.
    if (done != pid) {
      ::kill(pid, SIGKILL);
      ::kill(aws_pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      FAIL() << sig << ": the command did not end after the signal";
    }
    std::ifstream in(dir / "said");
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The tool must handle the signal and exit with status 1. Dying from the signal itself would
    // skip the removal of the temporary copy.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << sig << ": " << st << " " << said;
    // The text is the same for both signals: even after SIGINT the tool stops aws with SIGTERM,
    // and this is how aws's end is reported.
    EXPECT_NE(said.find("could not fetch file from s3: signal: Terminated"), std::string::npos)
        << sig << ": " << said;
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << sig;
    // The copy was waited for, so it is gone, not left running.
    EXPECT_EQ(::kill(aws_pid, 0), -1) << sig;
    if (::kill(aws_pid, 0) == 0) ::kill(aws_pid, SIGKILL);
  }
}
