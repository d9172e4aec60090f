// Each algorithm of the compression table on one corpus, beside the tool that speaks the same
// format on the same bytes: compression and decompression in MB/s of plain bytes, and the ratio
// (plain / compressed); decompression both whole-buffer (the output one string) and streaming
// (the table's streaming decoder read into a 128 KiB buffer, as a scanner reads it, the bytes
// counted and dropped as the tool's go to /dev/null). Then the `decompress` scanner (gzip into
// `lines`) over a gzipped log file, every line a message acknowledged, beside `zcat FILE | wc -l`.
//
//   morva_compress_bench [MiB] [log MiB] [alg,alg...]
//   (defaults 256, 1024 and every algorithm; a log of 0 skips the row)
//
// The tools run from the shell on a file of the corpus, their output to a file (compression) or
// /dev/null (decompression); their times include starting the process.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "morva/internal/impl/pure/algorithms.h"
#include "morva/internal/impl/pure/extended/zstd.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/impl/scanner/testing/sources.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"

namespace {

using morva::impl::pure::CompressFunc;
using morva::impl::pure::DecompressFunc;

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Log-like lines: timestamps, levels, paths and numbers from a fixed generator.
std::string Corpus(size_t bytes) {
  static const char* const levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
  static const char* const paths[] = {"/api/v1/orders", "/api/v1/users", "/health", "/metrics"};
  std::string s;
  s.reserve(bytes + 256);
  uint64_t x = 88172645463325252ull;
  char line[256];
  while (s.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    int n = std::snprintf(
        line, sizeof(line), "2026-12-28T00:%02u:%02u.%03uZ %s %s status=%u latency_ms=%u id=%llx\n",
        unsigned(x % 60), unsigned((x >> 8) % 60), unsigned((x >> 16) % 1000),
        levels[(x >> 24) % 4], paths[(x >> 28) % 4], 200 + unsigned((x >> 32) % 5) * 100,
        unsigned((x >> 40) % 900), static_cast<unsigned long long>(x >> 20));
    s.append(line, static_cast<size_t>(n));
  }
  s.resize(bytes);
  return s;
}

void Must(int rc, const std::string& cmd) {
  if (rc != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Decompressions are timed best of three, the tools' as ours: on a shared machine one run can
// be a quarter slower than the next.
constexpr int kDecompressRuns = 3;

// The fastest of `runs` runs of fn, `between` run untimed after each but the last.
double Best(
    int runs, const std::function<void()>& fn, const std::function<void()>& between = [] {}) {
  double best = Seconds(fn);
  for (int i = 1; i < runs; ++i) {
    between();
    best = std::min(best, Seconds(fn));
  }
  return best;
}

double Tool(const std::string& cmd, int runs = 1) {
  double t = Best(runs, [&] { Must(std::system(cmd.c_str()), cmd); });
  return t;
}

// Every message of the scanner, each acknowledged as it comes; the count of messages, or -1 on
// a failure.
vt::core::Task<int64_t> ScanAll(morva::component::scanner::Scanner& s) {
  int64_t n = 0;
  for (;;) {
    vt::core::Result<morva::component::scanner::NextResult> got =
        co_await s.Next(vt::core::Context::Background());
    if (!got.ok()) {
      if (vt::core::Is(got.error(), morva::component::ErrTypeClosed())) co_return n;
      std::fprintf(stderr, "scan failed: %s\n", got.error().message().c_str());
      co_return -1;
    }
    n += static_cast<int64_t>(got->batch.Len());
    (void)co_await got->ack(vt::core::Context::Background(), vt::core::Error());
  }
}

// The decompress scanner into lines over a gzipped log of `mib` MiB beside zcat | wc -l.
int LinesRow(const std::string& dir, size_t mib) {
  const std::string log = dir + "/log";
  size_t bytes = 0;
  {
    std::ofstream out(log, std::ios::binary);
    // Whole lines, so that the pieces join into lines as wc counts them.
    std::string part = Corpus(64 << 20);
    part.resize(part.rfind('\n') + 1);
    for (size_t i = 0; i < mib / 64; ++i) out << part;
    bytes = part.size() * (mib / 64);
  }
  Must(std::system(("gzip -6 -f " + log).c_str()), "gzip the log");
  const std::string gz = log + ".gz";
  const double mb = static_cast<double>(bytes) / 1e6;
  int64_t tool_lines = 0;
  const double tt = Seconds([&] {
    FILE* p = ::popen(("zcat " + gz + " | wc -l").c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lld", reinterpret_cast<long long*>(&tool_lines)) != 1) {
      tool_lines = -1;
    }
    if (p != nullptr) ::pclose(p);
  });
  morva::component::scanner::Config conf;
  conf.Type = "decompress";
  auto v = morva::value::DecodeJSON(R"({"algorithm":"gzip","into":{"lines":{}}})");
  conf.Plugin = *v;
  auto creator =
      morva::bundle::GlobalEnvironment()->scanners->Init(conf, morva::manager::mock::NewManager());
  if (!creator.ok()) {
    std::fprintf(stderr, "decompress scanner: %s\n", creator.error().message().c_str());
    return 1;
  }
  int64_t lines = 0;
  const double ot = Seconds([&] {
    auto s = (*creator)->Create(
        std::make_unique<morva::impl::scanner::testing::FileSource>(gz),
        [](vt::core::Context, vt::core::Error) -> vt::core::Task<vt::core::Error> {
          co_return vt::core::Error();
        },
        {gz});
    if (!s.ok()) {
      lines = -1;
      return;
    }
    lines = vt::core::RunSync(ScanAll(**s));
    (void)vt::core::RunSync((*s)->Close(vt::core::Context::Background()));
  });
  if (lines != tool_lines) {
    std::fprintf(stderr, "decompress->lines: %lld lines, zcat | wc -l %lld\n",
                 static_cast<long long>(lines), static_cast<long long>(tool_lines));
    return 1;
  }
  std::printf(
      "\ndecompress(gzip)->lines, %zu MiB log, %lld lines: ours %.1f MB/s %.2f Mlines/s | "
      "zcat | wc -l %.1f MB/s | %.2fx\n",
      (mib / 64) * 64, static_cast<long long>(lines), mb / ot,
      static_cast<double>(lines) / ot / 1e6, mb / tt, tt / ot);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const size_t log_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const std::string only = argc > 3 ? "," + std::string(argv[3]) + "," : "";
  const size_t bytes = mib << 20;
  morva::codec::SetMaxStreamBytes(static_cast<int64_t>(bytes) + 1);
  morva::impl::pure::RegisterBaseAlgorithms();
  morva::impl::pure::extended::RegisterZstd();
  if (morva::impl::scanner::RegisterScanners(*morva::bundle::GlobalEnvironment())) return 1;
  const std::string corpus = Corpus(bytes);
  char tmpl[] = "/tmp/morva_compress_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string src = dir + "/corpus";
  std::ofstream(src, std::ios::binary) << corpus;
  const double mb = static_cast<double>(bytes) / 1e6;

  struct Row {
    const char* alg;
    int64_t level;
    const char* tool_compress;    // reads {src}, writes {out}; empty: none
    const char* tool_decompress;  // reads {out}
  } const rows[] = {
      {"gzip", 6, "gzip -6 -c {src} > {out}", "gzip -dc {out} > /dev/null"},
      {"pgzip", 6, "pigz -p 8 -6 -c {src} > {out}", "pigz -dc {out} > /dev/null"},
      {"zstd", 3, "zstd -q -3 -c {src} > {out}", "zstd -q -dc {out} > /dev/null"},
      {"lz4", -1, "lz4 -q -1 -c {src} > {out}", "lz4 -q -dc {out} > /dev/null"},
      {"bzip2", 0, "bzip2 -c {src} > {out}", "bzip2 -dc {out} > /dev/null"},
      {"zlib", 6, "", ""},
      {"flate", 6, "", ""},
      {"snappy", 0, "", ""},
  };
  auto fill = [&](std::string cmd, const std::string& out) {
    for (auto [k, v] : {std::pair<std::string, std::string>{"{src}", src}, {"{out}", out}}) {
      for (size_t p; (p = cmd.find(k)) != std::string::npos;) cmd.replace(p, k.size(), v);
    }
    return cmd;
  };
  std::printf("corpus: %zu MiB of log lines\n", mib);
  std::printf("%-7s %9s %9s %9s %6s | %9s %9s %6s | %5s %5s %5s\n", "alg", "c MB/s", "d MB/s",
              "s MB/s", "ratio", "tool c", "tool d", "ratio", "c x", "d x", "s x");
  for (const Row& r : rows) {
    if (!only.empty() && only.find("," + std::string(r.alg) + ",") == std::string::npos) continue;
    const std::string out = dir + "/out";
    double tc = 0, td = 0, tratio = 0;
    if (*r.tool_compress != '\0') {
      tc = Tool(fill(r.tool_compress, out));
      tratio = mb / (static_cast<double>(std::filesystem::file_size(out)) / 1e6);
      td = Tool(fill(r.tool_decompress, out), kDecompressRuns);
    }
    std::string packed;
    double oc = 0;
    auto comp = morva::impl::pure::strToCompressFunc(r.alg);
    if (comp.ok()) {
      oc = Seconds([&] { packed = *(*comp)(r.level, corpus); });
    } else {
      // Decompression only: read what the tool wrote.
      std::ifstream in(out, std::ios::binary);
      packed.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto decomp = morva::impl::pure::strToDecompressFunc(r.alg);
    std::string plain;
    const double od = Best(
        kDecompressRuns, [&] { plain = *(*decomp)(packed); }, [&] { std::string().swap(plain); });
    if (plain != corpus) {
      std::fprintf(stderr, "%s: round trip differs\n", r.alg);
      return 1;
    }
    size_t streamed = 0;
    // Snappy streams in its framing format, not the block format of whole buffers.
    std::string framed;
    if (std::string_view(r.alg) == "snappy") {
      auto w = morva::impl::pure::strToCompressWriter(r.alg);
      auto zw = (*w)(r.level, std::make_shared<morva::impl::pure::StringWriter>(&framed));
      (void)(*zw)->Write(corpus);
      (void)(*zw)->Close();
    }
    const double os = Best(kDecompressRuns, [&] {
      streamed = 0;
      auto open = morva::impl::pure::strToDecompressReader(r.alg);
      auto rd = (*open)(
          std::make_shared<morva::impl::pure::ViewReader>(framed.empty() ? packed : framed));
      std::string buf(128 << 10, '\0');
      for (;;) {
        auto got = (*rd)->Read(buf.data(), buf.size());
        if (!got.ok() || *got == 0) break;
        streamed += *got;
      }
    });
    if (streamed != corpus.size()) {
      std::fprintf(stderr, "%s: streaming gave %zu bytes\n", r.alg, streamed);
      return 1;
    }
    const double ratio = comp.ok() ? mb / (static_cast<double>(packed.size()) / 1e6) : tratio;
    std::printf("%-7s %9.1f %9.1f %9.1f %6.2f | %9.1f %9.1f %6.2f | %5.2f %5.2f %5.2f\n", r.alg,
                oc > 0 ? mb / oc : 0.0, mb / od, mb / os, ratio, tc > 0 ? mb / tc : 0.0,
                td > 0 ? mb / td : 0.0, tratio, tc > 0 && oc > 0 ? tc / oc : 0.0,
                td > 0 ? td / od : 0.0, td > 0 ? td / os : 0.0);
  }
  const int rc = log_mib >= 64 ? LinesRow(dir, log_mib) : 0;
  std::filesystem::remove_all(dir);
  return rc;
}
