#pragma once

#include <memory>
#include <string>

#include "pkg/instrumentation/prom/metric.h"
#include "pkg/instrumentation/prom/registry.h"

namespace vt::instrumentation::prom {

// What an HTTP server writes back for one scrape.
struct ExpositionResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The scrape endpoint over one registry, free of any HTTP library: the server calls Serve for
// each GET and writes the response. Failures to gather answer 500 with the error text and are
// counted in metric_handler_errors_total{cause="gathering"}, registered in the same registry.
class ExpositionHandler {
 public:
  explicit ExpositionHandler(std::shared_ptr<Registry> reg);
  ExpositionResponse Serve() const;

 private:
  std::shared_ptr<Registry> reg_;
  std::shared_ptr<Counter> gathering_errors_;
};

}  // namespace vt::instrumentation::prom
