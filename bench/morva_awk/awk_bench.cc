// Messages per second of the `awk` processor, a fresh interpreter run per message, beside the
// `mapping` processor doing the same work on the same messages in the same run:
//   json  codec "none", the documented arithmetic program (json_set_int of a sum) on
//         {"type":"add","doc":{"val1":..,"val2":..}}; mapping: the same sum under doc.result
//   text  codec "text", {print $2} on "a<i> b<i> c<i>"; mapping: the second word of the content
// Outputs are compared first, so both sides are known to do the same work. Batches of 1000
// messages go through each processor's ProcessBatch on this thread.
//
//   morva_awk_bench [messages]   (default 1000000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/awk/processor.h"
#include "morva/internal/impl/pure/processor_mapping.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"

namespace {

using morva::component::processor::V1Ptr;
using morva::message::Batch;
using morva::message::Part;
using morva::value::Value;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "morva_awk_bench: %s\n", what.c_str());
  std::exit(1);
}

const morva::tarquish::Environment& Env() {
  static const vt::core::Error started = morva::tarquish::Start(morva::tarquish::DefaultSteps());
  if (started) Fail("start-up: " + started.message());
  static const morva::tarquish::EnvironmentPtr env =
      morva::tarquish::Environment::GlobalEnvironment();
  return *env;
}

constexpr const char* kJSONProgram = R"(
function map_add_vals() {
  json_set_int("doc.result", json_get("doc.val1") + json_get("doc.val2"));
}
{
  type = json_get("type");
  if (type == "add")
    map_add_vals();
}
)";
constexpr const char* kJSONMapping =
    "root = this\nroot.doc.result = if this.type == \"add\" { this.doc.val1 + this.doc.val2 }";
constexpr const char* kTextMapping = "root = content().string().split(\" \").index(1)";

V1Ptr AWK(const std::string& codec, const std::string& program) {
  auto conf_value =
      morva::value::DecodeJSON("{\"codec\":\"" + codec + "\",\"program\":" +
                               *morva::value::EncodeJSON(Value::String(program)) + "}");
  auto conf =
      morva::docs::ParsedConfigFromAny(morva::impl::awk::AWKProcessorSpec().Config, *conf_value);
  if (conf.second) Fail("awk configuration: " + conf.second.message());
  static const morva::manager::mock::ManagerPtr mgr = morva::manager::mock::NewManager();
  auto p = morva::impl::awk::newAWKProcFromConfig(conf.first, mgr);
  if (!p.ok()) Fail("awk does not build: " + p.error().message());
  return *p;
}

V1Ptr Mapping(const std::string& text) {
  auto p = morva::impl::pure::NewMappingProcessor(morva::docs::ParsedConfig(Value::String(text)),
                                                  morva::component::NoopObservability(), Env());
  if (!p.ok()) Fail("mapping does not build: " + p.error().message());
  return *p;
}

std::vector<std::string> Messages(bool json, size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (json) {
      out.push_back(R"({"type":"add","doc":{"val1":)" + std::to_string(i % 1000) + R"(,"val2":)" +
                    std::to_string(i % 77) + "}}");
    } else {
      const std::string k = std::to_string(i % 1000);
      out.push_back("a" + k + " b" + k + " c" + k);
    }
  }
  return out;
}

// Runs every message through p in batches; the outputs when keep is set.
double Run(const V1Ptr& p, const std::vector<std::string>& msgs, std::vector<std::string>* keep) {
  constexpr size_t kBatch = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < msgs.size(); i += kBatch) {
    Batch b;
    for (size_t j = i; j < std::min(msgs.size(), i + kBatch); ++j) {
      b.Append(Part(morva::value::Bytes(msgs[j])));
    }
    auto out = vt::core::RunSync(p->ProcessBatch(vt::core::Context(), std::move(b)));
    if (!out.ok() || out->size() != 1) Fail("processing failed");
    if (keep != nullptr) {
      for (size_t j = 0; j < (*out)[0].Len(); ++j) {
        const Part& m = (*out)[0].At(j);
        if (m.ErrorGet()) Fail("message failed: " + m.ErrorGet().message());
        keep->push_back(std::string(m.AsBytes().view()));
      }
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same results from both sides, compared as JSON values for the document workload.
void Compare(bool json, const V1Ptr& awk, const V1Ptr& mapping,
             const std::vector<std::string>& msgs) {
  const std::vector<std::string> sample(msgs.begin(), msgs.begin() + 2000);
  std::vector<std::string> a, m;
  Run(awk, sample, &a);
  Run(mapping, sample, &m);
  for (size_t i = 0; i < sample.size(); ++i) {
    const bool same = json ? *morva::value::EncodeJSON(*morva::value::DecodeJSON(a[i])) ==
                                 *morva::value::EncodeJSON(*morva::value::DecodeJSON(m[i]))
                           : a[i] == m[i];
    if (!same) Fail("outputs differ on " + sample[i] + ": awk " + a[i] + ", mapping " + m[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1'000'000;
  if (n < 2000) Fail("at least 2000 messages");
  std::printf("%-6s %14s %14s %8s\n", "case", "awk msg/s", "mapping msg/s", "ratio");
  for (const bool json : {true, false}) {
    const std::vector<std::string> msgs = Messages(json, n);
    V1Ptr awk = json ? AWK("none", kJSONProgram) : AWK("text", "{print $2}");
    V1Ptr mapping = Mapping(json ? kJSONMapping : kTextMapping);
    Compare(json, awk, mapping, msgs);
    const double ta = Run(awk, msgs, nullptr);
    const double tm = Run(mapping, msgs, nullptr);
    std::printf("%-6s %14.0f %14.0f %8.2f\n", json ? "json" : "text", n / ta, n / tm, tm / ta);
  }
  return 0;
}
