#include "morva/tools/morva/dynamic_probe.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "morva/internal/api/dynamic.h"

namespace morva::tools {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// The file the callbacks' lines go to; one line at a time.
class CallLog {
 public:
  explicit CallLog(std::string path) : path_(std::move(path)) {}
  Error Append(const std::string& line) {
    std::lock_guard lock(mu_);
    std::ofstream f(path_, std::ios::app);
    f << line << '\n';
    f.flush();
    if (!f) return Error("failed to append to " + path_);
    return Error();
  }

 private:
  std::mutex mu_;
  std::string path_;
};

Task<Error> Done(Error e) { co_return e; }

class DynamicProbe final : public component::processor::V1 {
 public:
  explicit DynamicProbe(std::shared_ptr<api::Dynamic> d) : dynamic_(std::move(d)) {}
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<std::vector<message::Batch>>> ProcessBatch(Context, message::Batch b) override {
    std::vector<message::Batch> out;
    out.push_back(std::move(b));
    co_return out;
  }

 private:
  // Held for as long as the processor lives; the callbacks only point to it.
  std::shared_ptr<api::Dynamic> dynamic_;
};

}  // namespace

docs::ComponentSpec DynamicProbeProcessorSpec() {
  docs::ComponentSpec s;
  s.Name = "dynamic_probe";
  s.Type = std::string(docs::TypeProcessor);
  s.Status = std::string(docs::StatusExperimental);
  s.Categories = {"Testing"};
  s.Summary =
      "Passes messages on and mounts dynamic input endpoints whose callbacks only record their "
      "calls.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("prefix", "The path the endpoints are mounted under.")
          .HasDefault(value::Value::String("")),
      docs::FieldString("calls_path", "The file each update and delete call appends a line to."),
  });
  return s;
}

Result<component::processor::V1Ptr> NewDynamicProbeProcessor(const docs::ParsedConfig& conf,
                                                             const bundle::NewManagement& mgr) {
  VT_ASSIGN_OR_RETURN(std::string prefix, conf.FieldString({"prefix"}));
  VT_ASSIGN_OR_RETURN(std::string calls_path, conf.FieldString({"calls_path"}));
  auto calls = std::make_shared<CallLog>(std::move(calls_path));
  auto d = std::make_shared<api::Dynamic>();
  std::weak_ptr<api::Dynamic> weak = d;
  d->OnUpdate([calls, weak](Context, std::string id, std::string config) {
    Error e = calls->Append("update " + id);
    if (std::shared_ptr<api::Dynamic> alive = weak.lock(); alive && !e) {
      alive->Started(id, std::move(config));
    }
    return Done(std::move(e));
  });
  d->OnDelete([calls, weak](Context, std::string id) {
    Error e = calls->Append("delete " + id);
    if (std::shared_ptr<api::Dynamic> alive = weak.lock(); alive && !e) alive->Stopped(id);
    return Done(std::move(e));
  });
  api::MountDynamic(
      *d, prefix, api::DynamicKind::kInputs,
      [&mgr](const std::string& path, const std::string& description, vt::xhttp::Handler handler) {
        mgr.RegisterPrivilegedEndpoint(path, description, std::move(handler));
      });
  return component::processor::V1Ptr(std::make_shared<DynamicProbe>(std::move(d)));
}

}  // namespace morva::tools
