#include "morva/tools/morva/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/component/output/batcher/batcher.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/tools/morva/dynamic_probe.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::tools {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

Error Errno(std::string_view what, const std::string& path) {
  return vt::core::Errorf("%v %v: %v", what, path, std::strerror(errno));
}

// An append-only file that is synced after each write.
class SyncedFile {
 public:
  explicit SyncedFile(std::string path) : path_(std::move(path)) {}
  ~SyncedFile() { Close(); }

  Error Open() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) return Error();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return Errno("cannot open", path_);
    return Error();
  }
  Error Append(const std::string& data) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return component::ErrNotConnected();
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("cannot write", path_);
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd_) != 0) return Errno("cannot sync", path_);
    return Error();
  }
  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  const std::string path_;
  std::mutex mu_;
  int fd_ = -1;
};

class Recorder final : public component::output::AsyncSink {
 public:
  Recorder(std::string path, std::string acks_path)
      : lines_(std::make_shared<SyncedFile>(std::move(path))),
        acks_(acks_path.empty() ? nullptr : std::make_shared<SyncedFile>(std::move(acks_path))) {}

  Task<Error> Connect(Context) override {
    auto open = [lines = lines_, acks = acks_]() -> Error {
      Error e = lines->Open();
      if (!e && acks) e = acks->Open();
      return e;
    };
    co_return co_await vt::core::RunBlocking(std::move(open));
  }

  Task<Error> WriteBatch(Context, message::Batch batch) override {
    std::string data;
    for (size_t i = 0; i < batch.Len(); ++i) {
      Result<value::Bytes> b = batch.At(i).AsBytesChecked();
      if (!b.ok()) co_return b.error();
      data.append(b->view());
      data.push_back('\n');
    }
    std::string count = std::to_string(batch.Len()) + "\n";
    auto append = [lines = lines_, acks = acks_, data = std::move(data),
                   count = std::move(count)]() -> Error {
      Error e = lines->Append(data);
      if (!e && acks) e = acks->Append(count);
      return e;
    };
    co_return co_await vt::core::RunBlocking(std::move(append));
  }

  Task<Error> Close(Context) override {
    auto close = [lines = lines_, acks = acks_]() -> Error {
      lines->Close();
      if (acks) acks->Close();
      return Error();
    };
    co_return co_await vt::core::RunBlocking(std::move(close));
  }

 private:
  std::shared_ptr<SyncedFile> lines_;
  std::shared_ptr<SyncedFile> acks_;
};

}  // namespace

docs::ComponentSpec RecorderOutputSpec() {
  docs::ComponentSpec s;
  s.Name = "recorder";
  s.Type = std::string(docs::TypeOutput);
  s.Status = std::string(docs::StatusExperimental);
  s.Categories = {"Testing"};
  s.Summary =
      "Appends each message as one line to a file, synced before the message is acknowledged.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("path", "The file the message lines are appended to."),
      docs::FieldString("acks_path",
                        "A file to which each acknowledged batch appends the number of its "
                        "messages; empty for none.")
          .HasDefault(value::Value::String("")),
      docs::FieldInt("max_in_flight", "The number of batches written at once.")
          .HasDefault(value::Value::Int(1)),
      batch::policy::FieldSpec(),
  });
  return s;
}

Result<component::output::StreamedPtr> NewRecorderOutput(const docs::ParsedConfig& conf,
                                                         component::ObservabilityPtr obs,
                                                         tarquish::EnvironmentPtr mapping_env) {
  VT_ASSIGN_OR_RETURN(std::string path, conf.FieldString({"path"}));
  VT_ASSIGN_OR_RETURN(std::string acks_path, conf.FieldString({"acks_path"}));
  VT_ASSIGN_OR_RETURN(int64_t max_in_flight, conf.FieldInt({"max_in_flight"}));
  if (path.empty()) return Error("a recorder needs a path");
  if (max_in_flight < 1) return Error("max_in_flight must be at least 1");
  batch::policy::Config batching;
  if (conf.Contains({"batching"})) {
    VT_ASSIGN_OR_RETURN(batching, batch::policy::FromParsed(conf.Namespace({"batching"})));
    if (!batching.Processors.empty()) return Error("the recorder's batching runs no processors");
  }
  component::output::StreamedPtr writer = component::output::NewAsyncWriter(
      "recorder", static_cast<int>(max_in_flight),
      std::make_shared<Recorder>(std::move(path), std::move(acks_path)), obs);
  batch::policy::Deps deps;
  deps.logger = obs->Logger();
  deps.metrics = obs->Metrics();
  deps.mapping_env = std::move(mapping_env);
  return component::output::batcher::NewFromConfig(batching, std::move(writer), std::move(deps));
}

vt::core::Error RegisterTestComponents(bundle::Environment& env) {
  VT_RETURN_IF_ERROR(env.processors->Add(
      [](const component::processor::Config& conf,
         bundle::NewManagementPtr mgr) -> Result<component::processor::V1Ptr> {
        VT_ASSIGN_OR_RETURN(
            docs::ParsedConfig pc,
            docs::ParseComponentConfig(DynamicProbeProcessorSpec().Config, conf.Plugin));
        return NewDynamicProbeProcessor(pc, *mgr);
      },
      DynamicProbeProcessorSpec()));
  return env.outputs->Add(
      [](const component::output::Config& conf, bundle::NewManagementPtr mgr,
         bundle::PipelineConstructors pipelines) -> Result<component::output::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(RecorderOutputSpec().Config, conf.Plugin));
        return impl::pure::WithOutputProcessors(NewRecorderOutput(pc, mgr, mgr->TarquEnvironment()),
                                                conf, mgr, std::move(pipelines));
      },
      RecorderOutputSpec());
}

}  // namespace morva::tools
