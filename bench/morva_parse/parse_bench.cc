// The parsing processors beside the tools that do the same work on the same input, in lines
// (messages) per second:
//   - `jq` on documents of about 1 KiB beside `jq -c` over a file of them;
//   - `grok` with COMBINEDAPACHELOG on access-log lines beside an awk field split.
//
//   morva_parse_bench [documents] [lines] [threads]   (defaults 100000, 1000000, hardware)
//
// The processors run batches of 100 messages from `threads` threads at once, as the pipeline's
// processor threads do; the tools' times include starting the process.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/pure/processor_grok.h"
#include "morva/internal/impl/pure/processor_jq.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"
#include "pkg/core/shutdown.h"

#ifndef VT_JQ_WORKER
// Used when the build does not define the macro; main passes it on as the program of the jq worker
// command.
#define VT_JQ_WORKER "morva_jq_worker"
#endif

namespace {

using namespace morva;

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A xorshift generator: x is both the state and the result, and the caller's variable is updated.
// The state must not be zero, because zero would stay zero for good. The fixed seeds below make
// the inputs repeat from run to run.
uint64_t Next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

std::vector<std::string> Documents(size_t n) {
  std::vector<std::string> out;
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < n; ++i) {
    std::string d = "{\"id\":" + std::to_string(i) + ",\"user\":{\"name\":\"user" +
                    std::to_string(Next(x) % 10000) + "\",\"age\":" + std::to_string(Next(x) % 90) +
                    "},\"tags\":[";
    // The comma goes before every tag but the first, so the array has no trailing one. The events
    // loop below does the same.
    for (int t = 0; t < 8; ++t) d += (t ? ",\"t" : "\"t") + std::to_string(Next(x) % 100) + "\"";
    d += "],\"events\":[";
    for (int e = 0; e < 12; ++e) {
      d += std::string(e ? "," : "") + "{\"kind\":\"k" + std::to_string(Next(x) % 7) +
           "\",\"value\":" + std::to_string(Next(x) % 100000) +
           ",\"ok\":" + (Next(x) % 2 ? "true" : "false") + "}";
    }
    // The note is 440 copies of one letter, chosen by the document number: document 0 gets 'a',
    // document 27 gets 'b'. It makes up a good part of the 1 KiB, the twelve events most of the
    // rest.
    d += "],\"note\":\"" + std::string(440, 'a' + static_cast<char>(i % 26)) + "\"}";
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> AccessLines(size_t n) {
  static const char* const paths[] = {"/", "/index.html", "/api/v1/orders?id=42", "/img/logo.png"};
  static const char* const methods[] = {"GET", "POST", "HEAD"};
  std::vector<std::string> out;
  uint64_t x = 2463534242ull;
  char line[512];
  for (size_t i = 0; i < n; ++i) {
    // The return value is not needed, as x itself has advanced. One step serves a whole line: each
    // field takes its own range of bits through a shift.
    Next(x);
    // snprintf returns the length without the terminating zero. The longest line these formats can
    // give is far below 512 bytes, so len is also what the buffer holds. The status is one of 200,
    // 300, 400 and 500: a remainder of 2 gives 400.
    int len = std::snprintf(
        line, sizeof line,
        "10.%u.%u.%u - - [28/Dec/2026:02:%02u:%02u +0000] \"%s %s HTTP/1.1\" %u %u \"-\" "
        "\"curl/7.88.1\"",
        unsigned(x % 256), unsigned((x >> 8) % 256), unsigned((x >> 16) % 256),
        unsigned((x >> 24) % 60), unsigned((x >> 30) % 60), methods[(x >> 36) % 3],
        paths[(x >> 40) % 4], 200 + unsigned((x >> 44) % 4) * 100, unsigned((x >> 48) % 100000));
    out.emplace_back(line, static_cast<size_t>(len));
  }
  return out;
}

docs::ParsedConfig Conf(const docs::ComponentSpec& spec, const std::string& json) {
  auto v = value::DecodeJSON(json);
  return docs::ParsedConfigFromAny(spec.Config, *v).first;
}

// Every item through the processor, in batches of 100 from `threads` threads; false on a flagged
// message.
bool RunAll(const component::processor::V1Ptr& p, const std::vector<std::string>& items,
            int threads) {
  std::vector<std::thread> ts;
  std::atomic<bool> ok{true};
  const size_t batch = 100;
  std::atomic<size_t> next{0};
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (;;) {
        // Each fetch_add claims a range of 100 that no other thread gets. With 250 items the
        // claims start at 0, 100 and 200, the last one cut to 50 items by the min below, and a
        // thread that draws 300 or more stops.
        size_t from = next.fetch_add(batch);
        if (from >= items.size()) return;
        message::Batch b;
        for (size_t i = from; i < std::min(items.size(), from + batch); ++i) {
          b.Append(message::Part(value::Bytes(items[i])));
        }
        // RunSync blocks until the batch is done, so each thread has one batch in flight. Making
        // the messages is part of the measured time.
        auto got = vt::core::RunSync(p->ProcessBatch(vt::core::Context(), std::move(b)));
        // The tests run in this order because a failed result has no value and an empty one has no
        // first batch. The flag is read from the first message of the first batch returned. ok is
        // only ever cleared, so the threads need no further agreement.
        if (!got.ok() || got->empty() || (*got)[0].At(0).ErrorGet()) ok = false;
      }
    });
  }
  // The threads use p, items, next and ok by reference, so they must all have ended before this
  // function returns.
  for (auto& t : ts) t.join();
  return ok;
}

// The command goes through the shell, which the redirections need and whose start is timed too. A
// failing command is reported on stderr but its time is still returned, so a ratio printed after
// such a line does not compare the work.
double Tool(const std::string& cmd) {
  return Seconds([&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  });
}

}  // namespace

int main(int argc, char** argv) {
  const size_t docs_n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t lines_n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const int threads =
      argc > 3 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
  auto mgr = manager::mock::NewManager();
  // The process id in the name keeps runs that go on at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("morva_parse_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  // The same text goes to the processor and to the jq command. It must contain no single quote,
  // since the shell command wraps it in them. For n it adds up the twelve event values of a
  // document.
  const std::string program = "{id, name: .user.name, n: (.events | map(.value) | add), tags}";
  std::vector<std::string> docs = Documents(docs_n);
  size_t bytes = 0;
  {
    // The inner block closes the stream, which flushes it, before jq opens the file. The access
    // log below is written in a block for the same reason.
    std::ofstream f(dir / "docs.json");
    for (const auto& d : docs) {
      f << d << "\n";
      // The newline is not counted, so the average printed later is that of the documents alone.
      bytes += d.size();
    }
  }
  impl::pure::JQWorkerCommand cmd{VT_JQ_WORKER, {"__jq-worker"}};
  // The program is encoded as a JSON string before it is put into the config, so characters
  // special to JSON would be escaped. The processor is built before its timer starts.
  auto jq = impl::pure::NewJQProcessor(
      Conf(impl::pure::JQProcessorSpec(),
           "{\"query\":" + *value::EncodeJSON(value::Value::String(program)) + "}"),
      mgr, impl::pure::JQLimits(), cmd);
  if (!jq.ok()) {
    std::fprintf(stderr, "%s\n", jq.error().message().c_str());
    return 1;
  }
  bool jq_ok = true;
  const double jq_s = Seconds([&] { jq_ok = RunAll(*jq, docs, threads); });
  const double jq_tool =
      Tool("jq -c '" + program + "' < " + (dir / "docs.json").string() + " > /dev/null");
  // The max avoids dividing by zero when no documents are asked for. The ratio is the tool's time
  // over the processor's, so above 1 the processor is faster: 4 s against 2 s prints 2.00x.
  std::printf(
      "jq: %zu documents of %zu bytes on average, %d threads: processor %.0f/s, jq -c "
      "%.0f/s (%.2fx)%s\n",
      docs_n, bytes / std::max<size_t>(docs_n, 1), threads, docs_n / jq_s, docs_n / jq_tool,
      jq_tool / jq_s, jq_ok ? "" : " (flagged messages!)");

  std::vector<std::string> lines = AccessLines(lines_n);
  {
    std::ofstream f(dir / "access.log");
    for (const auto& l : lines) f << l << "\n";
  }
  auto grok = impl::pure::NewGrokProcessor(
      Conf(impl::pure::GrokProcessorSpec(), R"({"expressions":["%{COMBINEDAPACHELOG}"]})"), mgr);
  if (!grok.ok()) {
    std::fprintf(stderr, "%s\n", grok.error().message().c_str());
    return 1;
  }
  bool grok_ok = true;
  // One processor is shared by all the threads, as with jq above, while awk runs as a single
  // process.
  const double grok_s = Seconds([&] { grok_ok = RunAll(*grok, lines, threads); });
  // awk splits on blanks, so $1 is the address, $6 the method with its opening quote, $7 the path,
  // $9 the status and $10 the size. The quoted request is thus spread over three fields.
  const double awk_s =
      Tool("awk '{print $1, $6, $7, $9, $10}' " + (dir / "access.log").string() + " > /dev/null");
  std::printf("grok: %zu access lines, %d threads: processor %.0f/s, awk split %.0f/s (%.2fx)%s\n",
              lines_n, threads, lines_n / grok_s, lines_n / awk_s, awk_s / grok_s,
              grok_ok ? "" : " (flagged messages!)");
  // Both tools have finished by now, as Tool waits for its command, so nothing reads the files any
  // more.
  std::filesystem::remove_all(dir);
  // RunAll has joined its threads, so no batch is in flight when the runtime shuts down.
  vt::core::ShutdownProcessRuntime();
  return 0;
}
