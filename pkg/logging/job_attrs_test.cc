/*
 * Pins the JSON text that the job attributes and the proto values produce. The job tests fill a
 * protobuf message, turn it into an attribute and pass that through Written, so key names, key
 * order and left-out fields are all part of what is checked. Most of them go on changing the same
 * message between comparisons, so a later expectation also depends on the setters before it.
 */
#include "pkg/logging/job_attrs.h"

#include <gtest/gtest.h>

#include "pkg/logging/handler.h"
#include "pkg/logging/proto_value.h"

namespace vt::logging {
namespace {

// The attributes of one line, as the JSON writer writes them.
std::string Written(const Attr& a) {
  // The message stays empty on purpose, because the search below needs an empty `msg` to find
  // where the attributes begin.
  Record r;
  r.time = core::WallTime(std::chrono::seconds(0));
  r.attrs = {a};
  std::string line = FormatJSONLine(r);
  // The searched text `,"msg":"",` is 10 characters long, so start lands on the quote that opens
  // the attribute's key. Its last comma is there only when an attribute follows, so the attribute
  // must not be empty.
  auto start = line.find(",\"msg\":\"\",") + 10;
  // The two bytes cut off are the brace that closes the record and the line feed, which leaves the
  // attribute's own closing brace as the last byte.
  return line.substr(start, line.size() - start - 2);
}

streampb::FileMetadata File(uint64_t id, uint64_t min, uint64_t max, int32_t lane) {
  streampb::FileMetadata f;
  f.set_file_id(id);
  f.set_file_index_min(min);
  f.set_file_index_max(max);
  f.set_lane_id(lane);
  f.set_lane_type(streampb::LANE_TYPE_COMPACTED);
  return f;
}

TEST(StreamJobInputTest, Compaction) {
  agentpoolpb::JobInput job;
  job.set_job_type(agentpoolpb::COMPACTION_JOB_TYPE);
  job.set_job_id("job-1");
  job.set_job_priority(agentpoolpb::PRIORITY_HIGH);
  // The file fields come out as parallel lists in the order the files were added: position 0 of
  // every list belongs to file 11 (1, 5, lane 3) and position 1 to file 12 (6, 9, lane -1).
  auto* c = job.mutable_compaction_job();
  *c->add_files() = File(11, 1, 5, 3);
  *c->add_files() = File(12, 6, 9, -1);
  c->set_level(2);
  // The fraction checks the conversion to a whole number: 1048576.75 is written as 1048576.
  c->set_max_write_throughput_compressed_bytes(1048576.75);
  c->set_compaction_type(agentpoolpb::COMPACTION_TYPE_COMPACTED);
  // Tags are written as enum numbers, so this one appears as `[1]`.
  c->add_tags(agentpoolpb::CompactionJobInput::COMPACTION_TAG_STRANDED_LANE);
  c->mutable_compacted_topics_move()->add_compacted_topics_stream_ids(7);
  c->mutable_compacted_topics_move()->add_compacted_topics_stream_ids(8);
  EXPECT_EQ(
      Written(StreamJobInput(job)),
      R"("stream_job_input":{"type":"COMPACTION_JOB_TYPE","id":"job-1","priority":"PRIORITY_HIGH",)"
      R"("compaction":{"compacted_topics_move":{"compacted_topics_stream_ids":[7,8]},"tags":[1],)"
      R"("input_file_count":2,"input_file_ids":[11,12],"input_file_index_mins":[1,6],)"
      R"("input_file_index_maxes":[5,9],"input_lane_ids":[3,-1],"input_lane_types":[2,2],)"
      R"("compaction_level":2,"max_write_throughput_compressed_bytes":1048576,"type":"compacted"}})");

  // An enum number without a text of its own keeps the `type` key and gives it an empty string.
  c->set_compaction_type(static_cast<agentpoolpb::CompactionType>(7));
  // With the message cleared, the key stays and its value is null, unlike the groups that are left
  // out altogether.
  c->clear_compacted_topics_move();
  std::string w = Written(StreamJobInput(job));
  EXPECT_NE(w.find(R"("compacted_topics_move":null,)"), std::string::npos) << w;
  EXPECT_NE(w.find(R"(,"type":""}})"), std::string::npos) << w;
}

TEST(StreamJobInputTest, OffloadAndOtherTypes) {
  agentpoolpb::JobInput job;
  job.set_job_type(agentpoolpb::ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE);
  job.set_job_id("j5");
  job.mutable_aborted_transactions_offload();  // no offload message inside
  // Has no closing brace, so a case can add either the brace alone or an `offload` group first.
  const std::string header =
      R"("stream_job_input":{"type":"ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE","id":"j5","priority":"PRIORITY_UNKNOWN")";
  EXPECT_EQ(Written(StreamJobInput(job)), header + "}");

  // Reaching through mutable_offload creates the inner message, and its presence is what makes the
  // `offload` group appear.
  auto* o = job.mutable_aborted_transactions_offload()->mutable_offload();
  // The offload index is written under the key `btree`.
  o->set_offload_index(4);
  o->set_min_file_index(10);
  o->set_max_file_index(20);
  // The partitions can stay blank because just their number is written, as `num_partitions`.
  o->add_partitions();
  o->add_partitions();
  EXPECT_EQ(
      Written(StreamJobInput(job)),
      header +
          R"(,"offload":{"num_partitions":2,"btree":4,"min_file_index":10,"max_file_index":20}})");

  agentpoolpb::JobInput other;
  other.set_job_type(agentpoolpb::DEADSCANNER_JOB_TYPE);
  other.set_job_id("d");
  other.mutable_compaction_job()->set_level(3);  // ignored for this type
  EXPECT_EQ(
      Written(StreamJobInput(other)),
      R"("stream_job_input":{"type":"DEADSCANNER_JOB_TYPE","id":"d","priority":"PRIORITY_UNKNOWN"})");

  // The type asks for a compaction group but no compaction input was set, so the group is left out
  // instead of being written empty.
  agentpoolpb::JobInput compaction_without_input;
  compaction_without_input.set_job_type(agentpoolpb::COMPACTION_JOB_TYPE);
  EXPECT_EQ(
      Written(StreamJobInput(compaction_without_input)),
      R"("stream_job_input":{"type":"COMPACTION_JOB_TYPE","id":"","priority":"PRIORITY_UNKNOWN"})");
}

TEST(StreamJobOutputTest, CompactionFiles) {
  agentpoolpb::JobOutput out;
  out.set_job_type(agentpoolpb::COMPACTION_JOB_TYPE);
  out.set_job_id("c1");
  out.set_job_priority(agentpoolpb::PRIORITY_LOW);
  auto* r = out.mutable_compaction_result();
  r->set_uncompressed_input_size(1000);
  r->set_uncompressed_output_size(900);
  streampb::FileMetadata f;
  f.set_file_id(42);
  f.set_index_offset(100);
  f.set_index_length(20);
  f.set_level(1);
  f.set_file_index_min(3);
  f.set_file_index_max(4);
  *r->mutable_output()->add_output_file_metadatas() = f;
  const std::string header =
      R"("stream_job_output":{"type":"COMPACTION_JOB_TYPE","id":"c1","priority":"PRIORITY_LOW",)";
  EXPECT_EQ(
      Written(StreamJobOutput(out)),
      header +
          R"("compaction":{"file_metadatas":[{"file_id":42,"index_offset":100,"index_length":20,)"
          R"("file_index_min":3,"file_index_max":4,"level":1}],"index_offset":100,"index_length":20,)"
          R"("compaction_level":1,"file_index_min":3,"file_index_max":4,)"
          R"("uncompressed_input_size":1000,"uncompressed_output_size":900}})");

  // A second output file removes the fields that were repeated beside the list for a single file.
  // The two uncompressed sizes go as well, although they are still set on the result.
  streampb::FileMetadata g;
  g.set_file_id(43);
  *r->mutable_output()->add_output_file_metadatas() = g;
  EXPECT_EQ(
      Written(StreamJobOutput(out)),
      header +
          R"("compaction":{"file_metadatas":[{"file_id":42,"index_offset":100,"index_length":20,)"
          R"("file_index_min":3,"file_index_max":4,"level":1},{"file_id":43}]}})");
}

TEST(StreamJobOutputTest, OffloadAndError) {
  agentpoolpb::JobOutput out;
  out.set_job_type(agentpoolpb::ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE);
  out.set_job_id("o1");
  out.mutable_aborted_transactions_offload()->set_offload_index(9);
  out.mutable_aborted_transactions_offload()->set_file_id(77);
  auto* e = out.mutable_error();
  e->set_code(streampb::Error::SHARD_CLOSED_ERROR);
  e->set_message("shard \"3\" closed");
  // Setting this detail is what adds the `metadata` group after the code.
  e->mutable_shard_closed()->add_invalidate_stream_names("orders");
  EXPECT_EQ(
      Written(StreamJobOutput(out)),
      R"("stream_job_output":{"type":"ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE","id":"o1","priority":"PRIORITY_UNKNOWN",)"
      R"("offload":{"btree":9,"file_id":77},"error":{"message":"shard \"3\" closed","code":"SHARD_CLOSED_ERROR",)"
      R"("metadata":{"shard_closed":{"invalidate_stream_names":["orders"]}}}})");

  e->clear_shard_closed();
  // An unnamed error code falls back to its decimal digits in quotes, whereas an unnamed
  // compaction type above becomes an empty string.
  e->set_code(static_cast<streampb::Error::Code>(999));
  std::string w = Written(StreamJobOutput(out));
  EXPECT_NE(w.find(R"("error":{"message":"shard \"3\" closed","code":"999"}})"), std::string::npos)
      << w;
}

TEST(ProtoValueTest, TextIsTheJSONForm) {
  streampb::FileMetadata f;
  f.set_file_id(1);
  f.set_is_eof(true);
  EXPECT_EQ(ProtoValue(&f).Text(), R"({"file_id":1,"is_eof":true})");
  EXPECT_EQ(ProtoValue(nullptr).Text(), "null");
  EXPECT_EQ(ProtoListValue({&f, &f}).Text(),
            R"([{"file_id":1,"is_eof":true},{"file_id":1,"is_eof":true}])");
  // On its own a number list is written with blanks between the items; inside ValuesValue, as
  // below, the same kind of list takes the JSON form `[4,5]`.
  EXPECT_EQ(Uint64sValue({1, 2}).Text(), "[1 2]");
  EXPECT_EQ(Int64sValue({}).Text(), "[]");
  // Values of every kind, nested lists among them, keep their JSON forms.
  const Value nested = ValuesValue({Value::String("a\"b"), Value::Int64(-3), Int64sValue({4, 5}),
                                    ValuesValue({}), Value::Group({StringAttr("k", "v")})});
  EXPECT_EQ(nested.Text(), R"(["a\"b",-3,[4,5],[],{"k":"v"}])");
}

}  // namespace
}  // namespace vt::logging
