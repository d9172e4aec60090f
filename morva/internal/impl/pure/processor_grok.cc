/*
 * Turns text into structured objects by matching it against grok expressions. Construction goes in
 * a fixed order: inline definitions are read, pattern files are merged over them, the merged map
 * goes to one compiler, and every expression is compiled with it. `grokProc` then tries the
 * compiled expressions in configuration order on each message and builds a nested object from the
 * first that yields values. Problems with patterns therefore fail construction, while a message
 * without a match fails alone.
 */
#include "morva/internal/impl/pure/processor_grok.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/filepath/glob.h"
#include "morva/internal/impl/pure/grok/grok.h"
#include "morva/internal/impl/pure/processor_bytes_spec.h"
#include "morva/internal/impl/pure/read_regular_file.h"
#include "morva/internal/tarquish/query/function.h"

namespace morva::impl::pure {

namespace {

using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// The longest line of a pattern file, its line end included.
constexpr size_t kMaxPatternLine = 64 * 1024;

// Sets v at the dot path inside obj, creating objects on the way; false when the path passes
// through a value that is not an object.
bool SetAtPath(value::Value& obj, const std::vector<std::string>& path, value::Value v) {
  if (path.empty()) return false;
  // `at` walks down one level per path element. For the path a, b on an empty object, the first
  // step creates an object under a and moves into it, and the second stores the value under b.
  value::Value* at = &obj;
  for (size_t i = 0; i < path.size(); ++i) {
    // Checked at each level, including the root. With a already set to 1, storing a.b stops here
    // and leaves the 1 in place.
    if (!at->is(value::Kind::kObject)) return false;
    value::Object& o = at->mutable_object();
    auto it = o.find(std::string_view(path[i]));
    if (i + 1 == path.size()) {
      // An existing value is replaced whatever its kind, so storing a after a.b discards the
      // object that held b.
      if (it != o.end()) {
        it->second = std::move(v);
      } else {
        o.emplace(value::Bytes(path[i]), std::move(v));
      }
      return true;
    }
    if (it == o.end()) it = o.emplace(value::Bytes(path[i]), value::Value::MakeObject()).first;
    at = &it->second;
  }
  return false;
}

// The definitions of one file's text: a line at or past kMaxPatternLine ends the reading.
void ParseDefinitions(std::string_view text, std::map<std::string, std::string>& defs) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The length counts the newline when there is one, so that `pos` lands on the start of the
    // next line; a last line without a newline runs to the end of the text.
    size_t len = (nl == std::string_view::npos ? text.size() : nl + 1) - pos;
    // A line of exactly 65536 bytes, newline included, is still read. A longer one stops the
    // parsing without an error, and the definitions stored before it stay in `defs`.
    if (len > kMaxPatternLine) return;
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? len : len - 1);
    pos += len;
    // Drops the carriage return of a CRLF line end, which would otherwise become part of the
    // pattern.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Only the first space separates name from pattern, so later spaces belong to the pattern:
    // `PAIR %{WORD} %{INT}` defines PAIR as `%{WORD} %{INT}`.
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;  // a name without a definition
    // Assignment through the index replaces an earlier definition of the same name, whether it
    // came from this text or was in the map already.
    defs[std::string(line.substr(0, sp))] = std::string(line.substr(sp + 1));
  }
}

class grokProc final : public component::processor::AutoObserved {
 public:
  grokProc(std::vector<std::shared_ptr<const grok::Expression>> gparsers, log::ModularPtr log)
      : gparsers_(std::move(gparsers)), log_(std::move(log)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  Task<Result<std::vector<message::Part>>> Process(vt::core::Context, message::Part part) override {
    // Owns the bytes that `text` points into, and so must live until the last use of `text` in the
    // log call at the end.
    value::Bytes raw = part.AsBytes();
    std::string_view text(raw.data(), raw.size());
    for (const auto& g : gparsers_) {
      Result<std::vector<std::pair<std::string, value::Value>>> got = g->Parse(text);
      // A parse error counts as no match for this expression only: it is logged at debug level and
      // the next expression gets its turn.
      if (!got.ok()) {
        log_->Debug("Failed to parse body: %v\n", got.error());
        continue;
      }
      // An expression can match and still yield no values; that does not count as a result, and
      // the search goes on.
      if (got->empty()) continue;
      value::Value obj = value::Value::MakeObject();
      // Capture names are treated as dot paths, so a.b ends up nested as b inside a. The result of
      // `SetAtPath` is ignored: a capture whose path runs through a non-object value is left out
      // and the others are kept.
      for (auto& entry : *got) {
        (void)SetAtPath(obj, tarquish::query::DotPathToSlice(entry.first), std::move(entry.second));
      }
      // The object replaces the whole content, so text outside the captures is not carried over.
      part.SetStructuredMut(std::move(obj));
      co_return std::vector<message::Part>{part};
    }
    log_->Debug("No matches found for payload: %s\n", text);
    co_return Error("no pattern matches found");
  }

 private:
  std::vector<std::shared_ptr<const grok::Expression>> gparsers_;
  log::ModularPtr log_;
};

// `defs` arrives holding the inline definitions and is taken by value, so the file loader can add
// to it. Because files are merged afterwards, a definition from `pattern_paths` wins over an
// inline one with the same name, and later paths win over earlier ones.
Result<component::processor::V1Ptr> newGrok(const std::vector<std::string>& expressions,
                                            bool remove_empty, bool named_only, bool use_defaults,
                                            const std::vector<std::string>& pattern_paths,
                                            std::map<std::string, std::string> defs,
                                            const bundle::NewManagementPtr& mgr) {
  std::shared_ptr<ifs::FS> fs = mgr->FS();
  for (const std::string& path : pattern_paths) {
    // A missing file system matters only when paths are configured; without paths the loop never
    // looks at it.
    Error err = fs ? LoadGrokPatternPath(*fs, path, defs) : Error("no file system");
    if (err) {
      return Error::Wrap(
          absl::StrCat("failed to parse patterns from path '", path, "': ", err.message()), err);
    }
  }
  grok::Options opts;
  opts.named_captures_only = named_only;
  // The configuration says whether to use the default patterns and the compiler option says
  // whether to skip them, hence the negation.
  opts.skip_default_patterns = !use_defaults;
  opts.remove_empty_values = remove_empty;
  // The map is moved away here, so all loading has to be finished by this point.
  opts.patterns = std::move(defs);
  Result<std::shared_ptr<const grok::Compiler>> compiler = grok::Compiler::New(std::move(opts));
  if (!compiler.ok()) {
    return Error::Wrap(absl::StrCat("failed to create grok compiler: ", compiler.error().message()),
                       compiler.error());
  }
  std::vector<std::shared_ptr<const grok::Expression>> gparsers;
  // The order of the expressions is kept because it decides which one wins at run time. The first
  // that does not compile ends construction, and its text is quoted in the error.
  for (const std::string& expr : expressions) {
    Result<std::shared_ptr<const grok::Expression>> g = (*compiler)->Compile(expr);
    if (!g.ok()) {
      return Error::Wrap(
          absl::StrCat("failed to compile Grok pattern '", expr, "': ", g.error().message()),
          g.error());
    }
    gparsers.push_back(std::move(*g));
  }
  return component::processor::NewAutoObservedProcessor(
      "grok", std::make_shared<grokProc>(std::move(gparsers), mgr->Logger()), mgr);
}

}  // namespace

// On an error, `defs` keeps what earlier files added; `newGrok` drops the map in that case.
Error LoadGrokPatternPath(ifs::FS& fs, const std::string& path,
                          std::map<std::string, std::string>& defs) {
  VT_ASSIGN_OR_RETURN(ifs::FileInfo info, fs.Stat(path));
  std::string pattern = info.IsDir() ? path + "/*" : path;
  VT_ASSIGN_OR_RETURN(std::vector<std::string> names, filepath::Globs(fs, {pattern}));
  for (const std::string& name : names) {
    // A failed `Stat` is not reported here; the entry goes on to the read, and an error there ends
    // the load.
    Result<ifs::FileInfo> entry = fs.Stat(name);
    if (entry.ok() && entry->IsDir()) continue;  // a directory inside a directory
    VT_ASSIGN_OR_RETURN(std::string text, ReadRegularFile(fs, name, true));
    ParseDefinitions(text, defs);
  }
  return Error();
}

// `expressions` is the only field without a default. The pattern count in the description is plain
// text, so a change to the default library has to be repeated here by hand.
docs::ComponentSpec GrokProcessorSpec() {
  docs::ComponentSpec s =
      StableProcessorSpec("grok", {"Parsing"},
                          "Parses messages into a structured format by attempting to apply a list "
                          "of Grok expressions, the first expression to result in at least one "
                          "value replaces the original message with a JSON object containing the "
                          "values.");
  s.Description =
      "Type hints within patterns are respected, therefore with the pattern "
      "`%{WORD:first},%{INT:second:int}` and a payload of `foo,1` the resulting payload would be "
      "`{\"first\":\"foo\",\"second\":1}`.\n\n"
      "### Performance\n\n"
      "This processor currently uses the RE2 regular expression engine, which is guaranteed to "
      "run in time linear to the size of the input. However, this property often makes it less "
      "performant than PCRE based implementations of grok. For more information see "
      "https://swtch.com/~rsc/regexp/regexp1.html.\n\n"
      "### Default patterns\n\n"
      "The default library holds 76 patterns (among them WORD, NOTSPACE, INT, NUMBER, IP, "
      "HOSTNAME, SYSLOGBASE and COMBINEDAPACHELOG), none using look-around. A reference cycle "
      "among patterns fails construction.";
  // The example shows the effect of type hints: `version` has `:int` and comes out as the number
  // 2, while `accountid` has none and stays a string although it is all digits.
  s.Examples.push_back(docs::AnnotatedExample{
      "VPC Flow Logs",
      "Grok can be used to parse unstructured logs such as VPC flow logs that look like this:\n\n"
      "```text\n2 123456789010 eni-1235b8ca123456789 172.31.16.139 172.31.16.21 20641 22 6 20 "
      "4249 1418530010 1418530070 ACCEPT OK\n```\n\n"
      "Into structured objects that look like this:\n\n"
      "```json\n{\"accountid\":\"123456789010\",\"action\":\"ACCEPT\",\"bytes\":4249,\"dstaddr\":"
      "\"172.31.16.21\",\"dstport\":22,\"end\":1418530070,\"interfaceid\":\"eni-"
      "1235b8ca123456789\",\"logstatus\":\"OK\",\"packets\":20,\"protocol\":6,\"srcaddr\":\"172."
      "31.16.139\",\"srcport\":20641,\"start\":1418530010,\"version\":2}\n```\n\n"
      "With the following config:",
      "pipeline:\n  processors:\n    - grok:\n        expressions:\n          - '%{VPCFLOWLOG}'\n"
      "        pattern_definitions:\n          VPCFLOWLOG: '%{NUMBER:version:int} "
      "%{NUMBER:accountid} %{NOTSPACE:interfaceid} %{NOTSPACE:srcaddr} %{NOTSPACE:dstaddr} "
      "%{NOTSPACE:srcport:int} %{NOTSPACE:dstport:int} %{NOTSPACE:protocol:int} "
      "%{NOTSPACE:packets:int} %{NOTSPACE:bytes:int} %{NUMBER:start:int} %{NUMBER:end:int} "
      "%{NOTSPACE:action} %{NOTSPACE:logstatus}'\n"});
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldString("expressions",
                        "One or more Grok expressions to attempt against incoming messages. The "
                        "first expression to match at least one value will be used to form a "
                        "result.")
          .Array(),
      docs::FieldString("pattern_definitions",
                        "A map of pattern definitions that can be referenced within `patterns`.")
          .Map()
          .HasDefault(value::Value::MakeObject()),
      docs::FieldString(
          "pattern_paths",
          "A list of paths to load Grok patterns from. This field supports wildcards, "
          "including super globs (double star).")
          .Array()
          .HasDefault(value::Value::MakeArray()),
      docs::FieldBool("named_captures_only", "Whether to only capture values from named patterns.")
          .Advanced()
          .HasDefault(value::Value::Bool(true)),
      docs::FieldBool("use_default_patterns", "Whether to use a default set of patterns.")
          .Advanced()
          .HasDefault(value::Value::Bool(true)),
      docs::FieldBool("remove_empty_values",
                      "Whether to remove values that are empty from the "
                      "resulting structure.")
          .Advanced()
          .HasDefault(value::Value::Bool(true)),
  });
  return s;
}

Result<component::processor::V1Ptr> NewGrokProcessor(const docs::ParsedConfig& conf,
                                                     const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(std::vector<std::string> expressions, conf.FieldStringList({"expressions"}));
  VT_ASSIGN_OR_RETURN(auto defs, conf.FieldStringMap({"pattern_definitions"}));
  VT_ASSIGN_OR_RETURN(std::vector<std::string> paths, conf.FieldStringList({"pattern_paths"}));
  VT_ASSIGN_OR_RETURN(bool remove_empty, conf.FieldBool({"remove_empty_values"}));
  VT_ASSIGN_OR_RETURN(bool named_only, conf.FieldBool({"named_captures_only"}));
  VT_ASSIGN_OR_RETURN(bool use_defaults, conf.FieldBool({"use_default_patterns"}));
  // The three flags are adjacent `bool` parameters, so swapping two of them would still compile;
  // their order must follow the signature of `newGrok`.
  return newGrok(expressions, remove_empty, named_only, use_defaults, paths, std::move(defs), mgr);
}

}  // namespace morva::impl::pure
