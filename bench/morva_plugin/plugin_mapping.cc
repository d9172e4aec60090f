/*
 * Registers a batch processor that runs one parsed Tarquish mapping over the messages of each
 * batch. The factory given to RegisterPluginMapping parses the mapping from the configuration and
 * hands the executor, with a logger, to a new processor object. ProcessBatch then collects results
 * in a second batch while the input batch stays in place for the queries still to come.
 */
#include "bench/morva_plugin/plugin_mapping.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "morva/public/service/interpolated.h"
#include "morva/public/service/message.h"
#include "morva/public/tarquish/executor.h"

namespace bench {

namespace {

namespace service = morva::pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

class pluginMapping final : public service::BatchProcessor {
 public:
  pluginMapping(std::shared_ptr<morva::pub::tarquish::Executor> exec, service::Logger log)
      : exec_(std::move(exec)), log_(std::move(log)) {}

  Task<Result<std::vector<service::MessageBatch>>> ProcessBatch(Context,
                                                                service::MessageBatch b) override {
    service::MessageBatch out;
    out.reserve(b.size());
    for (size_t i = 0; i < b.size(); i++) {
      // The query takes an index into the whole batch, so b must keep its size and order here. If
      // the second of three messages is deleted, out holds the results of indexes 0 and 2.
      Result<std::optional<service::Message>> r = b.TarquishQuery(static_cast<int64_t>(i), *exec_);
      if (!r.ok()) {
        b[i].SetError(r.error());
        log_.Errorf("%v", r.error().message());
        // Copied rather than moved, because later queries still run against b.
        out.push_back(b[i]);
      } else if (r->has_value()) {
        out.push_back(std::move(**r));
      }
    }
    std::vector<service::MessageBatch> batches;
    // With nothing left, the list itself is empty instead of holding an empty batch.
    if (!out.empty()) batches.push_back(std::move(out));
    co_return batches;
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  std::shared_ptr<morva::pub::tarquish::Executor> exec_;
  service::Logger log_;
};

}  // namespace

Error RegisterPluginMapping(service::Environment& env) {
  service::ConfigSpec spec;
  spec.Stable()
      .Categories({"Mapping"})
      .Summary("The mapping processor as a plug-in.")
      .Field(service::NewTarquishField(""));
  return env.RegisterBatchProcessor(
      "plugin_mapping", spec,
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<std::shared_ptr<service::BatchProcessor>> {
        // An error from the mapping field returns here, before a processor is made.
        VT_ASSIGN_OR_RETURN(std::shared_ptr<morva::pub::tarquish::Executor> exec,
                            service::FieldTarquish(conf, {}));
        return std::shared_ptr<service::BatchProcessor>(
            std::make_shared<pluginMapping>(std::move(exec), res.GetLogger()));
      });
}

}  // namespace bench
