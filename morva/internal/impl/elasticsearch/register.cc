/*
 * Makes both search outputs available to a stream environment by name, pairing each specification
 * with a constructor that also reads the batching settings.
 */
#include "morva/internal/impl/elasticsearch/outputs.h"
#include "morva/public/service/fields.h"

namespace morva::impl::elasticsearch {

namespace svc = pub::service;
using vt::core::Result;

namespace {

// Reads `max_in_flight` and `batching`, then builds the output; no layer resends rejected
// messages on its own.
template <class Make>
svc::BatchOutputConstructor Constructor(Make make) {
  // The factory is captured by value because the returned constructor outlives this call. The
  // settings are read first, so a bad batching block fails before an output is built.
  return [make](const svc::ParsedConfig& conf,
                svc::Resources res) -> Result<svc::BatchOutputWithPolicy> {
    VT_ASSIGN_OR_RETURN(int maxInFlight, svc::FieldMaxInFlight(conf));
    VT_ASSIGN_OR_RETURN(svc::BatchPolicy policy, svc::FieldBatchPolicy(conf, {"batching"}));
    VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchOutput> out, make(conf, res));
    svc::BatchOutputWithPolicy o;
    o.output = std::move(out);
    o.policy = std::move(policy);
    o.maxInFlight = maxInFlight;
    return o;
  };
}

}  // namespace

vt::core::Error RegisterElasticsearch(svc::Environment& env) {
  // A failure here returns at once, and the second output is then not registered.
  if (vt::core::Error err =
          env.RegisterBatchOutput("elasticsearch", ElasticsearchOutputSpec(),
                                  Constructor([](const svc::ParsedConfig& c, svc::Resources r) {
                                    return NewElasticsearchOutput(c, std::move(r));
                                  }))) {
    return err;
  }
  // The lambda adapts the factory to the two arguments that Constructor passes.
  return env.RegisterBatchOutput("opensearch", OpenSearchOutputSpec(),
                                 Constructor([](const svc::ParsedConfig& c, svc::Resources r) {
                                   return NewOpenSearchOutput(c, std::move(r));
                                 }));
}

}  // namespace morva::impl::elasticsearch
