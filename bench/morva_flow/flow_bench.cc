// switch → branch → mapping over seeded documents of about 1 KiB, beside one `jq -c` program
// doing the same. One run prints every figure:
//
// 1. Outputs first: the first MORVA_BENCH_COMPARE (10,000) documents go through the chain and
//    through jq; both outputs are compared as parsed JSON (by jq itself), else the run stops.
// 2. Throughput on MORVA_BENCH_MESSAGES (1,000,000) documents in batches of 100: the chain at
//    one task and at one task per executor thread, and jq; messages/s and the ratio to jq.
// 3. A two-tier workflow (a ∥ b, then c reading both) against the same three branches run one
//    after another, at one task: messages/s of each and their ratio.
// 4. The retry processor around a mapping that never fails, against the mapping alone, at one
//    task: messages/s of each and their ratio.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "morva/internal/component/processor/config.h"
#include "morva/internal/component/processor/execute.h"
#include "morva/internal/impl/pure/children.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/weighted.h"

namespace {

using morva::component::processor::V1Ptr;
using morva::message::Batch;
using morva::message::Part;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<Batch>;
using Clock = std::chrono::steady_clock;

constexpr size_t kBatch = 100;

size_t EnvSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : def;
}

// Document i: a few fields and a seeded filler that brings it to 1 KiB.
std::string Doc(size_t i) {
  uint64_t x = i * 6364136223846793005ULL + 1442695040888963407ULL;
  std::string head = "{\"id\":" + std::to_string(i) + ",\"kind\":" + std::to_string(i % 4) +
                     ",\"name\":\"user-" + std::to_string(i) + "\",\"pad\":\"";
  std::string doc = head;
  while (doc.size() + 2 < 1024) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    doc.push_back(static_cast<char>('a' + (x >> 59) % 26));
  }
  return doc + "\"}";
}

const char* kChain = R"j([
 {"switch":[
   {"check":"this.kind == 0","processors":[{"mapping":"root = this\nroot.tag = \"zero\""}]},
   {"check":"this.kind == 1","fallthrough":true,"processors":[{"mapping":"root = this\nroot.tag = \"one\""}]},
   {"processors":[{"mapping":"root = this\nroot.seen = true"}]}]},
 {"branch":{"request_map":"root.n = this.id","processors":[{"mapping":"root.sq = this.n * this.n"}],
            "result_map":"root.sq = this.sq"}},
 {"mapping":"root = this\nroot.name_up = this.name.uppercase()\nroot.pad = deleted()"}])j";

const char* kJq =
    "if .kind == 0 then .tag = \"zero\" elif .kind == 1 then .tag = \"one\" | .seen = true "
    "else .seen = true end | .sq = .id * .id | .name_up = (.name | ascii_upcase) | del(.pad)";

// Three branches: a and b are independent, c reads what both write.
const char* kBranchA =
    R"j({"request_map":"root = this.id","processors":[{"mapping":"root = this + 1"}],"result_map":"root.a = this"})j";
const char* kBranchB =
    R"j({"request_map":"root = this.kind","processors":[{"mapping":"root = this * 10"}],"result_map":"root.b = this"})j";
const char* kBranchC =
    R"j({"request_map":"root = this.a + this.b","processors":[{"mapping":"root = this - 1"}],"result_map":"root.c = this"})j";

std::vector<V1Ptr> BuildList(const morva::bundle::NewManagementPtr& mgr, const std::string& json) {
  Result<morva::value::Value> v = morva::value::DecodeJSON(json);
  if (!v.ok()) {
    std::fprintf(stderr, "bad chain: %s\n", v.error().message().c_str());
    std::exit(1);
  }
  std::vector<V1Ptr> out;
  for (const morva::value::Value& item : v->array()) {
    auto conf = morva::component::processor::FromAny(*morva::bundle::GlobalEnvironment(), item);
    if (!conf.ok()) {
      std::fprintf(stderr, "config: %s\n", conf.error().message().c_str());
      std::exit(1);
    }
    Result<V1Ptr> p = mgr->NewProcessor(*conf);
    if (!p.ok()) {
      std::fprintf(stderr, "build: %s\n", p.error().message().c_str());
      std::exit(1);
    }
    out.push_back(*p);
  }
  return out;
}

// Runs documents [from, to) through the chain in batches; each output line goes to sink when
// given.
Task<Error> RunSlice(std::vector<V1Ptr> chain, const std::vector<std::string>* docs, size_t from,
                     size_t to, std::vector<std::string>* sink) {
  for (size_t at = from; at < to; at += kBatch) {
    std::vector<Part> parts;
    for (size_t i = at; i < std::min(to, at + kBatch); ++i) {
      parts.emplace_back(morva::value::Bytes((*docs)[i]));
    }
    Batches in;
    in.emplace_back(std::move(parts));
    Result<Batches> out =
        co_await morva::component::processor::ExecuteAll(Context(), chain, std::move(in));
    if (!out.ok()) co_return out.error();
    for (const Batch& b : *out) {
      for (size_t k = 0; k < b.Len(); ++k) {
        const Part& p = b.At(k);
        if (p.ErrorGet()) co_return p.ErrorGet();
        if (sink != nullptr)
          sink->emplace_back(p.AsBytes().view());
        else
          (void)p.AsBytes();
      }
    }
  }
  co_return Error();
}

Task<Error> RunParallel(std::vector<V1Ptr> chain, const std::vector<std::string>* docs,
                        size_t tasks) {
  auto wg = std::make_shared<vt::xsync::WaitGroup>();
  auto errs = std::make_shared<std::vector<Error>>(tasks);
  const size_t n = docs->size();
  const size_t per = (n / tasks / kBatch + 1) * kBatch;
  wg->Add(static_cast<int64_t>(tasks));
  for (size_t t = 0; t < tasks; ++t) {
    size_t from = std::min(n, t * per), to = std::min(n, (t + 1) * per);
    vt::core::Spawn([](std::vector<V1Ptr> c, const std::vector<std::string>* d, size_t f, size_t e,
                       std::shared_ptr<std::vector<Error>> errs, size_t t,
                       std::shared_ptr<vt::xsync::WaitGroup> wg) -> Task<void> {
      co_await morva::impl::pure::StartApart();
      (*errs)[t] = co_await RunSlice(std::move(c), d, f, e, nullptr);
      wg->Done();
    }(chain, docs, from, to, errs, t, wg));
  }
  co_await wg->Wait();
  for (const Error& e : *errs) {
    if (e) co_return e;
  }
  co_return Error();
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Check(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

int main() {
  const size_t messages = EnvSize("MORVA_BENCH_MESSAGES", 1'000'000);
  const size_t compare = std::min(messages, EnvSize("MORVA_BENCH_COMPARE", 10'000));
  Check(morva::tarquish::Start(morva::tarquish::DefaultSteps()), "tarquish");
  Check(morva::impl::pure::RegisterPure(*morva::bundle::GlobalEnvironment()), "register");
  morva::bundle::NewManagementPtr mgr = morva::manager::mock::NewManager();
  std::vector<V1Ptr> chain = BuildList(mgr, kChain);

  std::vector<std::string> docs;
  docs.reserve(messages);
  for (size_t i = 0; i < messages; ++i) docs.push_back(Doc(i));
  char dir_template[] = "/tmp/morva_flow_bench_XXXXXX";
  std::string dir = ::mkdtemp(dir_template);
  std::string input = dir + "/input.jsonl";
  {
    std::ofstream f(input);
    for (const std::string& d : docs) f << d << '\n';
  }

  // 1. Outputs first.
  std::vector<std::string> got;
  std::vector<std::string> head(docs.begin(), docs.begin() + static_cast<long>(compare));
  Check(vt::core::RunSync(RunSlice(chain, &head, 0, compare, &got)), "compare run");
  {
    std::ofstream f(dir + "/ours.jsonl");
    for (const std::string& l : got) f << l << '\n';
  }
  if (Shell("head -n " + std::to_string(compare) + " " + input + " | jq -c '" + kJq + "' > " + dir +
            "/jq.jsonl") != 0 ||
      Shell("test \"$(jq -n --slurpfile a " + dir + "/ours.jsonl --slurpfile b " + dir +
            "/jq.jsonl '$a == $b')\" = true") != 0) {
    std::fprintf(stderr, "outputs differ from jq's (see %s)\n", dir.c_str());
    return 1;
  }
  std::printf("outputs: %zu documents equal to jq's as parsed JSON\n", compare);

  // 2. Throughput.
  auto start = Clock::now();
  if (Shell("jq -c '" + std::string(kJq) + "' " + input + " > /dev/null") != 0) return 1;
  const double jq_rate = static_cast<double>(messages) / Seconds(start);

  // Every document through a chain at one task: messages/s.
  auto one_task = [&](const std::vector<V1Ptr>& c, const char* what) {
    const auto from = Clock::now();
    Check(vt::core::RunSync(RunSlice(c, &docs, 0, messages, nullptr)), what);
    return static_cast<double>(messages) / Seconds(from);
  };
  const double one_rate = one_task(chain, "one task");

  const size_t tasks = static_cast<size_t>(vt::core::Executor::Default().threads());
  start = Clock::now();
  Check(vt::core::RunSync(RunParallel(chain, &docs, tasks)), "default");
  const double all_rate = static_cast<double>(messages) / Seconds(start);

  std::printf("messages: %zu of %zu bytes each (about)\n", messages, docs[0].size());
  std::printf("jq -c:                    %12.0f msg/s\n", jq_rate);
  std::printf("chain, 1 task:            %12.0f msg/s  (%.2fx jq)\n", one_rate, one_rate / jq_rate);
  std::printf("chain, %2zu tasks:          %12.0f msg/s  (%.2fx jq)\n", tasks, all_rate,
              all_rate / jq_rate);

  // 3. Workflow against the same branches in sequence.
  std::string a = kBranchA, b = kBranchB, c = kBranchC;
  std::vector<V1Ptr> workflow =
      BuildList(mgr, "[{\"workflow\":{\"meta_path\":\"\",\"branches\":{\"a\":" + a + ",\"b\":" + b +
                         ",\"c\":" + c + "}}}]");
  std::vector<V1Ptr> sequence =
      BuildList(mgr, "[{\"branch\":" + a + "},{\"branch\":" + b + "},{\"branch\":" + c + "}]");
  const double wf_rate = one_task(workflow, "workflow");
  const double seq_rate = one_task(sequence, "sequence");
  std::printf("workflow (a||b, c):       %12.0f msg/s\n", wf_rate);
  std::printf("branches in sequence:     %12.0f msg/s  (workflow/sequence %.2f)\n", seq_rate,
              wf_rate / seq_rate);

  // 4. The retry processor around a mapping that never fails, against the mapping alone: what
  // wrapping a chain in retries costs a message that needs none.
  const std::string mapping = R"j({"mapping":"root = this\nroot.name_up = this.name.uppercase()"})j";
  std::vector<V1Ptr> bare = BuildList(mgr, "[" + mapping + "]");
  std::vector<V1Ptr> retried = BuildList(mgr, "[{\"retry\":{\"processors\":[" + mapping + "]}}]");
  const double bare_rate = one_task(bare, "mapping");
  const double retry_rate = one_task(retried, "retry");
  std::printf("mapping alone:            %12.0f msg/s\n", bare_rate);
  std::printf("retry around it:          %12.0f msg/s  (retry/mapping %.2f)\n", retry_rate,
              retry_rate / bare_rate);

  std::string cleanup = "rm -rf " + dir;
  (void)Shell(cleanup);
  return 0;
}
