/*
 * Compiles an AWK program once and runs it for each message. newAWKProcFromConfig checks the
 * settings and builds an awkProc; its Process calls Run, which turns the message into input text
 * and variables, executes the program and stores what it printed in the part. Programs that use
 * files or commands go through a shared thread pool, the others run on the calling thread.
 * Buffers, variables and bindings belong to a single Run, so concurrent messages share just the
 * program, the function table, the command runner and a warn-once flag.
 */
#include "morva/internal/impl/awk/processor.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/awk/commands.h"
#include "morva/internal/impl/awk/functions.h"
#include "morva/internal/impl/awk/interpreter.h"
#include "morva/public/service/interop.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::awk {
namespace {

using value::Kind;
using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

using Variables = std::vector<std::pair<std::string, std::string>>;

// Programs that start commands or touch files block on them; they run on this many threads of
// the processor's own, so that pipeline threads never wait on a child.
constexpr int kLocalIOThreads = 4;

// The threads of every awk processor's commands and files: the component's own, made on first
// use and kept for the life of the process. A pool destroyed with its processor could go while the
// thread that handed it the last piece of work is still waking it.
boost::asio::thread_pool& LocalIOPool() {
  // A function-local static is initialised once even if several processors are built at the same
  // time. The pool is never deleted, so no static destructor joins its threads at process exit.
  static auto* pool = new boost::asio::thread_pool(kLocalIOThreads);
  return *pool;
}

// varInvalidRegexp: every character outside [a-zA-Z0-9_] becomes one "_".
std::string VarName(std::string_view key) {
  // Different keys can end up under one name: a-b and a.b both become a_b. Run then appends both
  // entries, and the later one wins.
  std::string out(key);
  for (char& c : out) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

std::string ScalarText(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kString:
    case Kind::kBytes:
      return std::string(v.str().view());
    case Kind::kNumber:
      // The number keeps the text it had in the document, so 1.50 reaches the program as 1.50 and
      // not as 1.5.
      return std::string(v.number_text());
    default:
      return message::MetaToString(v);
  }
}

// flattenForAWK: object members extend the path with "." and their key, array elements keep
// the array's path (so later elements win), scalars are one entry each.
void flattenForAWK(const std::string& path, const Value& v, Variables* out) {
  if (v.is(Kind::kObject)) {
    for (const auto& [k, child] : v.object()) {
      const std::string key(k.view());
      // The dotted path is built on the way down and turned into a variable name only at the
      // scalar: {"foo":{"bar":1}} passes foo, then foo.bar, and ends as foo_bar. The test for an
      // empty path keeps a leading dot, and so a leading underscore, off top-level names.
      flattenForAWK(path.empty() ? key : path + "." + key, child, out);
    }
    return;
  }
  if (v.is(Kind::kArray)) {
    // With [1,2,3] under a, this appends a=1, a=2 and a=3 in that order. An empty array appends
    // nothing, so the program sees an unset variable.
    for (const Value& child : v.array()) flattenForAWK(path, child, out);
    return;
  }
  // A document that is a lone scalar has no name to go under; it is skipped.
  if (path.empty()) return;
  out->emplace_back(VarName(path), ScalarText(v));
}

// One instance may serve several threads at once. The members are const, set in the constructor
// and then left alone, or atomic; a new member that Run changes would need its own
// synchronisation.
class awkProc final : public component::processor::AutoObserved {
 public:
  awkProc(std::string codec, ProgramPtr program, log::ModularPtr log, Limits limits)
      : codec_(std::move(codec)),
        program_(std::move(program)),
        log_(std::move(log)),
        limits_(limits),
        functions_(NewFunctionTable(log_)) {
    // pool_ and commands_ are set together or not at all. A null pool_ therefore tells Process
    // that the program cannot block on a child or a file, and in that case Run passes a null
    // command runner.
    if (UsesLocalIO(*program_)) {
      pool_ = &LocalIOPool();
      commands_ = NewProcessCommandRunner();
    }
  }
  // Nothing to shut down: the pool outlives every processor, and the other members are released by
  // their destructors.
  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  Task<Result<std::vector<message::Part>>> Process(vt::core::Context ctx,
                                                   message::Part part) override {
    // Without a pool the run happens right here and holds the calling thread until it ends; the
    // limits are what bound that time.
    if (!pool_) {
      if (Error err = Run(ctx, part)) co_return err;
      co_return std::vector<message::Part>{std::move(part)};
    }
    auto work = [this, ctx, part]() mutable { return Run(ctx, part); };
    Error err = co_await vt::core::RunOnPool(*pool_, std::move(work));
    if (err) co_return err;
    co_return std::vector<message::Part>{std::move(part)};
  }

 private:
  Error Run(const vt::core::Context& ctx, message::Part& part) {
    // Custom functions shared by all messages reach the current one through this binding. It lives
    // on the stack, so each run has its own.
    MessageBinding binding;
    binding.part = &part;
    std::string out;
    std::string err;
    Variables vars;
    // Declared at this level because opts.input is a view into these bytes; they have to stay
    // alive until Execute returns.
    value::Bytes raw;
    ExecOptions opts;
    // The input for json and none. One record holding a space makes the main rules run once, with
    // NR 1 and NF 0; an empty input would give them no record.
    opts.input = " ";
    if (codec_ == "text") {
      raw = part.AsBytes();
      opts.input = raw.view();
    } else if (codec_ == "json") {
      // A part that is not valid JSON fails here, before the program starts, and keeps its
      // content.
      Result<const Value*> doc = part.AsStructured();
      if (!doc.ok()) {
        log_->Error("Failed to parse part into json: %v\n", doc.error().message());
        return doc.error();
      }
      flattenForAWK("", **doc, &vars);
    }
    // Metadata is appended after the document's variables, so where both give the same name the
    // metadata entry wins.
    if (codec_ != "none") {
      (void)part.MetaIterStr([&](std::string_view k, const std::string& v) {
        vars.emplace_back(VarName(k), v);
        return Error();
      });
    }
    opts.ctx = ctx;
    opts.out = &out;
    opts.err = &err;
    opts.variables = vars;
    opts.natives = functions_;
    opts.native_context = &binding;
    opts.commands = commands_.get();
    opts.on_path_escape = [this](const std::string& path, const std::string& dir) {
      // exchange returns the old value, so of several threads arriving together exactly one sees
      // false and logs. The flag belongs to the processor, which makes it one warning for its
      // whole life, not one per message.
      if (warned_.exchange(true)) return;
      log_->Warn(
          "The path %q computed from a message leaves the directory %q of the path's fixed "
          "part, so message data decides where files are written; this is logged only once",
          path, dir);
    };
    opts.limits = limits_;
    // The three checks that follow return before the output is stored, so a failed run never
    // replaces the content with what it printed. Edits made by custom functions went into the part
    // during the run and are not undone.
    Result<int> status = Execute(*program_, opts);
    if (!status.ok()) {
      log_->Error("Non-fatal execution error: %v\n", status.error().message());
      return status.error();
    }
    // A program that ends with exit 2 ran without an execution error, yet its message fails with
    // that code in the text.
    if (*status != 0) {
      Error e = Errorf("non-fatal execution error: awk interpreter returned non-zero exit code: %d",
                       *status);
      log_->Error("AWK: %v\n", e.message());
      return e;
    }
    // Text on standard error fails the message even when the exit status is 0. It becomes the
    // error text as written, with its final newline.
    if (!err.empty()) {
      log_->Error("Execution error: %s\n", err);
      return Error(err);
    }
    // Printing nothing and printing an empty line differ: print "" leaves a single newline here,
    // which passes this test, is removed, and sets the content to empty. At most one newline goes,
    // so two at the end leave one.
    if (!out.empty()) {
      if (out.back() == '\n') out.pop_back();
      part.SetBytes(value::Bytes::Adopt(std::move(out)));
    }
    return Error();
  }

  const std::string codec_;
  const ProgramPtr program_;
  // Must stay declared before functions_. Members are initialised in declaration order, and the
  // table is made from log_ because the constructor's own parameter has been moved from by then.
  const log::ModularPtr log_;
  const Limits limits_;
  // The custom functions common to all messages; those bound to a message find it in the run's
  // MessageBinding.
  const std::vector<NativeFn> functions_;
  boost::asio::thread_pool* pool_ = nullptr;  // set when the program uses commands or files
  std::unique_ptr<CommandRunner> commands_;
  std::atomic<bool> warned_{false};
};

constexpr const char* kDescription =
    R"(Runs the program once for each message. How the message enters it depends on the codec:

- `text`: the raw content is the program's input, split into records and fields as usual.
- `json`: the document is flattened into variables, a path such as `foo.bar.value` becoming the variable `foo_bar_value` (every character outside letters, digits and `_` becomes `_`; an array gives its last element), and the input is a single space.
- `none`: no variables, and the input is a single space.

With `text` and `json` every metadata entry becomes a variable as well, named the same way. Variables never set the special variables (`FS`, `OFS`, `RS`, `ORS`, `NR`, `NF`, `FNR`, `FILENAME`, `SUBSEP`, `CONVFMT`, `OFMT`, `RSTART`, `RLENGTH`, `ENVIRON`, `ARGC`, `ARGV`). The codec does not change the set of custom functions.

The result replaces each message's content unless it is empty (one trailing newline is removed). A function that the program defines itself takes precedence over a custom function of the same name.

### Custom functions {#awk-functions}

- `json_get(path)`, `json_set(path, value)`, `json_set_int`, `json_set_float`, `json_set_bool`, `json_append(path, value)`, `json_append_int`, `json_append_float`, `json_append_bool`, `json_delete(path)`, `json_length(path)`, `json_type(path)`: read and edit the message's JSON document at a dot path (`~1` for a literal `.`, `~0` for `~`).
- `metadata_get(key)`, `metadata_set(key, value)`.
- `print_log(message, level)`: levels `TRACE`, `DEBUG`, `INFO`, `WARN`, `ERROR`, `FATAL`, matched exactly; anything else logs at info.
- `timestamp_unix(date, format)`, `timestamp_unix_nano(date, format)`, `timestamp_format(unix, format)`, `timestamp_format_nano(unix_nano, format)`: formats are written as the reference time Mon Jan 2 15:04:05 -0700 MST 2006 would look; without a format the common forms are detected.
- `create_json_object(key, value, ...)`, `create_json_array(value, ...)`, `base64_encode(text)`, `base64_decode(text)`.

### Bounds and commands

Each message runs with fresh state under an instruction budget, a memory budget, a call-depth limit and a limit on open files and commands; exceeding one fails that message. `system`, `cmd | getline` and `print | cmd` start the program named by the command's first word directly, never through a shell: shell syntax in a command is refused. What such a command writes to its standard output joins the program's output, and anything written to its standard error fails the message.)";

}  // namespace

docs::ComponentSpec AWKProcessorSpec() {
  docs::ComponentSpec s;
  s.Name = "awk";
  s.Type = std::string(docs::TypeProcessor);
  s.Status = std::string(docs::StatusStable);
  s.Version = "1.0.0";
  s.Plugin = true;
  s.Categories = {"Mapping"};
  s.Summary =
      "Executes an AWK program on messages. This processor is very powerful as it offers a range "
      "of [custom functions](#awk-functions) for querying and mutating message contents and "
      "metadata.";
  s.Description = kDescription;
  s.Footnotes =
      "The `text` codec is the default choice for usual AWK programs; the field has no default "
      "and must be set.";
  s.Examples = {
      {"JSON Mapping and Arithmetic",
       "Stores the sum or the product of `doc.val1` and `doc.val2` under `doc.result`, "
       "depending on `doc.type`.",
       R"(pipeline:
  processors:
    - awk:
        codec: none
        program: |
          function map_add_vals() {
            json_set_int("doc.result", json_get("doc.val1") + json_get("doc.val2"));
          }
          function map_multiply_vals() {
            json_set_int("doc.result", json_get("doc.val1") * json_get("doc.val2"));
          }
          function map_unknown(type) {
            json_set("error","unknown document type");
            print_log("Document type not recognised: " type, "ERROR");
          }
          {
            type = json_get("type");
            if (type == "add")
              map_add_vals();
            else if (type == "multiply")
              map_multiply_vals();
            else
              map_unknown(type);
          }
)"},
      {"Stuff With Arrays", "Builds `foos_unique` from the distinct elements of `path.to.foos`.",
       R"(pipeline:
  processors:
    - awk:
        codec: none
        program: |
          {
            array_len = json_length("path.to.foos")
            if (array_len == 0) exit
            for (i = 0; i < array_len; i++) {
              ele = json_get("path.to.foos." i)
              if (!(ele in seen)) {
                seen[ele] = 1
                json_append("foos_unique", ele)
              }
            }
          }
)"},
  };
  // These names must match the ones newAWKProcFromConfig reads. It reads the four bounds without
  // asking whether they were set, so their defaults here are what a config that omits them gets;
  // codec and program have none.
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldString("codec",
                        "A [codec](#codecs) defines how messages should be inserted into the AWK "
                        "program as variables. The codec does not change which "
                        "[custom Morva functions](#awk-functions) are available. The `text` "
                        "codec is the closest to a typical AWK use case.")
          .HasOptions({"none", "text", "json"}),
      docs::FieldString("program", "An AWK program to execute"),
      docs::FieldInt("max_instructions",
                     "The most statements, loop iterations and calls one message may run.")
          .Advanced()
          .HasDefault(Value::Int(10'000'000)),
      docs::FieldInt("max_memory_bytes",
                     "The most bytes of strings, arrays and buffers one message's run may hold.")
          .Advanced()
          .HasDefault(Value::Int(64 << 20)),
      docs::FieldInt("max_call_depth", "The deepest nesting of function calls.")
          .Advanced()
          .HasDefault(Value::Int(1000)),
      docs::FieldInt("max_open_files", "The most files and commands one run may have open.")
          .Advanced()
          .HasDefault(Value::Int(32)),
  });
  return s;
}

Result<component::processor::V1Ptr> newAWKProcFromConfig(const docs::ParsedConfig& conf,
                                                         const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(std::string codec, conf.FieldString({"codec"}));
  VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString({"program"}));
  Limits limits;
  VT_ASSIGN_OR_RETURN(int64_t instructions, conf.FieldInt({"max_instructions"}));
  VT_ASSIGN_OR_RETURN(int64_t memory, conf.FieldInt({"max_memory_bytes"}));
  VT_ASSIGN_OR_RETURN(int64_t depth, conf.FieldInt({"max_call_depth"}));
  VT_ASSIGN_OR_RETURN(int64_t files, conf.FieldInt({"max_open_files"}));
  // Checked before the casts below, where a negative number would turn into a huge unsigned bound.
  // max_open_files may be 0; the other three start at 1.
  if (instructions <= 0 || memory <= 0 || depth <= 0 || files < 0) {
    return Error("the bounds of the awk processor must be positive");
  }
  limits.max_instructions = static_cast<uint64_t>(instructions);
  limits.max_memory = static_cast<size_t>(memory);
  // Larger values are lowered without an error so that they fit an int: a depth of 2,000,000
  // becomes 1,048,576, and open files stop at 65,536.
  limits.max_call_depth = static_cast<int>(std::min<int64_t>(depth, 1 << 20));
  limits.max_streams = static_cast<int>(std::min<int64_t>(files, 1 << 16));
  // Calls are compiled against the signatures of awkFunctionsMap, while a run uses the callables
  // of NewFunctionTable. The two have to describe the same functions, so change them together.
  Result<ProgramPtr> program = Compile(text, awkFunctionsMap());
  if (!program.ok()) return Errorf("failed to compile AWK program: %v", program.error().message());
  // Run relies on this check: it has no error branch for other names and would treat one as a
  // single space plus metadata. As it comes after Compile, a config with both mistakes reports the
  // program.
  if (codec != "none" && codec != "text" && codec != "json") {
    return Errorf("unrecognised codec: %v", codec);
  }
  return component::processor::NewAutoObservedProcessor(
      "awk", std::make_shared<awkProc>(codec, std::move(*program), mgr->Logger(), limits), mgr);
}

Error RegisterAWK(bundle::Environment& env) {
  pub::service::Environment plugins = pub::service::EnvironmentOver(env);
  docs::ComponentSpec proc = AWKProcessorSpec();
  // The lambda converts the public config and resources to the internal types, builds the
  // processor through newAWKProcFromConfig and adapts the result back to the public interface.
  // Errors in a config therefore appear when a processor is built, not at registration.
  return plugins.RegisterBatchProcessor(
      proc.Name, pub::service::SpecOf(proc),
      [](const pub::service::ParsedConfig& conf,
         pub::service::Resources res) -> Result<std::shared_ptr<pub::service::BatchProcessor>> {
        VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p,
                            newAWKProcFromConfig(pub::service::InternalConfig(conf),
                                                 pub::service::InternalManagement(res)));
        return pub::service::UnwrapInternalBatchProcessor(std::move(p));
      });
}

}  // namespace morva::impl::awk
