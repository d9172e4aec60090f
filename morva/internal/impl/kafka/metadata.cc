/*
 * Turns a consumed record into a message: the value becomes the content, the headers become
 * metadata, and the record keys are written last. The record's key and value are reset at the end,
 * so whatever is taken from either must be read before that.
 */
#include "morva/internal/impl/kafka/metadata.h"

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace morva::impl::kafka {
namespace {

using value::Bytes;
using value::Value;

// Must name the same keys that recordToPart sets: one missing here would overwrite a like-named
// header without *collided being set.
constexpr std::array<std::string_view, 6> kRecordMetaKeys = {
    "kafka_key",    "kafka_topic",          "kafka_partition",
    "kafka_offset", "kafka_timestamp_unix", "kafka_tombstone_message"};

// The record's value bytes without a copy when a fetched buffer holds them.
Bytes ValueBytes(const zolvane::zir::RecordBytes& v) {
  // Null and empty values both give empty content; only kafka_tombstone_message tells them apart.
  if (!v.has_value() || v.view().empty()) return Bytes();
  if (v.owner()) return Bytes::Shared(v.owner(), v.view());
  return Bytes(v.view());
}

void SetHeaders(const zolvane::zir::Record& r, bool multiHeader, message::Part& p, bool* collided) {
  if (!multiHeader) {
    for (const zolvane::zir::RecordHeader& h : r.Headers) {
      if (isRecordMetaKey(h.Key)) {
        *collided = true;
        continue;
      }
      // For a repeated header the last one wins: h=1, h=2 leaves "2".
      p.MetaSetMut(h.Key, Value::String(std::string_view(h.Value)));
    }
    return;
  }
  // The map's keys are views into r.Headers, which must stay unchanged until the lists are set.
  std::map<std::string_view, value::Array> lists;
  for (const zolvane::zir::RecordHeader& h : r.Headers) {
    if (isRecordMetaKey(h.Key)) {
      *collided = true;
      continue;
    }
    lists[h.Key].push_back(Value::String(std::string_view(h.Value)));
  }
  for (auto& entry : lists) p.MetaSetMut(entry.first, Value::MakeArray(std::move(entry.second)));
}

}  // namespace

bool isRecordMetaKey(std::string_view key) {
  for (std::string_view k : kRecordMetaKeys) {
    if (k == key) return true;
  }
  return false;
}

message::Part recordToPart(zolvane::zir::Record& r, bool multiHeader, bool* collided) {
  message::Part p(ValueBytes(r.Value));
  SetHeaders(r, multiHeader, p, collided);
  p.MetaSetMut("kafka_key", Value::String(Bytes(r.Key.view())));
  p.MetaSetMut("kafka_topic", Value::String(std::string_view(r.Topic)));
  p.MetaSetMut("kafka_partition", Value::NativeInt(r.Partition));
  p.MetaSetMut("kafka_offset", Value::NativeInt(r.Offset));
  // Floor, not truncation: -500 ms gives -1, where a duration_cast would give 0.
  const int64_t secs =
      std::chrono::floor<std::chrono::seconds>(r.Timestamp.time_since_epoch()).count();
  p.MetaSetMut("kafka_timestamp_unix", Value::Int(secs));
  p.MetaSetMut("kafka_tombstone_message", Value::Bool(!r.Value.has_value()));
  r.Key.reset();
  r.Value.reset();
  return p;
}

}  // namespace morva::impl::kafka
