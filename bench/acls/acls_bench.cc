// Cost of one warm ACL decision: cluster, superuser and three tree lookups answered from the
// caches, then the literal and prefixed phases over a principal's tree of N bindings.

#include <benchmark/benchmark.h>

#include "pkg/acls/authorizer.h"
#include "pkg/core/executor.h"

namespace vt::acls {
namespace {

// Stands in for the control plane with canned answers. Both caches built in BM_AuthorizeWarm load
// through one fetcher over this object, so a cache miss costs a coroutine call and a copy of the
// response, with no network in the figures.
class FixedControlPlane final : public AclsControlPlane {
 public:
  explicit FixedControlPlane(int n) {
    for (int i = 0; i < n; ++i) {
      streampb::ACL a;
      a.set_resource_type(streampb::ACL::TOPIC);
      a.set_resource_name("topic-" + std::to_string(i));
      // Even indexes become literal bindings and odd ones prefixed, so both phases have n/2
      // entries to search when n is even.
      a.set_pattern_type(i % 2 == 0 ? streampb::ACL::LITERAL : streampb::ACL::PREFIXED);
      a.set_principal("User:bench");
      a.set_host("*");
      a.set_operation(streampb::ACL::READ);
      a.set_permission_type(streampb::ACL::ALLOW);
      *resp_.add_acls() = a;
    }
  }
  core::Task<core::Result<streampb::ListACLsResponse>> ListACLs(
      core::Context, const streampb::ListACLsRequest& req) override {
    // Lookups for other principals get an empty list, so all n bindings belong to the one
    // principal.
    if (req.principal() == "User:bench") co_return resp_;
    co_return streampb::ListACLsResponse();
  }
  core::Task<core::Result<streampb::ListClusterSuperusersResponse>> ListClusterSuperusers(
      core::Context, const streampb::ListClusterSuperusersRequest&) override {
    // With no superusers listed, the decision has to come from the bindings.
    co_return streampb::ListClusterSuperusersResponse();
  }

 private:
  streampb::ListACLsResponse resp_;
};

class EnabledCluster final : public ClusterCache {
 public:
  EnabledCluster() {
    auto d = std::make_shared<streampb::DescribeClusterResponse>();
    // operator[] on the protobuf map inserts the missing entry, which is then filled in place.
    auto& v = (*d->mutable_configuration()
                    ->mutable_configuration())[streampb::ClusterConfiguration::ACLS_ENABLED];
    v.set_value_type(streampb::ConfigurationValue::BOOL);
    v.set_bool_value(true);
    d_ = d;
  }
  core::Task<core::Result<std::shared_ptr<const streampb::DescribeClusterResponse>>> Get(
      core::Context, ids::RSMID, ids::VirtualClusterID,
      instrumentation::RequestAttributes) override {
    // Hands out another reference to the same immutable message, whatever cluster is asked for.
    co_return d_;
  }

 private:
  std::shared_ptr<const streampb::DescribeClusterResponse> d_;
};

// The coroutine owns its copies of authz, rc and op, but state is a reference and must outlive it.
core::Task<void> Loop(benchmark::State& state, std::shared_ptr<AclAuthorizer> authz,
                      AuthorizableRequestContext rc, Operation op) {
  instrumentation::Scope scope(logging::Logger(), nullptr, nullptr);
  for (auto _ : state) {
    AuthorizeResult r = co_await authz->Authorize(core::Context::Background(), scope, rc, op);
    benchmark::DoNotOptimize(r.authorized);
  }
}

void BM_AuthorizeWarm(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  instrumentation::Scope scope(logging::Logger(), nullptr, nullptr);
  auto fetcher = std::make_shared<ACLsCacheDataFetcher>(std::make_shared<FixedControlPlane>(n));
  cache::LoadingCacheOptions opts;
  auto authz = NewAclAuthorizerInMemory(scope, NewAclCache(scope, fetcher, opts),
                                        std::make_shared<EnabledCluster>(),
                                        NewSuperusersCache(scope, fetcher, opts));
  AuthorizableRequestContext rc;
  rc.SASLCredentialsUsername = "bench";
  rc.KafkaPrincipal = "User:bench";
  rc.ClientAddress = "10.0.0.1";
  rc.VirtualClusterID = ids::VirtualClusterID("vci_bench");
  // No literal binding equals this name. For n = 10 it is "topic-9-x", allowed by the prefixed
  // binding "topic-9"; an odd n would make the last binding literal.
  Operation op{
      {ResourceType::kTopic, "topic-" + std::to_string(n - 1) + "-x", PatternType::kLiteral},
      OperationType::kRead};
  core::RunSync(Loop(state, authz, rc, op));
}
// Wall time also counts work done off the benchmark's own thread. Keep the sizes even.
BENCHMARK(BM_AuthorizeWarm)->Arg(10)->Arg(1000)->Arg(100000)->UseRealTime();

}  // namespace
}  // namespace vt::acls

BENCHMARK_MAIN();
