/*
 * Holds the encoder and decoder to exact bytes and exact error texts. One table pairs text-form
 * messages with their encoding and is checked in both directions, then against an external protoc;
 * a second table pairs malformed bytes with the message they must fail with. Both name their
 * message types as strings, which are resolved through the descriptors linked into the binary. The
 * separate tests cover null messages, merging, unknown fields, maps, UTF-8 handling and the shape
 * of the schema. An error value tests true on failure, so ASSERT_FALSE around a decode means that
 * it succeeded.
 */
#include "pkg/stream/pb/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "pkg/stream/pb/agentpool.pb.h"
#include "pkg/stream/pb/pipelines.pb.h"
#include "pkg/stream/pb/rsm.pb.h"
#include "pkg/stream/pb/service_discovery.pb.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::stream::pb {
namespace {

namespace gp = google::protobuf;

// Pairs up hex digits and skips every other character, so the spaces in the tables are only for
// reading. A last digit without a partner is dropped without notice, so table entries need two
// digits per byte.
std::string FromHex(std::string_view hex) {
  std::string out;
  // Holds the high digit while its partner is awaited; -1 means none is pending. For "1A" it
  // becomes 1, then 1 * 16 + 10 = 26 is pushed.
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char matters: a signed 0xFF would shift to a negative index into digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Looks the type up by full name among the generated types linked into this binary and gives the
// caller a new, empty instance. An unknown name yields nullptr, which the tests assert on so that
// a mistyped table entry fails clearly.
std::unique_ptr<gp::Message> NewMessage(const std::string& type) {
  const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (!d) return nullptr;
  return std::unique_ptr<gp::Message>(
      gp::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Decodes bytes with the system protoc, from the .proto sources, independently of our build.
std::string ProtocDecode(const gp::Descriptor* d, std::string_view bytes) {
  // mkstemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char in_path[] = "/tmp/vt_pb_wire_XXXXXX";
  int fd = mkstemp(in_path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  // The file name in the descriptor is relative to the source root, which is why that root is the
  // -I path. Standard error is folded into the output, so a protoc complaint appears in the
  // failure text; a mere warning would also break the comparison with the expected text.
  std::string cmd = std::string(VT_PROTOC) + " --decode=" + d->full_name() + " -I " +
                    VT_SOURCE_ROOT + " " + d->file()->name() + " < " + in_path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // pclose waits for protoc to end and returns its status. The temporary file is removed only
    // afterwards, since protoc reads it as its standard input.
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  } else {
    ADD_FAILURE() << "cannot run " << cmd;
  }
  unlink(in_path);
  return out;
}

struct WireCase {
  // Becomes the suffix of the generated test name, so it must be unique within the table and use
  // only letters, digits and underscores.
  const char* name;
  const char* type;  // full message name
  const char* text;  // the message in protobuf text form, as protoc prints it
  const char* hex;   // its encoding
};

// Byte strings of the wire contract. Each is checked in both directions (text -> bytes and
// bytes -> message -> the same bytes), and protoc's own decoding of the bytes must print the
// same text.
const WireCase kCases[] = {
    {"statistics_envelope", "streampb.Request",
     "request_type: STATISTICS_REQUEST\nstatistics {\n}\n", "08 10 92 01 00"},
    {"statistics_envelope_with_client_id", "streampb.Request",
     "request_type: STATISTICS_REQUEST\nstatistics {\n}\nclient_id: \"abc\"\n",
     "08 10 92 01 00 82 02 03 61 62 63"},
    {"list_groups_envelope", "streampb.Request", "request_type: LIST_GROUPS\nlist_groups {\n}\n",
     "08 19 DA 01 00"},
    {"delete_groups_answer", "streampb.Response",
     "request_type: DELETE_GROUPS\ndelete_groups {\n}\n", "08 1C FA 01 00"},
    {"system_after_field_61", "streampb.Request",
     "request_type: GET_ABORTED_TRANSACTIONS\nget_aborted_transactions {\n}\nsystem {\n}\n",
     "08 37 EA 03 00 CA 83 06 00"},
    {"response_version_three_byte_tag", "streampb.Response", "version: 1\n", "D0 83 06 01"},
    {"shard_closed_error", "streampb.Error",
     "code: SHARD_CLOSED_ERROR\nshard_closed {\n  invalidate_stream_ids: 1\n  "
     "invalidate_stream_ids: 300\n}\n",
     "08 09 22 05 0A 03 01 AC 02"},
    {"stale_request_zero", "streampb.Error", "code: STALE_TIMESTAMP\nstale_request {\n}\n",
     "08 24 2A 00"},
    {"negative_int32_ten_bytes", "streampb.HeartbeatGroupResponse", "state: -1\n",
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"int32_min_ten_bytes", "streampb.ListGroupsResponseGroup",
     "authorized_operations: -2147483648\n", "30 80 80 80 80 F8 FF FF FF FF 01"},
    {"authorized_operations_and_generation", "streampb.ListGroupsResponseGroup",
     "authorized_operations: 8\ngeneration_id: 1\n", "30 08 38 01"},
    {"negative_packed_int32", "streampb.LaneConfigEntry", "output_lanes: -1\n",
     "2A 0A FF FF FF FF FF FF FF FF FF 01"},
    {"zigzag_sint32_list", "streampb.PutFileMetadata",
     "kafka_producer_epochs: -1\nkafka_producer_epochs: 1\n", "4A 02 01 02"},
    {"single_producer_batch", "streampb.PutFileMetadata",
     "kafka_producer_ids: 7\nkafka_producer_epochs: 0\nkafka_first_sequences: 0\npositions: 0\n",
     "42 01 0E 4A 01 00 52 01 00 6A 01 00"},
    {"shard_fetch_offset_minus_one", "streampb.PutFileMetadata", "shard_fetch_offset: -1\n",
     "72 0A FF FF FF FF FF FF FF FF FF 01"},
    {"map_entry_zero_key_and_value", "streampb.StatisticsResponse",
     "file_count_per_level {\n  key: 0\n  value: 0\n}\n", "3A 04 08 00 10 00"},
    {"map_entry_negative_value", "streampb.ListOffsetsStreamRequest",
     "timestamp_nanos_per_shard_id {\n  key: 0\n  value: -1\n}\n",
     "22 0D 08 00 10 FF FF FF FF FF FF FF FF FF 01"},
    {"map_entry_empty_message_value", "streampb.StreamConfiguration",
     "configuration {\n  key: 6\n  value {\n  }\n}\n", "0A 04 08 06 12 00"},
    {"bool_false_configuration_value", "streampb.ConfigurationValue", "value_type: BOOL\n",
     "30 03"},
    {"packed_uint64", "streampb.CompactionOutput",
     "input_file_ids: 1\ninput_file_ids: 2\ninput_file_ids: 300\n", "0A 04 01 02 AC 02"},
    {"packed_bools", "streampb.DeadFilesResponse", "dead: true\ndead: true\ndead: false\n",
     "0A 03 01 01 00"},
    {"compaction_carries_nothing", "streampb.CompactionOutput",
     "input_file_ids: 1\ninput_file_ids: 2\nbucket_url: \"s3://b\"\nempty_output: true\n",
     "0A 02 01 02 6A 06 73 33 3A 2F 2F 62 70 01"},
    {"compaction_two_byte_tags", "streampb.CompactionOutput",
     "compaction_output_level_override: 2\nempty_outputs: true\nlane_generation: -1\n",
     "80 01 02 8A 01 01 01 90 01 FF FF FF FF FF FF FF FF FF 01"},
    {"statistics_transaction_statistics_empty", "streampb.StatisticsResponse",
     "transaction_statistics {\n}\n", "8A 01 00"},
    {"double_half", "streampb.TimeoutGroupHeartbeatsRequest",
     "idempotent_producer_emergency_gc_threshold: 0.5\n", "19 00 00 00 00 00 00 E0 3F"},
    {"timeout_flags", "streampb.TimeoutGroupHeartbeatsRequest",
     "include_group_transitions: true\ninclude_group_summaries: true\ninclude_deletions: true\n",
     "30 01 38 01 40 01"},
    {"packed_doubles", "streampb.TimeSeriesResponse.Series", "values: 1.5\nvalues: 0\n",
     "1A 10 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 00 00"},
    {"time_series_resolution", "streampb.TimeSeriesRequest",
     "resolution: TIME_SERIES_RESOLUTION_ONE_WEEK\n", "20 08"},
    {"fast_list_stream_ids", "streampb.FastListStreamsResponse",
     "stream_names: \"\"\nstream_names: \"a\"\nstream_ids: 1\nstream_ids: 300\n",
     "1A 00 1A 01 61 22 03 01 AC 02"},
    {"heartbeat_group_request", "streampb.HeartbeatGroupRequest",
     "timestamp_nanos: 1000000060000000000\ngroup_id: \"g\"\ngeneration_id: 3\nmember_id: \"m\"\n",
     "08 80 B0 AD FD 99 D8 AD F0 0D 12 01 67 18 03 22 01 6D"},
    {"heartbeat_batch_empty_element", "streampb.HeartbeatBatchRequest", "requests {\n}\n", "0A 00"},
    {"heartbeat_batch_answer", "streampb.HeartbeatBatchResponse",
     "errs {\n}\nerrs {\n}\nerrs {\n  code: GROUP_MEMBER_UNKOWN_ERROR\n}\nsuccess: true\n"
     "success: true\nsuccess: false\nresponses {\n  group_version: 2\n}\nresponses {\n  "
     "group_version: 2\n}\nresponses {\n}\n",
     "0A 00 0A 00 0A 02 08 0A 12 03 01 01 00 1A 02 10 02 1A 02 10 02 1A 00"},
    {"group_summary_order", "streampb.TimeoutGroupHeartbeatsResponse.GroupSummary",
     "group_id: \"g\"\ntimed_out_members: \"m\"\ngeneration_id: 1\n", "0A 01 67 32 01 6D 38 01"},
    {"timeout_answer_order", "streampb.TimeoutGroupHeartbeatsResponse",
     "groups {\n  group_id: \"g\"\n}\ntransition_to_empty: \"g\"\n", "22 03 0A 01 67 2A 01 67"},
    {"empty_repeated_string", "streampb.TimeoutGroupHeartbeatsResponse",
     "transition_to_rebalance: \"\"\n", "0A 00"},
    {"leave_group_member", "streampb.LeaveGroupRequest.Member",
     "member_id: \"m\"\ngroup_instance_id: \"i\"\n", "0A 01 6D 12 01 69"},
    {"list_groups_group_order", "streampb.ListGroupsResponseGroup",
     "group: \"g\"\ngroup_state: \"s\"\nprotocol: \"p\"\n", "0A 01 67 1A 01 73 22 01 70"},
    {"list_groups_member_metadata", "streampb.ListGroupsResponse",
     "groups {\n  group: \"g\"\n  members {\n    member_id: \"m\"\n    member_metadata: "
     "\"\\000\\001\"\n  }\n}\n",
     "0A 0C 0A 01 67 2A 07 0A 01 6D 2A 02 00 01"},
    {"delete_groups_empty_id", "streampb.DeleteGroupsRequest",
     "group_names: \"a\"\ngroup_names: \"\"\n", "0A 01 61 0A 00"},
    {"shard_description_empty_offsets", "streampb.ShardDescription", "extended_shard_info {\n}\n",
     "4A 00"},
    {"ending_hash_key", "streampb.ShardDescription", "ending_hash_key: 18446744073709551614\n",
     "28 FE FF FF FF FF FF FF FF FF 01"},
    {"never_written_shard", "streampb.ShardOffsetInfo",
     "is_empty: true\nlast_offset_never_written: true\n", "28 01 30 01"},
    {"non_empty_shard", "streampb.ShardOffsetInfo", "first_offset: 5\nlast_offset: 9\n",
     "08 05 10 09"},
    {"describe_first_page", "streampb.DescribeStreamRequest",
     "stream_name: \"t\"\nlimit: 1024\nextended: true\n", "0A 01 74 18 80 08 20 01"},
    {"offset_zero_present", "streampb.ListOffsetsStreamResponse.Shard", "offset {\n}\n", "12 00"},
    {"legacy_offsets_packed", "streampb.ListOffsetsStreamResponse.Shard",
     "legacy_offsets: 5\nlegacy_offsets: 4\n", "1A 02 05 04"},
    {"optional_empty_string_written", "streampb.JoinGroupRequest", "protocol_type: \"\"\n",
     "72 00"},
    {"update_create_time", "streampb.UpdateStreamsRequest.Stream",
     "update_timestamp_type: true\nnew_shard_count: 3\n", "30 01 50 03"},
    {"pipelines_state_read", "streampb.KVOperationsRequest",
     "namespace: PIPELINES_NAMESPACE\noperations {\n  operation_type: KV_OPERATION_GET\n  get {\n  "
     "  filter {\n      filter_type: FILTER_BY_KEY\n      filter: "
     "\"v2_global_pipelines_configuration_state\"\n    }\n  }\n}\n",
     "08 04 22 31 20 01 2A 2D 0A 2B 08 01 12 27 76 32 5F 67 6C 6F 62 61 6C 5F 70 69 70 65 6C 69 6E "
     "65 73 5F 63 6F 6E 66 69 67 75 72 61 74 69 6F 6E 5F 73 74 61 74 65"},
    {"agent_init_request", "agentpoolpb.AgentRequest",
     "request_type: INIT_REQUEST\ninit {\n  default_virtual_cluster_id: \"vci_1\"\n  api_key: "
     "\"k\"\n}\n",
     "08 05 32 0A 12 05 76 63 69 5F 31 1A 01 6B"},
    {"agent_init_answer_empty", "agentpoolpb.AgentResponse",
     "request_type: INIT_REQUEST\ninit {\n}\n", "08 05 3A 00"},
    {"agentpool_attr_bool_false", "agentpoolpb.LogRecord.Attr", "key: \"k\"\nbool_value: false\n",
     "0A 01 6B 20 00"},
    {"rsm_attr_bool_false", "rsmpb.LogRecord.Attr", "key: \"k\"\nbool_value: false\n",
     "0A 01 6B 20 00"},
    {"rsm_attr_empty_string", "rsmpb.LogRecord.Attr", "key: \"k\"\nstr_value: \"\"\n",
     "0A 01 6B 1A 00"},
    {"rsm_debug_level", "rsmpb.LogRecord", "level: 4294967292\n", "18 FC FF FF FF 0F"},
    {"send_logs_source", "rsmpb.SendLogsRequest", "compressed_batch: \"\\001\"\nsource: AGENT\n",
     "0A 01 01 10 01"},
    {"heartbeat_zero_stats", "servicediscoverypb.Heartbeat", "stats {\n}\n", "52 00"},
    {"kyrel_metadata_output", "agentpoolpb.KyrelJobOutput", "topic_metadata_job_output {\n}\n",
     "12 00"},
    {"kyrel_topic_found_packed", "agentpoolpb.KyrelTopicDeleteJobOutput",
     "topic_found: true\ntopic_found: false\nrsm_stream_id: 7\n", "12 02 01 00 1A 01 07"},
    {"file_count_per_level_entry", "agentpoolpb.PublishVirtualClusterMetricsJobInput",
     "file_count_per_level {\n  key: 0\n  value: 0\n}\n", "1A 04 08 00 10 00"},
    {"processers_state_version", "pipelinespb.ProcessersState", "version: 1\n", "08 01"},
    {"processers_state_empty", "pipelinespb.ProcessersState", "", ""},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name with a
// failure; without it the struct would appear as raw bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; it only ties the table entries to the TEST_P body below.
class WireTableTest : public testing::TestWithParam<WireCase> {};

// Follows one entry round the full circle: text to message, message to bytes, bytes to a second
// message, and that message to bytes again. In 08 10 92 01 00, for example, 08 is field 1 as a
// varint with value 16, and 92 01 is field 18, length-delimited, with length 0. The maps in the
// table hold one entry each, which matters because protobuf does not fix the order of map entries
// in an encoding.
TEST_P(WireTableTest, BothDirectionsAndProtocAgree) {
  const WireCase& c = GetParam();
  auto built = NewMessage(c.type);
  ASSERT_TRUE(built) << c.type;
  ASSERT_TRUE(gp::TextFormat::ParseFromString(c.text, built.get())) << c.text;
  std::string want = FromHex(c.hex);

  auto encoded = MarshalVT(built.get());
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  // Comparing the hex forms instead of the raw strings makes a mismatch readable in the failure
  // output.
  EXPECT_EQ(ToHex(*encoded), ToHex(want));
  EXPECT_EQ(SizeVT(built.get()), want.size());

  // Decoding merges, so it needs a fresh message; reusing the built one would double its repeated
  // fields and hide missing ones.
  auto decoded = NewMessage(c.type);
  ASSERT_FALSE(UnmarshalVT(want, decoded.get()));
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*decoded, *built))
      << decoded->DebugString() << "\nvs\n"
      << built->DebugString();
  // Encoding the decoded message catches a loss that the comparison of messages alone might not
  // show, such as a field landing among the unknown ones.
  auto again = MarshalVT(decoded.get());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ToHex(*again), ToHex(want));

  // An exact string comparison, so the table's text must follow protoc's own layout: field order,
  // two-space indents and a final newline.
  EXPECT_EQ(ProtocDecode(built->GetDescriptor(), want), c.text);
}

// Names each instance after its table entry instead of its index, so one case can be selected with
// a test filter.
INSTANTIATE_TEST_SUITE_P(Examples, WireTableTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<WireCase>& i) { return i.param.name; });

TEST(WireTest, NullMessageEncodesToNothing) {
  EXPECT_EQ(SizeVT(nullptr), 0u);
  auto out = MarshalVT(nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  // The 0xAA filling shows whether anything was written: a null message must report length 0 and
  // leave the last byte alone, although the buffer has room.
  uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  auto n = MarshalToSizedBufferVT(nullptr, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(buf[3], 0xAA);
}

TEST(WireTest, SizedBufferWritesAtTheEndAndToVTAtTheStart) {
  streampb::Error e;
  e.set_code(streampb::Error::INTERNAL_ERROR);
  // The encoding is five bytes: 08 01 for code 1, then 12 01 78 for field 2 with length 1 and the
  // letter x.
  e.set_message("x");
  uint8_t buf[10];
  // The 0xEE filling marks the bytes that the encoder must leave alone: the first five here, the
  // last five in the call after it.
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  auto n = MarshalToSizedBufferVT(&e, buf);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 5u);
  EXPECT_EQ(ToHex(std::string_view(reinterpret_cast<char*>(buf), 10)),
            "EE EE EE EE EE 08 01 12 01 78");

  std::fill(std::begin(buf), std::end(buf), 0xEE);
  auto m = MarshalToVT(&e, buf);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(ToHex(std::string_view(reinterpret_cast<char*>(buf), 10)),
            "08 01 12 01 78 EE EE EE EE EE");

  // One byte short of the five needed, so both functions must refuse.
  uint8_t small[4];
  EXPECT_FALSE(MarshalToVT(&e, small).ok());
  EXPECT_FALSE(MarshalToSizedBufferVT(&e, small).ok());
}

TEST(WireTest, UnknownFieldsSurviveAndGoAfterKnownFields) {
  // Field 100 (varint 1) and field 101 (bytes "z") arrive before and between known fields.
  std::string in = FromHex("A0 06 01 08 05 AA 06 01 7A 3A 00");
  // A0 06 is 32 + (6 << 7) = 800, which is field 100 with wire type 0; AA 06 is 810, field 101
  // with wire type 2.
  agentpoolpb::AgentResponse resp;
  ASSERT_FALSE(UnmarshalVT(in, &resp));
  EXPECT_EQ(resp.request_type(), agentpoolpb::INIT_REQUEST);
  EXPECT_TRUE(resp.has_init());
  auto out = MarshalVT(&resp);
  ASSERT_TRUE(out.ok());
  // Known fields come first although field 100 arrived before them, and the two unknown fields
  // keep their order of arrival.
  EXPECT_EQ(ToHex(*out), "08 05 3A 00 A0 06 01 AA 06 01 7A");
  // protoc prints an unknown field by its number, which confirms that both values survived with
  // the right wire type.
  EXPECT_EQ(ProtocDecode(resp.GetDescriptor(), *out),
            "request_type: INIT_REQUEST\ninit {\n}\n100: 1\n101: \"z\"\n");

  // Unknown fields inside a nested message stay with that message.
  streampb::Request req;
  ASSERT_FALSE(UnmarshalVT(FromHex("08 10 92 01 03 D0 3E 07 D0 83 06 01"), &req));
  out = MarshalVT(&req);
  ASSERT_TRUE(out.ok());
  // The length 3 after 92 01 covers D0 3E 07, which is field 1002 with value 7. If the decoder had
  // dropped that field or moved it to the outer message, this length would change.
  EXPECT_EQ(ToHex(*out), "08 10 92 01 03 D0 3E 07 D0 83 06 01");
}

// The same list 1, 2, 300 arrives in three forms: one packed run, one tag per element, and one
// tagged element followed by a packed run of the rest. Field 1 has tag 0A when packed and 08 when
// not.
TEST(WireTest, UnpackedScalarsDecodeLikePackedAndReencodePacked) {
  streampb::CompactionOutput packed, unpacked, mixed;
  ASSERT_FALSE(UnmarshalVT(FromHex("0A 04 01 02 AC 02"), &packed));
  ASSERT_FALSE(UnmarshalVT(FromHex("08 01 08 02 08 AC 02"), &unpacked));
  ASSERT_FALSE(UnmarshalVT(FromHex("08 01 0A 03 02 AC 02"), &mixed));
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(packed, unpacked));
  // Elements are appended in order of arrival whatever their form, so mixing the two forms cannot
  // reorder the list.
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(packed, mixed));
  auto out = MarshalVT(&unpacked);
  ASSERT_TRUE(out.ok());
  // The input form is not remembered: seven unpacked bytes come back as six packed ones.
  EXPECT_EQ(ToHex(*out), "0A 04 01 02 AC 02");
}

TEST(WireTest, DecodingMergesAndLaterAlternativeReplaces) {
  streampb::Error e;
  // shard_closed (field 4) then stale_request (field 5): the later alternative wins.
  ASSERT_FALSE(UnmarshalVT(FromHex("08 24 22 02 0A 00 2A 02 08 07"), &e));
  // 22 02 0A 00 sets the first alternative and 2A 02 08 07 the second, with staleness 7. Setting
  // one member of a oneof clears the other, so only the last one remains.
  EXPECT_TRUE(e.has_stale_request());
  EXPECT_FALSE(e.has_shard_closed());
  EXPECT_EQ(e.stale_request().staleness_nanos(), 7u);

  // A second occurrence of a message field merges; scalars take the last value; 32-bit fields
  // keep the low bits of a ten-byte varint; a bool is true for any non-zero varint.
  streampb::ShardClosedErrorMetadata m;
  ASSERT_FALSE(UnmarshalVT(FromHex("0A 01 01 0A 01 02"), &m));
  // Two packed runs of one element each are appended to a single list instead of the second
  // replacing the first.
  EXPECT_EQ(m.invalidate_stream_ids_size(), 2);
  streampb::HeartbeatGroupResponse r;
  ASSERT_FALSE(UnmarshalVT(FromHex("08 01 08 FE FF FF FF FF FF FF FF FF 01"), &r));
  // The field occurs twice. The first value, 1, is overwritten by the ten-byte varint for -2,
  // which keeps its sign when cut down to 32 bits.
  EXPECT_EQ(r.state(), -2);
  streampb::DescribeStreamRequest d;
  ASSERT_FALSE(UnmarshalVT(FromHex("20 05"), &d));
  // The wire value is 5, not 1; it still reads as true.
  EXPECT_TRUE(d.extended());

  // Merging into a message that already holds fields keeps them.
  streampb::Error held;
  held.set_message("kept");
  // The input sets only field 1, so the message text set beforehand must still be there. Callers
  // that want only the decoded contents must pass an empty message.
  ASSERT_FALSE(UnmarshalVT(FromHex("08 01"), &held));
  EXPECT_EQ(held.message(), "kept");
  EXPECT_EQ(held.code(), streampb::Error::INTERNAL_ERROR);
}

TEST(WireTest, MapEntryRules) {
  // A missing key reads as 0, a missing message value as an empty value, unknown fields inside
  // an entry are dropped, and a repeated key replaces the earlier value.
  streampb::StreamConfiguration cfg;
  // Three entries arrive. The first has only an empty value, so its key is 0; the second has key 3
  // and an unknown field 3; the third has key 3 again with value field 6 set to 3, which is BOOL.
  ASSERT_FALSE(UnmarshalVT(FromHex("0A 02 12 00 0A 04 08 03 18 01 0A 06 08 03 12 02 30 03"), &cfg));
  // Two keys, 0 and 3, remain from the three entries because the last one replaces the one before
  // it.
  ASSERT_EQ(cfg.configuration_size(), 2);
  EXPECT_TRUE(cfg.configuration().contains(0));
  EXPECT_EQ(cfg.configuration().at(3).value_type(), streampb::ConfigurationValue::BOOL);
}

TEST(WireTest, NaNIsWrittenZeroIsNot) {
  streampb::ConfigurationValue v;
  v.set_float_value(0.0f);
  // A proto3 scalar without explicit presence is left out when it equals its default, so setting
  // 0.0 is the same as not setting it.
  EXPECT_EQ(SizeVT(&v), 0u);
  v.set_float_value(std::numeric_limits<float>::quiet_NaN());
  auto out = MarshalVT(&v);
  ASSERT_TRUE(out.ok());
  // One tag byte and four bytes of float. The tag 0x25 is 37 = 4 * 8 + 5: field 4, wire type 5.
  ASSERT_EQ(out->size(), 5u);
  EXPECT_EQ(static_cast<uint8_t>((*out)[0]), 0x25);
}

// One malformed input: the message type to decode it as, its bytes in hex, and the complete error
// text expected.
struct BadInput {
  const char* name;
  const char* type;
  const char* hex;
  const char* text;
};

// Most entries break one rule of the wire format. 90 80 80 80 30 is 16 + (48 << 28) = 12884901904,
// and shifted right by 3 that gives the 1610612738 in the text; its low 32 bits are just 16, which
// is field 2. In B3 06 B4 06 BC 06, field 102 opens and closes a group that is skipped, so the
// lone end tag of field 103 is what fails.
const BadInput kBadInputs[] = {
    {"end_group_tag", "streampb.Error", "0C", "proto: Error: wiretype end group for non-group"},
    {"field_zero", "streampb.Error", "00 01", "proto: Error: illegal tag 0 (wire type 0)"},
    {"nested_name", "streampb.GetRecordsResponse", "1A 02 00 00",
     "proto: GetRecordsResponse_EndOfShard: illegal tag 0 (wire type 0)"},
    {"wrong_wire_type", "streampb.ShardClosedErrorMetadata", "0D 00 00 00 00",
     "proto: wrong wireType = 5 for field InvalidateStreamIds"},
    {"wrong_wire_type_message", "streampb.Error", "20 01",
     "proto: wrong wireType = 0 for field ShardClosed"},
    {"varint_too_long", "streampb.Error", "08 FF FF FF FF FF FF FF FF FF FF 01",
     "proto: integer overflow"},
    {"truncated_varint", "streampb.Error", "08 FF", "unexpected EOF"},
    {"truncated_string", "streampb.Error", "12 05 61", "unexpected EOF"},
    {"negative_length", "streampb.Error", "12 FF FF FF FF FF FF FF FF FF 01",
     "proto: negative length found during unmarshaling"},
    {"unknown_end_group", "streampb.Error", "B3 06 B4 06 BC 06",
     "proto: Error: wiretype end group for non-group"},
    {"unknown_group_unclosed", "streampb.Error", "B3 06 08 01", "unexpected EOF"},
    {"illegal_wire_type", "streampb.Error", "AE 06", "proto: illegal wireType 6"},
    // Tags past 32 bits, which the protobuf runtime would read as field 2.
    {"tag_past_32_bits", "streampb.Error", "90 80 80 80 30 00",
     "proto: Error: illegal tag 1610612738 (wire type 0)"},
    {"tag_past_32_bits_in_unknown_group", "streampb.Error", "B3 06 90 80 80 80 30 00 B4 06",
     "proto: illegal tag 1610612738 (wire type 0)"},
    {"truncated_fixed64", "streampb.TimeoutGroupHeartbeatsRequest", "19 00 00", "unexpected EOF"},
    {"packed_varint_runs_out", "streampb.CompactionOutput", "0A 01 FF", "unexpected EOF"},
    {"invalid_utf8", "streampb.Error", "12 01 FF",
     "proto: field streampb.Error.message contains invalid UTF-8"},
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// A separate fixture from WireTableTest, because each one is bound to its own parameter type.
class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, FailsWithTheDecoderText) {
  const BadInput& c = GetParam();
  auto m = NewMessage(c.type);
  ASSERT_TRUE(m);
  core::Error err = UnmarshalVT(FromHex(c.hex), m.get());
  ASSERT_TRUE(err);
  // Compares the whole text, so the message name, field name and numbers are part of the contract,
  // and rewording an error in the decoder breaks this test.
  EXPECT_EQ(err.message(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Decoder, BadInputTest, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput>& i) { return i.param.name; });

// Checks identity through core::Is and not the text, since callers may branch on these shared
// values. A decoder that built a new error with the same words could pass the table above and
// still fail here.
TEST(WireTest, SharedDecoderErrorsAreSentinels) {
  streampb::Error e;
  EXPECT_TRUE(
      core::Is(UnmarshalVT(FromHex("08 FF FF FF FF FF FF FF FF FF FF 01"), &e), ErrIntOverflow()));
  // Nine FF bytes and 01 form a varint with all 64 bits set, which is -1 as a signed length.
  EXPECT_TRUE(
      core::Is(UnmarshalVT(FromHex("12 FF FF FF FF FF FF FF FF FF 01"), &e), ErrInvalidLength()));
  // The length says 5 but a single byte follows, so the input is treated as cut short and not as a
  // bad length.
  EXPECT_TRUE(core::Is(UnmarshalVT(FromHex("12 05 61"), &e), core::ErrUnexpectedEOF()));
  // An unknown field starting a group and then an end of group is fine; a lone end-group inside
  // a skipped field is not.
  EXPECT_FALSE(UnmarshalVT(FromHex("B3 06 08 01 B4 06"), &e));
}

TEST(WireTest, CheckUTF8FindsNestedBadStrings) {
  streampb::Request req;
  req.set_request_type(streampb::SASL_AUTH_REQUEST);
  // The generated setter accepts the bad byte, which is why a message has to be checked before it
  // is sent.
  req.mutable_sasl_auth()->mutable_agent()->set_az("eu\xff");
  core::Error err = CheckUTF8(req);
  ASSERT_TRUE(err);
  // The error gives the field's full name in the schema, with the type that declares it, and not
  // the path sasl_auth.agent.az by which it was reached.
  EXPECT_EQ(err.message(),
            "proto: field streampb.KafkaRequest.AgentInfo.az contains invalid UTF-8");
  // C3 A9 is a complete two-byte character, so replacing the string is enough for the same message
  // to pass.
  req.mutable_sasl_auth()->mutable_agent()->set_az("eu-\xc3\xa9");
  EXPECT_FALSE(CheckUTF8(req));
  // bytes fields carry anything.
  req.mutable_sasl_auth()->set_encoded_request("\xff\xfe");
  EXPECT_FALSE(CheckUTF8(req));
}

TEST(WireTest, SanitizeUTF8) {
  EXPECT_EQ(SanitizeUTF8("plain"), "plain");
  // The literals are split because a hex escape takes every hex digit that follows: "\xffb" would
  // be read as one oversized escape.
  EXPECT_EQ(SanitizeUTF8("a\xff"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The complete pair C3 A9 is kept, while the final C3 lacks its continuation byte and is
  // replaced.
  EXPECT_EQ(SanitizeUTF8("\xc3\xa9\xc3"), "\xc3\xa9\xEF\xBF\xBD");
  // None of the three bytes can begin a valid character by itself here, so each gets its own
  // replacement.
  EXPECT_EQ(SanitizeUTF8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // A whole four-byte character is followed by the first two bytes of another. Whatever the repair
  // does with the cut-off part, its result must pass the validator.
  EXPECT_TRUE(IsValidUTF8(SanitizeUTF8("\xf0\x9f\x98\x80\xf0\x9f")));
}

TEST(WireTest, EnumTextNamesOrNumbers) {
  EXPECT_EQ(EnumText(streampb::STATISTICS_REQUEST), "STATISTICS_REQUEST");
  // The cast produces a number without a name in the enum, as a message from a peer with a newer
  // schema could.
  EXPECT_EQ(EnumText(static_cast<streampb::Error_Code>(99)), "99");
  EXPECT_EQ(EnumText(static_cast<agentpoolpb::AgentRequestType>(6)), "6");
  EXPECT_EQ(EnumText(agentpoolpb::COMPACTION_JOB_TYPE), "COMPACTION_JOB_TYPE");
  // The gap lies below a named value: PIPELINES_NAMESPACE is 4 in the table above, yet 3 has no
  // name and is printed as a number.
  EXPECT_EQ(EnumText(static_cast<streampb::KVNamespace>(3)), "3");
}

TEST(WireTest, SchemaShape) {
  // The registered files, counted as the control plane's schema counts them.
  auto count = [](const gp::FileDescriptor* f) {
    int msgs = 0, enums = f->enum_type_count();
    // A std::function captured by reference lets the lambda call itself for nested types. Each map
    // field adds a generated entry message to its parent's nested types, so adding a map raises
    // the message count as well.
    std::function<void(const gp::Descriptor*)> walk = [&](const gp::Descriptor* d) {
      msgs++;
      enums += d->enum_type_count();
      for (int i = 0; i < d->nested_type_count(); i++) walk(d->nested_type(i));
    };
    for (int i = 0; i < f->message_type_count(); i++) walk(f->message_type(i));
    return std::pair(msgs, enums);
  };
  // Holds only the files linked into this binary. FindFileByName returns null for any other, and
  // count would dereference that, so a file missing from the build shows up as a crash here.
  const auto* pool = gp::DescriptorPool::generated_pool();
  EXPECT_EQ(count(pool->FindFileByName("pkg/stream/pb/agentpool.proto")), std::pair(51, 7));
  EXPECT_EQ(count(pool->FindFileByName("pkg/stream/pb/service_discovery.proto")), std::pair(18, 4));
  EXPECT_EQ(count(pool->FindFileByName("pkg/stream/pb/rsm.proto")), std::pair(16, 4));
  EXPECT_EQ(count(pool->FindFileByName("pkg/stream/pb/pipelines.proto")), std::pair(3, 2));
  EXPECT_EQ(count(pool->FindFileByName("pkg/stream/pb/brinefold.proto")), std::pair(3, 0));
  // Only the enum count is compared for this file; its number of messages is not checked.
  EXPECT_EQ(count(pool->FindFileByName("pkg/stream/pb/stream.proto")).second, 34);
  const gp::ServiceDescriptor* svc = pool->FindServiceByName("streampb.Stream");
  ASSERT_NE(svc, nullptr);
  // Adding or removing an RPC in the service means changing this number along with it.
  EXPECT_EQ(svc->method_count(), 54);
  // Only JoinGroupRequest.protocol_type has explicit presence.
  const gp::FieldDescriptor* pt = pool->FindFieldByName("streampb.JoinGroupRequest.protocol_type");
  ASSERT_NE(pt, nullptr);
  // Explicit presence is what lets an empty protocol_type be written as 72 00 in the table above,
  // where an ordinary empty string would be left out.
  EXPECT_TRUE(pt->has_presence());
}

}  // namespace
}  // namespace vt::stream::pb
