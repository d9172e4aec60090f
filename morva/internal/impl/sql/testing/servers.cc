/*
 * Starts real PostgreSQL and MariaDB servers for tests and runs their command line clients against
 * them. Each constructor makes a temporary directory, prepares a data directory in it, launches
 * the server on a free loopback port and polls it with a client until it answers or its process
 * ends. A constructor that fails stores the reason and returns early, so callers check that text
 * before using the server. The destructors stop the process first and then delete the directory,
 * and cope with a server that was not launched. Commands go through a shell, with variable text
 * quoted by one helper.
 */
#include "morva/internal/impl/sql/testing/servers.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pkg/core/test_command.h"

namespace morva::impl::sql::testing_servers {

namespace fs = std::filesystem;
using vt::core::testing::CommandOutput;

namespace {

// Bounds the wait for a launched server to answer; preparing the data directory comes before it
// and is not counted.
constexpr auto kStartLimit = std::chrono::seconds(60);
const char* kPgBin = "/usr/lib/postgresql/15/bin";

bool asRoot() { return ::geteuid() == 0; }

// The process id separates test programs running side by side, and the clock reading separates
// servers made by one program.
fs::path freshDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() /
               (name + "_" + std::to_string(::getpid()) + "_" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Hands the tree to the user the server will run as, which must be able to write there. Only root
// can give files away, so other callers keep their own ownership. An unknown user or a failed
// chown ends it without a report.
void chownTree(const fs::path& p, const char* user) {
  if (!asRoot()) return;
  struct passwd* pw = ::getpwnam(user);
  if (!pw) return;
  if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  }
}

// A data directory made once per user and machine by init (into the path it is given) and copied
// for each server: initialising one takes seconds, copying it a few milliseconds. Test programs
// running side by side take turns through a lock file.
std::string fromTemplate(const std::string& name, const fs::path& dest,
                         const std::function<std::string(const fs::path&)>& init) {
  // The user id is part of the name because the files of one user may not be readable or
  // replaceable by another.
  fs::path tpl =
      fs::temp_directory_path() / ("vt_sql_template_" + name + "_" + std::to_string(::getuid()));
  int lock = ::open((tpl.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Waits until no other program holds the lock. It is kept through the copy as well, so nobody
  // copies a template that is being built.
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return "cannot lock the template of " + name;
  }
  std::string failure;
  // The marker is written last, after init has succeeded. A directory without it was left by a
  // failed or interrupted run and is rebuilt from nothing.
  if (!fs::exists(tpl / "ready")) {
    std::error_code ec;
    fs::remove_all(tpl, ec);
    fs::create_directories(tpl);
    failure = init(tpl);
    if (failure.empty()) std::ofstream(tpl / "ready") << "1";
  }
  if (failure.empty()) {
    int status = 0;
    // init must have put its result in `data` under the template. dest must not exist yet, or cp
    // would place the copy inside it. The -a keeps owner and modes, which a server running as
    // another user depends on.
    std::string out = CommandOutput(
        "cp -a " + ShellQuote((tpl / "data").string()) + " " + ShellQuote(dest.string()) + " 2>&1",
        &status);
    if (status != 0) failure = "copying the template of " + name + ": " + out;
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return failure;
}

// The command run as user when this process is root.
std::vector<std::string> as(const char* user, std::vector<std::string> args) {
  if (!asRoot()) return args;
  std::vector<std::string> out = {"/usr/sbin/runuser", "-u", user, "--"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Every word is quoted, so callers append redirections such as 2>&1 after the result, not as a
// word in args.
std::string shellLine(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + ShellQuote(a);
  return s;
}

}  // namespace

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
    // and the word reopened: it's becomes 'it'\''s'. An empty string gives '', still one word.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

PostgresServer::PostgresServer() {
  dir_ = freshDir("vt_pg");
  fs::path data = dir_ / "data";
  chownTree(dir_, "postgres");
  int status = 0;
  // Trust authentication lets the user test connect without a password, which is why the DSN and
  // Psql carry none.
  std::string out = CommandOutput(
      shellLine(as("postgres", {std::string(kPgBin) + "/initdb", "-D", data.string(), "-U", "test",
                                "--auth=trust", "-E", "UTF8", "--no-sync"})) +
          " 2>&1",
      &status);
  if (status != 0) {
    failure_ = "initdb failed: " + out;
    return;
  }
  port_ = vt::e2e::FreeLoopbackPort();
  // The arguments go to the child as a list, so they are not shell quoted. The socket is placed in
  // dir_, which the server's user owns, and fsync is off because the data need not survive a
  // crash.
  child_ = std::make_unique<vt::e2e::Child>(
      as("postgres",
         {std::string(kPgBin) + "/postgres", "-D", data.string(), "-p", std::to_string(port_), "-k",
          dir_.string(), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
          "shared_buffers=16MB", "-c", "max_connections=50"}),
      std::vector<std::string>{}, dir_ / "postgres.log");
  bool up = child_->Started() &&
            vt::e2e::WaitUntil(
                [&] {
                  int st = 0;
                  CommandOutput(std::string(kPgBin) + "/pg_isready -q -h 127.0.0.1 -p " +
                                    std::to_string(port_),
                                &st);
                  // A server that has exited ends the wait at once instead of using up the limit.
                  // The wait can thus succeed without a server, hence the second look at Running
                  // below.
                  return st == 0 || !child_->Running();
                },
                std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  if (!up || !child_->Running()) {
    failure_ = "postgres did not start: " + vt::e2e::ReadFile(dir_ / "postgres.log");
  }
}

PostgresServer::~PostgresServer() {
  // An immediate stop: the data directory is thrown away anyway.
  if (child_ && child_->Running()) {
    // pg_ctl finds the server through its data directory and refuses to run as root, so it gets
    // the same user as the server.
    CommandOutput(shellLine(as("postgres", {std::string(kPgBin) + "/pg_ctl", "stop", "-D",
                                            (dir_ / "data").string(), "-m", "immediate"})) +
                  " >/dev/null 2>&1");
  }
  if (child_) child_->Stop(SIGTERM, std::chrono::seconds(10));
  child_.reset();
  // With an error code remove_all reports instead of throwing, and an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PostgresServer::DSN(bool disable_tls) const {
  return "postgres://test@127.0.0.1:" + std::to_string(port_) + "/postgres" +
         (disable_tls ? "?sslmode=disable" : "");
}

// -X ignores the user's psqlrc, which could change the output. Columns are separated by a tab, and
// error text is part of the result because stderr is merged into it.
std::string PostgresServer::Psql(const std::string& sql, int* status) const {
  return CommandOutput("psql -X -q -At -h 127.0.0.1 -p " + std::to_string(port_) +
                           " -U test -d postgres -F '\t' -v ON_ERROR_STOP=1 -c " + ShellQuote(sql) +
                           " 2>&1",
                       status);
}

MariaDBServer::MariaDBServer() {
  dir_ = freshDir("vt_maria");
  fs::path data = dir_ / "data";
  chownTree(dir_, "mysql");
  // data is not created beforehand, because the copy has to create it. Ownership of the copied
  // files comes from the template, as the chown above ran before they existed.
  failure_ = fromTemplate("mariadb", data, [](const fs::path& tpl) -> std::string {
    fs::create_directories(tpl / "data");
    chownTree(tpl, "mysql");
    // The normal method gives root a plain login with an empty password; the clients below connect
    // over TCP as root and rely on it.
    std::vector<std::string> install = {"mariadb-install-db", "--no-defaults",
                                        "--datadir=" + (tpl / "data").string(), "--skip-test-db",
                                        "--auth-root-authentication-method=normal"};
    if (asRoot()) install.push_back("--user=mysql");
    int status = 0;
    std::string out = CommandOutput(shellLine(install) + " 2>&1", &status);
    return status == 0 ? "" : "mariadb-install-db failed: " + out;
  });
  if (!failure_.empty()) return;
  int status = 0;
  port_ = vt::e2e::FreeLoopbackPort();
  // mariadbd switches to the mysql user itself through --user, so no runuser is needed. The log
  // flush and binary log settings trade durability for speed, and local-infile permits LOAD DATA
  // LOCAL.
  std::vector<std::string> args = {"/usr/sbin/mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + data.string(),
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--socket=" + (dir_ / "sock").string(),
                                   "--pid-file=" + (dir_ / "pid").string(),
                                   "--log-error=" + (dir_ / "error.log").string(),
                                   "--innodb-buffer-pool-size=32M",
                                   "--innodb-flush-log-at-trx-commit=0",
                                   "--skip-log-bin",
                                   "--local-infile=1"};
  if (asRoot()) args.push_back("--user=mysql");
  child_ =
      std::make_unique<vt::e2e::Child>(args, std::vector<std::string>{}, dir_ / "mariadbd.out");
  // Ready means that a client can log in and run a statement, not just that the port is open.
  bool up = child_->Started() &&
            vt::e2e::WaitUntil(
                [&] {
                  int st = 0;
                  CommandOutput("mariadb --no-defaults -h 127.0.0.1 -P " + std::to_string(port_) +
                                    " -u root -e 'SELECT 1' >/dev/null 2>&1",
                                &st);
                  return st == 0 || !child_->Running();
                },
                std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  if (!up || !child_->Running()) {
    failure_ = "mariadbd did not start: " + vt::e2e::ReadFile(dir_ / "error.log");
    return;
  }
  // The installation left out the test database, yet DSN, Client and Script all name it, so it is
  // created before the constructor finishes.
  CommandOutput("mariadb --no-defaults -h 127.0.0.1 -P " + std::to_string(port_) +
                    " -u root -e 'CREATE DATABASE IF NOT EXISTS test' 2>&1",
                &status);
  if (status != 0) failure_ = "could not create the test database";
}

MariaDBServer::~MariaDBServer() {
  // SIGTERM asks for an orderly shutdown, which gets more time than the PostgreSQL stop.
  if (child_) child_->Stop(SIGTERM, std::chrono::seconds(20));
  child_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string MariaDBServer::DSN() const {
  return "root@tcp(127.0.0.1:" + std::to_string(port_) + ")/test";
}

std::string MariaDBServer::Client(const std::string& sql, int* status) const {
  return CommandOutput("mariadb --no-defaults -h 127.0.0.1 -P " + std::to_string(port_) +
                           " -u root -N -B -e " + ShellQuote(sql) + " test 2>&1",
                       status);
}

std::string MariaDBServer::Script(const std::string& text, int* status) const {
  // printf '%s' passes the text on without interpreting its percent signs or backslashes. The
  // status of a pipeline is that of its last command, here the mariadb client.
  return CommandOutput("printf '%s' " + ShellQuote(text) +
                           " | mariadb --no-defaults -h 127.0.0.1 -P " + std::to_string(port_) +
                           " -u root -N -B test 2>&1",
                       status);
}

}  // namespace morva::impl::sql::testing_servers
