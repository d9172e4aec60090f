// tavix-local: the local stand-in of the hosted control plane. Keeps its state in one SQLite
// file and serves the stream service, the agent pool, the log intake and the hosted account's
// JSON management API over HTTP.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <type_traits>

#include "pkg/blob/store.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/fileio.h"
#include "pkg/core/shutdown.h"
#include "pkg/core/timefmt.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/logging/logger.h"
#include "pkg/morvaplugins/startup.h"
#include "pkg/pipelines/build.h"
#include "tavix/jobs/job_service.h"
#include "tavix/server/account_api.h"
#include "tavix/server/account_drop.h"
#include "tavix/server/bucket_record_times.h"
#include "tavix/server/control_plane.h"
#include "tavix/server/http_service.h"
#include "tavix/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace core = vt::core;

// Help text only; the parser never reads it. A new flag needs its entry here and its own branch in
// ParseFlags or ParseJobFlag, and a default quoted here has to be kept in step by hand with the
// one in Flags or JobOptions. The raw string ends at the first closing parenthesis followed
// directly by a double quote, so the text cannot contain that pair.
constexpr const char* kUsage = R"(usage: tavix-local [flags]

  --listen ADDR             address to serve on, host:port; port 0 picks a free port
                            (default 127.0.0.1:8600)
  --data-dir DIR            directory of the state database (default ./tavix-data)
  --address-file FILE       write the address served on to FILE once listening
  --credentials-file FILE   where the default virtual cluster ID and agent key are written on
                            first start (default DIR/credentials.env)
  --default-partitions N    partitions of topics created without a count (default 1)
  --auto-create-topics BOOL create topics named by Metadata requests (default true)
  --agent-liveness DUR      how long an agent stays in discovery and metadata after its last
                            heartbeat, measured on this process's clock (default 3s)
  --initial-rebalance-delay DUR
                            how long the first rebalance of an empty consumer group waits for
                            more members, extended by as much for each member that joins
                            meanwhile, up to the group's rebalance time-out; 0s completes it
                            at once (default 3s)
  --exit-on-stdin-eof BOOL  shut down when standard input reaches end of file, so that a
                            parent holding the other end of a pipe is never outlived
                            (default false)

Background jobs:
  --compaction-interval DUR       how often compaction jobs are planned (default 10s)
  --compaction-min-files N        shortest run of files of one level and lane that is compacted
                                  (default 8)
  --compaction-max-files N        longest run of files in one compaction job (default 100)
  --compaction-max-bytes N        most input bytes (before the footers) in one job
                                  (default 536870912)
  --compaction-max-level N        files of this level and above are not compacted (default 4)
  --compacted-compaction-min-files N
                                  shortest run in the lane of compacted topics (default 2)
  --compaction-timeout DUR        time-out of a compaction job; its files are leased to it for
                                  twice as long (default 10m)
  --compacted-buffer-bytes N      merge buffer of compacted-topic jobs; 0 leaves the agent's
                                  default (default 0)
  --compaction-write-rate N       bytes per second each compaction output may be written at; 0
                                  leaves the agent's default (default 0)
  --retention-interval DUR        how often log start offsets move past expired batches
                                  (default 10s)
  --dead-file-grace DUR           how long a file must be unreferenced before it is dead
                                  (default 1h)
  --deadscan-interval DUR         how often a dead-file scan is handed out (default 1h)
  --deadscan-timeout DUR          time-out of a dead-file scan (default 5m)
  --deadscan-min-age DUR          objects younger than this are never deleted (default 2h)
  --metrics-interval DUR          how often a metrics snapshot is handed out (default 30s)
  --metrics-timeout DUR           time-out of a metrics job (default 30s)
  --jobs-file FILE                a file of text-format jobs (`jobs { ... }` blocks, each a
                                  JobInput), handed out verbatim as they appear, each
                                  leased like a stored job until it is acknowledged;
                                  for tests

Mirroring a source Kafka cluster into the default virtual cluster (agents with the jobs role
copy it; they reach the source in plaintext, without TLS or SASL):
  --mirror-brokers LIST           seed brokers of the source, host:port[,host:port...]; mirroring
                                  is off without them
  --mirror-topic EXPR             mirror the source topics whose names match EXPR (RE2,
                                  unanchored; repeatable), created here with the source's
                                  partition count and configs once the source reports them
  --mirror-fixed-topic NAME:N     mirror topic NAME with N partitions and default configs, for
                                  sources without topic IDs or DescribeConfigs (repeatable)
  --mirror-interval DUR           how often the source's topics are listed and checked for
                                  deletion (default 10s)
)";

// Settings as the command line leaves them: each initializer is the default used when its flag is
// absent. ParseFlags overwrites fields in argument order, so the last of several equal flags wins,
// except for the repeatable mirror topics, which accumulate in jobs.
struct Flags {
  std::string listen = "127.0.0.1:8600";
  std::string data_dir = "tavix-data";
  std::string address_file;
  std::string credentials_file;
  uint32_t default_partitions = 1;
  bool auto_create_topics = true;
  core::Duration agent_liveness = std::chrono::seconds(3);
  // Taken from the group options rather than written out again, so the default used here follows
  // the group coordinator's own.
  std::chrono::milliseconds initial_rebalance_delay =
      tavix::groups::Options{}.initial_rebalance_delay;
  bool exit_on_stdin_eof = false;
  tavix::jobs::JobOptions jobs;
};

// Parses the value of a background-job flag into its option; false when the flag is not one.
bool ParseJobFlag(const std::string& name, const std::string& value, tavix::jobs::JobOptions& o,
                  std::string& err) {
  // The return value says only that the flag is known; a bad value is reported through err, which
  // is why the failing path returns true as well. Zero and negative durations are refused, so 0s
  // is an error for every flag parsed this way.
  auto duration = [&](core::Duration& dst) {
    auto d = core::ParseDuration(value);
    if (!d.ok() || *d <= core::Duration::zero()) {
      err = "invalid --" + name + " " + value;
      return true;
    }
    dst = *d;
    return true;
  };
  // Shared by options of different integer types: the limit is checked on the full unsigned long
  // long before the cast, so a number too large is refused instead of being cut to fit. The max a
  // caller passes must therefore fit the type of its field. Zero is accepted.
  auto count = [&](auto& dst, uint64_t max) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    // The empty check is needed because strtoull reads an empty string as 0 with end at the
    // terminator, which would pass as a valid zero. Trailing text leaves end before the
    // terminator, so 8x is refused, and so is 0x10, since base 10 stops at the x. A number that
    // overflows comes back as ULLONG_MAX, which is above every limit passed below.
    if (value.empty() || *end != 0 || n > max) {
      err = "invalid --" + name + " " + value;
      return true;
    }
    dst = static_cast<std::remove_reference_t<decltype(dst)>>(n);
    return true;
  };
  if (name == "compaction-interval") return duration(o.compaction_interval);
  if (name == "compaction-min-files") return count(o.compaction_min_files, 65536);
  if (name == "compaction-max-files") return count(o.compaction_max_files, 65536);
  if (name == "compaction-max-bytes") return count(o.compaction_max_bytes, INT64_MAX);
  if (name == "compaction-max-level") return count(o.compaction_max_level, 255);
  if (name == "compacted-compaction-min-files") {
    return count(o.compacted_compaction_min_files, 65536);
  }
  if (name == "compaction-timeout") return duration(o.compaction_timeout);
  if (name == "compacted-buffer-bytes") return count(o.compacted_buffer_bytes, UINT32_MAX);
  if (name == "compaction-write-rate") return count(o.compaction_write_bytes_per_second, 1e15);
  if (name == "retention-interval") return duration(o.retention_interval);
  if (name == "dead-file-grace") return duration(o.dead_file_grace);
  if (name == "deadscan-interval") return duration(o.deadscan_interval);
  if (name == "deadscan-timeout") return duration(o.deadscan_timeout);
  if (name == "deadscan-min-age") return duration(o.deadscan_min_age);
  if (name == "metrics-interval") return duration(o.metrics_interval);
  if (name == "metrics-timeout") return duration(o.metrics_timeout);
  if (name == "jobs-file") {
    o.jobs_file = value;
    return true;
  }
  // Unlike the two topic flags below, a second --mirror-brokers replaces the whole earlier list,
  // so all seed brokers have to be given in one value.
  if (name == "mirror-brokers") {
    auto b = tavix::jobs::ParseMirrorBrokers(value);
    if (!b.ok()) {
      err = "invalid --mirror-brokers " + value + ": " + b.error().message();
      return true;
    }
    o.mirror.brokers = *b;
    return true;
  }
  if (name == "mirror-topic") {
    // Expressions are matched unanchored, so an empty one would match every topic name of the
    // source. The entry is still appended below, but ParseFlags stops on a non-empty err and main
    // exits before the options are used.
    if (value.empty()) err = "invalid --mirror-topic: an empty expression";
    o.mirror.topic_expressions.push_back(value);
    return true;
  }
  if (name == "mirror-fixed-topic") {
    // The last colon separates name and count, so only the count must be free of colons: orders:3
    // gives colon 6, name orders and count 3, while a:b:3 gives name a:b and count 3.
    size_t colon = value.rfind(':');
    uint32_t n = 0;
    std::string count_text = colon == std::string::npos ? "" : value.substr(colon + 1);
    char* end = nullptr;
    unsigned long parsed = std::strtoul(count_text.c_str(), &end, 10);
    // Refuses a missing colon (orders), an empty name (:3), an empty count (orders:), trailing
    // text (orders:3x) and counts outside 1 to 100000. An overflowing count comes back from
    // strtoul as ULONG_MAX and fails the upper limit, so the cast to 32 bits below cannot lose
    // anything.
    if (colon == std::string::npos || colon == 0 || count_text.empty() || *end != 0 ||
        parsed == 0 || parsed > 100000) {
      err = "invalid --mirror-fixed-topic " + value + " (NAME:PARTITIONS)";
      return true;
    }
    n = static_cast<uint32_t>(parsed);
    o.mirror.fixed_topics.emplace_back(value.substr(0, colon), n);
    return true;
  }
  if (name == "mirror-interval") return duration(o.mirror.interval);
  // Not a job flag; ParseFlags turns this into its unknown flag error.
  return false;
}

// One line to standard error in a single write, so that lines logged by several threads at once
// never run into each other.
void LogLine(std::string_view prefix, std::string_view line) {
  std::string out;
  out.reserve(prefix.size() + line.size() + 1);
  out.append(prefix).append(line).push_back('\n');
  std::cerr << out << std::flush;
}

// Reports a start-up failure and gives the exit status for it, so that main can return the result
// directly. Status 2 covers bad flags as well as failures to open, write or listen; a normal
// shutdown and --help end with 0.
int Fail(const std::string& msg) {
  std::cerr << "tavix-local: " << msg << "\n";
  return 2;
}

// Parses "--name value" and "--name=value".
bool ParseFlags(int argc, char** argv, Flags& f, std::string& err) {
  // err must be empty on entry: after ParseJobFlag has claimed a flag, a non-empty err is the only
  // sign that its value was bad.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg.rfind("--", 0) != 0) {
      err = "unexpected argument " + arg;
      return false;
    }
    std::string name = arg.substr(2), value;
    // Splits at the first equals sign, so a value may contain more of them: --mirror-topic=a=b
    // gives the value a=b. With this form the value may also be empty.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like, even when it starts with
      // two dashes. Boolean flags are no exception: they need an explicit value too.
      value = argv[++i];
    } else {
      err = "flag --" + name + " needs a value";
      return false;
    }
    if (name == "listen") {
      f.listen = value;
    } else if (name == "data-dir") {
      f.data_dir = value;
    } else if (name == "address-file") {
      f.address_file = value;
    } else if (name == "credentials-file") {
      f.credentials_file = value;
    } else if (name == "default-partitions") {
      char* end = nullptr;
      unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != 0 || n == 0 || n > 100000) {
        err = "invalid --default-partitions " + value;
        return false;
      }
      f.default_partitions = static_cast<uint32_t>(n);
    } else if (name == "auto-create-topics") {
      auto b = core::ParseBool(value);
      if (!b.ok()) {
        err = "invalid --auto-create-topics " + value;
        return false;
      }
      f.auto_create_topics = *b;
    } else if (name == "agent-liveness") {
      auto d = core::ParseDuration(value);
      if (!d.ok() || *d <= core::Duration::zero()) {
        err = "invalid --agent-liveness " + value;
        return false;
      }
      f.agent_liveness = *d;
    } else if (name == "initial-rebalance-delay") {
      auto d = core::ParseDuration(value);
      // Zero is allowed here, unlike for --agent-liveness, because it has a meaning of its own:
      // the first rebalance completes at once.
      if (!d.ok() || *d < core::Duration::zero() || *d > std::chrono::hours(1)) {
        err = "invalid --initial-rebalance-delay " + value + " (from 0s to 1h)";
        return false;
      }
      // The cast truncates towards zero, so a positive delay shorter than one millisecond becomes
      // 0 and behaves like 0s.
      f.initial_rebalance_delay = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (name == "exit-on-stdin-eof") {
      auto b = core::ParseBool(value);
      if (!b.ok()) {
        err = "invalid --exit-on-stdin-eof " + value;
        return false;
      }
      f.exit_on_stdin_eof = *b;
    } else if (ParseJobFlag(name, value, f.jobs, err)) {
      if (!err.empty()) return false;
    } else {
      err = "unknown flag --" + name;
      return false;
    }
  }
  return true;
}

// Background jobs are planned, retention applied and scans and snapshots handed out as their
// intervals come.
core::Task<void> RunJobPasses(core::Context ctx, tavix::jobs::JobService* jobs,
                              core::Clock* clock) {
  // Each round sleeps first and then waits for its pass to finish, so passes of this loop never
  // overlap and the 500 ms is the gap between them, not their period. RunPasses is called far more
  // often than most intervals are long; a failed pass is logged and tried again in the next round.
  // Cancelling ctx ends the loop but does not reach into a pass already running.
  while (!ctx.Err()) {
    if (core::Error e = co_await core::Sleep(ctx, std::chrono::milliseconds(500), *clock))
      co_return;
    auto pass = [jobs] {
      if (core::Error e = jobs->RunPasses()) {
        std::cerr << "tavix-local: jobs: " << e.message() << std::endl;
      }
    };
    co_await core::RunBlocking(std::move(pass));
  }
}

// Group sessions and join phases, account sessions and cluster credentials time out even when
// nobody touches them.
// Reads standard input until end of file (or an error), then shuts down as on SIGTERM. A pipe or
// a terminal is read on the event loop; what epoll cannot wait on (a regular file, /dev/null)
// never blocks a read, so it is read to its end at once.
core::Task<void> ShutDownOnStdinEOF() {
  namespace asio = boost::asio;
  char buf[256];
  // Works on a duplicate because the stream descriptor closes what it holds when it is destroyed,
  // which would otherwise close standard input itself.
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  in.assign(::dup(STDIN_FILENO), ec);
  if (ec) {
    for (;;) {
      // The bytes read are thrown away; only the end matters. An interrupted read is repeated,
      // while any other error counts as the end, so starting with standard input closed leads
      // straight to shutdown.
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  } else {
    while (!ec) {
      // redirect_error stores the outcome in ec instead of throwing it from co_await. End of file
      // arrives as an error code too, and so ends the loop like any other failure.
      co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  ::kill(::getpid(), SIGTERM);
}

// Runs about once a second until ctx is cancelled, waiting for each pass before the next sleep. It
// holds plain pointers to objects in main's scope, so main has to stop the coroutine runtime
// before those objects are destroyed.
core::Task<void> Expire(core::Context ctx, tavix::server::ControlPlane* cp,
                        tavix::server::AccountAPI* accounts, core::Clock* clock) {
  while (!ctx.Err()) {
    if (core::Error e = co_await core::Sleep(ctx, std::chrono::seconds(1), *clock)) co_return;
    auto pass = [cp, accounts] {
      cp->ExpireGroups();
      if (core::Error e = accounts->Expire()) {
        std::cerr << "tavix-local: expiring account records: " << e.message() << std::endl;
      }
    };
    co_await core::RunBlocking(std::move(pass));
  }
}

// Shortens a key for printing: abcdefgh1234 becomes abcdefgh****. A key of eight characters or
// fewer is hidden entirely, since the visible prefix would be all of it.
std::string Masked(const std::string& key) {
  return key.size() <= 8 ? std::string("****") : key.substr(0, 8) + "****";
}

}  // namespace

// The order of declarations matters: the store, the control plane, the jobs, the account API and
// the HTTP service each use objects declared before them, and C++ destroys them in reverse. The
// network is opened only after all of them are set up, and the main thread then does nothing but
// wait for a signal and shut down.
int main(int argc, char** argv) {
  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Flags flags;
  std::string err;
  if (!ParseFlags(argc, argv, flags, err)) return Fail(err + "\n" + kUsage);
  if (flags.listen.rfind(':') == std::string::npos) return Fail("--listen needs host:port");

  std::error_code ec;
  fs::create_directories(flags.data_dir, ec);
  if (ec) return Fail("cannot create data directory " + flags.data_dir + ": " + ec.message());
  // Applied to an existing directory as well, so that only the owner gets at the database and, by
  // default, the credentials file in it.
  fs::permissions(flags.data_dir, fs::perms::owner_all, ec);
  const fs::path db_path = fs::path(flags.data_dir) / "tavix.db";
  const fs::path creds = flags.credentials_file.empty()
                             ? fs::path(flags.data_dir) / "credentials.env"
                             : fs::path(flags.credentials_file);

  auto store = tavix::store::Store::Open(db_path.string());
  if (!store.ok()) return Fail("cannot open " + db_path.string() + ": " + store.error().message());
  auto account = (*store)->EnsureDefaultAccount();
  if (!account.ok()) return Fail("cannot create the default account: " + account.error().message());
  std::string key = account->new_agent_key;
  // Three cases follow. A key from a first start is written out, replacing any older file. No key
  // but an existing file leaves that file alone. No key and no file issues another key, which also
  // happens when --credentials-file is pointed at a path that does not exist yet.
  if (key.empty() && !fs::exists(creds)) {
    // The key of the first start is only kept as a hash; without its file, issue a new one.
    auto fresh = (*store)->NewAgentKey(account->virtual_cluster_id);
    if (!fresh.ok()) return Fail("cannot create an agent key: " + fresh.error().message());
    key = *fresh;
  }
  if (!key.empty()) {
    std::string content = "VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID=" + account->virtual_cluster_id +
                          "\nVELLUMTIDE_AGENT_KEY=" + key + "\n";
    // Mode 0600 because the file holds the agent key in the clear. Failing here is fatal: the key
    // is printed only in masked form, so this file is the one place the user can read it from.
    if (core::Error e = core::WriteFileAtomically(creds.string(), content, 0600)) {
      return Fail(e.message());
    }
    std::cout << "virtual cluster " << account->virtual_cluster_id << ", agent key " << Masked(key)
              << " (written to " << creds.string() << ")" << std::endl;
  } else {
    std::cout << "virtual cluster " << account->virtual_cluster_id << " (credentials in "
              << creds.string() << ")" << std::endl;
  }

  // No flag sets this; mirrored topics go to the default virtual cluster, whose ID is known only
  // now. It has to be filled in before JobService::Open receives the options.
  flags.jobs.mirror.vci = account->virtual_cluster_id;

  core::Clock& clock = core::SystemClock();
  tavix::server::Options opts;
  opts.default_partitions = flags.default_partitions;
  opts.auto_create_topics = flags.auto_create_topics;
  opts.agent_liveness = flags.agent_liveness;
  opts.log = [](std::string_view line) { LogLine("tavix-local: ", line); };
  // ListOffsets by time reads record times from the buckets the agents write to.
  opts.batch_times = tavix::server::NewBucketBatchTimesReader(vt::blob::NewStore(
      vt::instrumentation::Scope(vt::logging::NewNoopLogger(),
                                 std::make_shared<vt::instrumentation::NoopMetrics>(), nullptr)));
  tavix::server::ControlPlane cp(**store, clock, opts);
  tavix::groups::Options group_opts;
  group_opts.initial_rebalance_delay = flags.initial_rebalance_delay;
  if (core::Error e = cp.OpenServices(db_path.string(), group_opts)) {
    return Fail("cannot open the services on " + db_path.string() + ": " + e.message());
  }

  // Temporary accounts do not survive a restart: a mode killed before its logout cannot be told
  // from one still running, and the mode's agent needs a fresh sign-up after a restart anyway.
  int dropped = 0;
  // Done before the service listens, so no account signed up over HTTP in this run can be among
  // those dropped. The largest possible time as the limit leaves none out for being too recent. An
  // error is only logged, and start-up goes on.
  if (core::Error e = tavix::server::DropAbandonedDemoAccounts(
          cp, std::numeric_limits<int64_t>::max(), &dropped)) {
    std::cerr << "tavix-local: dropping abandoned temporary accounts: " << e.message() << std::endl;
  }
  if (dropped > 0) {
    std::cout << "dropped " << dropped << " abandoned temporary account(s)" << std::endl;
  }
  auto jobs = tavix::jobs::JobService::Open(cp, flags.jobs, clock,
                                            [](std::string_view line) { LogLine("", line); });
  if (!jobs.ok()) return Fail("cannot open the background jobs: " + jobs.error().message());

  // Managed pipelines' configurations are checked against the agent's components when stored.
  if (core::Error e = vt::morvaplugins::StartStreamProcessor()) {
    return Fail("cannot start the stream processor: " + e.message());
  }
  tavix::server::AccountAPI accounts(cp, vt::pipelines::LintWithStreamBuilder);
  tavix::server::HTTPOptions http;
  http.addr = flags.listen;
  // Only a pointer is handed over, so accounts must stay declared before service and outlive it.
  http.accounts = &accounts;
  http.log = [](std::string_view line) { std::cerr << line << std::endl; };
  tavix::server::HTTPService service(cp, http);
  if (core::Error e = service.Listen())
    return Fail("cannot listen on " + flags.listen + ": " + e.message());
  // The last colon is used so that a bracketed IPv6 address stays whole: [::1]:8600 gives the host
  // [::1], in the form the loopback check below compares with.
  std::string host = flags.listen.substr(0, flags.listen.rfind(':'));
  if (host.empty()) host = "0.0.0.0";
  // The port is asked of the service instead of being copied from the flag, because with port 0
  // the real number exists only after Listen. The address file is written after that too, so a
  // parent process waiting for it reads a port that is already bound.
  const std::string address = host + ":" + std::to_string(service.Port());
  if (!flags.address_file.empty()) {
    if (core::Error e = core::WriteFileAtomically(flags.address_file, address + "\n", 0644)) {
      return Fail(e.message());
    }
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") {
    std::cerr << "tavix-local: warning: serving on " << host
              << " sends agent keys, account keys and passwords over plain HTTP beyond this "
                 "machine"
              << std::endl;
  }
  std::cout << "tavix-local listening on " << address << std::endl;

  auto done = boost::asio::co_spawn(core::Executor::Default().executor(), service.Serve(),
                                    boost::asio::use_future);
  // One cancellable context serves both the expiry loop and the job passes, so a single cancel at
  // shutdown ends the two together.
  auto expiry_ctx = core::WithCancel(core::Context::Background());
  auto expiry = boost::asio::co_spawn(core::Executor::Default().executor(),
                                      Expire(expiry_ctx.first, &cp, &accounts, &clock),
                                      boost::asio::use_future);
  if (flags.exit_on_stdin_eof) {
    core::Executor::Default().Spawn(ShutDownOnStdinEOF());
  }
  auto passes = boost::asio::co_spawn(core::Executor::Default().executor(),
                                      RunJobPasses(expiry_ctx.first, jobs->get(), &clock),
                                      boost::asio::use_future);
  int sig = 0;
  // Blocks until SIGINT or SIGTERM. Both are masked, so one that arrives before this call, for
  // instance because standard input was already at its end, stays pending and is picked up here
  // instead of killing the process.
  sigwait(&sigs, &sig);
  std::cout << "tavix-local shutting down" << std::endl;
  auto p = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  core::Error close_err = core::RunSync(service.Close(p.first));
  p.second();
  // Waits with a limit so that a stuck task cannot hang the shutdown; get is called only on a
  // ready future, where it does not block but rethrows whatever ended the task. The HTTP service
  // is closed first and the background loops are cancelled after it, each with its own wait of up
  // to 10 seconds.
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) done.get();
  expiry_ctx.second();
  if (expiry.wait_for(std::chrono::seconds(10)) == std::future_status::ready) expiry.get();
  if (passes.wait_for(std::chrono::seconds(10)) == std::future_status::ready) passes.get();
  // A failed close is reported but does not change the exit status, which stays 0.
  if (close_err) std::cerr << "tavix-local: close: " << close_err.message() << std::endl;
  // No task may outlive the objects of this scope.
  core::ShutdownProcessRuntime();
  return 0;
}
