// `morva lint` beside python3 doing the same check: on a 1 MiB configuration of 2,000
// components, the tool's main (substitution, parse, lint against the stream schema) and
// python3 loading the YAML with the C loader and validating it with jsonschema against the
// schema `morva schema` prints. Each side runs as its own process under GNU time; the figures
// are wall time and peak RSS, medians of five runs, as ratios.
//
//   morva_lint_bench            generate, run both sides, print the figures
//   morva_lint_bench --lint F   (internal) one run of the tool's main on F

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/config/stream.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/tools/morva/cli.h"
#include "morva/tools/morva/schema_cmd.h"
#include "morva/tools/morva/test_components.h"
#include "pkg/core/test_command.h"

namespace {

using morva::tools::Host;
using morva::tools::TestRegistry;

// The configuration (about 1 MiB): a generate input, 2,000 components in the pipeline (mapping processors with
// a few lines each, and noop ones), a drop output.
std::string Configuration() {
  std::string out =
      "input:\n  label: in\n  generate:\n    mapping: 'root = {\"id\": uuid_v4()}'\n"
      "    interval: 1ms\npipeline:\n  threads: 4\n  processors:\n";
  for (int i = 0; i < 2000; ++i) {
    std::string n = std::to_string(i);
    if (i % 10 == 9) {
      out += "    - label: p" + n + "\n      noop: {}\n";
      continue;
    }
    out += "    - label: p" + n + "\n      mapping: |\n";
    out += "        root = this\n";
    out += "        root.step_" + n + " = this.id.string() + \"-" + n + "\"\n";
    out += "        root.total = (this.total | 0) + " + n + "\n";
    out += "        root.tags = (this.tags | []).append(\"t" + n + "\")\n";
    out += "        root.name = this.name.or(\"unnamed\").uppercase().trim()\n";
    out += "        root.kind = if this.total > " + n + " { \"big\" } else { \"small\" }\n";
    out += "        root.meta = meta()\n";
    out += "        root.seen_at = now()\n";
    out += "        root.words = this.text.or(\"\").split(\" \").length()\n";
    out += "        root.first = this.items.or([]).index(0).or(null)\n";
    out += "        root.ok = this.id != null && this.total >= 0 && this.name != \"\"\n";
  }
  out += "output:\n  label: out\n  drop: {}\n";
  return out;
}

std::vector<morva::docs::KindDocs> Kinds(const TestRegistry& r) {
  const std::vector<std::pair<const char*, std::vector<const char*>>> names = {
      {"buffer", {"none"}},
      {"cache", {"memory"}},
      {"input", {"generate", "stdin"}},
      {"metrics", {"none"}},
      {"output", {"drop", "stdout", "http_client"}},
      {"processor", {"mapping", "noop"}},
      {"rate_limit", {"local"}},
      {"tracer", {"none"}},
      {"scanner", {}},
  };
  std::vector<morva::docs::KindDocs> out;
  for (const auto& [kind, list] : names) {
    morva::docs::KindDocs k;
    k.Kind = kind;
    for (const char* n : list) {
      if (auto spec = r.GetDocs(n, kind)) k.Specs.push_back(*spec);
    }
    out.push_back(std::move(k));
  }
  return out;
}

int LintOnce(const std::string& file) {
  if (vt::core::Error e = morva::tarquish::Start(morva::tarquish::DefaultSteps())) {
    std::cerr << e.message() << "\n";
    return 2;
  }
  TestRegistry registry;
  Host host;
  host.registry = &registry;
  host.env = morva::tools::ProcessEnvironment();
  host.out = &std::cout;
  host.err = &std::cerr;
  return morva::tools::Main({"lint", file}, host);
}

struct Measured {
  double seconds = 0;
  double max_rss_mib = 0;
  int status = 0;
};

// One run under GNU time: "%e %M" on the last line of its error stream.
Measured Timed(const std::string& cmd) {
  std::string out = vt::core::testing::CommandOutput("/usr/bin/time -f '%e %M' " + cmd +
                                                     " 2>&1 >/dev/null | tail -1");
  Measured m;
  double kib = 0;
  if (std::sscanf(out.c_str(), "%lf %lf", &m.seconds, &kib) != 2) m.status = -1;
  m.max_rss_mib = kib / 1024.0;
  return m;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--lint") == 0) return LintOnce(argv[2]);

  const std::string dir = "/tmp/morva_lint_bench_" + std::to_string(::getpid());
  std::system(("mkdir -p " + dir).c_str());
  const std::string conf = dir + "/stream.yaml", schema = dir + "/schema.json",
                    script = dir + "/check.py";
  std::string text = Configuration();
  std::ofstream(conf) << text;

  TestRegistry registry;
  std::ostringstream schema_out, schema_err;
  if (morva::tools::RunSchema(morva::config::Spec(registry), Kinds(registry), schema_out,
                              schema_err) != 0) {
    std::cerr << schema_err.str();
    return 1;
  }
  std::ofstream(schema) << schema_out.str();
  std::ofstream(script) << "import json, sys, yaml, jsonschema\n"
                           "doc = yaml.load(open(sys.argv[1]), Loader=yaml.CLoader)\n"
                           "schema = json.load(open(sys.argv[2]))\n"
                           "jsonschema.validate(doc, schema)\n";

  // Both sides must accept the configuration before they are timed.
  int ours_status = 0, theirs_status = 0;
  std::string ours_out = vt::core::testing::CommandOutput(
      std::string(argv[0]) + " --lint " + conf + " 2>&1", &ours_status);
  std::string theirs_out = vt::core::testing::CommandOutput(
      "/usr/bin/python3 " + script + " " + conf + " " + schema + " 2>&1", &theirs_status);
  if (ours_status != 0 || theirs_status != 0) {
    std::cerr << "the configuration is not accepted by both sides:\n--- morva lint\n"
              << ours_out.substr(0, 2000) << "\n--- python3\n"
              << theirs_out.substr(0, 2000) << "\n";
    return 1;
  }

  std::vector<double> ours_s, ours_m, theirs_s, theirs_m;
  for (int i = 0; i < 5; ++i) {
    Measured a = Timed(std::string(argv[0]) + " --lint " + conf);
    Measured b = Timed("/usr/bin/python3 " + script + " " + conf + " " + schema);
    if (a.status != 0 || b.status != 0) {
      std::cerr << "GNU time gave no figures\n";
      return 1;
    }
    ours_s.push_back(a.seconds);
    ours_m.push_back(a.max_rss_mib);
    theirs_s.push_back(b.seconds);
    theirs_m.push_back(b.max_rss_mib);
  }
  const double os = Median(ours_s), om = Median(ours_m), ts = Median(theirs_s),
               tm = Median(theirs_m);
  std::printf("configuration: %zu bytes, 2,000 components\n", text.size());
  std::printf("morva lint: %.2f s, %.1f MiB peak RSS\n", os, om);
  std::printf("python3 yaml CLoader + jsonschema: %.2f s, %.1f MiB peak RSS\n", ts, tm);
  std::printf("ratio (python3 / morva lint): wall %.2f x, peak RSS %.2f x\n",
              os > 0 ? ts / os : 0.0, om > 0 ? tm / om : 0.0);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
