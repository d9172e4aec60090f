/*
 * Declares the configuration fields shared by batching AWS outputs and reads them back into a
 * BatchOutputBase. The field names form a contract between the two halves: a name declared in
 * BatchOutputFields must be the one looked up in BatchOutputBaseFromParsed. The filled base is
 * finally consumed to pair an output with its batching settings.
 */
#include "morva/internal/impl/aws/batch_output.h"

#include <chrono>
#include <utility>

#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/public/service/fields.h"

namespace morva::impl::aws {

namespace svc = pub::service;
using vt::core::Result;

// The retry default and its description are parameters, so each caller can set its own while the
// other fields stay the same.
std::vector<svc::ConfigField> BatchOutputFields(int64_t max_retries_default,
                                                const std::string& max_retries_description) {
  std::vector<svc::ConfigField> fields{svc::NewOutputMaxInFlightField(),
                                       svc::NewBatchPolicyField("batching")};
  for (const svc::ConfigField& f : config::SessionFields()) fields.push_back(f);
  fields.push_back(svc::NewIntField("max_retries")
                       .Description(max_retries_description)
                       .Default(max_retries_default)
                       .Advanced());
  fields.push_back(
      svc::NewBackOffField("backoff", false,
                           svc::BackOffDefaults{std::chrono::seconds(1), std::chrono::seconds(5),
                                                std::chrono::seconds(30)})
          .Advanced());
  return fields;
}

Result<BatchOutputBase> BatchOutputBaseFromParsed(const svc::ParsedConfig& conf) {
  BatchOutputBase b;
  VT_ASSIGN_OR_RETURN(b.maxInFlight, svc::FieldMaxInFlight(conf));
  VT_ASSIGN_OR_RETURN(b.policy, svc::FieldBatchPolicy(conf, {"batching"}));
  VT_ASSIGN_OR_RETURN(b.session, GetSession(conf));
  VT_ASSIGN_OR_RETURN(b.maxRetries, conf.FieldInt({"max_retries"}));
  VT_ASSIGN_OR_RETURN(svc::BackOff boff, svc::FieldBackOff(conf, {"backoff"}));
  (void)boff;
  return b;
}

// Callable only on an rvalue because it moves the policy out, leaving the base spent. Just the
// policy and maxInFlight go into the result; session and maxRetries are not passed on here, so
// take them from the base separately.
svc::BatchOutputWithPolicy BatchOutputBase::Batched(std::shared_ptr<svc::BatchOutput> out) && {
  return svc::BatchOutputWithPolicy{std::move(out), std::move(policy), maxInFlight};
}

}  // namespace morva::impl::aws
