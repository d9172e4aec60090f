/*
 * Converts consumer group member data between structs and the bytes carried inside group requests.
 * Encoders append fields in wire order while one EncodeStatus travels through the helpers, and
 * Finish turns a recorded failure into an error in place of the bytes. Decoders pull the same
 * fields in the same order from a Reader and consult r.Ok() before trusting what they read. The
 * version at the front decides which trailing fields exist, so the order of fields must stay equal
 * on both sides.
 */
#include "kafkaproto/consumer_protocol.h"

#include <algorithm>

#include "kafkaproto/message.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace kafkaproto {

namespace kbin = zolvane::kbin;
using vt::core::Errorf;

namespace {

// An absent value is written as null, which stays distinct from an empty one. The length field is
// an int32, hence the limit of 2147483647; a longer value is not appended.
void PutOpt(std::string& d, const std::optional<std::string>& b, wire::EncodeStatus& st) {
  if (b && !st.Fits(b->size(), 2147483647, "UserData")) return;
  kbin::AppendNullableBytes(d, b ? std::optional<std::string_view>(*b) : std::nullopt);
}

std::optional<std::string> GetOpt(kbin::Reader& r) {
  auto v = r.NullableBytes();
  if (!v) return std::nullopt;
  // Copies the bytes, so the result does not depend on the buffer being decoded.
  return std::string(*v);
}

// The layout is a topic count, then for each topic its name, a partition count and the partitions.
// Topic "t" with partitions 0 and 1 takes 4 + (2 + 1) + 4 + 8 = 19 bytes.
void PutTopicPartitions(std::string& d, const std::vector<TopicPartitions>& tps,
                        wire::EncodeStatus& st) {
  wire::PutArrayLen(d, tps.size(), false, st, "Topics");
  for (const auto& tp : tps) {
    wire::PutString(d, tp.topic, false, st, "Topic");
    wire::PutArrayLen(d, tp.partitions.size(), false, st, "Partitions");
    for (int32_t p : tp.partitions) kbin::AppendInt32(d, p);
  }
}

// Lets the encoders run to their end without checking each step: a failure noted in st surfaces
// here, and the half-built string is dropped.
vt::core::Result<std::string> Finish(std::string d, const wire::EncodeStatus& st,
                                     std::string_view what, int16_t v) {
  if (vt::core::Error err = wire::FinishAppend(what, v, d, 0, st)) return err;
  return d;
}

std::vector<TopicPartitions> GetTopicPartitions(kbin::Reader& r) {
  std::vector<TopicPartitions> out;
  // A topic takes at least a length and a count, a partition four bytes.
  int32_t n = wire::GetArrayLen(r, false, false, 2 + 4);
  // Stopping at the first failed read keeps a large count from adding elements that have no bytes
  // behind them. After a failure the last topic may be partial, so callers check the reader before
  // using the result.
  for (int32_t i = 0; i < n && r.Ok(); ++i) {
    TopicPartitions& tp = out.emplace_back();
    tp.topic = r.String();
    int32_t np = wire::GetArrayLen(r, false, false, 4);
    for (int32_t j = 0; j < np && r.Ok(); ++j) tp.partitions.push_back(r.Int32());
  }
  return out;
}

// A newer version is lowered to the highest known one, so 9 is read as 3. A negative version is
// still returned as it is, with the reader marked bad, so the caller has to check r.Ok().
int16_t ReadVersion(kbin::Reader& r) {
  int16_t v = r.Int16();
  if (v < 0) wire::MarkBad(r);
  return std::min(v, kConsumerProtocolMaxVersion);
}

}  // namespace

vt::core::Result<std::string> EncodeSubscription(const ConsumerSubscription& s) {
  // Use v below, not s.version: 9 is written as 3 and -1 as 0, and the fields that follow must
  // match the version written.
  int16_t v = std::clamp<int16_t>(s.version, 0, kConsumerProtocolMaxVersion);
  std::string d;
  wire::EncodeStatus st;
  kbin::AppendInt16(d, v);
  wire::PutArrayLen(d, s.topics.size(), false, st, "Topics");
  for (const auto& t : s.topics) wire::PutString(d, t, false, st, "Topics");
  PutOpt(d, s.user_data, st);
  // Fields newer than the version are left out without an error: a generation set on a version 1
  // subscription is not written.
  if (v >= 1) PutTopicPartitions(d, s.owned_partitions, st);
  if (v >= 2) kbin::AppendInt32(d, s.generation);
  if (v >= 3) wire::PutOptString(d, s.rack_id, false, true, st, "RackId");
  return Finish(std::move(d), st, "consumer subscription", v);
}

// Topics are appended to what s already holds, so pass a fresh struct. When the version itself
// cannot be read, s is left untouched.
vt::core::Error DecodeSubscriptionInto(std::string_view b, ConsumerSubscription& s) {
  kbin::Reader r(b);
  int16_t version = ReadVersion(r);
  if (!r.Ok()) return Errorf("consumer subscription: %w", r.Complete());
  s.version = version;
  int32_t n = wire::GetArrayLen(r, false, false, 2);
  for (int32_t i = 0; i < n && r.Ok(); ++i) {
    // Read into a temporary first, so a name cut off by the end of the input never reaches
    // s.topics.
    std::string t = r.String();
    if (r.Ok()) s.topics.push_back(std::move(t));
  }
  if (r.Ok()) s.user_data = GetOpt(r);
  if (r.Ok() && s.version >= 1) {
    auto owned = GetTopicPartitions(r);
    if (r.Ok()) s.owned_partitions = std::move(owned);
  }
  if (r.Ok() && s.version >= 2) {
    int32_t g = r.Int32();
    if (r.Ok()) s.generation = g;
  }
  if (r.Ok() && s.version >= 3) {
    auto rack = r.NullableString();
    if (r.Ok()) s.rack_id = std::move(rack);
  }
  if (!r.Ok()) return Errorf("consumer subscription: %w", r.Complete());
  return {};
}

vt::core::Result<ConsumerSubscription> DecodeSubscription(std::string_view b) {
  ConsumerSubscription s;
  // Unlike DecodeSubscriptionInto, this hands out nothing on failure, not even the fields read
  // before it.
  if (vt::core::Error err = DecodeSubscriptionInto(b, s)) return err;
  return s;
}

vt::core::Result<std::string> EncodeAssignment(const ConsumerAssignment& a) {
  int16_t v = std::clamp<int16_t>(a.version, 0, kConsumerProtocolMaxVersion);
  std::string d;
  wire::EncodeStatus st;
  kbin::AppendInt16(d, v);
  PutTopicPartitions(d, a.assigned, st);
  PutOpt(d, a.user_data, st);
  return Finish(std::move(d), st, "consumer assignment", v);
}

vt::core::Result<ConsumerAssignment> DecodeAssignment(std::string_view b) {
  kbin::Reader r(b);
  ConsumerAssignment a;
  // There are no checks between the fields: one failed read is enough for the single check at the
  // end to reject the whole assignment.
  a.version = ReadVersion(r);
  a.assigned = GetTopicPartitions(r);
  a.user_data = GetOpt(r);
  if (!r.Ok()) return Errorf("consumer assignment: %w", r.Complete());
  return a;
}

vt::core::Result<std::string> EncodeStickyUserData(const StickyUserData& u) {
  std::string d;
  wire::EncodeStatus st;
  PutTopicPartitions(d, u.previous, st);
  if (u.generation) kbin::AppendInt32(d, *u.generation);
  // The version is not part of the bytes; here it only goes to Finish along with the name.
  return Finish(std::move(d), st, "sticky assignor user data", u.generation ? 1 : 0);
}

vt::core::Result<StickyUserData> DecodeStickyUserData(std::string_view b) {
  // The user data carries no version: version 1 is the one with four bytes of generation after
  // the partitions.
  kbin::Reader r(b);
  StickyUserData u;
  u.previous = GetTopicPartitions(r);
  if (!r.Ok()) return Errorf("sticky assignor user data: %w", r.Complete());
  // The size is checked first, so this read has its four bytes. With three or fewer left over, the
  // data counts as version 0 and the rest is ignored.
  if (r.Src.size() >= 4) u.generation = r.Int32();
  return u;
}

}  // namespace kafkaproto
