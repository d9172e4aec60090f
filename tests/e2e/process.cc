/*
 * Runs helper programs as child processes for the end-to-end tests and finds loopback ports for
 * them. Control runs downwards: TavixLocal and StartAgent build a command line, Child builds the
 * environment and opens the output file, and SpawnChild does the actual start. Readiness is found
 * by polling with WaitUntil, on files for TavixLocal and on the Kafka port for the agent. A
 * TavixLocal must be up before StartAgent, which takes its address and credentials from it. The
 * functions that hand out ports share one mutex, a set of held ports and lock files that last as
 * long as the process.
 */
#include "tests/e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace vt::e2e {

using std::chrono::milliseconds;

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

std::string ReadFile(const fs::path& p) {
  // A file that is missing or cannot be opened reads as an empty string, which the polling in
  // TavixLocal takes as not written yet.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

double MetricSum(const std::string& text, const std::string& name, const std::string& label) {
  double total = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.compare(0, name.size(), name) != 0) continue;
    // A longer name with the same start is another metric: for jobs, the lines "jobs 2" and
    // "jobs{a="b"} 3" count and give 5, while "jobs_total 9" is skipped.
    if (line.size() == name.size() || (line[name.size()] != '{' && line[name.size()] != ' ')) {
      continue;
    }
    if (!label.empty() && line.find(label) == std::string::npos) continue;
    total += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

std::map<std::string, std::string> ReadCredentials(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile(p));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Split at the first equals sign only, so A=b=c stores b=c under A; a name that comes twice
    // keeps its last value, and lines without the sign are skipped.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

namespace {

// Every test process hands ports out from one range below the kernel's ephemeral range, so that
// no outgoing connection is given one meanwhile, and takes a lock file for each: a held lock keeps
// every other test process from handing the same port out for as long as this one lives.
constexpr int kTestPortLow = 20000;
constexpr int kTestPortHigh = 32767;

std::mutex port_mu;
std::set<int> ports_held;  // guarded by port_mu

bool ReservePortLocked(int port) {
  if (port < kTestPortLow || port > kTestPortHigh || ports_held.count(port) > 0) return false;
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path() / "vellumtide-test-ports";
  fs::create_directories(dir, ec);
  const std::string file = (dir / (std::to_string(port) + ".lock")).string();
  // A flock lock belongs to the open file, not to the process, so a descriptor inherited by a
  // child program would keep the port locked after this process has ended; O_CLOEXEC prevents
  // that.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  ports_held.insert(port);  // the descriptor stays open: the lock lasts with the process
  return true;
}

std::mt19937& PortRng() {
  static std::mt19937 rng(std::random_device{}());
  return rng;
}

}  // namespace

int FreeLoopbackPort() {
  std::lock_guard lock(port_mu);
  std::uniform_int_distribution<int> pick(kTestPortLow, kTestPortHigh);
  for (int tries = 0; tries < 1000; ++tries) {
    const int p = pick(PortRng());
    // PortFree comes first because a reservation is never given back: a port some other program
    // uses would otherwise stay locked for nothing.
    if (PortFree(p) && ReservePortLocked(p)) return p;
  }
  return 0;
}

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Binding to all interfaces also fails when a listener holds the port on a single address such
  // as loopback.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

int FreeBaseBelowEphemeral(std::mt19937& rng, std::initializer_list<int> offsets) {
  std::lock_guard lock(port_mu);
  // Stopping at 30999 leaves 1768 ports up to kTestPortHigh, so offsets of 0 to 1768 stay in range
  // for every pick.
  std::uniform_int_distribution<int> pick(kTestPortLow, 30999);
  for (int tries = 0; tries < 1000; ++tries) {
    const int p = pick(rng);
    bool free = true;
    // This pass only looks, so a set with a busy port costs no reservation. The base itself is
    // checked only if 0 is among the offsets, and the offsets must differ: a repeated one is
    // already held at its second turn, which makes every try fail.
    for (int off : offsets) free = free && PortFree(p + off);
    if (!free) continue;
    // Every port of the set is held, or none is tried again.
    for (int off : offsets) free = free && ReservePortLocked(p + off);
    if (free) return p;
  }
  return 0;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

bool WaitUntil(const std::function<bool()>& done, milliseconds limit,
               std::chrono::microseconds step) {
  // Only the sleeps count towards the limit, so a slow done() stretches the wait. With 10 s and
  // steps of 50 ms it is asked up to 200 times here and once more after the loop; with a limit of
  // 0 it is asked just once.
  for (std::chrono::microseconds waited{0}; waited < limit; waited += step) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

bool CloexecPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

pid_t SpawnChild(const std::vector<std::string>& argv, int in, int out, int err,
                 const std::vector<std::string>* env) {
  if (argv.empty()) return -1;
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (env != nullptr) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int fds[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_RDWR, 0);
    }
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(),
                              env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

Child::Child(std::vector<std::string> args, const std::vector<std::string>& extra_env,
             const fs::path& out) {
  // A name given in extra_env replaces the inherited value (the first of two would win).
  auto named_in_extra = [&extra_env](const std::string& entry) {
    // The equals sign stays in the name, so that PATH= does not match an entry such as PATHS=x.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (const std::string& x : extra_env) {
      if (x.rfind(name, 0) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("VELLUMTIDE_", 0) != 0 && !named_in_extra(entry)) envs.push_back(entry);
  }
  envs.insert(envs.end(), extra_env.begin(), extra_env.end());
  // Both output streams share this one descriptor, and O_APPEND keeps the output of an earlier run
  // on the same file.
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (o < 0) return;
  pid_ = SpawnChild(args, 0, o, o, &envs);
  close(o);
  started_ = pid_ > 0;
  // Zero is the mark for no process; -1 given to kill would mean every process this one may
  // signal.
  if (!started_) pid_ = 0;
}

Child::~Child() {
  if (pid_ <= 0) return;
  if (!Stop(SIGTERM, milliseconds(10000))) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::Stop(int sig, milliseconds wait, int* status_out) {
  if (pid_ <= 0) return true;
  kill(pid_, sig);
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, wait);
  if (!ended) return false;
  // waitpid has reaped the process, so its number may be reused; clearing pid_ keeps later calls
  // from signalling a stranger. After a timeout pid_ is kept, so that the caller can try again
  // with a stronger signal.
  pid_ = 0;
  if (status_out) *status_out = status;
  return true;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Asking reaps an ended child and drops its exit status: a Stop after that returns true without
  // writing status_out.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = 0;
    return false;
  }
  return true;
}

TavixLocal::TavixLocal(const std::string& binary, const fs::path& dir,
                       const std::vector<std::string>& extra_args)
    : dir_(dir) {
  // A restart on the same folder must not read the address of the last run.
  std::error_code ec;
  fs::remove(dir_ / "addr", ec);
  std::vector<std::string> args = {binary,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--data-dir",
                                   (dir_ / "data").string(),
                                   "--address-file",
                                   (dir_ / "addr").string(),
                                   "--credentials-file",
                                   (dir_ / "credentials.env").string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  child_ = std::make_unique<Child>(args, std::vector<std::string>{}, dir_ / "tavix.out");
  WaitUntil([&] { return !Trimmed(ReadFile(dir_ / "addr")).empty() || !child_->Running(); },
            milliseconds(10000));
  // Read again here because the wait may also have ended with the child's exit or at its limit,
  // with no address written.
  addr_ = Trimmed(ReadFile(dir_ / "addr"));
  if (addr_.empty()) return;
  WaitUntil([&] { return ReadCredentials(dir_ / "credentials.env").size() >= 2; },
            milliseconds(5000));
  creds_ = ReadCredentials(dir_ / "credentials.env");
}

std::string TavixLocal::Credential(const std::string& key) const {
  auto it = creds_.find(key);
  return it == creds_.end() ? std::string() : it->second;
}

std::string TavixLocal::Log() const { return ReadFile(dir_ / "tavix.out"); }

std::unique_ptr<Child> StartAgent(const TavixLocal& tavix, const AgentProcess& a) {
  std::vector<std::string> env = {"VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID=" + tavix.ClusterID(),
                                  "VELLUMTIDE_AGENT_KEY=" + tavix.AgentKey(),
                                  "VELLUMTIDE_METADATA_URL=" + tavix.URL(),
                                  "VELLUMTIDE_BUCKET_URL=file://" + a.bucket.string(),
                                  "VELLUMTIDE_ADVERTISE_HOSTNAME_STRATEGY=local",
                                  "VELLUMTIDE_AVAILABILITY_ZONE=local-1a"};
  // A setting given for this agent replaces the default one of the same name.
  for (const std::string& e : a.env) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& d) { return d.rfind(name, 0) == 0; });
  }
  env.insert(env.end(), a.env.begin(), a.env.end());
  std::vector<std::string> args = {a.binary,
                                   "agent",
                                   "-kafkaPort=" + std::to_string(a.kafka_port),
                                   "-httpPort=" + std::to_string(a.http_port),
                                   "-heartbeatEvery=200ms",
                                   "-disableLogsCollection"};
  args.insert(args.end(), a.flags.begin(), a.flags.end());
  auto child = std::make_unique<Child>(args, env, a.out);
  WaitUntil([&] { return Accepts(a.kafka_port) || !child->Running(); }, milliseconds(30000));
  return child;
}

}  // namespace vt::e2e
