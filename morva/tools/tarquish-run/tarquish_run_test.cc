// Runs the tarquish-run executable over the fixtures of testdata/: NAME.tq with the messages of
// NAME.input must print exactly NAME.want on standard output (and NAME.err on standard error,
// when that file exists, with exit status 1).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "morva/internal/tarquish/testutil/catalogue_rows.h"
#include "pkg/core/test_temp_dir.h"

namespace {

namespace fs = std::filesystem;

const fs::path kTestdata = TARQUISH_RUN_TESTDATA;

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

struct Outcome {
  int status = -1;
  std::string out, err;
};

// The test process's own directory (the runner may start these tests side by side), removed
// when it exits.
const vt::core::testing::TempDir& Scratch() {
  static const vt::core::testing::TempDir dir("tarquish_run");
  return dir;
}

// Runs the executable with args (each quoted, none holds a quote) in dir, input on stdin, and
// the environment variables of env (NAME=value, quoted the same way) added.
Outcome Start(const fs::path& dir, const std::vector<std::string>& args, const std::string& input,
              const std::vector<std::string>& env = {}) {
  const fs::path tmp = Scratch().path();
  Write(tmp / "in", input);
  std::string cmd = "cd " + Quoted(dir.string()) + " && env";
  for (const std::string& e : env) cmd += " " + Quoted(e);
  cmd += " " + Quoted(TARQUISH_RUN_BINARY);
  for (const std::string& a : args) cmd += " " + Quoted(a);
  cmd += " <" + Quoted((tmp / "in").string()) + " >" + Quoted((tmp / "out").string()) + " 2>" +
         Quoted((tmp / "err").string());
  Outcome r;
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Read(tmp / "out");
  r.err = Read(tmp / "err");
  for (const char* f : {"in", "out", "err"}) fs::remove(tmp / f);
  return r;
}

TEST(TarquishRunTest, FixtureMappingsPrintExactly) {
  for (const std::string name :
       {"statements", "if_else", "maps", "from", "matches", "raw", "bad"}) {
    const fs::path want = kTestdata / (name + ".want");
    SCOPED_TRACE(name);
    const fs::path err = kTestdata / (name + ".err");
    // Run from elsewhere: imports resolve from the mapping file's directory.
    Outcome r = Start(fs::temp_directory_path(), {(kTestdata / (name + ".tq")).string()},
                      Read(kTestdata / (name + ".input")));
    EXPECT_EQ(r.out, Read(want));
    if (fs::exists(err)) {
      EXPECT_EQ(r.status, 1);
      // The path printed is the one given on the command line.
      std::string e = Read(err);
      const std::string dir = "TESTDATA/";
      for (size_t at; (at = e.find(dir)) != std::string::npos;) {
        e.replace(at, dir.size(), kTestdata.string() + "/");
      }
      EXPECT_EQ(r.err, e);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(TarquishRunTest, InterpolatedField) {
  Outcome r =
      Start(kTestdata,
            {"--field", "${! this.a } of ${! batch_size() } ${{! kept }} ${! this.a.uppercase() }"},
            "{\"a\":\"x\"}\n{\"a\":2}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "x of 2 ${! kept } X\n"
            "Error(\"expected string value, got number from field `this.a` (2)\")\n");

  Outcome bad = Start(kTestdata, {"--field", "a ${! this.a "}, "{}\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "--field: line 1 char 14: required: expected end of expression\n  |\n"
            "1 | a ${! this.a \n  |              ^---\n");
}

// A mapping written to a file of its own; its path.
std::string MappingFile(const std::string& name, const std::string& text) {
  const fs::path p = Scratch().File(name + ".tq");
  Write(p, text);
  return p.string();
}

// Every message gets exactly one line: an error of several lines (a schema's two violations) is
// printed as a JSON string, escapes and all.
TEST(TarquishRunTest, EveryErrorIsOneLine) {
  const std::string schema = MappingFile(
      "schema",
      "root = this.json_schema(\"\"\"{\"type\":\"object\",\"properties\":{\"a\":{\"type\":"
      "\"string\"},\"b\":{\"type\":\"string\"}}}\"\"\")\n");
  Outcome r = Start(kTestdata, {schema}, "{\"a\":1,\"b\":2}\n{\"a\":\"x\"}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Error(\"failed assignment (line 1): field `this`: a invalid type. expected: string, "
            "given: integer\\nb invalid type. expected: string, given: integer\")\n"
            "{\"a\":\"x\"}\n");

  const std::string quoted = MappingFile("quoted", "root = throw(\"say \\\"hi\\\" \\\\ bye\")\n");
  r = Start(kTestdata, {quoted}, "{}\n");
  EXPECT_EQ(r.out, "Error(\"failed assignment (line 1): say \\\"hi\\\" \\\\ bye\")\n");
}

// A message's line is out before the next message is mapped: when mapping the second message
// ends the process (here the sanitizer's allocation limit, which a 500,000-element document
// passes), the first message's line is kept.
TEST(TarquishRunTest, AnEndInMessageTwoKeepsMessageOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::string big = "[0";
  for (int i = 1; i < 500000; ++i) big += ",0";
  big += "]";
  const std::string limit = "max_allocation_size_mb=4";
  auto with = [&limit](const char* name) {
    const char* had = std::getenv(name);
    return std::string(name) + "=" + (had != nullptr ? std::string(had) + ":" : "") + limit;
  };
  Outcome r =
      Start(kTestdata, {MappingFile("this", "root = this\n")},
            "{\"a\":1}\n" + big + "\n{\"c\":3}\n", {with("ASAN_OPTIONS"), with("TSAN_OPTIONS")});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "{\"a\":1}\n");
  EXPECT_NE(r.err.find("exceeds maximum supported size"), std::string::npos) << r.err;
#else
  GTEST_SKIP() << "the process is ended through the sanitizer's allocation limit";
#endif
}

// Mappings run on a thread with the stack mappings are measured for: 5000 nested entries of a
// named map reach the entry limit, not the end of the main thread's stack.
TEST(TarquishRunTest, MappingsRunOnTheMappingStack) {
  const std::string recursive = MappingFile(
      "recursive", "map foo {\n  root = this.apply(\"foo\")\n}\nroot = this.apply(\"foo\")\n");
  Outcome r = Start(kTestdata, {recursive}, "{}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Error(\"failed assignment (line 4): failed assignment (line 2): entering map foo "
      "exceeded maximum allowed stacks of 5000, this could be due to unbounded recursion\")\n");
}

// YAML nested deeper than the parser allows fails with that reason and the position of the
// collection that went too deep, also past quoted brackets and under a key.
TEST(TarquishRunTest, DeepYAMLKeepsItsReasonAndPosition) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string input = repeat("[", 600) + repeat("]", 600) + "\n" + "x: [\"]\", " +
                            repeat("{\"#[\": ", 600) + repeat("}", 600) + "]\n";
  Outcome r = Start(kTestdata, {MappingFile("yaml", "root = content().parse_yaml()\n")}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string prefix =
      "Error(\"failed assignment (line 1): function content: failed to parse value as YAML: "
      "yaml: line 1, column ";
  const std::string reason = ": nested deeper than 256 levels\")\n";
  // The 257th bracket; under the key and the outer list, the 255th brace, 7 columns apart.
  EXPECT_EQ(r.out, prefix + "257" + reason + prefix + std::to_string(10 + 7 * 254) + reason);
}

// Runs jq with filter over text; its standard output.
std::string Jq(const std::string& text, const std::string& filter) {
  const fs::path tmp = Scratch().File("jq");
  Write(tmp, text);
  const std::string out = tmp.string() + ".out";
  const std::string cmd =
      "jq -c " + Quoted(filter) + " <" + Quoted(tmp.string()) + " >" + Quoted(out) + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::string got = Read(out);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << got;
  fs::remove(tmp);
  fs::remove(out);
  return got;
}

TEST(TarquishRunTest, DocsListEveryRecordAsJSON) {
  Outcome r = Start(kTestdata, {"--docs"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Lists sorted by name; both kinds present.
  EXPECT_EQ(Jq(r.out, "[.functions, .methods] | map(map(.name) | . == sort) | all"), "true\n");
  // A parameter list with defaults, flags and a query parameter; false flags and absent
  // defaults stay out where the format says so.
  EXPECT_EQ(Jq(r.out, ".functions[] | select(.name == \"random_int\") | .params"),
            "{\"named\":[{\"name\":\"seed\",\"description\":\"A seed to use, if a query is "
            "provided it will only be resolved once during the lifetime of the "
            "mapping.\",\"type\":\"query expression\",\"no_dynamic\":false,\"scalars_to_literal\":"
            "true,\"default\":0},{\"name\":\"min\",\"description\":\"The minimum value the random "
            "generated number will have. The default value is "
            "0.\",\"type\":\"integer\",\"no_dynamic\":true,\"scalars_to_literal\":false,"
            "\"default\":0},{\"name\":\"max\",\"description\":\"The maximum value the random "
            "generated number will have. The default value is 9223372036854775806 (the largest "
            "signed 64-bit integer minus one).\",\"type\":\"integer\",\"no_dynamic\":true,"
            "\"scalars_to_literal\":false,\"default\":9223372036854776000}]}\n");
  EXPECT_EQ(Jq(r.out,
               ".functions[] | select(.name == \"nanoid\") | .params.named | "
               "map([.name, .is_optional, has(\"default\")])"),
            "[[\"length\",true,false],[\"alphabet\",true,false]]\n");
  // An entry without parameters, description or examples: params empty, keys left out.
  EXPECT_EQ(Jq(r.out, ".functions[] | select(.name == \"nothing\")"),
            "{\"status\":\"hidden\",\"category\":\"\",\"name\":\"nothing\",\"params\":{},"
            "\"impure\":false}\n");
  // Method categories carry their own key names.
  EXPECT_EQ(Jq(r.out,
               ".methods[] | select(.name == \"bool\") | .categories | "
               "map(keys_unsorted) + map(.Category)"),
            "[[\"Category\",\"Description\",\"Examples\"],\"Type Coercion\"]\n");
  EXPECT_EQ(Jq(r.out, "[.functions[] | select(.impure) | .name]"), "[\"count\"]\n");
}

// A record's parameters in the form of the catalogue rows, read from its JSON form.
std::string ParamsText(const boost::json::object& params) {
  if (params.contains("variadic")) return params.at("variadic").as_bool() ? "variadic" : "?";
  std::string out;
  if (!params.contains("named")) return out;
  for (const boost::json::value& v : params.at("named").as_array()) {
    const boost::json::object& d = v.as_object();
    if (!out.empty()) out += "; ";
    const std::string type(d.at("type").as_string());
    out += std::string(d.at("name").as_string()) + " " + type;
    if (d.at("no_dynamic").as_bool()) out += " no_dynamic";
    if (d.at("scalars_to_literal").as_bool()) out += " scalars_to_literal";
    if (d.contains("is_optional")) out += d.at("is_optional").as_bool() ? " optional" : " ?";
    if (d.contains("default")) {
      out += std::string(" =") + (type == "query expression" ? "query:" : "") +
             boost::json::serialize(d.at("default"));
    }
  }
  return out;
}

template <size_t N>
void ExpectRows(const boost::json::array& records,
                const morva::tarquish::testutil::RecordRow (&rows)[N], bool methods) {
  std::map<std::string, const boost::json::object*> by_name;
  for (const boost::json::value& r : records) {
    by_name[std::string(r.as_object().at("name").as_string())] = &r.as_object();
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto it = by_name.find(row.name);
    ASSERT_NE(it, by_name.end());
    const boost::json::object& r = *it->second;
    EXPECT_EQ(r.at("status").as_string(), row.status);
    std::string categories;
    if (!methods) {
      categories = std::string(r.at("category").as_string());
    } else if (r.contains("categories")) {
      for (const boost::json::value& c : r.at("categories").as_array()) {
        if (!categories.empty()) categories += "|";
        categories += std::string(c.as_object().at("Category").as_string());
      }
    }
    EXPECT_EQ(categories, row.categories);
    EXPECT_EQ(r.at("impure").as_bool(), row.impure);
    EXPECT_EQ(r.contains("version") ? std::string(r.at("version").as_string()) : "", row.version);
    EXPECT_EQ(ParamsText(r.at("params").as_object()), row.params);
  }
}

TEST(TarquishRunTest, DocsMatchTheCatalogueTables) {
  Outcome r = Start(kTestdata, {"--docs"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  boost::json::error_code ec;
  boost::json::value docs = boost::json::parse(r.out, ec);
  ASSERT_FALSE(ec) << ec.message();
  ExpectRows(docs.at("functions").as_array(), morva::tarquish::testutil::kFunctionRows, false);
  ExpectRows(docs.at("methods").as_array(), morva::tarquish::testutil::kMethodRows, true);
}

TEST(TarquishRunTest, UsageAndUnreadableFiles) {
  EXPECT_EQ(Start(kTestdata, {}, "").status, 2);
  EXPECT_EQ(Start(kTestdata, {"--field"}, "").status, 2);
  Outcome missing = Start(kTestdata, {"no-such-file.tq"}, "{}\n");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
}

}  // namespace
