#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/docs/lint.h"
#include "morva/internal/impl/io/process_runner.h"
#include "morva/internal/impl/io/subprocess.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/message.h"
#include "morva/public/service/value.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::io {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// The program's name is taken from each message when it interpolates: outside data then picks
// what runs. The linter says so unless `allowed_commands` bounds the choice.
std::vector<docs::Lint> LintCommand(docs::LintContext&, int line, int, const value::Value& conf) {
  std::vector<docs::Lint> out;
  if (!conf.is(value::Kind::kObject)) return out;
  const value::Value* name = conf.Find("name");
  if (name == nullptr || !name->is(value::Kind::kString)) return out;
  if (name->str().view().find("${!") == std::string_view::npos) return out;
  const value::Value* allowed = conf.Find("allowed_commands");
  if (allowed != nullptr && allowed->is(value::Kind::kArray) && allowed->array().size() > 0) {
    return out;
  }
  out.push_back(docs::NewLintWarning(
      line, docs::LintCustom,
      "the command name is interpolated from message data, so messages choose the program "
      "that runs; list the programs allowed in allowed_commands"));
  return out;
}

std::string ArgText(const svc::Value& v) {
  if (std::optional<std::string> s = v.GetString()) return *s;
  Result<std::string> j = v.ToJSON();
  return j.ok() ? *j : std::string();
}

const char* TypeName(svc::Value::Type t) {
  switch (t) {
    case svc::Value::Type::kNull:
      return "null";
    case svc::Value::Type::kBool:
      return "bool";
    case svc::Value::Type::kInt:
    case svc::Value::Type::kFloat:
      return "number";
    case svc::Value::Type::kString:
      return "string";
    case svc::Value::Type::kBytes:
      return "bytes";
    case svc::Value::Type::kTimestamp:
      return "timestamp";
    case svc::Value::Type::kOther:
      return "other";
    case svc::Value::Type::kArray:
      return "array";
    case svc::Value::Type::kObject:
      return "object";
  }
  return "unknown";
}

class commandProc final : public svc::Processor {
 public:
  commandProc(svc::InterpolatedString name, std::shared_ptr<pub::tarquish::Executor> args,
              std::vector<std::string> allowed)
      : name_(std::move(name)), argsMapping_(std::move(args)), allowed_(std::move(allowed)) {}

  Task<Result<svc::MessageBatch>> Process(Context ctx, svc::Message m) override {
    Result<std::string> name = name_.TryString(m);
    if (!name.ok()) co_return vt::core::Errorf("name interpolation error: %w", name.error());
    if (!allowed_.empty() && std::find(allowed_.begin(), allowed_.end(), *name) == allowed_.end()) {
      co_return vt::core::Errorf("command %q is not one of allowed_commands", *name);
    }
    std::vector<std::string> args;
    if (argsMapping_) {
      Result<std::optional<svc::Message>> q = m.TarquishQuery(*argsMapping_);
      if (!q.ok()) co_return vt::core::Errorf("args mapping error: %w", q.error());
      if (!q->has_value()) {
        co_return vt::core::Errorf("args mapping error: %w",
                                   Error("the mapping deleted the message"));
      }
      Result<svc::Value> v = (*q)->AsStructured();
      if (!v.ok()) co_return vt::core::Errorf("args mapping error: %w", v.error());
      if (v->GetType() != svc::Value::Type::kArray) {
        co_return vt::core::Errorf(
            "args mapping result error: %w",
            vt::core::Errorf("expected array value, got %v", TypeName(v->GetType())));
      }
      for (size_t i = 0; i < v->Len(); ++i) {
        std::optional<svc::Value> item = v->At(i);
        args.push_back(item ? ArgText(*item) : std::string());
      }
    }
    ChildProcess::Options o;
    o.name = *name;
    o.args = std::move(args);
    Task<Result<RunResult>> run = RunToEnd(ctx, std::move(o), std::string(m.AsBytes()));
    Result<RunResult> r = co_await std::move(run);
    if (!r.ok()) co_return vt::core::Errorf("execution error: %w: %s", r.error(), "");
    if (!r->status.ok()) {
      co_return vt::core::Errorf("execution error: %w: %s", Error(r->status.Describe()), r->err);
    }
    svc::Message out = m.Copy();
    out.SetBytes(std::move(r->out));
    if (!r->err.empty()) out.MetaSet("command_stderr", r->err);
    svc::MessageBatch b;
    b.push_back(std::move(out));
    co_return b;
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  svc::InterpolatedString name_;
  std::shared_ptr<pub::tarquish::Executor> argsMapping_;
  std::vector<std::string> allowed_;
};

}  // namespace

svc::ConfigSpec CommandProcessorSpec() {
  svc::ConfigField name =
      svc::NewInterpolatedStringField("name").Description("The name of the command to execute.");
  svc::ConfigSpec s;
  s.Version("1.0.0")
      .Categories({"Integration"})
      .Summary("Executes a command for each message.")
      .Description(
          "The specified command is executed for each message processed, with the raw bytes of "
          "the message being fed into the stdin of the command process, and the resulting "
          "message having its contents replaced with the stdout of it.\n\n## Performance\n\n"
          "Since this processor executes a new process for each message performance will "
          "likely be an issue for high throughput streams. If this is the case then consider "
          "using the `subprocess` processor instead as it keeps the underlying process alive "
          "long term and uses codecs to insert and extract inputs and outputs to it via stdin "
          "and stdout.\n\n## Error handling\n\nIf a non-zero error code is returned by the "
          "command then an error containing the entirety of stderr (or a generic message if "
          "nothing is written) is set on the message. These failed messages will continue "
          "through the pipeline unchanged, but can be dropped or placed in a dead letter "
          "queue according to the error handling patterns. If the command is successful but "
          "stderr is written to then a metadata field `command_stderr` is populated with its "
          "contents.\n\nThe command runs without a shell, with the agent's environment less "
          "the variables that may hold its secrets (VELLUMTIDE_*, AWS_*, AZURE_* and any name "
          "containing TOKEN, SECRET, PASSWORD or KEY). A name interpolated from message data "
          "lets messages pick the program: list the programs allowed in `allowed_commands`.")
      .Example("Cron Scheduled Command",
               "This example uses a generate input to trigger a command on a cron schedule:",
               "input:\n  generate:\n    interval: '0,30 */2 * * *'\n    mapping: 'root = \"\"'\n"
               "pipeline:\n  processors:\n    - command:\n        name: df\n"
               "        args_mapping: '[ \"-h\" ]'\n")
      .Example("Dynamic Command Execution",
               "This example config takes structured messages of the form `{\"command\":\"echo\","
               "\"args\":[\"foo\"]}` and uses their contents to execute the contained command "
               "and arguments dynamically, replacing its contents with the command result "
               "printed to stdout:",
               "pipeline:\n  processors:\n    - command:\n        name: ${! this.command }\n"
               "        args_mapping: 'this.args'\n        allowed_commands: [ echo ]\n")
      .Fields({
          name,
          svc::NewTarquishField("args_mapping")
              .Description("An optional mapping that, when specified, should resolve into an "
                           "array of arguments to pass to the command. Command arguments are "
                           "expressed this way in order to support dynamic behaviour.")
              .Optional(),
          svc::NewStringListField("allowed_commands")
              .Description("The program names that may run; empty allows any. Set it when the "
                           "name is interpolated from message data.")
              .DefaultJSON("[]"),
      });
  docs::FieldSpec& root = s.impl()->spec.Config;
  root = root.LinterFunc(LintCommand);
  return s;
}

Result<std::shared_ptr<svc::Processor>> newCommandProcFromParsed(const svc::ParsedConfig& conf,
                                                                 svc::Resources) {
  VT_ASSIGN_OR_RETURN(svc::InterpolatedString name, svc::FieldInterpolatedString(conf, {"name"}));
  std::shared_ptr<pub::tarquish::Executor> args;
  if (conf.Contains({"args_mapping"})) {
    VT_ASSIGN_OR_RETURN(args, svc::FieldTarquish(conf, {"args_mapping"}));
  }
  VT_ASSIGN_OR_RETURN(std::vector<std::string> allowed, conf.FieldStringList({"allowed_commands"}));
  return std::shared_ptr<svc::Processor>(
      std::make_shared<commandProc>(std::move(name), std::move(args), std::move(allowed)));
}

}  // namespace morva::impl::io
