/*
 * Hands the environment a config spec and a constructor callback for the input and for the batch
 * output, so that each component is built from parsed config only when its callback runs.
 */
#include "morva/internal/impl/cassandra/register.h"

#include "morva/internal/impl/cassandra/components.h"
#include "morva/public/service/fields.h"

namespace morva::impl::cassandra {

using vt::core::Result;

vt::core::Error RegisterCassandra(service::Environment& env) {
  VT_RETURN_IF_ERROR(env.RegisterInput(
      "cassandra", inputConfigSpec(),
      [](const service::ParsedConfig& conf, service::Resources)
          -> Result<std::shared_ptr<service::Input>> { return newCassandraInput(conf); }));
  return env.RegisterBatchOutput(
      "cassandra", outputSpec(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<service::BatchOutputWithPolicy> {
        // The limit and the batching policy are read before the writer is made, so a bad field
        // returns its error without constructing one.
        VT_ASSIGN_OR_RETURN(int mif, service::FieldMaxInFlight(conf));
        VT_ASSIGN_OR_RETURN(service::BatchPolicy policy,
                            service::FieldBatchPolicy(conf, {"batching"}));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<service::BatchOutput> out,
                            newCassandraWriter(conf, res));
        return service::BatchOutputWithPolicy{std::move(out), std::move(policy), mif};
      });
}

}  // namespace morva::impl::cassandra
