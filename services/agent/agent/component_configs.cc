#include "services/agent/agent/component_configs.h"

#include <algorithm>
#include <limits>

namespace vt::agent {
namespace {

// The caps compare with 32-bit Kafka fields: a setting beyond that range caps nothing a request
// can ask for, so it saturates rather than wrapping to a small or negative cap.
int32_t FetchCap(int64_t setting) {
  return static_cast<int32_t>(std::clamp<int64_t>(setting, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

kafka::agent::produce::ProduceConfig ProduceConfigFor(const AgentAppConfig& cfg) {
  kafka::agent::produce::ProduceConfig pc;
  pc.EnableHighCardinalityMetrics = cfg.KafkaHandlerConfig.EnableHighCardinalityMetrics;
  pc.MaxInflightDecodedBytes =
      static_cast<size_t>(std::max<int64_t>(cfg.MaxInflightProduceDecodedBytes, 0));
  return pc;
}

stream::batcher::BatcherConfig ProduceBatcherConfigFor(const AgentAppConfig& cfg) {
  stream::batcher::BatcherConfig bc;
  bc.InflightMaxBytes = cfg.BatcherMaxInflightBytes;
  bc.InflightMaxFiles = cfg.BatcherMaxInflightFiles;
  bc.BucketURL = cfg.IngestionBucketURL;
  bc.BuilderConfig.CompressionType = static_cast<segmentpb::CompressionType>(cfg.CompressionType);
  bc.BuilderConfig.UncompressedByteLimit = cfg.BatchMaxSizeBytes;
  bc.BuilderConfig.RecordLimit = 0;
  bc.BatchTimeout = cfg.BatchTimeout;
  bc.FlushTimeout = core::Duration(0);
  bc.OnlyEmitErrorMetrics = false;
  return bc;
}

kafka::agent::fetch::FetchHandlerConfig FetchHandlerConfigFor(const AgentAppConfig& cfg,
                                                              const std::string& virtual_cluster_id,
                                                              int64_t vcpu) {
  const kafka::agent::HandlerConfig& kh = cfg.KafkaHandlerConfig;
  kafka::agent::fetch::FetchHandlerConfig fc;
  // The handler config's NodeID is filled in only when the Kafka handler is built, after this.
  fc.NodeID = kh.KafkaNodeID();
  fc.Limits.MaxFetchRequestBytesUncompressedOverride =
      FetchCap(kh.MaxFetchRequestBytesUncompressedOverride);
  fc.Limits.MaxFetchPartitionBytesUncompressedOverride =
      FetchCap(kh.MaxFetchPartitionBytesUncompressedOverride);
  fc.DefaultFetchCodec = kh.DefaultFetchCompression;
  fc.EnableHighCardinalityMetrics = kh.EnableHighCardinalityMetrics;
  fc.MaxInflightFetchUncompressedBytes = cfg.MaxInflightFetchUncompressedBytes;
  fc.StreamClientVirtualClusterID = virtual_cluster_id;
  fc.FooterCacheEntries = static_cast<size_t>(1024 * vcpu);
  return fc;
}

}  // namespace vt::agent
