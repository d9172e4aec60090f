// `vellumtide playground` as a user runs it: the real executable, the tavix-local it starts (or a
// separate one), kcat and curl against it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool Contains(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// The first match of a pattern's group 1, or empty.
std::string Find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(pattern)) && m.size() > 1) return m[1].str();
  return "";
}

bool ProcessAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The pids of the direct children of pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::string text = Shell("cat /proc/" + std::to_string(pid) + "/task/*/children 2>/dev/null");
  std::istringstream in(text);
  pid_t p;
  while (in >> p) out.push_back(p);
  return out;
}

// host:port of every listening TCP socket of the process.
std::vector<std::string> ListeningAddresses(pid_t pid) {
  std::string out = Shell("ss -ltnpH 2>/dev/null | grep 'pid=" + std::to_string(pid) + ",'");
  std::vector<std::string> addrs;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string state, recvq, sendq, local;
    f >> state >> recvq >> sendq >> local;
    if (!local.empty()) addrs.push_back(local);
  }
  return addrs;
}

// The ports the modes derive from the Kafka or HTTP port: the second agent's +1, and +1000 and
// +1001 for the cluster-wide ports.
constexpr std::initializer_list<int> kDerivedPorts = {0, 1, 1000, 1001};

class PlaygroundE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"kcat", "curl", "ss"}) {
      ASSERT_TRUE(HaveCommand(tool)) << tool << " is needed by the playground tests";
    }
    char tmpl[] = "/tmp/vt_playground_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::mt19937 rng(std::random_device{}());
    kafka_port_ = FreeBaseBelowEphemeral(rng, kDerivedPorts);
    do {
      http_port_ = FreeBaseBelowEphemeral(rng, kDerivedPorts);
    } while (http_port_ != 0 && std::abs(http_port_ - kafka_port_) <= 1001);
    ASSERT_GT(kafka_port_, 0);
    ASSERT_GT(http_port_, 0);
  }
  void TearDown() override {
    proc_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  fs::path Out() const { return dir_ / ("playground" + std::to_string(runs_) + ".out"); }
  std::string Output() const { return ReadFile(Out()); }
  std::string Broker() const { return "localhost:" + std::to_string(kafka_port_); }

  // Starts the mode with TMPDIR inside the test's folder; waits for `until` in its output or its
  // exit.
  void Start(std::vector<std::string> flags,
             const std::string& until = "open the developer console at: ",
             std::vector<std::string> env = {}) {
    ++runs_;
    std::vector<std::string> args = {VT_BINARY,    mode_,
                                     "-kafkaPort", std::to_string(kafka_port_),
                                     "-httpPort",  std::to_string(http_port_)};
    args.insert(args.end(), flags.begin(), flags.end());
    env.push_back("TMPDIR=" + dir_.string());
    proc_ = std::make_unique<Child>(args, env, Out());
    ASSERT_TRUE(proc_->Started());
    WaitUntil([&] { return Contains(Output(), until) || !proc_->Running(); }, milliseconds(60000));
    ASSERT_TRUE(Contains(Output(), until)) << Output();
  }

  // Sends sig (0: none) and waits for the exit; the exit status, or -1 when it did not end.
  int WaitExit(int sig = 0, milliseconds limit = milliseconds(30000)) {
    int status = 0;
    if (!proc_->Stop(sig, limit, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The run directory the mode made (it holds the sign-in page).
  std::string SignInPage() const {
    return Find(Output(), "open the developer console at: (\\S+console-sign-in\\.html)");
  }

  std::string RoundTrip(const std::string& topic, const std::string& value,
                        const std::string& extra = "") {
    Shell("echo '" + value + "' | timeout 30 kcat " + extra + " -P -b " + Broker() + " -t " +
          topic + " 2>&1");
    return Shell("timeout 30 kcat " + extra + " -C -b " + Broker() + " -t " + topic +
                 " -o beginning -e -q 2>/dev/null");
  }

  // Signs in through the page's form as a browser would, keeping the cookie in jar; returns the
  // overview path it redirected to.
  std::string SignIn(const std::string& page, const fs::path& jar, std::string* headers) {
    const std::string html = ReadFile(page);
    const std::string action = Find(html, "action=\"([^\"]+)\"");
    const std::string key = Find(html, "name=\"vellumtide_session_key\" value=\"([^\"]+)\"");
    const std::string to = Find(html, "name=\"vellumtide_redirect_to\" value=\"([^\"]+)\"");
    *headers = Shell("timeout 10 curl -s -D - -o /dev/null -c " + jar.string() +
                     " --data-urlencode vellumtide_session_key=" + key +
                     " --data-urlencode vellumtide_redirect_to=" + to + " " + action);
    base_ = action.substr(0, action.size() - std::string("/login").size());
    return to;
  }
  std::string Get(const std::string& path, const fs::path& jar, int* code) {
    std::string out =
        Shell("timeout 10 curl -s -b " + jar.string() + " -w '\\n%{http_code}' " + base_ + path);
    size_t nl = out.rfind('\n');
    *code = std::atoi(out.substr(nl + 1).c_str());
    return out.substr(0, nl);
  }

  fs::path dir_;
  int kafka_port_ = 0, http_port_ = 0;
  int runs_ = 0;
  std::string mode_ = "playground";
  std::unique_ptr<Child> proc_;
  std::string base_;
};

// The main command as ./scripts/run starts it: the texts in order, a kcat round trip, the
// console, loopback-only listeners, and a Ctrl-C that logs out and leaves nothing behind.
TEST_F(PlaygroundE2ETest, RunsWithoutLimitServesKafkaAndTheConsoleAndCleansUpOnCtrlC) {
  Start({"-timeout", "0"});
  ASSERT_FALSE(HasFatalFailure());
  const pid_t pid = proc_->pid();

  const std::string page = SignInPage();
  ASSERT_FALSE(page.empty()) << Output();
  const fs::path run_dir = fs::path(page).parent_path();
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(run_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(RoundTrip("pg-topic", "hello-playground"), "hello-playground\n");
  const std::string topics =
      Shell(std::string("timeout 30 ") + VT_BINARY + " cli list-topics -bootstrap-host 127.0.0.1" +
            " -bootstrap-port " + std::to_string(kafka_port_) + " 2>&1");
  EXPECT_TRUE(Contains(topics, "pg-topic")) << topics;

  // A kafkajs consumer group reads the record and commits it.
  const fs::path peers = PeersDir();
  ASSERT_FALSE(peers.empty()) << "kafkajs is needed in tests/peers";
  int node_status = -1;
  const std::string node_out =
      Shell("cd " + dir_.string() + " && BROKER=" + Broker() +
                " NODE_PATH=" + (peers / "node_modules").string() + " timeout 90 node " +
                (fs::path(VT_SOURCE_DIR) / "tests/e2e/kafkajs/group.js").string() +
                " resume pg-group pg-topic 1 1 2>" + (dir_ / "node.err").string(),
            &node_status);
  EXPECT_EQ(node_status, 0) << node_out << ReadFile(dir_ / "node.err");
  EXPECT_TRUE(Contains(node_out, "\"value\":\"hello-playground\"")) << node_out;

  // Every listener of the mode and of its tavix-local is on loopback.
  std::vector<pid_t> children = ChildrenOf(pid);
  ASSERT_EQ(children.size(), 1u);
  const pid_t tavix = children[0];
  std::vector<std::string> listening = ListeningAddresses(pid);
  std::vector<std::string> tavix_listening = ListeningAddresses(tavix);
  EXPECT_GE(listening.size(), 2u);
  EXPECT_EQ(tavix_listening.size(), 1u);
  listening.insert(listening.end(), tavix_listening.begin(), tavix_listening.end());
  for (const auto& a : listening) EXPECT_EQ(a.rfind("127.0.0.1:", 0), 0u) << a;
  EXPECT_TRUE(Contains(Output(), "127.0.0.1:" + std::to_string(kafka_port_)) ||
              std::find(listening.begin(), listening.end(),
                        "127.0.0.1:" + std::to_string(kafka_port_)) != listening.end());

  // The console: the sign-in page's form, then the overview with the agent and the topic.
  std::string headers;
  const fs::path jar = dir_ / "cookies";
  const std::string overview = SignIn(page, jar, &headers);
  // The answer is a page of the console's own site that goes on to the overview, so that a
  // browser sends the SameSite=Strict cookie with that navigation.
  EXPECT_TRUE(Contains(headers, "200")) << headers;
  EXPECT_TRUE(Contains(Output(), "the console's overview is at: " + base_ + overview)) << Output();
  EXPECT_TRUE(Contains(headers, "HttpOnly")) << headers;
  EXPECT_TRUE(Contains(headers, "SameSite=Strict")) << headers;
  int code = 0;
  std::string body = Get(overview, jar, &code);
  EXPECT_EQ(code, 200) << body;
  EXPECT_TRUE(Contains(body, "<td>PLAYGROUND</td>")) << body;
  EXPECT_TRUE(Contains(body, "<td>pg-topic</td><td>1</td><td>1</td>")) << body;
  EXPECT_TRUE(Contains(body, "<td>pg-group</td><td>Empty</td><td></td><td>0</td>")) << body;
  EXPECT_TRUE(Contains(body, "http-equiv=\"refresh\"")) << body;
  Get(overview, dir_ / "no-cookies", &code);
  EXPECT_EQ(code, 401);

  // Ctrl-C.
  EXPECT_EQ(WaitExit(SIGINT), 0) << Output();
  const std::string out = Output();
  EXPECT_TRUE(Contains(out, "Done deleting session.")) << out;
  EXPECT_FALSE(fs::exists(run_dir));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(tavix); }, milliseconds(10000)));
  EXPECT_FALSE(Accepts(kafka_port_));

  // The texts, in order, and no secret among them.
  const char* in_order[] = {
      "WARNING, RUNNING IN PLAYGROUND MODE. All data and state is ephemeral. Server runs without "
      "a time limit",
      "Signing up for temporary account...",
      "Done signing up for temporary account",
      "Starting local agent...",
      "started agent, HTTP server on port: ",
      "open the developer console at: ",
      "Deleting session before terminating",
      "Done deleting session.",
  };
  size_t at = 0;
  for (const char* text : in_order) {
    size_t found = out.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << out;
    at = found;
  }
  // Its own control plane limits nothing; the output is a file, so it carries no colour codes.
  EXPECT_FALSE(Contains(out, "heavily ratelimited")) << out;
  EXPECT_FALSE(Contains(out, "\x1b[3")) << out;
  const std::string jar_text = ReadFile(jar);
  const std::string session = Find(jar_text, "vellumtide-session-token\\s+(\\S+)");
  ASSERT_FALSE(session.empty()) << jar_text;
  EXPECT_FALSE(Contains(out, session));
  EXPECT_FALSE(Contains(out, "vellumtide_session_key"));
}

// A time limit ends the mode with status 0; a file bucket keeps its segment files; an empty
// bucket URL makes a data directory that goes with the run.
// A real browser signs in from the page on disk: the overview it lands on, and its reload, show
// the agent, the topic with its end offset and a group with its live member. The screenshot
// stays beside the test binary as an artefact.
TEST_F(PlaygroundE2ETest, TheConsoleOpensInHeadlessChromium) {
  Start({"-timeout", "0"});
  ASSERT_FALSE(HasFatalFailure());
  const std::string page = SignInPage();
  ASSERT_FALSE(page.empty()) << Output();
  EXPECT_EQ(RoundTrip("browse-topic", "one"), "one\n");
  Shell("echo two | timeout 30 kcat -P -b " + Broker() + " -t browse-topic 2>&1");

  const fs::path peers = PeersDir();
  ASSERT_FALSE(peers.empty()) << "puppeteer-core and kafkajs are needed in tests/peers";
  const fs::path artefacts = fs::path(VT_BINARY).parent_path() / "test-artifacts";
  fs::create_directories(artefacts);
  const fs::path shot = artefacts / "console-overview.png";
  fs::remove(shot);
  int status = -1;
  const std::string out = Shell(
      "cd " + dir_.string() + " && BROKER=" + Broker() +
          " NODE_PATH=" + (peers / "node_modules").string() + " timeout 120 node " +
          (fs::path(VT_SOURCE_DIR) / "tests/e2e/browser/console.js").string() + " " + page + " " +
          shot.string() + " browse-group browse-topic 2>" + (dir_ / "browser.err").string(),
      &status);
  ASSERT_EQ(status, 0) << out << ReadFile(dir_ / "browser.err");
  std::vector<std::pair<std::string, std::string>> loads;  // URL and text of each page load
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object() || !v.as_object().contains("url")) continue;
    loads.emplace_back(std::string(v.at("url").as_string()), std::string(v.at("text").as_string()));
  }
  ASSERT_EQ(loads.size(), 2u) << out;  // the landing and the reload
  for (const auto& [url, text] : loads) {
    EXPECT_TRUE(Contains(url, "/overview")) << url;
    EXPECT_TRUE(Contains(text, "PLAYGROUND")) << text;
    EXPECT_TRUE(Contains(text, "browse-topic\t1\t2")) << text;  // one partition, end offset 2
    EXPECT_TRUE(Contains(text, "browse-group\tStable")) << text;
    EXPECT_TRUE(Contains(text, "vt-console-member")) << text;
    EXPECT_FALSE(Contains(text, "sign in first")) << text;
  }
  EXPECT_GT(fs::file_size(shot), 0u);
  EXPECT_EQ(WaitExit(SIGINT), 0) << Output();
}

TEST_F(PlaygroundE2ETest, TimeLimitAndBuckets) {
  const fs::path bucket = dir_ / "bucket";
  fs::create_directories(bucket);
  // The round trip must end before the limit does, also on a loaded machine.
  Start({"-timeout", "20s", "-bucketURL=file://" + bucket.string()});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(RoundTrip("kept", "stays-on-disk"), "stays-on-disk\n");
  EXPECT_EQ(WaitExit(0, milliseconds(45000)), 0) << Output();
  EXPECT_TRUE(Contains(Output(),
                       "playground timeout of 20s has elapsed, shutting down now. If you'd like to "
                       "run the playground for longer, use the timeout flag like: -timeout 4h"))
      << Output();
  EXPECT_TRUE(Contains(Output(), "Done deleting session."));
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(bucket)) files += e.is_regular_file();
  EXPECT_GT(files, 0u);

  // Long enough for the agent to start on a loaded machine before the limit ends the run: 8 s
  // were not, the sign-up cancelled by the limit.
  Start({"-timeout", "20s", "-bucketURL="});
  ASSERT_FALSE(HasFatalFailure());
  const std::string data = Find(Output(), "view the data directory at: (\\S+?)(\\x1b|\\s)");
  ASSERT_FALSE(data.empty()) << Output();
  EXPECT_TRUE(Contains(Output(), "Created temporary data directory: " + data));
  EXPECT_EQ(data.rfind(dir_.string() + "/vellumtide_demo", 0), 0u) << data;
  EXPECT_EQ(WaitExit(0, milliseconds(45000)), 0) << Output();
  EXPECT_FALSE(fs::exists(data));
}

// kill -9 of the mode takes its tavix-local down, and the next run gets the same ports.
TEST_F(PlaygroundE2ETest, KillNineLeavesNoControlPlaneBehind) {
  Start({"-timeout", "0"});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<pid_t> children = ChildrenOf(proc_->pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(WaitExit(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(children[0]); }, milliseconds(10000)));
  Start({"-timeout", "0"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(RoundTrip("again", "second-run"), "second-run\n");
  EXPECT_EQ(WaitExit(SIGTERM), 0);
}

// The secrets a sign-up hands out, read from what a recording proxy saw pass.
struct SignupSecrets {
  std::string password, session_key, agent_key;
};
SignupSecrets SecretsFromProxyLog(const std::string& log) {
  SignupSecrets out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    boost::json::object ex = boost::json::parse(line).as_object();
    if (ex.at("path").as_string() != "/api/v1/signup") continue;
    boost::json::object req = boost::json::parse(ex.at("request").as_string()).as_object();
    boost::json::object ans = boost::json::parse(ex.at("response").as_string()).as_object();
    out.password = std::string(req.at("primary_user_password").as_string());
    out.session_key = std::string(ans.at("DefaultSessionKey").as_string());
    out.agent_key = std::string(ans.at("DefaultVirtualClusterAgentKeySecret").as_string());
  }
  return out;
}

// Against a separate tavix-local, reached through a recording proxy: no secret of the sign-up
// appears in the mode's output; the temporary account is dropped at logout (its session and its
// agent key get 401); an account abandoned by kill -9 is dropped when that tavix-local starts
// again.
TEST_F(PlaygroundE2ETest, SharedControlPlaneDropsTemporaryAccounts) {
  ASSERT_TRUE(HaveCommand("/usr/bin/python3"));
  fs::create_directories(dir_ / "tavix");
  auto tavix = std::make_unique<TavixLocal>(TAVIX_LOCAL_BINARY, dir_ / "tavix");
  ASSERT_FALSE(tavix->Address().empty()) << tavix->Log();
  const fs::path port_file = dir_ / "proxy.port", proxy_log = dir_ / "proxy.log";
  Child proxy(
      {"/usr/bin/python3", (fs::path(VT_SOURCE_DIR) / "tests/e2e/recording_proxy.py").string(),
       tavix->URL(), port_file.string(), proxy_log.string()},
      {}, dir_ / "proxy.out");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(port_file); }, milliseconds(10000)))
      << ReadFile(dir_ / "proxy.out");
  const std::string proxy_url = "http://127.0.0.1:" + ReadFile(port_file);

  Start({"-timeout", "0", "-metadataURL", proxy_url});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(RoundTrip("shared", "via-shared"), "via-shared\n");
  std::string headers;
  const fs::path jar = dir_ / "jar1";
  const std::string overview = SignIn(SignInPage(), jar, &headers);
  int code = 0;
  Get(overview, jar, &code);
  EXPECT_EQ(code, 200);
  const SignupSecrets secrets = SecretsFromProxyLog(ReadFile(proxy_log));
  ASSERT_FALSE(secrets.agent_key.empty()) << ReadFile(proxy_log);
  ASSERT_FALSE(secrets.session_key.empty());
  ASSERT_FALSE(secrets.password.empty());
  // An agent-pool call with the key: refused for its empty body, not for the key.
  auto agent_key_status = [&] {
    return std::atoi(Shell("timeout 10 curl -s -o /dev/null -w '%{http_code}' -X POST -H "
                           "'vellumtide-api-key: " +
                           secrets.agent_key + "' " + tavix->URL() + "/api/v1/agent/agentpool")
                         .c_str());
  };
  EXPECT_NE(agent_key_status(), 401);
  EXPECT_EQ(WaitExit(SIGINT), 0) << Output();
  Get(overview, jar, &code);
  EXPECT_EQ(code, 401);
  EXPECT_EQ(agent_key_status(), 401);
  EXPECT_TRUE(tavix->Started());
  for (const std::string& secret : {secrets.password, secrets.session_key, secrets.agent_key}) {
    EXPECT_FALSE(Contains(Output(), secret)) << "a sign-up secret is in the output";
  }

  // An abandoned one.
  Start({"-timeout", "0", "-metadataURL", tavix->URL()});
  ASSERT_FALSE(HasFatalFailure());
  const fs::path jar2 = dir_ / "jar2";
  const std::string overview2 = SignIn(SignInPage(), jar2, &headers);
  EXPECT_EQ(WaitExit(SIGKILL), 128 + SIGKILL);
  tavix.reset();
  tavix = std::make_unique<TavixLocal>(TAVIX_LOCAL_BINARY, dir_ / "tavix");
  ASSERT_FALSE(tavix->Address().empty()) << tavix->Log();
  EXPECT_TRUE(Contains(tavix->Log(), "dropped 1 abandoned temporary account(s)")) << tavix->Log();
  base_ = tavix->URL();
  Get(overview2, jar2, &code);
  EXPECT_EQ(code, 401);
}

// Refusals before any sign-up, and a failed sign-up.
TEST_F(PlaygroundE2ETest, RefusesUnsafeOrBadSettingsAndReportsAFailedSignup) {
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {{"-metadataURL", "http://127.0.0.1@host.example"}, "refusing -metadataURL"},
      {{"-metadataURL", "http://10.1.2.3:8600"}, "refusing -metadataURL"},
      {{"-timeout", "-1s"}, "the timeout cannot be negative"},
  };
  for (const auto& c : cases) {
    Start(c.flags, c.want);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(WaitExit(), 1) << Output();
    EXPECT_FALSE(Contains(Output(), "Signing up")) << Output();
  }

  ASSERT_TRUE(HaveCommand("/usr/bin/python3"));
  const int port = FreeLoopbackPort();
  const fs::path script = dir_ / "fail500.py";
  std::ofstream(script)
      << "import http.server, sys\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "    def do_POST(self):\n"
         "        self.send_response(500); self.end_headers(); self.wfile.write(b'boom')\n"
         "    def log_message(self, *a): pass\n"
         "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";
  Child server({"/usr/bin/python3", script.string(), std::to_string(port)}, {},
               dir_ / "fail500.out");
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, milliseconds(10000)));
  Start({"-metadataURL", "http://127.0.0.1:" + std::to_string(port)}, "error signing up");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(WaitExit(), 1);
  EXPECT_TRUE(Contains(Output(), "error signing up: backend error, status code: 500, err: boom"))
      << Output();
}

// With -requireAuthentication, kcat gets in only with the SCRAM credential of the mode's 0600
// file, whose password is never printed.
TEST_F(PlaygroundE2ETest, RequireAuthenticationHandsOutOneScramCredential) {
  Start({"-timeout", "0", "-requireAuthentication"}, "try:  kcat -F ");
  ASSERT_FALSE(HasFatalFailure());
  const std::string props =
      Find(Output(), "SASL credentials \\(SCRAM-SHA-512\\) written to: (\\S+)");
  ASSERT_FALSE(props.empty()) << Output();
  struct stat st {};
  ASSERT_EQ(::stat(props.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string password = Find(ReadFile(props), "sasl.password=(\\S+)");
  ASSERT_FALSE(password.empty());
  EXPECT_TRUE(Contains(Output(), "kcat -F " + props));

  std::string refused = Shell("timeout 20 kcat -b " + Broker() + " -L -m 5 2>&1");
  EXPECT_FALSE(Contains(refused, "1 brokers:")) << refused;
  EXPECT_EQ(RoundTrip("secured", "with-scram", "-F " + props), "with-scram\n");

  // The client tool without credentials fails, naming them; with the credential it lists.
  const std::string cli = "BOOTSTRAP_HOST=localhost BOOTSTRAP_PORT=" + std::to_string(kafka_port_) +
                          " timeout 60 " + Quoted(VT_BINARY) + " cli list-topics";
  int status = -1;
  std::string anonymous = Shell(cli + " 2>&1", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << anonymous;
  EXPECT_TRUE(Contains(anonymous, "failed to list topic, err: ")) << anonymous;
  EXPECT_TRUE(Contains(anonymous, "SASL credentials")) << anonymous;
  EXPECT_FALSE(Contains(anonymous, "Topic Details")) << anonymous;
  const std::string user = Find(ReadFile(props), "sasl.username=(\\S+)");
  ASSERT_FALSE(user.empty());
  std::string listed = Shell(
      "SASL_USERNAME=" + user + " SASL_PASSWORD=" + password + " " + cli + " -scram 2>&1", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << listed;
  EXPECT_TRUE(Contains(listed, "  secured: 1 partition(s)\n")) << listed;
  EXPECT_EQ(WaitExit(SIGINT), 0);
  EXPECT_FALSE(Contains(Output(), password));
}

// One fetch compression for the playground and the agent: the same kafkajs consumer without an
// LZ4 codec fails on both with kafkajs's own message (the README says what it needs), reads from
// both with the codec registered, and reads plain from both once VELLUMTIDE_KAFKA_FETCH_COMPRESSION
// is none. The record is one the codec shrinks: the default codec leaves records it cannot shrink
// uncompressed.
TEST_F(PlaygroundE2ETest, PlaygroundAndAgentCompressFetchesAlike) {
  ASSERT_FALSE(PeersDir().empty()) << "kafkajs or node is missing (tests/peers)";
  struct Outcome {
    std::string plain;  // the plain consumer's first value, or "crash: <message>"
    bool with_codec = false;
    int64_t lz4_sets = -1;  // LZ4 record sets the consumer with the codecs decompressed
  };
  int group = 0;
  auto consume = [&](const std::string& broker, const std::string& topic) {
    Outcome o;
    auto plain = RunKafkajsIn(dir_, broker, "plain_consume.js",
                              {"plain-" + std::to_string(++group), "1", topic}, 120, nullptr, {});
    if (!plain.empty() && plain[0].at("event") == "crash") {
      o.plain = "crash: " + std::string(plain[0].at("message").as_string());
    } else if (!plain.empty() && plain[0].at("event") == "record") {
      o.plain = std::string(plain[0].at("value").as_string());
    }
    auto coded = RunKafkajsIn(dir_, broker, "consume.js",
                              {"coded-" + std::to_string(++group), "1", topic}, 120, nullptr, {});
    o.with_codec = !coded.empty() && coded[0].at("event") == "record";
    if (!coded.empty() && coded.back().at("event") == "decompressed") {
      o.lz4_sets = coded.back().at("lz4").as_int64();
    }
    return o;
  };
  const std::string value = "fetched" + std::string(200, '.');
  auto produce = [&](const std::string& broker, const std::string& topic) {
    return Shell("echo " + value + " | timeout 30 kcat -P -z none -b " + broker + " -t " + topic +
                 " 2>&1");
  };
  const std::string crash = "crash: LZ4 compression not implemented";

  for (const std::string setting : {"", "none"}) {
    SCOPED_TRACE("VELLUMTIDE_KAFKA_FETCH_COMPRESSION=" + setting);
    std::vector<std::string> env;
    if (!setting.empty()) env.push_back("VELLUMTIDE_KAFKA_FETCH_COMPRESSION=" + setting);
    Start({"-timeout", "0"}, "open the developer console at: ", env);
    ASSERT_FALSE(HasFatalFailure());
    const std::string topic = "compressed-" + (setting.empty() ? "default" : setting);
    produce(Broker(), topic);
    const Outcome from_playground = consume(Broker(), topic);
    EXPECT_EQ(WaitExit(SIGINT), 0);

    Cluster cluster("fetch-compression" + setting);
    AgentOptions opts;
    opts.env = env;
    cluster.StartAgent(0, opts);
    ASSERT_FALSE(HasFatalFailure());
    produce(cluster.Broker(), topic);
    const Outcome from_agent = consume(cluster.Broker(), topic);

    EXPECT_EQ(from_playground.plain, setting.empty() ? crash : value);
    EXPECT_EQ(from_agent.plain, from_playground.plain);
    EXPECT_TRUE(from_playground.with_codec);
    EXPECT_TRUE(from_agent.with_codec);
    EXPECT_EQ(from_playground.lz4_sets, setting.empty() ? 1 : 0);
    EXPECT_EQ(from_agent.lz4_sets, from_playground.lz4_sets);
  }
}

// The demo: its topic, one consumer line a second with a page event, a second agent started by
// the printed command joining the first, the opener given only the sign-in page and the data
// directory, no secret in any output, and nothing left behind after Ctrl-C.
TEST_F(PlaygroundE2ETest, DemoRunsTrafficAndASecondAgentJoins) {
  ASSERT_TRUE(HaveCommand("jq"));
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path opened = dir_ / "opened";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << opened.string()
                                  << "\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  mode_ = "demo";
  Start({"-timeout", "0"}, "--gracefulShutdownDuration=0s",
        {"PATH=" + bin.string() + ":" + std::string(::getenv("PATH"))});
  ASSERT_FALSE(HasFatalFailure());

  const std::string md = Shell("timeout 30 kcat -L -b " + Broker() + " -t demo-topic 2>&1");
  EXPECT_TRUE(Contains(md, "topic \"demo-topic\" with 4 partitions")) << md;

  // The second agent, started as printed, joins: two brokers, and it serves the demo topic.
  const std::string out = Output();
  const size_t from = out.find("VELLUMTIDE_AVAILABILITY_ZONE=DEMO");
  const size_t to = out.find("--gracefulShutdownDuration=0s");
  ASSERT_NE(from, std::string::npos);
  const std::string command =
      out.substr(from, to + std::strlen("--gracefulShutdownDuration=0s") - from);
  EXPECT_FALSE(Contains(command, "--agentKey")) << command;
  const std::string key_file = Find(command, "\\$\\(cat '([^']+)'\\)");
  ASSERT_FALSE(key_file.empty()) << command;
  const std::string agent_key = ReadFile(key_file);
  ASSERT_FALSE(agent_key.empty());
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Child second({"/bin/bash", "-c", command}, {}, dir_ / "second.out");
  ASSERT_TRUE(second.Started());
  const std::string second_broker = "localhost:" + std::to_string(kafka_port_ + 1);
  std::string listed;
  EXPECT_TRUE(WaitUntil(
      [&] {
        listed = Shell("timeout 10 kcat -L -b " + second_broker + " 2>&1");
        return Contains(listed, " 2 brokers:");
      },
      milliseconds(60000)))
      << listed << ReadFile(dir_ / "second.out");
  const std::string read = Shell("timeout 30 kcat -C -b " + second_broker +
                                 " -t demo-topic -o beginning -c 1 -e -q 2>&1");
  EXPECT_TRUE(Contains(read, "\"action\"")) << read << ReadFile(dir_ / "second.out");
  second.Stop(SIGTERM, milliseconds(20000));

  // A consumer line a second, its value a page event.
  std::smatch m;
  const std::regex line("consumer::demo-topic::partition-[0-3]\n\t\t(\\{[^\n]*\\})\n");
  std::string out_now;
  const bool consumed = WaitUntil(
      [&] {
        out_now = Output();
        return std::regex_search(out_now, m, line);
      },
      milliseconds(60000));
  EXPECT_TRUE(consumed) << out_now;
  if (consumed) {
    const fs::path value = dir_ / "value.json";
    std::ofstream(value) << m[1].str();
    const std::string action = Shell("jq -r .action " + value.string());
    EXPECT_TRUE(std::regex_match(action, std::regex("(click|scroll|view|hover)\n"))) << action;
  }

  const std::string page =
      Find(Output(), "opening developer console in browser: (\\S+console-sign-in\\.html)");
  const std::string session =
      Find(ReadFile(page), "name=\"vellumtide_session_key\" value=\"([^\"]+)\"");
  ASSERT_FALSE(session.empty());
  const std::string data_dir = Find(Output(), "Created temporary data directory: (\\S+)");
  ASSERT_FALSE(data_dir.empty());
  EXPECT_EQ(WaitExit(SIGINT), 0) << Output();
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_TRUE(Contains(Output(), "Done deleting session."));

  // The opener got the sign-in page and the data directory, nothing else.
  const std::string handed = ReadFile(opened);
  std::vector<std::string> args;
  std::istringstream in(handed);
  for (std::string a; std::getline(in, a);) args.push_back(a);
  ASSERT_EQ(args.size(), 2u) << handed;
  EXPECT_TRUE(Contains(args[0], "console-sign-in.html")) << handed;
  EXPECT_EQ(args[1], data_dir);
  for (const std::string& secret : {session, agent_key}) {
    EXPECT_FALSE(Contains(Output(), secret));
    EXPECT_FALSE(Contains(handed, secret));
  }
}

// An opener that does not return (one that runs the browser in the foreground until it is
// closed) holds up neither a stop nor the clean-ups: SIGTERM ends the demo at once, with the
// data directory removed and the session ended.
TEST_F(PlaygroundE2ETest, DemoEndsOnSigtermWhileTheOpenerStillRuns) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path pids = dir_ / "opener.pids";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho $$ >> " << pids.string()
                                  << "\nexec sleep 300\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The mode first, so that it starts no opener after these are gone.
  struct KillOpeners {
    std::unique_ptr<Child>& mode;
    fs::path pids;
    ~KillOpeners() {
      mode.reset();
      std::istringstream in(ReadFile(pids));
      for (pid_t p; in >> p;) ::kill(p, SIGKILL);
    }
  } kill_openers{proc_, pids};
  mode_ = "demo";
  Start({"-timeout", "0"}, "opening developer console in browser: ",
        {"PATH=" + bin.string() + ":" + std::string(::getenv("PATH"))});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(pids).empty(); }, milliseconds(30000)));
  const std::string data_dir = Find(Output(), "Created temporary data directory: (\\S+)");
  ASSERT_FALSE(data_dir.empty()) << Output();

  EXPECT_EQ(WaitExit(SIGTERM), 0) << Output();
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_TRUE(Contains(Output(), "Done deleting session.")) << Output();
}

}  // namespace
}  // namespace vt::e2e
