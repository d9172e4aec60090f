/*
 * Turns agent job messages into nested log attributes, one group for a job's input and one for its
 * output. Both begin with the same type, id and priority from Header, then add a group for the
 * kind of job when the job type and the matching payload are both present. Output may also carry
 * an error group, whatever the job type. The functions read the message and build new attributes,
 * and keep no state between calls.
 */
#include "pkg/logging/job_attrs.h"

#include <string>
#include <vector>

#include "pkg/logging/proto_value.h"

namespace vt::logging {

namespace {

// The enumeration's value name; a number outside it is written in decimal.
template <class E, class NameFn>
std::string EnumName(E value, NameFn name) {
  // The generated name functions return an empty string for a number the enumeration does not
  // define, so a new value such as 42 is logged as "42" and not as a blank.
  const std::string& n = name(value);
  return n.empty() ? std::to_string(static_cast<int>(value)) : n;
}

// The fields that open both groups, kept in one place so that input and output lines can be
// matched by the same keys.
std::vector<Attr> Header(agentpoolpb::JobType type, const std::string& id,
                         agentpoolpb::JobPriority priority) {
  return {
      StringAttr("type", EnumName(type,
                                  [](agentpoolpb::JobType t) -> const std::string& {
                                    return agentpoolpb::JobType_Name(t);
                                  })),
      StringAttr("id", id),
      StringAttr("priority", EnumName(priority,
                                      [](agentpoolpb::JobPriority p) -> const std::string& {
                                        return agentpoolpb::JobPriority_Name(p);
                                      })),
  };
}

// Takes the plain number and returns lower-case names. Unlike EnumName it gives empty text for
// other numbers: 1 is "standard", 3 is "".
std::string CompactionTypeText(int type) {
  switch (type) {
    case 0:
      return "unknown";
    case 1:
      return "standard";
    case 2:
      return "compacted";
    default:
      return "";
  }
}

}  // namespace

Attr StreamJobInput(const agentpoolpb::JobInput& job) {
  std::vector<Attr> attrs = Header(job.job_type(), job.job_id(), job.job_priority());
  // Type and payload must agree. A compaction job without its payload is logged with the three
  // header fields alone.
  if (job.job_type() == agentpoolpb::COMPACTION_JOB_TYPE && job.has_compaction_job()) {
    const agentpoolpb::CompactionJobInput& c = job.compaction_job();
    std::vector<int64_t> tags(c.tags().begin(), c.tags().end());
    // Filled in step, so position i describes the same input file in all five lists. A new list
    // needs its push_back in the loop below to stay aligned.
    std::vector<uint64_t> ids, mins, maxes;
    std::vector<int64_t> lane_ids, lane_types;
    for (const auto& f : c.files()) {
      ids.push_back(f.file_id());
      mins.push_back(f.file_index_min());
      maxes.push_back(f.file_index_max());
      lane_ids.push_back(f.lane_id());
      lane_types.push_back(f.lane_type());
    }
    // A double, so it needs a range check before the cast below, since converting an out-of-range
    // double to an unsigned integer is undefined. The bound is 2^64 because 2^64 - 1 has no exact
    // double; NaN fails both comparisons.
    const double throughput = c.max_write_throughput_compressed_bytes();
    attrs.push_back(GroupAttr(
        "compaction",
        {
            Attr("compacted_topics_move",
                 ProtoValue(c.has_compacted_topics_move() ? &c.compacted_topics_move() : nullptr)),
            Attr("tags", Int64sValue(std::move(tags))),
            IntAttr("input_file_count", c.files_size()),
            Attr("input_file_ids", Uint64sValue(std::move(ids))),
            Attr("input_file_index_mins", Uint64sValue(std::move(mins))),
            Attr("input_file_index_maxes", Uint64sValue(std::move(maxes))),
            Attr("input_lane_ids", Int64sValue(std::move(lane_ids))),
            Attr("input_lane_types", Int64sValue(std::move(lane_types))),
            Uint64Attr("compaction_level", c.level()),
            // Negative, NaN or too large values have no unsigned form; they are written as 0.
            Uint64Attr("max_write_throughput_compressed_bytes",
                       throughput >= 0 && throughput < 18446744073709551616.0
                           ? static_cast<uint64_t>(throughput)
                           : 0),
            StringAttr("type", CompactionTypeText(c.compaction_type())),
        }));
  }
  // The offload message sits one level deeper here than in the output, hence the third check.
  if (job.job_type() == agentpoolpb::ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE &&
      job.has_aborted_transactions_offload() && job.aborted_transactions_offload().has_offload()) {
    const auto& o = job.aborted_transactions_offload().offload();
    // The key "btree" holds the offload index here and in the output, so both lines can be
    // searched by one key.
    attrs.push_back(GroupAttr("offload", {
                                             IntAttr("num_partitions", o.partitions_size()),
                                             Uint64Attr("btree", o.offload_index()),
                                             Uint64Attr("min_file_index", o.min_file_index()),
                                             Uint64Attr("max_file_index", o.max_file_index()),
                                         }));
  }
  return GroupAttr("stream_job_input", std::move(attrs));
}

// The checks below are independent of each other, so a result can carry both its job group and an
// error.
Attr StreamJobOutput(const agentpoolpb::JobOutput& result) {
  std::vector<Attr> attrs = Header(result.job_type(), result.job_id(), result.job_priority());
  if (result.job_type() == agentpoolpb::COMPACTION_JOB_TYPE && result.has_compaction_result() &&
      result.compaction_result().has_output()) {
    const auto& r = result.compaction_result();
    const auto& files = r.output().output_file_metadatas();
    std::vector<Attr> group;
    // Pointers into the message's own list. The loop below must bind by reference, since the
    // address of a copy would dangle.
    std::vector<const google::protobuf::Message*> described;
    for (const auto& f : files) described.push_back(&f);
    group.push_back(Attr("file_metadatas", ProtoListValue(described)));
    // The flat fields describe a single file, so they are added when there is exactly one. With
    // none or several, the group holds file_metadatas alone.
    if (files.size() == 1) {
      const auto& f = files[0];
      group.push_back(Uint64Attr("index_offset", f.index_offset()));
      group.push_back(Uint64Attr("index_length", f.index_length()));
      group.push_back(Uint64Attr("compaction_level", f.level()));
      group.push_back(Uint64Attr("file_index_min", f.file_index_min()));
      group.push_back(Uint64Attr("file_index_max", f.file_index_max()));
      // These two sizes come from the compaction result as a whole and not from the file.
      group.push_back(Uint64Attr("uncompressed_input_size", r.uncompressed_input_size()));
      group.push_back(Uint64Attr("uncompressed_output_size", r.uncompressed_output_size()));
    }
    attrs.push_back(GroupAttr("compaction", std::move(group)));
  }
  if (result.job_type() == agentpoolpb::ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE &&
      result.has_aborted_transactions_offload()) {
    const auto& o = result.aborted_transactions_offload();
    attrs.push_back(GroupAttr("offload", {
                                             Uint64Attr("btree", o.offload_index()),
                                             Uint64Attr("file_id", o.file_id()),
                                         }));
  }
  // Not tied to a job type: a failed job is logged with its error even when no result payload is
  // set.
  if (result.has_error()) {
    const streampb::Error& e = result.error();
    std::vector<Attr> group = {
        StringAttr("message", e.message()),
        StringAttr("code", EnumName(e.code(),
                                    [](streampb::Error::Code c) -> const std::string& {
                                      return streampb::Error::Code_Name(c);
                                    })),
    };
    // Skipped when no variant is set, so a plain error has just message and code.
    if (e.metadata_case() != streampb::Error::METADATA_NOT_SET) {
      // The variant alone, under its field name: {"shard_closed":{...}}.
      streampb::Error variant = e;
      // Code and message are logged above. They are cleared on a copy, since the result is const,
      // which leaves the variant as the part to print.
      variant.clear_code();
      variant.clear_message();
      group.push_back(Attr("metadata", ProtoValue(&variant)));
    }
    attrs.push_back(GroupAttr("error", std::move(group)));
  }
  return GroupAttr("stream_job_output", std::move(attrs));
}

}  // namespace vt::logging
