/*
 * Builds request envelopes and unpacks response envelopes through protobuf reflection, so one
 * static table takes the place of a switch per request type. On the way out, NewRequest checks the
 * sub-message against the table and moves it into its field. On the way back, DecodeResponse
 * parses the body, and CheckResponse compares the type, turns a reported error into an Error value
 * and looks up the field by the type that was sent. CountsAsBreakerSuccess then judges the
 * resulting Error for the circuit breaker. The table is constant and the functions keep no state
 * between calls.
 */
#include "pkg/stream/pb/envelope.h"

#include <algorithm>
#include <cctype>

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/stream_error.h"
#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {

namespace gp = google::protobuf;
using core::Error;
using core::Sprintf;

namespace {

// Each row holds the type, the Request field number, the Response field number, the category and
// the operation name. The two numbers are separate because they often differ:
// CREATE_STREAM_REQUEST is field 3 in Request but 4 in Response, and GET_SIZE_HINT is 55 and 54. A
// type without a row is refused by NewRequest and falls into CATEGORY_UNKNOWN, so a new enum value
// needs a row here. A non-zero number must name a message field of its envelope, because the
// lookups treat it as one.
constexpr RequestTypeInfo kRequestTypes[] = {
    {streampb::UNKNOWN_REQUEST_TYPE, 0, 0, streampb::CATEGORY_UNKNOWN, ""},
    {streampb::CREATE_STREAM_REQUEST, 3, 4, streampb::CATEGORY_METADATA, "CreateStreams"},
    {streampb::NEW_FILE_REQUEST, 4, 5, streampb::CATEGORY_PRODUCE, "NewFile"},
    {streampb::PUT_FILE_REQUEST, 5, 6, streampb::CATEGORY_PRODUCE, "PutFile"},
    {streampb::GET_RECORDS_REQUEST, 6, 7, streampb::CATEGORY_FETCH, "GetRecords"},
    {streampb::COMPACTION_REQUEST, 7, 8, streampb::CATEGORY_OTHERS, "Compact"},
    {streampb::SCAN_FILES_REQUEST, 8, 9, streampb::CATEGORY_OTHERS, "ScanFiles"},
    {streampb::GET_FILES_REQUEST, 9, 10, streampb::CATEGORY_FETCH, "GetFiles"},
    {streampb::DESCRIBE_STREAM_REQUEST, 10, 11, streampb::CATEGORY_METADATA, "DescribeStream"},
    {streampb::SPLIT_SHARD_REQUEST, 11, 12, streampb::CATEGORY_METADATA, "SplitShard"},
    {streampb::MERGE_SHARDS_REQUEST, 12, 13, streampb::CATEGORY_METADATA, "MergeShards"},
    {streampb::SEEK_SHARD_REQUEST, 13, 14, streampb::CATEGORY_FETCH, "SeekShard"},
    {streampb::EXPIRE_FILES_REQUEST, 14, 15, streampb::CATEGORY_OTHERS, "ExpireFiles"},
    {streampb::LIST_STREAMS_REQUEST, 15, 16, streampb::CATEGORY_METADATA, "ListStreams"},
    {streampb::DEAD_FILES_REQUEST, 16, 17, streampb::CATEGORY_OTHERS, "DeadFiles"},
    {streampb::TIME_SERIES_REQUEST, 17, 18, streampb::CATEGORY_OTHERS, "TimeSeries"},
    {streampb::STATISTICS_REQUEST, 18, 19, streampb::CATEGORY_OTHERS, "Statistics"},
    {streampb::KAFKA_REQUEST, 19, 20, streampb::CATEGORY_KAFKA_OTHERS, "Kafka"},
    {streampb::GET_GROUPS_OFFSETS, 20, 21, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS,
     "GetGroupsOffsets"},
    {streampb::PUT_GROUPS_OFFSETS, 21, 22, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS,
     "PutGroupsOffsets"},
    {streampb::DELETE_GROUPS_OFFSETS, 22, 23, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS,
     "DeleteGroupsOffsets"},
    {streampb::JOIN_GROUP, 23, 24, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS, "JoinGroup"},
    {streampb::SYNC_GROUP, 24, 25, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS, "SyncGroup"},
    {streampb::HEARTBEAT_GROUP, 25, 26, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS, "HeartbeatGroup"},
    {streampb::TIMEOUT_GROUP_HEARTBEATS, 26, 27, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS,
     "TimeoutGroupHeartbeats"},
    {streampb::LIST_GROUPS, 27, 28, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS, "ListGroups"},
    {streampb::UPDATE_STREAMS_REQUEST, 28, 29, streampb::CATEGORY_METADATA, "UpdateStreams"},
    {streampb::DELETE_GROUPS, 30, 31, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS, "DeleteGroups"},
    {streampb::LEAVE_GROUP, 31, 32, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS, "LeaveGroup"},
    {streampb::GET_RECORDS_BATCH_REQUEST, 33, 33, streampb::CATEGORY_FETCH, "GetRecordsBatch"},
    {streampb::PUT_FILE_BATCH_REQUEST, 34, 34, streampb::CATEGORY_PRODUCE, "PutFileBatch"},
    {streampb::INIT_PRODUCER_ID_REQUEST, 35, 35, streampb::CATEGORY_PRODUCE, "InitProducerID"},
    {streampb::DELETE_STREAMS, 36, 36, streampb::CATEGORY_METADATA, "DeleteStreams"},
    {streampb::LIST_OFFSETS_STREAM_REQUEST, 37, 37, streampb::CATEGORY_FETCH, "ListOffsetsStream"},
    {streampb::UPDATE_CONFIGURATIONS, 38, 38, streampb::CATEGORY_METADATA, "UpdateConfigurations"},
    {streampb::DESCRIBE_CLUSTER, 39, 39, streampb::CATEGORY_METADATA, "DescribeCluster"},
    {streampb::LIST_ACLS, 40, 40, streampb::CATEGORY_METADATA, "ListACLs"},
    {streampb::LIST_CLUSTER_SUPERUSERS, 41, 41, streampb::CATEGORY_METADATA,
     "ListClusterSuperusers"},
    {streampb::KV_OPERATIONS_REQUEST, 42, 42, streampb::CATEGORY_METADATA, "KVOperations"},
    {streampb::LANE_CONFIG_REQUEST, 43, 43, streampb::CATEGORY_OTHERS, "LaneConfig"},
    {streampb::DESCRIBE_STREAMS_REQUEST, 44, 44, streampb::CATEGORY_METADATA, "DescribeStreams"},
    {streampb::LIST_OFFSETS_STREAMS_REQUEST, 45, 45, streampb::CATEGORY_FETCH,
     "ListOffsetsStreams"},
    {streampb::KAFKA_BATCH_REQUEST, 46, 46, streampb::CATEGORY_KAFKA_OTHERS, "KafkaBatch"},
    {streampb::SASL_AUTH_REQUEST, 47, 47, streampb::CATEGORY_KAFKA_OTHERS, "SaslAuth"},
    {streampb::PUT_GROUPS_OFFSETS_BATCH, 48, 48, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS,
     "PutGroupsOffsetsBatch"},
    {streampb::HEARTBEAT_GROUPS_BATCH, 49, 49, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS,
     "HeartbeatGroupBatch"},
    {streampb::TRANSACTIONS_INFO, 51, 51, streampb::CATEGORY_METADATA, "TransactionsInfo"},
    {streampb::CREATE_BRINEFOLD_SNAPSHOT, 52, 52, streampb::CATEGORY_METADATA,
     "CreateBrinefoldSnapshot"},
    {streampb::END_TRANSACTION, 53, 53, streampb::CATEGORY_METADATA, "EndTransaction"},
    {streampb::GET_SIZE_HINT, 55, 54, streampb::CATEGORY_METADATA, "GetSizeHint"},
    {streampb::FAST_LIST_STREAMS_REQUEST, 56, 55, streampb::CATEGORY_METADATA, "FastListStreams"},
    {streampb::SCHEMA_REGISTRY, 57, 56, streampb::CATEGORY_KAFKA_OTHERS, "SchemaRegistry"},
    {streampb::INITIATE_ABORTED_TRANSACTIONS_OFFLOAD, 59, 57, streampb::CATEGORY_OTHERS,
     "InitiateAbortedTransactionsOffload"},
    {streampb::COMPLETE_ABORTED_TRANSACTIONS_OFFLOAD, 60, 58, streampb::CATEGORY_OTHERS,
     "CompleteAbortedTransactionsOffload"},
    {streampb::GET_ABORTED_TRANSACTIONS, 61, 59, streampb::CATEGORY_OTHERS,
     "GetAbortedTransactions"},
    {streampb::SYSTEM_REQUEST, 12345, 12345, streampb::CATEGORY_OTHERS, ""},
};

// Does all its checks before it touches req, so a failure leaves the envelope as it was. In both
// cases the sub-message is consumed: it ends up owned by req, or is freed when sub goes out of
// scope on an error.
Error SetSubMessage(streampb::Request& req, streampb::RequestType t,
                    std::unique_ptr<gp::Message> sub) {
  const RequestTypeInfo* info = FindRequestType(t);
  // Catches codes that have no row as well as UNKNOWN_REQUEST_TYPE, whose row has field 0.
  if (!info || info->request_field == 0) {
    return Error(Sprintf("request type %s has no request field", EnumText(t)),
                 core::Kind::kInvalidArgument);
  }
  const gp::FieldDescriptor* f = req.GetDescriptor()->FindFieldByNumber(info->request_field);
  // Descriptors are compared by address, which works because generated messages of one type share
  // a single descriptor. This check must come before SetAllocatedMessage, which requires a message
  // of exactly the field's type. A null sub is refused here too and reported as "nothing".
  if (!sub || sub->GetDescriptor() != f->message_type()) {
    return Error(
        Sprintf("request type %s carries %s, not %s", EnumText(t), f->message_type()->full_name(),
                sub ? sub->GetDescriptor()->full_name() : std::string("nothing")),
        core::Kind::kInvalidArgument);
  }
  req.set_request_type(t);
  // SetAllocatedMessage takes ownership of the raw pointer, hence release(); keeping it in sub as
  // well would free the message twice.
  req.GetReflection()->SetAllocatedMessage(&req, sub.release(), f);
  return {};
}

// Returns a pointer into the envelope, not a copy, so it is valid while the envelope lives and
// that field is not changed.
const gp::Message* SubMessage(const gp::Message& envelope, int field) {
  if (field == 0) return nullptr;
  const gp::FieldDescriptor* f = envelope.GetDescriptor()->FindFieldByNumber(field);
  const gp::Reflection* r = envelope.GetReflection();
  // GetMessage on an unset field returns the type's default instance, which a caller could not
  // tell from an empty message that was really sent. Testing HasField first turns absence into
  // nullptr.
  if (!f || !r->HasField(envelope, f)) return nullptr;
  return &r->GetMessage(envelope, f);
}

}  // namespace

std::span<const RequestTypeInfo> RequestTypes() { return kRequestTypes; }

// Scans the rows, since the codes cannot serve as array indexes: 27 is missing and SYSTEM_REQUEST
// is far above the rest. The result points into the static table and stays valid for the whole
// program.
const RequestTypeInfo* FindRequestType(streampb::RequestType t) {
  for (const RequestTypeInfo& info : kRequestTypes) {
    if (info.type == t) return &info;
  }
  return nullptr;
}

streampb::RequestCategory CategoryOf(streampb::RequestType t) {
  const RequestTypeInfo* info = FindRequestType(t);
  return info ? info->category : streampb::CATEGORY_UNKNOWN;
}

// The whole value name is kept, prefix included: CATEGORY_PRODUCE gives
// "stream_client_category_produce".
std::string BreakerName(streampb::RequestCategory c) {
  std::string name = EnumText(c);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return "stream_client_" + name;
}

// New() creates an empty message of sub's dynamic type, so the copy works through the base class
// reference. The copy then goes to the owning overload, which keeps the type check in one place.
core::Result<streampb::Request> NewRequest(streampb::RequestType t, const gp::Message& sub) {
  std::unique_ptr<gp::Message> copy(sub.New());
  copy->CopyFrom(sub);
  return NewRequest(t, std::move(copy));
}

core::Result<streampb::Request> NewRequest(streampb::RequestType t,
                                           std::unique_ptr<gp::Message> sub) {
  streampb::Request req;
  // Returns the error at once, so a caller never receives an envelope without its sub-message.
  VT_RETURN_IF_ERROR(SetSubMessage(req, t, std::move(sub)));
  return req;
}

const gp::Message* RequestField(const streampb::Request& req, streampb::RequestType t) {
  const RequestTypeInfo* info = FindRequestType(t);
  return info ? SubMessage(req, info->request_field) : nullptr;
}

const gp::Message* ResponseField(const streampb::Response& resp, streampb::RequestType t) {
  const RequestTypeInfo* info = FindRequestType(t);
  return info ? SubMessage(resp, info->response_field) : nullptr;
}

core::Result<streampb::Response> DecodeResponse(std::string_view body) {
  streampb::Response resp;
  if (Error err = UnmarshalVT(body, &resp)) {
    // Wrapping with %w keeps the decoder's error in the chain, so core::Is can still recognise a
    // truncated body.
    return core::Errorf("error unmarshaling streampb.Response message: %w", err);
  }
  return resp;
}

// The value is created on the first call, with thread-safe initialisation, and is deliberately
// never deleted, so it can still be used while other static objects are being destroyed.
const Error& ErrRequestTypeMismatch() {
  static const Error* e =
      new Error("response request type differs from the request's", core::Kind::kInternal);
  return *e;
}

core::Result<const gp::Message*> CheckResponse(streampb::RequestType sent,
                                               const streampb::Response& resp) {
  // Comes before the error check, so a response of the wrong type is reported as a mismatch even
  // when it also carries an error. An absent type reads as UNKNOWN_REQUEST_TYPE and fails here as
  // well.
  if (resp.request_type() != sent) {
    return Error::Wrap(Sprintf("sent requestType: %s, but received: %s", EnumText(sent),
                               EnumText(resp.request_type())),
                       ErrRequestTypeMismatch(), core::Kind::kInternal);
  }
  // A set error wins over a sub-message that is present beside it.
  if (resp.has_error()) {
    Error backend = NewStreamError(resp.error());
    return core::Errorf("error from backend: %s, err: %w", resp.error().message(), backend);
  }
  // Success may hold nullptr, so callers must test the pointer as well as the result. It points
  // into resp, which has to outlive it.
  return ResponseField(resp, sent);
}

// core::As searches the wrapped chain, so the error that CheckResponse returns is recognised under
// its "error from backend" text. Failures without a VyreError, such as transport errors or a type
// mismatch, count against the breaker.
bool CountsAsBreakerSuccess(const Error& err) {
  if (!err) return true;
  const auto* v = core::As<xerrors::VyreError>(err);
  if (!v || !v->Err) return false;
  // The code is read through the held error's own Code(), so errors that were not built from a
  // protobuf message are judged in the same way.
  int32_t code = v->Err->Code();
  return code == streampb::Error::GROUP_REBALANCE_IN_PROGRESS ||
         code == streampb::Error::GROUP_MEMBER_ID_REQUIRED;
}

}  // namespace vt::stream::pb
