#include "services/agent/agent/component_configs.h"

#include <algorithm>

namespace vt::agent {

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
      static_cast<int32_t>(kh.MaxFetchRequestBytesUncompressedOverride);
  fc.Limits.MaxFetchPartitionBytesUncompressedOverride =
      static_cast<int32_t>(kh.MaxFetchPartitionBytesUncompressedOverride);
  fc.DefaultFetchCodec = kh.DefaultFetchCompression;
  fc.EnableHighCardinalityMetrics = kh.EnableHighCardinalityMetrics;
  fc.MaxInflightFetchUncompressedBytes = cfg.MaxInflightFetchUncompressedBytes;
  fc.StreamClientVirtualClusterID = virtual_cluster_id;
  fc.FooterCacheEntries = static_cast<size_t>(1024 * vcpu);
  return fc;
}

}  // namespace vt::agent
