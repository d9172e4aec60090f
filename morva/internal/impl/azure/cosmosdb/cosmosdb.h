#pragma once

// The `azure_cosmosdb` input, output and processor and what they share: the fields locating one
// container, its REST client (master-key or token authorisation), the operation settings, one
// message batch as one transactional batch, and the typing of partition-key values.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/impl/azure/storage.h"
#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/value.h"

namespace morva::pub::tarquish {
class Executor;
}

namespace morva::impl::azure::cosmosdb {

namespace svc = pub::service;

// One partition-key component: null, text, number or boolean, as JSON text ("null", "\"a\"",
// "41", "true").
struct PartitionKey {
  std::string json = "null";
};

// The value a mapping produced as a partition key; "unsupported partition key type: %T".
vt::core::Result<PartitionKey> GetTypedPartitionKeyValue(const std::optional<svc::Value>& v);

struct BatchResult {
  int32_t status = 0;
  float charge = 0;
  std::string body;  // the document, when the service returned one
};
struct BatchResponse {
  std::string activity_id;
  float charge = 0;
  bool success = false;
  std::vector<BatchResult> results;
};
struct QueryPage {
  std::vector<std::string> items;
  std::string activity_id;
  float charge = 0;
  std::string continuation;
};

// The REST client of one container.
class ContainerClient {
 public:
  struct Settings {
    std::string origin;  // scheme://host[:port]
    std::string key;     // decoded master key; empty with a token
    std::shared_ptr<TokenSource> token;
    std::string database, container;
    std::shared_ptr<vt::xhttp::Client> http;
    vt::core::Clock* clock = &vt::core::SystemClock();
    vt::core::Duration request_timeout = std::chrono::seconds(60);
  };
  explicit ContainerClient(Settings s);

  // One transactional batch; `ops` is the JSON array of operations.
  vt::core::Task<vt::core::Result<BatchResponse>> ExecuteBatch(vt::core::Context ctx,
                                                               PartitionKey pk, std::string ops,
                                                               bool content_response);
  // One page of a query within a partition; an empty continuation asks for the first.
  vt::core::Task<vt::core::Result<QueryPage>> QueryItems(vt::core::Context ctx, PartitionKey pk,
                                                         std::string query_json, int32_t max_items,
                                                         std::string continuation);
  const Settings& Config() const { return s_; }

 private:
  vt::core::Task<vt::core::Result<vt::xhttp::Response>> Post(vt::core::Context ctx,
                                                             vt::xhttp::Header h, std::string body);
  Settings s_;
};

// The master-key authorisation of a request: the header value (URL-encoded).
std::string MasterKeyAuthorization(const std::string& key, const std::string& verb,
                                   const std::string& resource_type,
                                   const std::string& resource_link, const std::string& date);

struct PatchOperation {
  std::string op;  // "Add", "Increment", "Remove", "Replace", "Set"
  svc::InterpolatedString path{nullptr};
  std::shared_ptr<pub::tarquish::Executor> value;
};

struct CRUDConfig {
  std::shared_ptr<pub::tarquish::Executor> partition_keys;
  std::string operation = "Create";
  bool auto_id = true;
  std::optional<svc::InterpolatedString> item_id;
  std::optional<svc::InterpolatedString> patch_condition;
  std::vector<PatchOperation> patch_operations;
};

std::vector<svc::ConfigField> ContainerClientConfigFields();
svc::ConfigField PartitionKeysField(bool for_input);
std::vector<svc::ConfigField> CRUDFields(bool with_read);
vt::core::Result<std::shared_ptr<ContainerClient>> ContainerClientFromParsed(
    const svc::ParsedConfig& conf, const EnvLookup& env = ProcessEnv());
vt::core::Result<CRUDConfig> CRUDConfigFromParsed(const svc::ParsedConfig& conf);

// The batch as one transactional batch; nothing is sent when any message fails to evaluate.
vt::core::Task<vt::core::Result<BatchResponse>> ExecMessageBatch(
    vt::core::Context ctx, svc::MessageBatch b, std::shared_ptr<ContainerClient> client,
    const CRUDConfig& conf, bool content_response);

svc::ConfigSpec cosmosDBInputSpec();
svc::ConfigSpec cosmosDBOutputConfig();
svc::ConfigSpec cosmosDBProcessorConfig();
vt::core::Result<std::shared_ptr<svc::BatchInput>> newCosmosDBReaderFromParsed(
    const svc::ParsedConfig& conf, const svc::Resources& res);
vt::core::Result<std::shared_ptr<svc::BatchOutput>> newCosmosDBWriterFromParsed(
    const svc::ParsedConfig& conf, const svc::Logger& log);
vt::core::Result<std::shared_ptr<svc::BatchProcessor>> newCosmosDBProcessorFromParsed(
    const svc::ParsedConfig& conf, const svc::Logger& log);

vt::core::Error RegisterCosmosDB(svc::Environment& env);

}  // namespace morva::impl::azure::cosmosdb
