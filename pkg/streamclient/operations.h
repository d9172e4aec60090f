#pragma once

// The table of the stream-service operations that follow one pattern: wrap the request in the
// envelope under its request type, call the control plane with the default budgets, and return
// the answer's field of the same name. X(operation, request type, envelope field, request
// message, answer message, error prefix).

#define VT_STREAM_CLIENT_OPERATIONS(X)                                                             \
  X(Compact, COMPACTION_REQUEST, compaction, streampb::CompactionRequest,                          \
    streampb::CompactionResponse, "Compact")                                                       \
  X(CompleteAbortedTransactionsOffload, COMPLETE_ABORTED_TRANSACTIONS_OFFLOAD,                     \
    complete_transaction_offload, streampb::CompleteAbortedTransactionsOffloadRequest,             \
    streampb::CompleteAbortedTransactionsOffloadResponse, "CompleteTransactionOffload")            \
  X(CreateBrinefoldSnapshot, CREATE_BRINEFOLD_SNAPSHOT, create_brinefold_snapshot,                 \
    brinefoldpb::CreateBrinefoldSnapshotRequest, brinefoldpb::CreateBrinefoldSnapshotResponse,     \
    "CreateBrinefoldSnapshot")                                                                     \
  X(CreateStreams, CREATE_STREAM_REQUEST, create_stream, streampb::CreateStreamRequest,            \
    streampb::CreateStreamResponse, "CreateStream")                                                \
  X(DeadFiles, DEAD_FILES_REQUEST, dead_files, streampb::DeadFilesRequest,                         \
    streampb::DeadFilesResponse, "DeadFiles")                                                      \
  X(DeleteGroups, DELETE_GROUPS, delete_groups, streampb::DeleteGroupsRequest,                     \
    streampb::DeleteGroupsResponse, "DeleteGroups")                                                \
  X(DeleteGroupsOffsets, DELETE_GROUPS_OFFSETS, delete_groups_offsets,                             \
    streampb::DeleteGroupsOffsetsRequest, streampb::DeleteGroupsOffsetsResponse,                   \
    "DeleteGroupsOffsets")                                                                         \
  X(DeleteStreams, DELETE_STREAMS, delete_streams, streampb::DeleteStreamsRequest,                 \
    streampb::DeleteStreamsResponse, "DeleteStreams")                                              \
  X(DescribeCluster, DESCRIBE_CLUSTER, describe_cluster, streampb::DescribeClusterRequest,         \
    streampb::DescribeClusterResponse, "DescribeCluster")                                          \
  X(DescribeStream, DESCRIBE_STREAM_REQUEST, describe_stream, streampb::DescribeStreamRequest,     \
    streampb::DescribeStreamResponse, "DescribeStream")                                            \
  X(DescribeStreams, DESCRIBE_STREAMS_REQUEST, describe_streams, streampb::DescribeStreamsRequest, \
    streampb::DescribeStreamsResponse, "DescribeStreams")                                          \
  X(EndTransaction, END_TRANSACTION, end_transaction, streampb::EndTransactionRequest,             \
    streampb::EndTransactionResponse, "EndTransaction")                                            \
  X(ExpireFiles, EXPIRE_FILES_REQUEST, expire_files, streampb::ExpireFilesRequest,                 \
    streampb::ExpireFilesResponse, "ExpireFiles")                                                  \
  X(FastListStreams, FAST_LIST_STREAMS_REQUEST, fast_list_streams,                                 \
    streampb::FastListStreamsRequest, streampb::FastListStreamsResponse, "FastListStreams")        \
  X(GetAbortedTransactions, GET_ABORTED_TRANSACTIONS, get_aborted_transactions,                    \
    streampb::GetAbortedTransactionsRequest, streampb::GetAbortedTransactionsResponse,             \
    "GetAbortedTransactions")                                                                      \
  X(GetFiles, GET_FILES_REQUEST, get_files, streampb::GetFilesRequest, streampb::GetFilesResponse, \
    "GetFiles")                                                                                    \
  X(GetGroupsOffsets, GET_GROUPS_OFFSETS, get_groups_offsets, streampb::GetGroupsOffsetsRequest,   \
    streampb::GetGroupsOffsetsResponse, "GetGroupsOffsets")                                        \
  X(GetRecords, GET_RECORDS_REQUEST, get_records, streampb::GetRecordsRequest,                     \
    streampb::GetRecordsResponse, "GetRecords")                                                    \
  X(GetRecordsBatch, GET_RECORDS_BATCH_REQUEST, get_records_batch,                                 \
    streampb::GetRecordsBatchRequest, streampb::GetRecordsBatchResponse, "GetRecordsBatch")        \
  X(GetSizeHint, GET_SIZE_HINT, get_size_hint, streampb::GetSizeHintRequest,                       \
    streampb::GetSizeHintResponse, "GetSizeHint")                                                  \
  X(HeartbeatGroup, HEARTBEAT_GROUP, heartbeat_group, streampb::HeartbeatGroupRequest,             \
    streampb::HeartbeatGroupResponse, "HeartbeatGroup")                                            \
  X(HeartbeatGroupBatch, HEARTBEAT_GROUPS_BATCH, heartbeat_batch, streampb::HeartbeatBatchRequest, \
    streampb::HeartbeatBatchResponse, "HeartbeatBatch")                                            \
  X(InitProducerID, INIT_PRODUCER_ID_REQUEST, init_producer_id, streampb::InitProducerIDRequest,   \
    streampb::InitProducerIDResponse, "InitProducerID")                                            \
  X(InitiateAbortedTransactionsOffload, INITIATE_ABORTED_TRANSACTIONS_OFFLOAD,                     \
    initiate_transaction_offload, streampb::InitiateAbortedTransactionsOffloadRequest,             \
    streampb::InitiateAbortedTransactionsOffloadResponse, "InitiateTransactionOffload")            \
  X(JoinGroup, JOIN_GROUP, join_group, streampb::JoinGroupRequest, streampb::JoinGroupResponse,    \
    "JoinGroup")                                                                                   \
  X(KafkaBatch, KAFKA_BATCH_REQUEST, kafka_batch, streampb::KafkaBatchRequest,                     \
    streampb::KafkaBatchResponse, "Kafka")                                                         \
  X(LaneConfig, LANE_CONFIG_REQUEST, lane_config, streampb::LaneConfigRequest,                     \
    streampb::LaneConfigResponse, "LaneConfig")                                                    \
  X(LeaveGroup, LEAVE_GROUP, leave_group, streampb::LeaveGroupRequest,                             \
    streampb::LeaveGroupResponse, "LeaveGroup")                                                    \
  X(ListACLs, LIST_ACLS, list_acls, streampb::ListACLsRequest, streampb::ListACLsResponse,         \
    "ListACLs")                                                                                    \
  X(ListClusterSuperusers, LIST_CLUSTER_SUPERUSERS, list_cluster_superusers,                       \
    streampb::ListClusterSuperusersRequest, streampb::ListClusterSuperusersResponse,               \
    "ListClusterSuperusers")                                                                       \
  X(ListGroups, LIST_GROUPS, list_groups, streampb::ListGroupsRequest,                             \
    streampb::ListGroupsResponse, "ListGroups")                                                    \
  X(ListOffsetsStream, LIST_OFFSETS_STREAM_REQUEST, list_offsets_stream,                           \
    streampb::ListOffsetsStreamRequest, streampb::ListOffsetsStreamResponse, "ListOffsetsStream")  \
  X(ListOffsetsStreams, LIST_OFFSETS_STREAMS_REQUEST, list_offsets_streams,                        \
    streampb::ListOffsetsStreamsRequest, streampb::ListOffsetsStreamsResponse,                     \
    "ListOffsetsStream")                                                                           \
  X(ListStreams, LIST_STREAMS_REQUEST, list_streams, streampb::ListStreamsRequest,                 \
    streampb::ListStreamsResponse, "ListStreams")                                                  \
  X(MergeShards, MERGE_SHARDS_REQUEST, merge_shards, streampb::MergeShardsRequest,                 \
    streampb::MergeShardsResponse, "MergeShards")                                                  \
  X(NewFile, NEW_FILE_REQUEST, new_file, streampb::NewFileRequest, streampb::NewFileResponse,      \
    "NewFile")                                                                                     \
  X(PutFile, PUT_FILE_REQUEST, put_file, streampb::PutFileRequest, streampb::PutFileResponse,      \
    "PutFile")                                                                                     \
  X(PutFileBatch, PUT_FILE_BATCH_REQUEST, put_file_batch, streampb::PutFileBatchRequest,           \
    streampb::PutFileBatchResponse, "PutFileBatch")                                                \
  X(PutGroupsOffsets, PUT_GROUPS_OFFSETS, put_groups_offsets, streampb::PutGroupsOffsetsRequest,   \
    streampb::PutGroupsOffsetsResponse, "PutGroupsOffsets")                                        \
  X(SaslAuth, SASL_AUTH_REQUEST, sasl_auth, streampb::SaslAuthRequest, streampb::SaslAuthResponse, \
    "Kafka")                                                                                       \
  X(ScanFiles, SCAN_FILES_REQUEST, scan_files, streampb::ScanFilesRequest,                         \
    streampb::ScanFilesResponse, "ScanFiles")                                                      \
  X(SchemaRegistry, SCHEMA_REGISTRY, schema_registry, streampb::SchemaRegistryRequest,             \
    streampb::SchemaRegistryResponse, "SchemaRegistry")                                            \
  X(SeekShard, SEEK_SHARD_REQUEST, seek_shard, streampb::SeekShardRequest,                         \
    streampb::SeekShardResponse, "SeekShard")                                                      \
  X(SplitShard, SPLIT_SHARD_REQUEST, split_shard, streampb::SplitShardRequest,                     \
    streampb::SplitShardResponse, "SplitShard")                                                    \
  X(Statistics, STATISTICS_REQUEST, statistics, streampb::StatisticsRequest,                       \
    streampb::StatisticsResponse, "Statistics")                                                    \
  X(SyncGroup, SYNC_GROUP, sync_group, streampb::SyncGroupRequest, streampb::SyncGroupResponse,    \
    "SyncGroup")                                                                                   \
  X(TimeSeries, TIME_SERIES_REQUEST, time_series, streampb::TimeSeriesRequest,                     \
    streampb::TimeSeriesResponse, "TimeSeries")                                                    \
  X(TimeoutGroupHeartbeats, TIMEOUT_GROUP_HEARTBEATS, timeout_group_heartbeats,                    \
    streampb::TimeoutGroupHeartbeatsRequest, streampb::TimeoutGroupHeartbeatsResponse,             \
    "TimeoutGroupHeartbeats")                                                                      \
  X(TransactionsInfo, TRANSACTIONS_INFO, transactions_info, streampb::TransactionsInfoRequest,     \
    streampb::TransactionsInfoResponse, "TransactionsInfo")                                        \
  X(UpdateConfigurations, UPDATE_CONFIGURATIONS, update_configurations,                            \
    streampb::UpdateConfigurationsRequest, streampb::UpdateConfigurationsResponse,                 \
    "UpdateConfigurations")                                                                        \
  X(UpdateStreams, UPDATE_STREAMS_REQUEST, update_streams, streampb::UpdateStreamsRequest,         \
    streampb::UpdateStreamsResponse, "UpdateStreams")

// The agent-pool operations: X(operation, agent request type, envelope field, request message,
// answer message, error prefix).
#define VT_AGENTS_POOL_CLIENT_OPERATIONS(X)                                                \
  X(AckJobs, ACK_JOBS_REQUEST, ack_jobs, agentpoolpb::AckJobsRequest,                      \
    agentpoolpb::AckJobsResponse, "AckJobs")                                               \
  X(Discover, DISCOVER_REQUEST, discover, servicediscoverypb::DiscoverRequest,             \
    servicediscoverypb::DiscoverResponse, "Discover")                                      \
  X(DiscoverBatch, DISCOVER_BATCH_REQUEST, discover_batch,                                 \
    servicediscoverypb::DiscoverBatchRequest, servicediscoverypb::DiscoverBatchResponse,   \
    "Discover")                                                                            \
  X(Heartbeat, HEARTBEAT_REQUEST, heartbeat, servicediscoverypb::HeartbeatRequest,         \
    servicediscoverypb::HeartbeatResponse, "Heartbeat")                                    \
  X(Init, INIT_REQUEST, init, agentpoolpb::InitRequest, agentpoolpb::InitResponse, "Init") \
  X(PollJobs, POLL_JOBS_REQUEST, poll_jobs, agentpoolpb::PollJobsRequest,                  \
    agentpoolpb::PollJobsResponse, "PollJobs")
