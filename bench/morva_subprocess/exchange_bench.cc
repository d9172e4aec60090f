// One run prints the figures: MORVA_BENCH_EXCHANGES (20,000) one-line exchanges with cat
// through the `subprocess` processor (lines both ways), driven from coroutines on the executor,
// first one message at a time (each sent once the previous reply is back), then with
// MORVA_BENCH_IN_FLIGHT (16) messages in flight, as a pipeline with several threads hands them
// over; and the same count through a raw loop that writes a line to cat and reads it back with
// blocking pipe calls on one thread. Every reply is checked against its request.
// MORVA_BENCH_ONLY=raw, one or many runs that part alone (to count its switches and calls under
// perf stat); the others then print 0.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "morva/internal/impl/io/subprocess.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

extern char** environ;

namespace {

namespace svc = morva::pub::service;
using Clock = std::chrono::steady_clock;

int Exchanges() {
  const char* v = std::getenv("MORVA_BENCH_EXCHANGES");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 20000;
}

int InFlight() {
  const char* v = std::getenv("MORVA_BENCH_IN_FLIGHT");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 16;
}

// What the senders share: the next message to take and how many senders are still at work.
struct Shared {
  std::shared_ptr<svc::Processor> proc;
  int n = 0;
  std::atomic<int> next{0};
  std::atomic<int> running{0};
  std::atomic<int> wrong{-1};
  vt::core::Event done;
};

// Takes messages until none are left, each sent once the previous reply came back.
vt::core::Task<void> Sender(std::shared_ptr<Shared> sh) {
  const vt::core::Context bg = vt::core::Context::Background();
  for (;;) {
    int i = sh->next.fetch_add(1);
    if (i >= sh->n) break;
    std::string line = "message " + std::to_string(i);
    vt::core::Task<vt::core::Result<svc::MessageBatch>> pending =
        sh->proc->Process(bg, svc::Message(line));
    vt::core::Result<svc::MessageBatch> b = co_await std::move(pending);
    if (!b.ok() || b->size() != 1 || (*b)[0].AsBytes() != line) sh->wrong.store(i);
  }
  if (sh->running.fetch_sub(1) == 1) sh->done.Set();
}

vt::core::Task<void> Drive(std::shared_ptr<Shared> sh, int senders) {
  sh->running.store(senders);
  for (int k = 1; k < senders; ++k) vt::core::Spawn(Sender(sh));
  vt::core::Task<void> own = Sender(sh);
  co_await std::move(own);
  vt::core::Task<vt::core::Error> wait = vt::core::WaitEvent(sh->done);
  (void)co_await std::move(wait);
}

double Processor(int n, int senders) {
  svc::ConfigSpec spec = morva::impl::io::SubprocessProcessorSpec();
  auto conf = morva::docs::ParsedConfigFromAny(spec.impl()->spec.Config,
                                               *morva::value::DecodeJSON(R"({"name":"cat"})"));
  auto p = morva::impl::io::newSubprocessFromParsed(svc::WrapParsed(std::move(conf.first), nullptr),
                                                    svc::Logger());
  if (!p.ok()) {
    std::fprintf(stderr, "processor: %s\n", p.error().message().c_str());
    std::exit(1);
  }
  auto sh = std::make_shared<Shared>();
  sh->proc = *p;
  sh->n = n;
  auto start = Clock::now();
  vt::core::RunSync(Drive(sh, senders));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (sh->wrong.load() >= 0) {
    std::fprintf(stderr, "processor: wrong reply at %d\n", sh->wrong.load());
    std::exit(1);
  }
  (void)vt::core::RunSync((*p)->Close(vt::core::Context::Background()));
  return n / secs;
}

double RawPipe(int n) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char cat[] = "cat";
  char* argv[] = {cat, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) != 0) std::exit(1);
  close(in[0]);
  close(out[1]);
  std::string buf;
  char chunk[4096];
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string line = "message " + std::to_string(i) + "\n";
    if (write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    while (buf.find('\n') == std::string::npos) {
      ssize_t got = read(out[0], chunk, sizeof chunk);
      if (got <= 0) std::exit(1);
      buf.append(chunk, static_cast<size_t>(got));
    }
    size_t nl = buf.find('\n');
    if (buf.compare(0, nl + 1, line) != 0) {
      std::fprintf(stderr, "raw: wrong reply at %d\n", i);
      std::exit(1);
    }
    buf.erase(0, nl + 1);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(in[1]);
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return n / secs;
}

}  // namespace

// Whether the part is to run: all of them unless MORVA_BENCH_ONLY names one.
bool Runs(const char* part) {
  const char* v = std::getenv("MORVA_BENCH_ONLY");
  return v == nullptr || *v == '\0' || std::string(v) == part;
}

int main() {
  int n = Exchanges();
  int k = InFlight();
  double raw = Runs("raw") ? RawPipe(n) : 0;
  double one = Runs("one") ? Processor(n, 1) : 0;
  double many = Runs("many") ? Processor(n, k) : 0;
  std::printf(
      "exchanges: %d\nraw pipe loop: %.0f exchanges/s\nsubprocess processor, one in flight: "
      "%.0f exchanges/s (%.2fx the raw loop)\nsubprocess processor, %d in flight: %.0f "
      "exchanges/s (%.2fx the raw loop)\n",
      n, raw, one, one / raw, k, many, many / raw);
  return 0;
}
