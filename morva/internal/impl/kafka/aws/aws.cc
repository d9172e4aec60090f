/*
 * Builds an AWS_MSK_IAM mechanism in two stages: the session is resolved while the configuration
 * is read, and its keys are fetched by Retrieve when the mechanism authenticates.
 */
#include "morva/internal/impl/kafka/aws/aws.h"

#include <utility>

#include "morva/internal/impl/aws/session.h"
#include "morva/internal/impl/kafka/sasl.h"
#include "zolvane/pkg/sasl/aws/aws.h"

namespace morva::impl::kafka::aws {

namespace {

namespace msk = zolvane::sasl::aws;
using vt::core::Context;
using vt::core::Result;
using vt::core::Task;

// Both parameters are taken by value, so the coroutine frame owns them while it is suspended on
// the provider.
Task<Result<msk::Auth>> Retrieve(vt::blob::s3::CredentialsProviderPtr provider, Context ctx) {
  Result<vt::blob::s3::Credentials> c = co_await provider->Retrieve(ctx);
  if (!c.ok()) co_return c.error();
  msk::Auth a;
  a.AccessKey = c->access_key_id;
  a.SecretKey = c->secret_access_key;
  a.SessionToken = c->session_token;
  co_return a;
}

}  // namespace

Result<std::shared_ptr<const zolvane::sasl::Mechanism>> mskIAMFromConfig(
    const pub::service::ParsedConfig& entry) {
  VT_ASSIGN_OR_RETURN(impl::aws::Session s, impl::aws::GetSession(entry.Namespace({"aws"})));
  vt::blob::s3::CredentialsProviderPtr provider = s.credentials;
  // The provider is captured by value because the function outlives the local session.
  auto fn = [provider](Context ctx) { return Retrieve(provider, std::move(ctx)); };
  return msk::ManagedStreamingIAM(zolvane::sasl::Credentials<msk::Auth>::Awaited(std::move(fn)));
}

void RegisterMSKIAM() { AWSSASLFromConfigFn = mskIAMFromConfig; }

}  // namespace morva::impl::kafka::aws
