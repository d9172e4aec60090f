// Twenty everyday mappings, each beside its twin jq program run by the jq command (`jq -c`), on
// the same seeded corpus of documents in one run.
//
// The corpus (VT_BENCH_DOCS documents, 200,000 by default, one per line) is generated here from
// a fixed seed: nested objects, arrays of objects, strings with escapes (quotes, backslashes,
// newlines, tabs, \u escapes) and numbers (integers and decimals). It is written to a file that
// jq reads on its standard input; jq writes to a file that is read back afterwards.
//
// For each case, both sides do one whole run over every document:
//   ours: a message of the document's bytes, MapPart of the mapping, AsBytes of the result and
//         the bytes appended to one output buffer (a deleted message writes nothing);
//   jq:   the process `jq -c PROGRAM < corpus > output`, timed from start to exit.
// Every output line of ours must equal jq's, both parsed and compared as JSON (numbers as
// float64s, since jq keeps no other kind), else the run stops with the first difference.
// Reported per case: documents per second of each side, their ratio and our allocations per
// message (every operator new on the mapping's thread during our run); then the median ratio.
// VT_BENCH_ROUNDS repeats each side's run and keeps its fastest (1 by default); VT_BENCH_CASE runs
// only the cases it names (separated by commas); VT_BENCH_OURS_ONLY=1 runs only our side (for
// profiling).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/tarquish/text/runes.h"
#include "morva/internal/value/json.h"

// Runs each mapping in this process and its jq twin as a child process, then prints how their
// speeds compare. main starts the engine, then puts one generated corpus both in memory for the
// mappings and in a file for jq. For each selected case it parses the mapping, times the rounds of
// both sides and checks the outputs against each other, and only then records a ratio. Allocations
// are counted through the replaced operator new, whose per-thread counter is read before and after
// a run. A failure in a helper ends the process, so no helper returns an error to its caller.
extern char** environ;

namespace {
// Per thread, so the increment needs no atomic operation inside the timed loop.
thread_local uint64_t t_allocations = 0;
}  // namespace

// Replacement allocation functions must be at global scope, which is why the unnamed namespace is
// closed around them. The default array form calls this one, so arrays are counted as well;
// over-aligned forms are not. A size of 0 becomes 1 because malloc(0) may return null, while new
// must return a pointer or throw.
void* operator new(size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Has to be replaced along with operator new, since the memory comes from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using morva::message::Batch;
using morva::message::Part;
using morva::value::Bytes;

// One mapping and its jq twin. Both must give the same outputs in the same order, with at most one
// per document, because Compare pairs them line by line.
struct Case {
  const char* name;
  const char* mapping;
  const char* jq;
};

// The names are what VT_BENCH_CASE selects, so they must not contain a comma. Arrays are compared
// in order: "restructure", for example, needs the mapping's keys() in the sorted order that jq's
// keys gives.
const Case kCases[] = {
    {"rename", "root.uid = this.id\nroot.who = this.user.name\nroot.mail = this.user.email\n",
     "{uid: .id, who: .user.name, mail: .user.email}"},
    {"nested_pick", "root.city = this.user.address.city\nroot.zip = this.user.address.zip\n",
     "{city: .user.address.city, zip: .user.address.zip}"},
    {"filter_docs", "root = if this.status == \"active\" { this } else { deleted() }\n",
     "select(.status == \"active\")"},
    {"drop_fields", "root = this.without(\"note\", \"items\")\n", "del(.note, .items)"},
    {"set_fields", "root = this\nroot.seen = true\nroot.user.email = this.user.email.lowercase()\n",
     ".seen = true | .user.email |= ascii_downcase"},
    {"sum_items",
     "root.id = this.id\nroot.total = this.items.map_each(i -> i.price * i.qty).sum()\n",
     "{id: .id, total: (.items | map(.price * .qty) | add)}"},
    {"count_items", "root.id = this.id\nroot.n = this.items.length()\n",
     "{id: .id, n: (.items | length)}"},
    {"filter_items", "root.big = this.items.filter(i -> i.qty > 2)\n",
     "{big: [.items[] | select(.qty > 2)]}"},
    {"pluck_items", "root.skus = this.items.map_each(i -> i.sku)\n", "{skus: [.items[].sku]}"},
    {"max_price", "root.max = this.items.map_each(i -> i.price).max()\n",
     "{max: ([.items[].price] | max)}"},
    {"uppercase", "root.name = this.user.name.uppercase()\n",
     "{name: (.user.name | ascii_upcase)}"},
    {"email_domain",
     "root.email = this.user.email.lowercase()\n"
     "root.corp = this.user.email.lowercase().has_suffix(\"@example.com\")\n",
     "{email: (.user.email | ascii_downcase), "
     "corp: (.user.email | ascii_downcase | endswith(\"@example.com\"))}"},
    {"split_join", "root.path = this.path.split(\"/\").join(\".\")\n",
     "{path: (.path | split(\"/\") | join(\".\"))}"},
    {"replace_newlines", "root.note = this.note.replace_all(\"\\n\", \" \")\n",
     "{note: (.note | split(\"\\n\") | join(\" \"))}"},
    {"trim_skus", "root.codes = this.items.map_each(i -> i.sku.trim_prefix(\"SKU-\"))\n",
     "{codes: [.items[].sku | ltrimstr(\"SKU-\")]}"},
    {"search_text",
     "root = if this.note.contains(\"urgent\") { {\"id\": this.id, \"note\": this.note} } else { "
     "deleted() }\n",
     "select(.note | contains(\"urgent\")) | {id: .id, note: .note}"},
    {"sorted_tags", "root.tags = this.user.tags.sort()\nroot.ntags = this.user.tags.length()\n",
     "{tags: (.user.tags | sort), ntags: (.user.tags | length)}"},
    {"grade",
     "root.id = this.id\nroot.grade = if this.score >= 50 { \"pass\" } else { \"fail\" }\n",
     "{id: .id, grade: (if .score >= 50 then \"pass\" else \"fail\" end)}"},
    {"restructure",
     "root.user = {\"name\": this.user.name, \"city\": this.user.address.city}\n"
     "root.flags = this.flags\nroot.keys = this.keys()\n",
     "{user: {name: .user.name, city: .user.address.city}, flags: .flags, keys: keys}"},
    {"label", "root.label = this.user.name + \" <\" + this.user.email + \">\"\n",
     "{label: (.user.name + \" <\" + .user.email + \">\")}"},
};

// Whether the comma-separated list names the case.
bool Named(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // With no comma left, comma is npos and substr takes the whole rest. Names must match in full
    // and spaces aren't trimmed: "grade,label" names label, "grade, label" doesn't.
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A variable that is unset, not a number, zero or negative gives the fallback. atol stops at the
// first character that isn't a digit, so "10k" counts as 10.
size_t EnvCount(const char* name, size_t fallback) {
  const char* n = std::getenv(name);
  return n != nullptr && std::atol(n) > 0 ? static_cast<size_t>(std::atol(n)) : fallback;
}

// The mixed corpus, one document per line, from a fixed seed.
std::vector<std::string> MakeCorpus(size_t n) {
  // Documents are drawn one after another from a single generator, so a larger n extends the
  // corpus and leaves its first documents as they were.
  std::mt19937_64 rng(20261227);
  // Takes the array by reference so that std::size can see its length. Repeated entries act as
  // weights: "active" fills three of the five places in statuses.
  auto pick = [&rng](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  const char* firsts[] = {"Ada", "Grace", "Alan", "Edsger", "Barbara", "Ken", "Margaret"};
  const char* lasts[] = {"Lovelace", "Hopper", "Turing", "Dijkstra", "Liskov", "Thompson"};
  // These strings already hold JSON escapes and are pasted in as they are. A bare quote would end
  // the JSON string early, and a real newline would split the document over two lines of the
  // corpus file.
  const char* nicks[] = {"", "", " \\\"the elder\\\"", " (\\\"Kit\\\")", ""};
  const char* cities[] = {"Z\\u00fcrich", "Lyon", "Porto", "Krak\\u00f3w", "Oslo", "Graz"};
  const char* statuses[] = {"active", "active", "active", "inactive", "pending"};
  const char* tags[] = {"web", "internal", "eu", "beta", "mobile", "paid", "trial"};
  const char* words[] = {"order",      "placed",       "after",         "payment",
                         "urgent",     "review",       "shipped",       "C:\\\\temp\\\\file",
                         "tab\\there", "line\\nbreak", "\\\"quoted\\\""};
  std::vector<std::string> docs;
  docs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string first = pick(firsts), last = pick(lasts);
    std::string d = "{\"id\":" + std::to_string(100000000 + rng() % 900000000);
    d += ",\"status\":\"" + pick(statuses) + "\"";
    d += ",\"score\":" + std::to_string(rng() % 100) + "." + std::to_string(rng() % 10);
    d += ",\"user\":{\"name\":\"" + first + pick(nicks) + " " + last + "\"";
    d += ",\"email\":\"" + first + "." + last + "@" + (rng() % 3 ? "Example.COM" : "mail.org") +
         "\"";
    d += ",\"address\":{\"city\":\"" + pick(cities) + "\",\"zip\":\"" +
         std::to_string(10000 + rng() % 90000) +
         "\",\"geo\":{\"lat\":" + std::to_string(rng() % 90) + "." +
         std::to_string(rng() % 100000) + ",\"lon\":-" + std::to_string(rng() % 180) + "." +
         std::to_string(rng() % 100000) + "}}";
    d += ",\"tags\":[";
    // The count is drawn in the loop's initialiser, so that it is fixed before the first pass. It
    // runs from 0 to 4, so some documents have an empty tags array for the sort and length case.
    for (size_t t = 0, nt = rng() % 5; t < nt; ++t) d += (t ? ",\"" : "\"") + pick(tags) + "\"";
    d += "]}";
    d += ",\"items\":[";
    // At least one item and at most five. With an empty array jq's add and max would give null, so
    // the sum and maximum cases rely on this lower bound.
    for (size_t t = 0, nt = 1 + rng() % 5; t < nt; ++t) {
      if (t) d += ",";
      // The price's fraction is drawn from 10 to 99 so that it always has two digits.
      d += "{\"sku\":\"SKU-" + std::to_string(rng() % 100000) +
           "\",\"qty\":" + std::to_string(1 + rng() % 6) +
           ",\"price\":" + std::to_string(rng() % 500) + "." + std::to_string(10 + rng() % 90) +
           ",\"gift\":" + (rng() % 4 ? "false" : "true") + "}";
    }
    d += "]";
    d += ",\"flags\":{\"vip\":" + std::string(rng() % 5 ? "false" : "true") +
         ",\"beta\":" + (rng() % 2 ? "false" : "true") + ",\"note\":null}";
    // The document's index makes each path unique.
    d += ",\"path\":\"/srv/" + std::to_string(rng() % 100) + "/data/" + pick(tags) + "/file" +
         std::to_string(i) + ".json\"";
    d += ",\"note\":\"";
    // Between 4 and 15 words. The "search_text" case keeps just the documents in which "urgent"
    // was drawn.
    for (size_t w = 0, nw = 4 + rng() % 12; w < nw; ++w) d += (w ? " " : "") + pick(words);
    d += "\"}";
    docs.push_back(std::move(d));
  }
  return docs;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

morva::tarquish::mapping::ExecutorPtr Parse(const Case& c) {
  auto r =
      morva::tarquish::parser::ParseMapping(morva::tarquish::parser::GlobalContext(), c.mapping);
  // A mapping that doesn't parse stops the whole benchmark, with the error placed at its position
  // in the mapping's text.
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", c.name,
                 r.Err->ErrorAtPosition(morva::tarquish::text::Runes::FromUTF8(c.mapping)).c_str());
    std::exit(1);
  }
  return r.Payload;
}

// The result of one round. main keeps the fastest round whole, so the time, allocations and output
// it reports belong together.
struct OurRun {
  double seconds = 0;
  uint64_t allocations = 0;
  std::string out;  // one line per kept message
};

OurRun RunOurs(const morva::tarquish::mapping::ExecutorPtr& exec, const std::vector<Bytes>& docs,
               const char* name) {
  OurRun run;
  // Reserved before the clock and the counter are read, so this allocation is in neither figure.
  // For 200,000 documents it is 25.6 MB; cases whose lines average more than 128 bytes still grow
  // the buffer while timed.
  run.out.reserve(docs.size() * 128);
  const uint64_t allocations = t_allocations;
  const auto start = std::chrono::steady_clock::now();
  for (const Bytes& d : docs) {
    // The message is built inside the loop because jq's side also pays for taking in each
    // document.
    Batch batch({Part(d)});
    auto r = exec->MapPart(0, batch);
    if (!r.ok()) {
      std::fprintf(stderr, "%s: the mapping failed on %s: %s\n", name, d.str().c_str(),
                   r.error().message().c_str());
      std::exit(1);
    }
    // No value means that the mapping deleted the message. It adds no line but still counts as a
    // processed document in the rate.
    if (!r->has_value()) continue;
    const Bytes b = (*r)->AsBytes();
    run.out.append(b.data(), b.size());
    run.out.push_back('\n');
  }
  run.seconds = Seconds(std::chrono::steady_clock::now() - start);
  run.allocations = t_allocations - allocations;
  return run;
}

// Runs `jq -c program < in > out` and returns its wall time.
double RunJq(const char* program, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t actions;
  // The child gets the corpus as descriptor 0 and the output file as descriptor 1. O_TRUNC
  // discards the previous round's or case's output, so the file holds the latest run alone.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // argv needs writable char pointers, so the arguments are copied into strings that stay alive
  // past the spawn.
  std::string jq = "jq", c = "-c", prog = program;
  char* argv[] = {jq.data(), c.data(), prog.data(), nullptr};
  // The clock covers starting the process, compiling the program, and reading and writing the
  // files, as well as the transformation.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  // Searches PATH for jq. Failure is reported through the returned error number, not through
  // errno.
  if (posix_spawnp(&pid, "jq", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "jq could not be started (the jq command is needed)\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = Seconds(std::chrono::steady_clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  // Also catches a jq that was killed by a signal, for which WIFEXITED is false.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "jq failed on %s\n", program);
    std::exit(1);
  }
  return s;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline is kept, while a final newline adds no empty line: "a\nb\n"
    // and "a\nb" both give two lines.
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string Canonical(std::string_view json) {
  // Decoding and encoding both sides the same way removes differences in how a number is spelled,
  // such as 10.50 and 10.5. A failure becomes a text in angle brackets in place of the JSON.
  auto v = morva::value::DecodeJSON(json, {.use_number = false});
  if (!v.ok()) return "<invalid: " + v.error().message() + ">";
  auto e = morva::value::EncodeJSON(*v);
  return e.ok() ? *e : "<unencodable>";
}

// Stops the run at the first output that differs.
void Compare(const Case& c, const std::string& ours, const std::string& jq_file) {
  std::ifstream f(jq_file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  // Lines copies each piece into its own string, so the temporary from ss.str() may go away after
  // this statement.
  const std::vector<std::string> a = Lines(ours), b = Lines(ss.str());
  // Checked first, so that the loop below can index both vectors by the same i.
  if (a.size() != b.size()) {
    std::fprintf(stderr, "%s: %zu outputs of ours, %zu of jq\n", c.name, a.size(), b.size());
    std::exit(1);
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string x = Canonical(a[i]), y = Canonical(b[i]);
    if (x != y) {
      std::fprintf(stderr, "%s: output %zu differs\n  ours: %s\n  jq:   %s\n", c.name, i, x.c_str(),
                   y.c_str());
      std::exit(1);
    }
  }
}

}  // namespace

int main() {
  // Comes before any Parse, which resolves mappings against the engine's global context.
  if (vt::core::Error err = morva::tarquish::Start(morva::tarquish::DefaultSteps())) {
    std::fprintf(stderr, "start-up: %s\n", err.message().c_str());
    return 1;
  }
  const size_t n = EnvCount("VT_BENCH_DOCS", 200000);
  const size_t rounds = EnvCount("VT_BENCH_ROUNDS", 1);
  const char* only = std::getenv("VT_BENCH_CASE");
  // Any positive number turns this on. "0" and "yes" both give the fallback of 0 and leave it off.
  const bool ours_only = EnvCount("VT_BENCH_OURS_ONLY", 0) != 0;

  // A writable array, because mkdtemp replaces the X's in place.
  char dir_template[] = "/tmp/tarquish_twenty_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dir_template, corpus = dir + "/corpus.jsonl", jq_out = dir + "/jq.out";
  std::vector<Bytes> docs;
  size_t corpus_bytes = 0;
  {
    // The block closes the stream, and so flushes the corpus, before jq opens the file.
    std::ofstream f(corpus, std::ios::binary);
    for (std::string& d : MakeCorpus(n)) {
      f << d << '\n';
      // The size is taken before the string is moved away on the next line; the extra 1 is the
      // newline.
      corpus_bytes += d.size() + 1;
      docs.push_back(Bytes::Adopt(std::move(d)));
    }
  }
  std::printf("%zu documents, %.1f MB, %.0f bytes each on average; %zu round(s) per side\n", n,
              static_cast<double>(corpus_bytes) / 1e6,
              static_cast<double>(corpus_bytes) / static_cast<double>(n), rounds);
  std::printf("%-18s %12s %12s %8s %14s\n", "case", "ours docs/s", "jq docs/s", "ratio",
              "allocs/message");

  std::vector<double> ratios;
  for (const Case& c : kCases) {
    // An unset variable selects every case, but one set to an empty string names none.
    if (only != nullptr && !Named(only, c.name)) continue;
    const auto exec = Parse(c);
    OurRun best;
    for (size_t r = 0; r < rounds; ++r) {
      OurRun run = RunOurs(exec, docs, c.name);
      // The first round is taken regardless, since best.seconds starts at 0 and no time would be
      // below it.
      if (r == 0 || run.seconds < best.seconds) best = std::move(run);
    }
    // Without jq there is nothing to compare, so the outputs go unchecked and no ratio is stored.
    if (ours_only) {
      std::printf("%-18s %12.0f %12s %8s %14.1f\n", c.name, static_cast<double>(n) / best.seconds,
                  "-", "-", static_cast<double>(best.allocations) / static_cast<double>(n));
      continue;
    }
    double jq_seconds = 0;
    for (size_t r = 0; r < rounds; ++r) {
      const double s = RunJq(c.jq, corpus, jq_out);
      if (r == 0 || s < jq_seconds) jq_seconds = s;
    }
    // Sets our fastest round against jq's latest output, since each jq round overwrites the file.
    // The ratio is stored only once this returns, so every ratio comes from outputs that matched.
    Compare(c, best.out, jq_out);
    // Both rates divide the number of input documents, including those a case drops, by the time.
    const double ours = static_cast<double>(n) / best.seconds;
    const double theirs = static_cast<double>(n) / jq_seconds;
    ratios.push_back(ours / theirs);
    std::printf("%-18s %12.0f %12.0f %7.2fx %14.1f\n", c.name, ours, theirs, ours / theirs,
                static_cast<double>(best.allocations) / static_cast<double>(n));
    std::fflush(stdout);
  }
  // The files go first because rmdir removes only an empty directory. A run stopped by std::exit
  // doesn't get here, so its corpus and jq output stay on disk.
  std::remove(corpus.c_str());
  std::remove(jq_out.c_str());
  rmdir(dir.c_str());
  // No ratios is the normal end of a run of our side alone; otherwise no case was selected, which
  // is reported as failure. The return also keeps the median below from indexing an empty vector.
  if (ratios.empty()) return ours_only ? 0 : 1;
  std::sort(ratios.begin(), ratios.end());
  const size_t m = ratios.size();
  // With all 20 cases this is the mean of sorted entries 9 and 10; with 3 cases it is entry 1.
  const double median = m % 2 ? ratios[m / 2] : (ratios[m / 2 - 1] + ratios[m / 2]) / 2;
  std::printf("every output equal to jq's; ratio min %.2fx, median %.2fx (goal >= 5), max %.2fx\n",
              ratios.front(), median, ratios.back());
  return 0;
}
