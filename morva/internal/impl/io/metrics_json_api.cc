/*
 * Serves the metrics held in a local store as one JSON object over HTTP. The exporter hands out a
 * handler, and each request makes that handler call JSONAPIDocument, which reads the store's
 * counters and timings afresh and encodes them. Nothing is kept between requests.
 */
#include "morva/internal/impl/io/metrics_json_api.h"

#include <map>
#include <utility>

#include "morva/internal/impl/pure/metrics_local.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"

namespace morva::impl::io {

namespace {

namespace metrics = component::metrics;
using vt::core::Result;

class jsonAPIMetrics final : public pure::localExporter {
 public:
  using localExporter::localExporter;

  std::optional<vt::xhttp::Handler> HandlerFunc() override {
    // The handler captures its own shared pointer and not the exporter, so the store stays alive
    // for as long as the handler does, even if the exporter is destroyed first.
    std::shared_ptr<metrics::Local> local = local_;
    return vt::xhttp::Handler(
        [local](const vt::core::Context&,
                const vt::xhttp::Request&) -> vt::core::Task<vt::xhttp::Response> {
          Result<std::string> doc = JSONAPIDocument(*local);
          // An encoding failure becomes a 500 response with the error text as its body.
          if (!doc.ok()) co_return vt::xhttp::TextResponse(500, doc.error().message());
          vt::xhttp::Response r;
          r.status = 200;
          r.header.Set("Content-Type", "application/json");
          r.body = std::move(*doc);
          co_return r;
        });
  }
  // Nothing is buffered or pushed here, so closing has no work to do and reports success.
  vt::core::Error Close(vt::core::Context) override { return vt::core::Error(); }
};

}  // namespace

docs::ComponentSpec JSONAPIMetricsSpec() {
  docs::ComponentSpec s;
  s.Name = "json_api";
  s.Type = std::string(docs::TypeMetrics);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Summary =
      "Serves metrics as JSON object with the service wide HTTP service at the endpoints "
      "`/stats` and `/metrics`.";
  s.Description =
      "This metrics type is useful for debugging as it provides a human readable format that "
      "you can parse with tools such as `jq`";
  s.Config = docs::FieldObject("", "").HasDefault(value::Value::MakeObject());
  return s;
}

std::shared_ptr<pub::service::MetricsExporter> NewJSONAPIMetrics(
    std::shared_ptr<metrics::Local> local) {
  return std::make_shared<jsonAPIMetrics>(std::move(local));
}

Result<std::string> JSONAPIDocument(metrics::Local& local) {
  value::Object doc;
  std::map<std::string, int64_t> counters = local.GetCounters();
  for (const auto& [path, v] : counters) doc[value::Bytes(path)] = value::Value::Int(v);
  std::map<std::string, metrics::TimerSnapshot> timings = local.GetTimings();
  // Timings are written after counters under the same keys, so a path present in both ends up with
  // the timing object: a counter of 3 at `x` gives way to the p50, p90 and p99 of `x`.
  for (const auto& [path, snap] : timings) {
    // The results are read back by position, so p[0] belongs to 0.5, p[1] to 0.9 and p[2] to 0.99;
    // reordering this list would mislabel them.
    std::vector<double> p = snap.Percentiles({0.5, 0.9, 0.99});
    value::Object t;
    t[value::Bytes("p50")] = value::Value::Float(p[0]);
    t[value::Bytes("p90")] = value::Value::Float(p[1]);
    t[value::Bytes("p99")] = value::Value::Float(p[2]);
    doc[value::Bytes(path)] = value::Value::MakeObject(std::move(t));
  }
  value::EncodeOptions opts;
  opts.escape_html = true;
  return value::EncodeJSON(value::Value::MakeObject(std::move(doc)), opts);
}

}  // namespace morva::impl::io
