// One run prints both figures: MORVA_BENCH_EXCHANGES (20,000) one-line exchanges with cat
// through the `subprocess` processor (lines both ways), then the same count through a raw loop
// that writes a line to cat and reads it back with blocking pipe calls on one thread. Every
// reply is checked against its request first.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "morva/internal/impl/io/subprocess.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"
#include "pkg/core/executor.h"

extern char** environ;

namespace {

namespace svc = morva::pub::service;
using Clock = std::chrono::steady_clock;

int Exchanges() {
  const char* v = std::getenv("MORVA_BENCH_EXCHANGES");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 20000;
}

double Processor(int n) {
  svc::ConfigSpec spec = morva::impl::io::SubprocessProcessorSpec();
  auto conf = morva::docs::ParsedConfigFromAny(spec.impl()->spec.Config,
                                               *morva::value::DecodeJSON(R"({"name":"cat"})"));
  auto p = morva::impl::io::newSubprocessFromParsed(svc::WrapParsed(std::move(conf.first), nullptr),
                                                    svc::Logger());
  if (!p.ok()) {
    std::fprintf(stderr, "processor: %s\n", p.error().message().c_str());
    std::exit(1);
  }
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string line = "message " + std::to_string(i);
    auto b = vt::core::RunSync((*p)->Process(vt::core::Context::Background(), svc::Message(line)));
    if (!b.ok() || (*b)[0].AsBytes() != line) {
      std::fprintf(stderr, "processor: wrong reply at %d\n", i);
      std::exit(1);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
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

int main() {
  int n = Exchanges();
  double raw = RawPipe(n);
  double proc = Processor(n);
  std::printf(
      "exchanges: %d\nraw pipe loop: %.0f exchanges/s\nsubprocess processor: %.0f "
      "exchanges/s (%.2fx the raw loop)\n",
      n, raw, proc, proc / raw);
  return 0;
}
