// A timestamp re-format, "2026-12-28 13:04:05" to "28/Dec/2026:13:04:05", by a mapping with
// ts_strptime and ts_strftime beside jq 'strptime|strftime' and GNU date -f on the same lines:
// lines per second and our ratio to each.
//
//   morva_timestamps_bench [lines]   (default 1000000)
//
// The tools run from the shell on a file of the lines, output to /dev/null; their times include
// starting the process. The mapping runs on one thread, one query per line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "morva/internal/impl/pure/mapping_plugins.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/public/tarquish/environment.h"

namespace {

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::string> Lines(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  uint64_t x = 88172645463325252ull;
  char line[64];
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::snprintf(line, sizeof(line), "%04u-%02u-%02u %02u:%02u:%02u", 1971 + unsigned(x % 60),
                  1 + unsigned((x >> 8) % 12), 1 + unsigned((x >> 12) % 28),
                  unsigned((x >> 20) % 24), unsigned((x >> 28) % 60), unsigned((x >> 36) % 60));
    out.emplace_back(line);
  }
  return out;
}

double Tool(const std::string& cmd) {
  int rc = 0;
  const double s = Seconds([&] { rc = std::system(cmd.c_str()); });
  if (rc != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  morva::tarquish::StartupSteps steps = morva::tarquish::DefaultSteps();
  steps.plugins = morva::impl::pure::MappingPluginSteps();
  if (vt::core::Error err = morva::tarquish::Start(steps)) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    return 1;
  }
  const std::vector<std::string> lines = Lines(n);
  const std::string file = "/tmp/morva_timestamps_bench.txt";
  {
    std::ofstream out(file);
    for (const std::string& l : lines) out << l << '\n';
  }
  auto exec = morva::pub::tarquish::GlobalEnvironment()->Parse(
      "root = this.ts_strptime(\"%Y-%m-%d %H:%M:%S\").ts_strftime(\"%d/%b/%Y:%H:%M:%S\")");
  if (!exec.ok()) {
    std::fprintf(stderr, "parse: %s\n", exec.error().message().c_str());
    return 1;
  }
  size_t bytes = 0;
  const double ours = Seconds([&] {
    for (const std::string& l : lines) {
      auto v = (*exec)->Query(morva::value::Value::String(l));
      if (!v.ok()) {
        std::fprintf(stderr, "query: %s\n", v.error().message().c_str());
        std::exit(1);
      }
      bytes += v->str().size();
    }
  });
  const double jq =
      Tool("jq -R -r 'strptime(\"%Y-%m-%d %H:%M:%S\")|strftime(\"%d/%b/%Y:%H:%M:%S\")' " + file +
           " > /dev/null");
  const double date = Tool("TZ=UTC date -f " + file + " '+%d/%b/%Y:%H:%M:%S' > /dev/null");
  std::printf("lines=%zu output_bytes=%zu\n", n, bytes);
  std::printf("tarquish ts_strptime|ts_strftime: %.0f lines/s\n", double(n) / ours);
  std::printf("jq strptime|strftime:             %.0f lines/s (ours %.2fx)\n", double(n) / jq,
              jq / ours);
  std::printf("date -f:                          %.0f lines/s (ours %.2fx)\n", double(n) / date,
              date / ours);
  std::remove(file.c_str());
  return 0;
}
