/*
 * Turns the agent's registry settings into a validator for produced records. The settings pass
 * through a checked copy that yields client options; these feed an HTTP transport, a REST client
 * and then a validator cache, which an adapter presents to the produce path. An unset registry URL
 * travels up as a successful result holding a null pointer, so callers test for an error first and
 * for null second.
 */
#include "services/agent/agent/schema_validation.h"

#include "pkg/kafka/schemaregistry/external_config.h"
#include "pkg/schemaregistry/cache/validator_cache.h"
#include "pkg/schemaregistry/client/registry_client.h"
#include "pkg/schemaregistry/schema_registry.h"
#include "pkg/xhttp/client.h"

namespace vt::agent {
namespace sr = schemaregistry;
namespace {

// Holds no state of its own beyond the shared cache, so several validators can be built over one
// cache.
class RegistrySchemaValidator final : public kafka::agent::produce::SchemaValidator {
 public:
  explicit RegistrySchemaValidator(std::shared_ptr<sr::cache::SchemaRegistryCache> cache)
      : cache_(std::move(cache)) {}

  core::Task<kafka::agent::produce::SchemaValidation> ValidateRecord(
      core::Context ctx, std::string subject_name_strategy, std::string topic, bool is_key,
      std::string bytes) override {
    // The lookup is taken from the cache anew for each record and handed to the validation, which
    // gets its validators through it.
    sr::GetValidatorFunc lookup = cache_->Lookup();
    sr::ValidateRecordOutcome out =
        co_await sr::ValidateRecord(std::move(ctx), std::move(subject_name_strategy),
                                    std::move(topic), is_key, std::move(lookup), bytes);
    kafka::agent::produce::SchemaValidation v;
    v.Outcome = std::string(out.Result);
    v.Err = std::move(out.Err);
    v.Subject = std::move(out.Subject);
    co_return v;
  }

 private:
  std::shared_ptr<sr::cache::SchemaRegistryCache> cache_;
};

}  // namespace

std::shared_ptr<kafka::agent::produce::SchemaValidator> NewRegistrySchemaValidator(
    std::shared_ptr<sr::cache::SchemaRegistryCache> cache) {
  return std::make_shared<RegistrySchemaValidator>(std::move(cache));
}

core::Result<std::shared_ptr<kafka::agent::produce::SchemaValidator>> NewSchemaValidator(
    const ExternalSchemaRegistryConfig& cfg, const instrumentation::Scope& scope) {
  using Out = std::shared_ptr<kafka::agent::produce::SchemaValidator>;
  auto cache = NewSchemaRegistryCacheFor(cfg, scope);
  if (!cache.ok()) return cache.error();
  // Null here means no registry URL, which is logged and passed on as success; a failed setup has
  // already returned above.
  if (!*cache) {
    scope.Logger().Info(core::Context::Background(),
                        "schema validation is unavailable: no schema registry is configured");
    return Out();
  }
  return NewRegistrySchemaValidator(std::move(*cache));
}

core::Result<std::shared_ptr<sr::cache::SchemaRegistryCache>> NewSchemaRegistryCacheFor(
    const ExternalSchemaRegistryConfig& cfg, const instrumentation::Scope& scope) {
  using Out = std::shared_ptr<sr::cache::SchemaRegistryCache>;
  // Tested before anything else, so with an empty URL the remaining registry settings are not
  // checked at all.
  if (cfg.SchemaRegistryURL.empty()) return Out();
  kafka::schemaregistry::ExternalSchemaRegistryConfig checked;
  checked.SchemaRegistryURL = cfg.SchemaRegistryURL;
  checked.TLSState = cfg.TLSState;
  checked.Username = cfg.Username;
  checked.Password = cfg.Password;
  // Contradictory settings surface here, before any transport or client is built.
  auto options = checked.ToSchemaRegistryClient();
  if (!options.ok()) {
    return core::Errorf("error creating schema registry client: %w", options.error());
  }

  std::optional<xhttp::TLSClientConfig> tls;
  // The certificate and key paths come straight from `cfg`, but count only when the checked
  // options ask for TLS; otherwise `tls` stays empty and the paths are ignored.
  if ((*options)->Options().TLSConfig) {
    tls = xhttp::TLSClientConfig{cfg.TLSCAFile, cfg.TLSCertFile, cfg.TLSKeyFile};
  }
  auto http = xhttp::NewDefaultClientFromTransport(xhttp::NewDefaultTransport(tls), {});
  sr::client::RESTClientOptions rest;
  rest.URL = (*options)->Options().URLs.front();
  if (const auto& auth = (*options)->Options().Auth) {
    rest.BasicAuth = std::make_pair(auth->Username, auth->Password);
  }
  auto client = sr::client::NewRESTClient(std::move(rest), std::move(http));
  if (!client.ok())
    return core::Errorf("error creating schema registry client: %w", client.error());
  sr::ValidationLimits limits;
  // Zero or a negative value keeps the default limit: 5000 gives 5000 steps, 0 leaves `maxSteps`
  // as constructed. The byte limit below is passed on unchanged, zero included.
  if (cfg.ValidationMaxSteps > 0) limits.maxSteps = cfg.ValidationMaxSteps;
  return sr::cache::NewSchemaRegistryCache(scope, std::move(*client), core::SystemClock(),
                                           cfg.CacheMaxBytes, limits);
}

}  // namespace vt::agent
