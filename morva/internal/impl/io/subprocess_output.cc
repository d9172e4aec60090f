#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/impl/io/process_runner.h"
#include "morva/internal/impl/io/subprocess.h"
#include "morva/public/service/errors.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::io {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Of a child's output, what the exit report keeps.
constexpr size_t kReportBytes = 64 * 1024;
// How long a child may take to exit once its input is closed before it is stopped.
constexpr vt::core::Duration kCloseGrace = std::chrono::seconds(5);

class subprocessWriter;

Task<void> ReportExit(std::shared_ptr<subprocessWriter> w, ChildPtr child);

class subprocessWriter final : public svc::BatchOutput,
                               public std::enable_shared_from_this<subprocessWriter> {
 public:
  svc::Logger log;
  std::string name;
  std::vector<std::string> args;
  vt::core::Clock* clock = nullptr;

  Task<Error> Connect(Context) override {
    {
      std::lock_guard lock(cmdMut_);
      if (child_) co_return Error();
    }
    ChildProcess::Options o;
    o.name = name;
    o.args = args;
    o.clock = clock;
    Result<ChildPtr> child = ChildProcess::Start(std::move(o));
    if (!child.ok()) {
      // A failed connection, so that the writer waits before it tries again: reported as
      // connected, the batch would find no child and the writer would start it again at once.
      log.Errorf("Process error: %v\n", child.error().message());
      co_return child.error();
    }
    {
      std::lock_guard lock(cmdMut_);
      child_ = *child;
    }
    vt::core::Spawn(ReportExit(shared_from_this(), *child));
    co_return Error();
  }

  Task<Error> WriteBatch(Context, svc::MessageBatch b) override {
    ChildPtr child;
    {
      std::lock_guard lock(cmdMut_);
      child = child_;
      if (child) writing_ = true;
    }
    if (!child) co_return component::ErrNotConnected();
    std::optional<svc::BatchError> batch_err;
    Error single;
    for (size_t i = 0; i < b.size(); ++i) {
      std::string line(b[i].AsBytes());
      line.push_back('\n');
      Task<Error> write = child->WriteStdin(std::move(line));
      Error err = co_await std::move(write);
      if (!err) continue;
      if (b.size() == 1) {
        single = err;
        break;
      }
      if (!batch_err) batch_err.emplace(b, err);
      batch_err->Failed(static_cast<int64_t>(i), err);
    }
    bool close_now = false;
    {
      std::lock_guard lock(cmdMut_);
      writing_ = false;
      close_now = close_pending_ && child_ == child;
      if (close_now) child_.reset();
    }
    if (close_now) {
      child->CloseStdin();
      child->TerminateAfter(kCloseGrace);
    }
    if (batch_err) co_return batch_err->ToError();
    co_return single;
  }

  Task<Error> Close(Context) override {
    ChildPtr child;
    bool writing = false;
    {
      std::lock_guard lock(cmdMut_);
      writing = writing_;
      if (writing) {
        close_pending_ = true;
        child = child_;
      } else {
        child = std::move(child_);
        child_.reset();
      }
    }
    if (!child) co_return Error();
    // A child that does not read holds a write: it is stopped rather than waited for. One
    // that does not exit once its input is closed is stopped after a grace.
    if (writing) {
      child->Terminate();
    } else {
      child->CloseStdin();
      child->TerminateAfter(kCloseGrace);
    }
    co_return Error();
  }

  void Detach(const ChildPtr& child) {
    std::lock_guard lock(cmdMut_);
    if (child_ == child && !writing_) {
      child->CloseStdin();
      child_.reset();
    } else if (child_ == child) {
      child_.reset();  // the write in flight fails on the closed pipe
    }
  }

 private:
  std::mutex cmdMut_;
  ChildPtr child_;
  bool writing_ = false;
  bool close_pending_ = false;
};

struct Captured {
  Result<std::string> text = std::string();
  vt::core::Event done;
};

Task<void> Capture(ChildPtr child, bool err_stream, std::shared_ptr<Captured> c) {
  Task<Result<std::string>> read = err_stream ? ReadStderrToEnd(child, kReportBytes, false)
                                              : ReadStdoutToEnd(child, kReportBytes, false);
  c->text = co_await std::move(read);
  c->done.Set();
}

Task<void> ReportExit(std::shared_ptr<subprocessWriter> w, ChildPtr child) {
  // Both pipes are drained as the child writes, so it never stalls on a full one.
  auto outc = std::make_shared<Captured>();
  auto errc = std::make_shared<Captured>();
  vt::core::Spawn(Capture(child, false, outc));
  vt::core::Spawn(Capture(child, true, errc));
  Task<ExitStatus> wait = child->Wait();
  ExitStatus st = co_await std::move(wait);
  // What the child left running in its group would hold the pipes open, and the output would
  // never learn that the command has to run again.
  child->Terminate();
  Task<Error> outs_done = vt::core::WaitEvent(outc->done);
  (void)co_await std::move(outs_done);
  Task<Error> errs_done = vt::core::WaitEvent(errc->done);
  (void)co_await std::move(errs_done);
  Result<std::string> out = outc->text;
  Result<std::string> err = errc->text;
  std::string out_text = out.ok() ? *out : std::string();
  std::string err_text = err.ok() ? *err : std::string();
  if (!out_text.empty()) {
    w->log.Debugf("Process exited with: %s\n", out_text);
  } else {
    w->log.Debug("Process exited");
  }
  if (!st.ok()) {
    if (!err_text.empty()) {
      w->log.Errorf("Process exited with error: %s\n", err_text);
    } else if (st.Code() != 0) {
      w->log.Errorf("Process exited with code %v: %v\n", st.Code(), st.Describe());
    }
  }
  w->Detach(child);
}

}  // namespace

svc::ConfigSpec SubprocessOutputSpec() {
  svc::ConfigSpec s;
  s.Beta()
      .Categories({"Utility"})
      .Summary(
          "Executes a command, runs it as a subprocess, and writes messages to it over "
          "stdin.")
      .Description(
          "Messages are written according to a specified codec. The process is expected to "
          "terminate gracefully when stdin is closed.\n\nIf the subprocess exits unexpectedly "
          "then the agent will log anything printed to stderr and will log the exit code, and "
          "will attempt to execute the command again until success.\n\nThe execution "
          "environment of the subprocess is the same as the agent's, less the variables that "
          "may hold its secrets (VELLUMTIDE_*, AWS_*, AZURE_* and any name containing TOKEN, "
          "SECRET, PASSWORD or KEY), and the current working directory is the agent's.")
      .Fields({
          svc::NewStringField("name").Description("The command to execute as a subprocess."),
          svc::NewStringListField("args")
              .Description("A list of arguments to provide the command.")
              .DefaultJSON("[]"),
          svc::NewStringEnumField("codec", {"lines"})
              .Description("The way in which messages should be written to the subprocess.")
              .Default("lines"),
      });
  return s;
}

Result<std::shared_ptr<svc::BatchOutput>> newSubprocessWriterFromParsed(
    const svc::ParsedConfig& conf, svc::Logger log, vt::core::Clock& clock) {
  auto w = std::make_shared<subprocessWriter>();
  w->clock = &clock;
  w->log = std::move(log);
  VT_ASSIGN_OR_RETURN(w->name, conf.FieldString({"name"}));
  VT_ASSIGN_OR_RETURN(w->args, conf.FieldStringList({"args"}));
  VT_ASSIGN_OR_RETURN(std::string codec, conf.FieldString({"codec"}));
  if (codec != "lines") return vt::core::Errorf("codec not recognised: %v", codec);
  return std::shared_ptr<svc::BatchOutput>(w);
}

}  // namespace morva::impl::io
