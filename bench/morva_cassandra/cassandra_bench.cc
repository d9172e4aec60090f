// Rows/s of the `cassandra` output, built from YAML, writing COUNT generated messages one
// prepared INSERT each with 64 in flight into the in-memory CQL server, beside python3-cassandra's
// execute_concurrent_with_args (concurrency 64) with the same insert against the same server.
// The client's Exec alone, without a stream, is printed too. One run of each:
// `morva_cassandra_bench [COUNT]` (default 100000). The server answers at once, so this measures
// the clients alone.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "morva/internal/impl/cassandra/session.h"
#include "morva/internal/impl/cassandra/testing/cql_fake.h"
#include "morva/internal/impl/cassandra/testing/streams.h"

namespace {

using namespace morva::impl::cassandra;
using Clock = std::chrono::steady_clock;

// Measures three ways of inserting rows into one in-process server: a stream built from YAML, bare
// Session::Exec calls, and a Python script run as a child process. They run one after another, and
// main calls freshTable before each and counts the stored rows after it. Each measuring function
// returns rows per second, or 0 on failure. The ratio is printed only if the stream and the script
// both have a positive rate and stored exactly count rows.
void freshTable(testing::CqlFake& fake) {
  fake.CreateTable("foo.bar",
                   {{"id", testing::T(TypeID::kInt)}, {"t", testing::T(TypeID::kVarchar)}});
}

double oursRowsPerSecond(testing::CqlFake& fake, long count) {
  std::string yaml = "input:\n  generate:\n    count: " + std::to_string(count) +
                     "\n    interval: ''\n    mapping: 'root = {\"id\": 7, \"t\": \"row\"}'\n"
                     "output:\n  cassandra:\n    addresses: ['" +
                     fake.Address() +
                     "']\n    query: 'INSERT INTO foo.bar (id, t) VALUES (?, ?)'\n"
                     "    args_mapping: 'root = [ this.id, this.t ]'\n    max_in_flight: 64\n";
  // The clock starts before the stream is built, so its set-up is part of the time;
  // clientRowsPerSecond opens its session before starting the clock.
  Clock::time_point start = Clock::now();
  testing::RunningStream s(yaml);
  if (!s.BuildError().empty()) {
    std::fprintf(stderr, "build: %s\n", s.BuildError().c_str());
    return 0;
  }
  // A stream that has not ended within ten minutes counts as failed, just as one that ended with
  // an error.
  if (!s.WaitEnded(std::chrono::minutes(10)) || !s.RunError().empty()) {
    std::fprintf(stderr, "run: %s\n%s\n", s.RunError().c_str(), s.Log().c_str());
    return 0;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return count / secs;
}

// State shared by the workers through a plain pointer. It lives on the stack of
// clientRowsPerSecond, which therefore waits for done before returning.
struct loop {
  std::shared_ptr<Session> session;
  long count = 0;
  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  std::atomic<int> left{0};
  std::promise<void> done;
};

vt::core::Task<void> worker(loop* l) {
  std::string query = "INSERT INTO foo.bar (id, t) VALUES (?, ?)";
  vt::core::Context bg;
  // Each claim stands for one statement. Every worker makes one claim too many before it stops, so
  // 64 workers and a count of 100000 leave next at 100064.
  while (l->next.fetch_add(1) < l->count) {
    // Built anew for each statement because Exec is handed the vector by move.
    std::vector<morva::value::Value> args;
    args.push_back(morva::value::Value::Int(7));
    args.push_back(morva::value::Value::String("row"));
    // A worker awaits its statement before claiming another, so the number of workers is the limit
    // on statements in flight.
    vt::core::Error err =
        co_await l->session->Exec(bg, query, std::move(args), Consistency::kQuorum);
    if (err) l->failures.fetch_add(1);
  }
  if (l->left.fetch_sub(1) == 1) l->done.set_value();
}

// The client alone: 64 coroutines each running Exec until COUNT statements have run.
double clientRowsPerSecond(testing::CqlFake& fake, long count) {
  ClusterConfig cfg;
  cfg.hosts = {fake.Address()};
  vt::core::Result<std::shared_ptr<Session>> s =
      vt::core::RunSync(Session::Open(vt::core::Context(), cfg));
  if (!s.ok()) return 0;
  loop l;
  l.session = *s;
  l.count = count;
  // Must equal the number of workers spawned below: with a larger value done would never be set,
  // with a smaller one it would be set while workers still run.
  l.left = 64;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 64; ++i) vt::core::Spawn(worker(&l));
  l.done.get_future().wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (*s)->Close();
  // One failed statement voids the result, since count / secs would otherwise include rows that
  // were not written.
  return l.failures.load() ? 0 : count / secs;
}

double pythonRowsPerSecond(testing::CqlFake& fake, long count) {
  std::string cmd = "/usr/bin/python3 '" + std::string(VT_SOURCE_DIR) +
                    "/bench/morva_cassandra/python_insert.py' 127.0.0.1 " +
                    std::to_string(fake.Port()) + " " + std::to_string(count);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char buf[256] = {0};
  // Reads one byte less than the buffer holds, leaving room for the terminator that atof needs.
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, p);
  buf[n] = 0;
  // pclose waits for the child and returns its status, so a script that exits with an error gives
  // 0 even if it printed a number.
  if (::pclose(p) != 0) return 0;
  return std::atof(buf);
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 100000;
  testing::CqlFake fake;
  freshTable(fake);
  double ours = oursRowsPerSecond(fake, count);
  size_t ours_rows = fake.Rows("foo.bar").size();
  freshTable(fake);
  double client = clientRowsPerSecond(fake, count);
  size_t client_rows = fake.Rows("foo.bar").size();
  freshTable(fake);
  double python = pythonRowsPerSecond(fake, count);
  size_t python_rows = fake.Rows("foo.bar").size();
  std::printf("cassandra output (prepared insert, 64 in flight): %.0f rows/s (%zu rows stored)\n",
              ours, ours_rows);
  std::printf("the client's Exec alone (64 in flight): %.0f rows/s (%zu rows stored)\n", client,
              client_rows);
  std::printf(
      "python3-cassandra execute_concurrent_with_args (64): %.0f rows/s (%zu rows stored)\n",
      python, python_rows);
  // The stream writes id 7 in every row, so this count relies on the server keeping each insert as
  // a row of its own.
  if (ours <= 0 || python <= 0 || ours_rows != static_cast<size_t>(count) ||
      python_rows != static_cast<size_t>(count)) {
    std::fprintf(stderr, "a side failed\n");
    return 1;
  }
  std::printf("ratio (ours / python): %.2fx\n", ours / python);
  return 0;
}
