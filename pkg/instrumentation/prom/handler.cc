#include "pkg/instrumentation/prom/handler.h"

#include "pkg/instrumentation/prom/text_format.h"

namespace vt::instrumentation::prom {
namespace {

std::shared_ptr<Counter> ErrorCounter(Registry& reg, const char* cause) {
  Opts o;
  o.name = "metric_handler_errors_total";
  o.help = "Total number of internal errors encountered by the metrics handler.";
  o.const_labels = {{"cause", cause}};
  auto c = std::make_shared<Counter>(o);
  // A second handler over the same registry shares nothing but the exposed series; its own
  // counter is then not exposed, which is harmless.
  (void)reg.Register(c);
  return c;
}

}  // namespace

ExpositionHandler::ExpositionHandler(std::shared_ptr<Registry> reg)
    : reg_(std::move(reg)), gathering_errors_(ErrorCounter(*reg_, "gathering")) {}

ExpositionResponse ExpositionHandler::Serve() const {
  auto families = reg_->Gather();
  if (!families.ok()) {
    gathering_errors_->Inc();
    return {500, "text/plain; charset=utf-8",
            "An error has occurred while serving metrics:\n\n" + families.error().message() + "\n"};
  }
  return {200, kTextContentType, WriteTextFormat(*families)};
}

}  // namespace vt::instrumentation::prom
