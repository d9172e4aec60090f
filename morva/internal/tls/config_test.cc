/*
 * Checks how a `tls` block becomes a client context, first by inspecting results and then in real
 * handshakes against an `openssl s_server` child process on loopback. YAML text goes through
 * ConfigFromYAML into a Config, MustBuild turns that into a context, and Client uses it on one
 * socket while SServer gathers what the server prints. Keys and certificates come from TestCerts,
 * which runs the openssl command on first use, so that command has to be installed. A server must
 * be started before its client, because its port is learned from its output, and it takes one
 * connection, so every handshake needs a new pair.
 */
#include "morva/internal/tls/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::tls {
namespace {

using vt::core::Result;

// Keeps the warnings in the order they were logged, so tests can check their count and position.
// The derived loggers are null, so code under test has to log directly on the object it is given.
class CapturingLogger final : public log::Modular {
 public:
  log::ModularPtr WithArgs(std::vector<value::Value>) const override { return nullptr; }
  log::ModularPtr WithFields(const std::map<std::string, std::string>&) const override {
    return nullptr;
  }
  void Logf(log::Level level, std::string_view format,
            std::initializer_list<vt::core::FmtArg> args) const override {
    // Logf is const, which is why the mutex and the list it guards are mutable.
    std::lock_guard lock(mu_);
    // The text is formatted during the call because the argument list does not outlive it. Other
    // levels are dropped, so an informational line cannot upset a count of warnings.
    if (level == log::Level::kWarn) warnings_.push_back(vt::core::SprintfArgs(format, args));
  }
  [[noreturn]] void Fatalf(std::string_view,
                           std::initializer_list<vt::core::FmtArg>) const override {
    std::abort();
  }
  // Returns a copy taken under the lock, so a caller may index it while logging goes on.
  std::vector<std::string> Warnings() const {
    std::lock_guard lock(mu_);
    return warnings_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> warnings_;
};

// A file that cannot be opened gives an empty string rather than an error. Binary mode keeps the
// bytes exactly as they are on disk.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys and certificates made with the openssl tool in a fresh directory: two authorities, a
// server certificate for localhost from ca1, clients from each authority, and the client key of
// ca1 in several encodings.
class Certs {
 public:
  // The order matters: the authorities must exist before Issue signs with them, and san.ext before
  // the server certificate that reads it. A failed command is recorded by Run but does not stop
  // the ones after it.
  Certs() {
    Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca1.key -out ca1.pem -subj /CN=ca1 "
        "-days 2");
    Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -out ca2.pem -subj /CN=ca2 "
        "-days 2");
    Run("cat ca1.pem ca2.pem > both.pem");
    // Both names are needed for connections to localhost by name or by address. Hostname
    // verification takes them from this extension.
    Run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext");
    Issue("server", "localhost", "ca1", "-extfile san.ext");
    Issue("client1", "client1", "ca1", "");
    Issue("client2", "client2", "ca2", "");
    // The same RSA key is written in two encrypted PEM forms, PKCS#1 here and PKCS#8 next, because
    // Load reports errors for each under a different message.
    Run("openssl rsa -in client1.key -aes256 -traditional -passout pass:secret -out "
        "client1.legacy.key");
    Run("openssl pkcs8 -topk8 -v2 aes-256-cbc -in client1.key -passout pass:secret -out "
        "client1.p8.key");
    Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key");
    Run("openssl req -new -x509 -key ec.key -out ec.pem -subj /CN=ec -days 2");
    // An encrypted PKCS#8 key that is not RSA, for the case where the password is right and the
    // key type is what gets refused.
    Run("openssl pkcs8 -topk8 -v2 aes-256-cbc -in ec.key -passout pass:secret -out ec.p8.key");
  }
  std::string Path(std::string_view name) const { return tmp_.File(name); }
  std::string Text(std::string_view name) const { return ReadText(Path(name)); }

 private:
  // Runs in the temporary directory, so commands can use bare file names. Error output is merged
  // into the captured text so that a failure shows the tool's own message. ASSERT_EQ leaves this
  // function alone, not its caller.
  void Run(const std::string& cmd) {
    int status = 0;
    std::string out =
        vt::core::testing::CommandOutput("cd " + tmp_.path() + " && " + cmd + " 2>&1", &status);
    ASSERT_EQ(status, 0) << cmd << ": " << out;
  }
  // Makes a key and a signing request, then has the authority `ca` sign it. `extra` is appended to
  // the signing command, since that is the step that adds extensions to the certificate.
  void Issue(const std::string& name, const std::string& cn, const std::string& ca,
             const std::string& extra) {
    Run("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
        ".csr -subj /CN=" + cn);
    Run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
        ".key -CAcreateserial -days 2 -out " + name + ".pem " + extra);
  }
  // As a member it is created before the constructor body runs, which Run depends on.
  vt::core::testing::TempDir tmp_{"morva_tls"};
};

// Made once per test process and removed when it exits.
const Certs& TestCerts() {
  static const Certs certs;
  return certs;
}

// `openssl s_server` on a loopback port for one connection, with its standard input and output
// in pipes.
class SServer {
 public:
  explicit SServer(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_TRUE(vt::e2e::CloexecPipe(in));
    EXPECT_TRUE(vt::e2e::CloexecPipe(out));
    std::vector<std::string> argv = {"openssl",     "s_server", "-accept",
                                     "127.0.0.1:0", "-naccept", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = vt::e2e::SpawnChild(argv, in[0], out[1], out[1]);
    EXPECT_GT(pid_, 0) << "openssl did not start";
    // The parent must drop the child's ends. With out[1] still open here, reading the output would
    // not reach end of file after the server exits.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string line = WaitFor("ACCEPT ");
    size_t colon = line.rfind(':');
    EXPECT_NE(colon, std::string::npos) << "openssl s_server did not start: " << output_;
    if (colon != std::string::npos) port_ = std::stoi(line.substr(colon + 1));
  }
  // Finish may already have closed the input, hence the check. Waiting after the signal reaps the
  // child, including one that had exited earlier.
  ~SServer() {
    if (stdin_ >= 0) close(stdin_);
    close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

  // Bytes reach the server's standard input, where s_server takes certain lines as commands and
  // passes other text to the client.
  void Send(std::string_view text) {
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The first output line holding `needle` (read up to 20 s); empty when the server ended first.
  std::string WaitFor(std::string_view needle) {
    // One deadline covers the whole call, so a server that keeps printing other lines cannot
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      size_t pos = output_.find(needle, scanned_);
      if (pos != std::string::npos) {
        size_t start = output_.rfind('\n', pos);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = output_.find('\n', pos);
        if (end != std::string::npos) {
          scanned_ = end + 1;
          return output_.substr(start, end - start);
        }
      }
      // A timeout, a read error and the end of the output all give the empty string.
      if (!ReadSome(deadline)) return "";
    }
  }
  // Everything the server wrote until it ended.
  std::string Finish() {
    // Ends the server's input. Resetting the descriptor keeps the destructor, or a second call,
    // from closing it again.
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    // A server that does not exit costs the full 20 s, and the text gathered so far is returned.
    // That text includes lines WaitFor has already passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadSome(deadline)) {
    }
    return output_;
  }

 private:
  // Appends one chunk of at most 4096 bytes and returns false when there is nothing more to wait
  // for.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so an expired deadline has to be
    // caught first.
    if (left.count() <= 0) return false;
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(stdout_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string output_;
  // Offset in output_ just past the last line WaitFor returned.
  size_t scanned_ = 0;
};

// `-Verify` makes the server demand a client certificate, so clients meant to connect must
// configure one. `client_cas` sets both whom the server accepts and which authorities it names in
// its request, which decides the certificate the client picks.
std::vector<std::string> ServerArgs(const std::string& client_cas) {
  const Certs& c = TestCerts();
  return {"-cert",   c.Path("server.pem"), "-key",    c.Path("server.key"),
          "-CAfile", c.Path(client_cas),   "-Verify", "1"};
}

// A TLS connection of the context to the loopback port, as a connector makes one.
class Client {
 public:
  // Connects over TCP but leaves the handshake to Handshake. Failures are stored for it to report,
  // as a constructor cannot use fatal assertions. `host` affects the name sent and verified, while
  // the socket goes to loopback regardless.
  Client(const ClientContext& ctx, int port, std::string_view host = "localhost") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds every blocking read of a test.
    timeval limit{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ssl_ = SSL_new(ctx.get());
    SSL_set_fd(ssl_, fd_);
    // Must come before SSL_connect, since the name travels in the first handshake message.
    set_name_ = SetServerName(ssl_, host);
  }
  // SSL_set_fd does not hand over ownership of the socket, so it is closed here, after the SSL
  // object that uses it.
  ~Client() {
    SSL_free(ssl_);
    close(fd_);
  }
  // True when the handshake completed.
  bool Handshake() {
    EXPECT_TRUE(connected_);
    EXPECT_FALSE(set_name_) << set_name_.message();
    bool ok = SSL_connect(ssl_) == 1;
    // Read straight after SSL_connect and on the same thread, because OpenSSL keeps its errors in
    // a per-thread queue that later calls may change.
    error_ = OpenSSLErrorText("");
    return ok;
  }
  long VerifyResult() const { return SSL_get_verify_result(ssl_); }
  const std::string& error() const { return error_; }
  SSL* ssl() const { return ssl_; }
  void Shutdown() { SSL_shutdown(ssl_); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL* ssl_ = nullptr;
  vt::core::Error set_name_;
  std::string error_;
};

// Follows the path of a real configuration: parse the text, check it against FieldSpec, then
// decode the record. The first stage that fails supplies the error.
Result<Config> ConfigFromYAML(const std::string& text) {
  Result<yaml::NodePtr> node = yaml::Parse(text);
  if (!node.ok()) return node.error();
  auto [parsed, err] = docs::ParsedConfigFromAny(FieldSpec(), yaml::NodeValue(*node));
  if (err) return err;
  return FromParsed(parsed);
}

// On failure it records the error and returns a default Config, so the test continues.
Config MustConfig(const std::string& text) {
  Result<Config> c = ConfigFromYAML(text);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : Config();
}

// Uses GetNonToggled, so callers need not set `enabled`, but the configuration must set at least
// one field that asks for a context, as null counts as a failure. Without a logger the warnings
// are collected locally and dropped.
ClientContext MustBuild(const Config& conf, CapturingLogger* logger = nullptr) {
  CapturingLogger own;
  Result<ClientContext> ctx = conf.GetNonToggled(ifs::OS(), logger ? *logger : own);
  EXPECT_TRUE(ctx.ok()) << ctx.error().message();
  EXPECT_TRUE(ctx.ok() && *ctx);
  return ctx.ok() ? *ctx : nullptr;
}

// All five parameters are strings, so a swapped pair still compiles. The order is files first,
// then inline text, then the password.
ClientCertConfig Cc(std::string cert_file, std::string key_file, std::string cert, std::string key,
                    std::string password) {
  ClientCertConfig c;
  c.CertFile = std::move(cert_file);
  c.KeyFile = std::move(key_file);
  c.Cert = std::move(cert);
  c.Key = std::move(key);
  c.Password = std::move(password);
  return c;
}

// Makes a double-quoted YAML scalar, so multi-line PEM fits on one line of the configuration.
// Newlines become \n and quotes and backslashes gain a backslash; other characters pass unchanged.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

TEST(TLSFieldSpec, KeysDefaultsAndSecrets) {
  docs::FieldSpec f = FieldSpec();
  EXPECT_EQ(f.Name, "tls");
  EXPECT_EQ(f.Description, "Custom TLS settings can be used to override system defaults.");
  EXPECT_TRUE(f.IsAdvanced);
  std::vector<std::string> names;
  // A star marks a secret field, so one comparison covers names, order and secrecy.
  for (const docs::FieldSpec& c : f.Children) names.push_back(c.Name + (c.IsSecret ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"enabled", "skip_cert_verify", "enable_renegotiation",
                                             "root_cas*", "root_cas_file", "client_certs"}));
  // Children are reached by position in the list compared above: 2 is enable_renegotiation and 5
  // is client_certs. Reordering the fields means updating both.
  EXPECT_EQ(f.Children[2].Version, "1.0.0");
  EXPECT_NE(f.Children[2].Description.find("local error: tls: no renegotiation"),
            std::string::npos);
  const docs::FieldSpec& certs = f.Children[5];
  EXPECT_EQ(certs.Kind, docs::KindArray);
  names.clear();
  for (const docs::FieldSpec& c : certs.Children) {
    names.push_back(c.Name + (c.IsSecret ? "*" : ""));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"cert", "key*", "cert_file", "key_file", "password*"}));

  Config defaults = MustConfig("{}");
  EXPECT_FALSE(defaults.Enabled);
  EXPECT_FALSE(defaults.InsecureSkipVerify);
  EXPECT_FALSE(defaults.EnableRenegotiation);
  EXPECT_TRUE(defaults.ClientCertificates.empty());

  // One entry uses files and the other inline text. The named files need not exist, because
  // FromParsed is given no file system to read from.
  Config c = MustConfig(
      "enabled: true\nskip_cert_verify: true\nenable_renegotiation: true\nroot_cas_file: a.pem\n"
      "client_certs:\n  - cert_file: c.pem\n    key_file: c.key\n    password: pw\n  - cert: C\n"
      "    key: K\n");
  EXPECT_TRUE(c.Enabled && c.InsecureSkipVerify && c.EnableRenegotiation);
  EXPECT_EQ(c.RootCAsFile, "a.pem");
  ASSERT_EQ(c.ClientCertificates.size(), 2u);
  EXPECT_EQ(c.ClientCertificates[0].CertFile, "c.pem");
  EXPECT_EQ(c.ClientCertificates[0].KeyFile, "c.key");
  EXPECT_EQ(c.ClientCertificates[0].Password, "pw");
  EXPECT_EQ(c.ClientCertificates[1].Cert, "C");
  EXPECT_EQ(c.ClientCertificates[1].Key, "K");

  Result<Config> bad = ConfigFromYAML("enabled: [1]\n");
  EXPECT_FALSE(bad.ok());
}

TEST(TLSConfig, ToggleAndDefaults) {
  CapturingLogger logger;
  // Disabled: nothing is read, so a missing file is no error; the non-toggled reader reads it.
  Config off = MustConfig("root_cas_file: /nonexistent/roots.pem\n");
  Result<ClientContext> got = off.Get(ifs::OS(), logger);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, nullptr);
  Result<ClientContext> read = off.GetNonToggled(ifs::OS(), logger);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message().find("/nonexistent/roots.pem"), std::string::npos)
      << read.error().message();

  // Nothing set: no context from the non-toggled reader, the defaults from the toggled one.
  Config on = MustConfig("enabled: true\n");
  Result<ClientContext> none = on.GetNonToggled(ifs::OS(), logger);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  Result<ClientContext> def = on.Get(ifs::OS(), logger);
  ASSERT_TRUE(def.ok() && *def);
  // Checks the documented defaults on the context itself: the lowest version, renegotiation
  // refused and the peer verified.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(def->get()), TLS1_2_VERSION);
  EXPECT_NE(SSL_CTX_get_options(def->get()) & SSL_OP_NO_RENEGOTIATION, 0u);
  EXPECT_EQ(SSL_CTX_get_verify_mode(def->get()), SSL_VERIFY_PEER);
  EXPECT_TRUE(logger.Warnings().empty());

  // Both root settings fail, whatever enabled says for the non-toggled reader.
  for (const char* enabled : {"false", "true"}) {
    Config both =
        MustConfig(std::string("enabled: ") + enabled + "\nroot_cas: x\nroot_cas_file: y\n");
    // The exact message shows that the conflict is reported in place of any trouble with reading
    // `y`.
    Result<ClientContext> r = both.GetNonToggled(ifs::OS(), logger);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "only one field between root_cas and root_cas_file can be specified");
  }
}

TEST(TLSConfig, ClientCertificateFieldErrors) {
  const Certs& c = TestCerts();
  struct Case {
    ClientCertConfig cert;
    std::string want;
  };
  const std::string pem = c.Text("client1.pem");
  const std::string key = c.Text("client1.key");
  // Each row breaks one condition. A single file field is enough to switch the check to files, so
  // a lone key_file complains about cert_file, not cert. The last two rows leave the password
  // empty on encrypted keys, and the message must name the key's format.
  std::vector<Case> cases = {
      {Cc("", "", "", key, ""), "missing cert field in client certificate config"},
      {Cc("", "", pem, "", ""), "missing key field in client certificate config"},
      {Cc("", c.Path("client1.key"), "", "", ""),
       "missing cert_file field in client certificate config"},
      // The file fields win over inline ones even when those are complete.
      {Cc(c.Path("client1.pem"), "", pem, key, ""),
       "missing key_file field in client certificate config"},
      {Cc("", "", pem, "no pem here", ""), "failed to decode private key"},
      {Cc("", "", pem, c.Text("client2.key"), ""), "tls: private key does not match public key"},
      {Cc("", "", "nothing", key, ""), "tls: failed to find any PEM data in certificate input"},
      {Cc("", "", pem, c.Text("client1.legacy.key"), ""),
       "missing password for PKCS#1 encrypted private key"},
      {Cc("", "", pem, c.Text("client1.p8.key"), ""),
       "missing password for PKCS#8 encrypted private key"},
  };
  for (const Case& tc : cases) {
    Result<KeyPair> r = tc.cert.Load(ifs::OS());
    ASSERT_FALSE(r.ok()) << tc.want;
    EXPECT_EQ(r.error().message(), tc.want);
  }
  ClientCertConfig missing = Cc(c.Path("nope.pem"), c.Path("client1.key"), "", "", "");
  Result<KeyPair> r = missing.Load(ifs::OS());
  ASSERT_FALSE(r.ok());
  // Only the file name is checked, as the rest of the message comes from the failed read.
  EXPECT_NE(r.error().message().find("nope.pem"), std::string::npos) << r.error().message();
}

TEST(TLSConfig, EncryptedKeys) {
  const Certs& c = TestCerts();
  const std::string pem = c.Text("client1.pem");
  // The right password opens both encrypted forms; the pair matches the certificate.
  for (const char* file : {"client1.key", "client1.legacy.key", "client1.p8.key"}) {
    // The unencrypted key is given a password too, which must do no harm.
    ClientCertConfig cc = Cc("", "", pem, c.Text(file), "secret");
    Result<KeyPair> r = cc.Load(ifs::OS());
    ASSERT_TRUE(r.ok()) << file << ": " << r.error().message();
    EXPECT_EQ(r->chain.size(), 1u);
  }
  ClientCertConfig legacy = Cc("", "", pem, c.Text("client1.legacy.key"), "wrong");
  Result<KeyPair> r = legacy.Load(ifs::OS());
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message();
  // Either message is valid. This format has no integrity check, so a wrong password usually fails
  // on the padding, but now and then the padding looks right and the garbage fails to parse
  // instead. The key is encrypted afresh on each run, so the outcome can vary.
  EXPECT_TRUE(m.starts_with("failed to parse encrypted PKCS#1 private key: ") ||
              m.starts_with("failed to decrypt PKCS#1 key: "))
      << m;

  ClientCertConfig p8 = Cc("", "", pem, c.Text("client1.p8.key"), "wrong");
  r = p8.Load(ifs::OS());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("failed to parse encrypted PKCS#8 private key: "))
      << r.error().message();

  // The password is correct here, so the failure comes from the key type alone.
  ClientCertConfig ec = Cc("", "", c.Text("ec.pem"), c.Text("ec.p8.key"), "secret");
  r = ec.Load(ifs::OS());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to parse encrypted PKCS#8 private key: key block is not of type RSA");
  // The same EC key unencrypted is a valid client key.
  ClientCertConfig ec_plain = Cc("", "", c.Text("ec.pem"), c.Text("ec.key"), "");
  EXPECT_TRUE(ec_plain.Load(ifs::OS()).ok());
}

TEST(TLSConfig, WarningsForWeakenedChecksAndBadRootBlocks) {
  const Certs& c = TestCerts();
  CapturingLogger logger;
  // Three blocks: 0 is labelled a certificate but does not hold one, 1 is the usable ca1, and 2 is
  // a private key. Good blocks count in the numbering, so the warnings name 0 and 2.
  std::string roots = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                      c.Text("ca1.pem") + c.Text("client1.key");
  Config conf = MustConfig("root_cas: " + Quoted(roots) +
                           "\nskip_cert_verify: true\nenable_renegotiation: true\n");
  ClientContext ctx = MustBuild(conf, &logger);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_NONE);
  std::vector<std::string> w = logger.Warnings();
  // The order is part of the check: root blocks as they appear, then renegotiation, then skipped
  // verification. Since ca1 is usable, there is no fifth warning about roots without any
  // certificate.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_NE(w[0].find("block 0 of root_cas"), std::string::npos) << w[0];
  EXPECT_NE(w[1].find("block 2 of root_cas"), std::string::npos) << w[1];
  EXPECT_NE(w[1].find("PRIVATE KEY"), std::string::npos) << w[1];
  EXPECT_NE(w[2].find("enable_renegotiation"), std::string::npos) << w[2];
  EXPECT_NE(w[3].find("skip_cert_verify"), std::string::npos) << w[3];
}

// PEM text in a configuration may hold any number of lines that open a block and never close
// it; each is passed over without reading the rest of the text again, and the real blocks after
// them still count.
TEST(TLSConfig, UnclosedPEMBlocksAreSkippedInOnePass) {
  const Certs& c = TestCerts();
  for (const char* opener : {"-----BEGIN CERTIFICATE-----\n", "-----BEGIN a:b-----\n"}) {
    std::string junk;
    // The first opener is 28 bytes, so this makes 2.8 MB. Scanning the remainder anew from each
    // opener would read about 140 GB, which would show as a test that hardly ends; no time limit
    // is asserted.
    for (int i = 0; i < 100000; ++i) junk += opener;
    Config conf;
    // Set directly on the struct, which keeps the YAML parser out of what is being exercised.
    conf.RootCAs = junk + c.Text("ca1.pem");
    CapturingLogger logger;
    ClientContext ctx = MustBuild(conf, &logger);
    ASSERT_NE(ctx, nullptr);
    // Exactly one object in the store means ca1 was found after the openers and none of them
    // produced an entry.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))), 1)
        << opener;
    // The streamed part is evaluated only when the check fails, and then the list is not empty, so
    // front() is valid.
    EXPECT_TRUE(logger.Warnings().empty()) << opener << logger.Warnings().front();
    ClientCertConfig cert =
        Cc("", "", junk + c.Text("client1.pem"), junk + c.Text("client1.key"), "");
    EXPECT_TRUE(cert.Load(ifs::OS()).ok()) << opener;
  }
}

TEST(TLSPeer, RootAuthorities) {
  const Certs& c = TestCerts();
  // Every server here demands a client certificate, so each configuration carries one and the
  // outcomes differ by the root settings and the host name.
  const std::string cert = "client_certs:\n  - cert_file: " + c.Path("client1.pem") +
                           "\n    key_file: " + c.Path("client1.key") + "\n";
  {
    SServer server(ServerArgs("ca1.pem"));
    Client client(MustBuild(MustConfig("root_cas_file: " + c.Path("ca1.pem") + "\n" + cert)),
                  server.port());
    // Finish runs only if the handshake failed, as gtest skips the streamed text otherwise. It
    // would close the server's input and could wait 20 s.
    EXPECT_TRUE(client.Handshake()) << client.error() << server.Finish();
    EXPECT_EQ(client.VerifyResult(), X509_V_OK);
  }
  {
    // A trusted certificate for another name is refused.
    SServer server(ServerArgs("ca1.pem"));
    Client client(MustBuild(MustConfig("root_cas_file: " + c.Path("ca1.pem") + "\n" + cert)),
                  server.port(), "example.com");
    EXPECT_FALSE(client.Handshake());
    EXPECT_EQ(client.VerifyResult(), X509_V_ERR_HOSTNAME_MISMATCH);
  }
  {
    // Inline roots from another authority: the server is not trusted.
    SServer server(ServerArgs("ca1.pem"));
    Client client(MustBuild(MustConfig("root_cas: " + Quoted(c.Text("ca2.pem")) + "\n" + cert)),
                  server.port());
    EXPECT_FALSE(client.Handshake());
    // The server sends its authority along, which is then an untrusted self-signed one.
    EXPECT_EQ(client.VerifyResult(), X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
    EXPECT_EQ(client.error(), "certificate verify failed");
  }
  {
    // Roots holding no certificate at all trust nothing.
    SServer server(ServerArgs("ca1.pem"));
    CapturingLogger logger;
    Client client(MustBuild(MustConfig("root_cas: nothing\n" + cert), &logger), server.port());
    EXPECT_FALSE(client.Handshake());
    // The exact code is left open; what matters is that an empty set of roots does not fall back
    // to the system's.
    EXPECT_NE(client.VerifyResult(), X509_V_OK);
    ASSERT_EQ(logger.Warnings().size(), 1u);
    EXPECT_NE(logger.Warnings()[0].find("root_cas holds no usable certificate"), std::string::npos);
  }
  {
    // The same with verification skipped connects.
    SServer server(ServerArgs("ca1.pem"));
    Client client(MustBuild(MustConfig("root_cas: nothing\nskip_cert_verify: true\n" + cert)),
                  server.port());
    EXPECT_TRUE(client.Handshake()) << client.error();
  }
}

TEST(TLSPeer, ClientKeysOfEveryEncodingAuthenticate) {
  const Certs& c = TestCerts();
  for (const char* key : {"client1.key", "client1.legacy.key", "client1.p8.key"}) {
    SServer server(ServerArgs("ca1.pem"));
    Config conf = MustConfig("root_cas_file: " + c.Path("ca1.pem") +
                             "\nclient_certs:\n  - cert_file: " + c.Path("client1.pem") +
                             "\n    key_file: " + c.Path(key) + "\n    password: secret\n");
    Client client(MustBuild(conf), server.port());
    EXPECT_TRUE(client.Handshake()) << key << ": " << client.error();
    // In TLS 1.3 a client can finish its handshake before the server has checked its certificate,
    // so the server's own output is what proves which one arrived and was accepted for the
    // connection.
    EXPECT_NE(server.WaitFor("subject=CN = client1"), "") << key << ": " << server.Finish();
  }
}

TEST(TLSPeer, ClientCertificatesAreOfferedInOrder) {
  const Certs& c = TestCerts();
  // Builds one item of the client_certs list from a base name, relying on Certs naming each pair
  // NAME.pem and NAME.key.
  auto entry = [&c](const char* name) {
    return "  - cert_file: " + c.Path(std::string(name) + ".pem") +
           "\n    key_file: " + c.Path(std::string(name) + ".key") + "\n";
  };
  struct Case {
    const char* server_cas;
    std::vector<const char*> order;
    const char* presented;
  };
  // The first two rows differ in order alone, with both authorities named, so the first entry
  // wins. In the third only ca2 is named, so client1, issued by ca1, is passed over for client2.
  const Case cases[] = {
      {"both.pem", {"client1", "client2"}, "client1"},
      {"both.pem", {"client2", "client1"}, "client2"},
      // The first chain the server's authorities issued.
      {"ca2.pem", {"client1", "client2"}, "client2"},
  };
  for (const Case& tc : cases) {
    SServer server(ServerArgs(tc.server_cas));
    std::string yaml = "root_cas_file: " + c.Path("ca1.pem") + "\nclient_certs:\n";
    for (const char* name : tc.order) yaml += entry(name);
    Client client(MustBuild(MustConfig(yaml)), server.port());
    EXPECT_TRUE(client.Handshake()) << client.error();
    EXPECT_NE(server.WaitFor(std::string("subject=CN = ") + tc.presented), "")
        << tc.server_cas << " " << tc.presented << ": " << server.Finish();
  }
}

// The server asks for a renegotiation (TLS 1.2); a client that accepts it then reads the line
// the server sends after it.
TEST(TLSPeer, RenegotiationIsRefusedUnlessEnabled) {
  const Certs& c = TestCerts();
  for (bool enabled : {false, true}) {
    std::vector<std::string> args = ServerArgs("ca1.pem");
    // TLS 1.3 has no renegotiation, so the version is pinned to 1.2. `-state` prints the handshake
    // steps that are waited for below.
    args.insert(args.end(), {"-tls1_2", "-state"});
    SServer server(args);
    Config conf = MustConfig("root_cas_file: " + c.Path("ca1.pem") +
                             "\nclient_certs:\n  - cert_file: " + c.Path("client1.pem") +
                             "\n    key_file: " + c.Path("client1.key") +
                             (enabled ? "\nenable_renegotiation: true\n" : "\n"));
    Client client(MustBuild(conf), server.port());
    ASSERT_TRUE(client.Handshake()) << client.error();
    // Besides confirming the client, this moves the scan past the first handshake's state lines,
    // so the later wait for a finished message matches the second handshake.
    ASSERT_NE(server.WaitFor("subject=CN = client1"), "") << server.Finish();
    // s_server takes a line beginning with r as a command to renegotiate, not as data to send.
    server.Send("r\n");
    std::string got;
    int n = 0;
    // The client handles a renegotiation request inside SSL_read, so a read must be pending while
    // this thread follows the server's output and sends the next line. Until the join, the SSL
    // object, `n` and `got` belong to the reader.
    std::thread reader([&] {
      char buf[64];
      n = SSL_read(client.ssl(), buf, sizeof buf);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    });
    if (enabled) {
      // The server's state lines tell when the new handshake has ended.
      EXPECT_NE(server.WaitFor("SSL_accept:SSLv3/TLS write finished"), "");
      server.Send("hello\n");
    }
    // The socket's 20 s receive limit bounds this join when neither data nor a close arrives.
    reader.join();
    if (enabled) {
      EXPECT_EQ(got, "hello\n");
      EXPECT_EQ(SSL_total_renegotiations(client.ssl()), 1);
      client.Shutdown();
      EXPECT_EQ(server.Finish().find("no renegotiation"), std::string::npos);
    } else {
      EXPECT_LE(n, 0);
      EXPECT_EQ(SSL_total_renegotiations(client.ssl()), 0);
      // Finish returns the complete output, so the server's complaint is found wherever it was
      // printed.
      EXPECT_NE(server.Finish().find("no renegotiation"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace morva::tls
