#include "kafkaproto/consumer_protocol.h"

#include <algorithm>

#include "kafkaproto/message.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace kafkaproto {

namespace kbin = zolvane::kbin;
using vt::core::Errorf;

namespace {

void PutOpt(std::string& d, const std::optional<std::string>& b) {
  kbin::AppendNullableBytes(d, b ? std::optional<std::string_view>(*b) : std::nullopt);
}

std::optional<std::string> GetOpt(kbin::Reader& r) {
  auto v = r.NullableBytes();
  if (!v) return std::nullopt;
  return std::string(*v);
}

void PutTopicPartitions(std::string& d, const std::vector<TopicPartitions>& tps) {
  kbin::AppendArrayLen(d, static_cast<int32_t>(tps.size()));
  for (const auto& tp : tps) {
    kbin::AppendString(d, tp.topic);
    kbin::AppendArrayLen(d, static_cast<int32_t>(tp.partitions.size()));
    for (int32_t p : tp.partitions) kbin::AppendInt32(d, p);
  }
}

std::vector<TopicPartitions> GetTopicPartitions(kbin::Reader& r) {
  std::vector<TopicPartitions> out;
  int32_t n = wire::GetArrayLen(r, false, false);
  for (int32_t i = 0; i < n && r.Ok(); ++i) {
    TopicPartitions& tp = out.emplace_back();
    tp.topic = r.String();
    int32_t np = wire::GetArrayLen(r, false, false);
    for (int32_t j = 0; j < np && r.Ok(); ++j) tp.partitions.push_back(r.Int32());
  }
  return out;
}

int16_t ReadVersion(kbin::Reader& r) {
  int16_t v = r.Int16();
  if (v < 0) wire::MarkBad(r);
  return std::min(v, kConsumerProtocolMaxVersion);
}

}  // namespace

std::string EncodeSubscription(const ConsumerSubscription& s) {
  int16_t v = std::clamp<int16_t>(s.version, 0, kConsumerProtocolMaxVersion);
  std::string d;
  kbin::AppendInt16(d, v);
  kbin::AppendArrayLen(d, static_cast<int32_t>(s.topics.size()));
  for (const auto& t : s.topics) kbin::AppendString(d, t);
  PutOpt(d, s.user_data);
  if (v >= 1) PutTopicPartitions(d, s.owned_partitions);
  if (v >= 2) kbin::AppendInt32(d, s.generation);
  if (v >= 3) {
    kbin::AppendNullableString(
        d, s.rack_id ? std::optional<std::string_view>(*s.rack_id) : std::nullopt);
  }
  return d;
}

vt::core::Result<ConsumerSubscription> DecodeSubscription(std::string_view b) {
  kbin::Reader r(b);
  ConsumerSubscription s;
  s.version = ReadVersion(r);
  int32_t n = wire::GetArrayLen(r, false, false);
  for (int32_t i = 0; i < n && r.Ok(); ++i) s.topics.push_back(r.String());
  s.user_data = GetOpt(r);
  if (s.version >= 1) s.owned_partitions = GetTopicPartitions(r);
  if (s.version >= 2) s.generation = r.Int32();
  if (s.version >= 3) s.rack_id = r.NullableString();
  if (!r.Ok()) return Errorf("consumer subscription: %w", r.Complete());
  return s;
}

std::string EncodeAssignment(const ConsumerAssignment& a) {
  std::string d;
  kbin::AppendInt16(d, std::clamp<int16_t>(a.version, 0, kConsumerProtocolMaxVersion));
  PutTopicPartitions(d, a.assigned);
  PutOpt(d, a.user_data);
  return d;
}

vt::core::Result<ConsumerAssignment> DecodeAssignment(std::string_view b) {
  kbin::Reader r(b);
  ConsumerAssignment a;
  a.version = ReadVersion(r);
  a.assigned = GetTopicPartitions(r);
  a.user_data = GetOpt(r);
  if (!r.Ok()) return Errorf("consumer assignment: %w", r.Complete());
  return a;
}

std::string EncodeStickyUserData(const StickyUserData& u) {
  std::string d;
  PutTopicPartitions(d, u.previous);
  if (u.generation) kbin::AppendInt32(d, *u.generation);
  return d;
}

vt::core::Result<StickyUserData> DecodeStickyUserData(std::string_view b) {
  // The user data carries no version: version 1 is the one with four bytes of generation after
  // the partitions.
  kbin::Reader r(b);
  StickyUserData u;
  u.previous = GetTopicPartitions(r);
  if (!r.Ok()) return Errorf("sticky assignor user data: %w", r.Complete());
  if (r.Src.size() >= 4) u.generation = r.Int32();
  return u;
}

}  // namespace kafkaproto
