/*
 * Holds the table of topic settings, checks the names and values given for them, and turns a
 * topic's settings into a stream configuration. Settings come as a map of strings that may lack
 * some: readers such as RetentionNanos fill the gaps from the table through Get, while
 * ToStreamConfiguration writes just those present. Bad values are reported by ValidateTopicConfig
 * alone; the readers fall back quietly. The last functions check topic names and map stream ids to
 * 16-byte topic ids and back.
 */
#include "tavix/server/topic_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tavix::server {
namespace {

using Key = streampb::StreamConfiguration;

// The whole text must be a number that fits 64 bits: a leading space or plus sign is refused, and
// so is "12ms". That last case has already put 12 in out, so out means nothing after false.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Drops every space, not just those at the ends, so "Compact, Delete" becomes "compact,delete" and
// can be compared or split without trimming.
std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

void SetInt(streampb::StreamConfiguration& cfg, int key, int64_t v) {
  auto& val = (*cfg.mutable_configuration())[key];
  val.set_value_type(streampb::ConfigurationValue::INT);
  val.set_int_value(v);
}

std::optional<bool> ParseBool(std::string_view s) {
  std::string v = Lower(s);
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

// The stream configuration's subject-name strategy numbers.
int StrategyNumber(std::string_view s) {
  // Names match exactly, case included. On 0, ValidateTopicConfig refuses the value and
  // ToStreamConfiguration leaves the setting out.
  if (s == "TopicNameStrategy") return 1;
  if (s == "RecordNameStrategy") return 2;
  if (s == "TopicRecordNameStrategy") return 3;
  return 0;
}

void SetBool(streampb::StreamConfiguration& cfg, int key, bool v) {
  auto& val = (*cfg.mutable_configuration())[key];
  val.set_value_type(streampb::ConfigurationValue::BOOL);
  val.set_bool_value(v);
}

// The smallest value Kafka accepts for a numeric setting; none where any value goes.
std::optional<int64_t> LeastValue(std::string_view name) {
  static const std::pair<std::string_view, int64_t> bounds[] = {
      {"delete.retention.ms", 0},
      {"file.delete.delay.ms", 0},
      {"flush.messages", 1},
      {"flush.ms", 0},
      {"index.interval.bytes", 0},
      {"local.retention.bytes", -2},
      {"local.retention.ms", -2},
      {"max.compaction.lag.ms", 1},
      {"max.message.bytes", 0},
      {"message.timestamp.after.max.ms", 0},
      {"message.timestamp.before.max.ms", 0},
      {"message.timestamp.difference.max.ms", 0},
      {"min.compaction.lag.ms", 0},
      {"min.insync.replicas", 1},
      {"retention.ms", -1},
      {"segment.bytes", 14},
      {"segment.index.bytes", 4},
      {"segment.jitter.ms", 0},
      {"segment.ms", 1},
  };
  // A numeric setting missing from the table, such as retention.bytes, is checked for its type
  // alone.
  for (const auto& [n, least] : bounds) {
    if (n == name) return least;
  }
  return std::nullopt;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars also reads "inf" and "nan". A NaN would pass the range check in
  // ValidateTopicConfig, as both of its comparisons come out false, so only finite numbers leave
  // here.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

// Empty pieces are kept: "1:2," gives "1:2" and "", which lets the callers refuse a stray
// separator. The pieces are views into s and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "*", empty, or partition:broker pairs separated by commas (spaces around them allowed).
bool IsThrottledReplicaList(std::string_view v) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  v = trim(v);
  if (v.empty() || v == "*") return true;
  for (std::string_view item : Split(v, ',')) {
    item = trim(item);
    size_t colon = item.find(':');
    if (colon == std::string_view::npos || !AllDigits(item.substr(0, colon)) ||
        !AllDigits(item.substr(colon + 1))) {
      return false;
    }
  }
  return true;
}

// A Kafka release as the message format setting names it: 0.10.2, 2.8, 3.0-IV1.
bool IsFormatVersion(std::string_view v) {
  // "3.0-IV1" loses its suffix once the "1" is found to be digits, leaving "3.0" for the part
  // count below. "3.0-IV" fails here, as AllDigits refuses empty text.
  if (size_t iv = v.find("-IV"); iv != std::string_view::npos) {
    if (!AllDigits(v.substr(iv + 3))) return false;
    v = v.substr(0, iv);
  }
  // "2.8", "0.10.2" or a release's full four parts ("0.10.0.0").
  std::vector<std::string_view> parts = Split(v, '.');
  if (parts.size() < 2 || parts.size() > 4) return false;
  return std::all_of(parts.begin(), parts.end(), AllDigits);
}

// Milliseconds as nanoseconds; a time too long for 64 bits is the longest there is, never a
// wrapped (and so short or negative) one.
int64_t MillisToNanos(int64_t ms) {
  constexpr int64_t kPerMs = 1'000'000;
  // Dividing the limit keeps the test itself from overflowing: 9223372036854 ms is the last value
  // multiplied, and 9223372036855 ms gives INT64_MAX. Only the upper end is bounded, so callers
  // turn negative times away first.
  if (ms > INT64_MAX / kPerMs) return INT64_MAX;
  return ms * kPerMs;
}

// A setting absent from the map reads as its table default, so callers see the same text whether
// the default was written out or left unset. A name in neither gives empty text.
std::string Get(const std::map<std::string, std::string>& c, std::string_view name) {
  auto it = c.find(std::string(name));
  if (it != c.end()) return it->second;
  const TopicConfigEntry* e = FindTopicConfig(name);
  return e ? std::string(e->default_value) : std::string();
}

}  // namespace

// Each entry is a name, a default and a type number. ValidateTopicConfig reads 1 as a boolean, 3
// as a 32-bit integer, 5 as a 64-bit integer and 6 as a finite decimal; 2 and 7 get no check by
// type, so such an entry accepts any text unless a check by name covers it.
const std::vector<TopicConfigEntry>& TopicConfigEntries() {
  // Kafka's topic-level settings, and the schema checks this system adds. Many are kept and
  // described without changing anything here (there are no local logs, replicas or leaders);
  // the README lists them.
  static const std::vector<TopicConfigEntry> entries = {
      {"cleanup.policy", "delete", 7},
      {"compression.type", "producer", 2},
      {"delete.retention.ms", "86400000", 5},
      {"file.delete.delay.ms", "60000", 5},
      {"flush.messages", "9223372036854775807", 5},
      {"flush.ms", "9223372036854775807", 5},
      {"follower.replication.throttled.replicas", "", 7},
      {"index.interval.bytes", "4096", 3},
      {"key.schema.validation", "false", 1},
      {"key.subject.name.strategy", "TopicNameStrategy", 2},
      {"leader.replication.throttled.replicas", "", 7},
      {"local.retention.bytes", "-2", 5},
      {"local.retention.ms", "-2", 5},
      {"max.compaction.lag.ms", "9223372036854775807", 5},
      {"max.message.bytes", "1048588", 3},
      {"message.downconversion.enable", "true", 1},
      {"message.format.version", "3.0-IV1", 2},
      {"message.timestamp.after.max.ms", "9223372036854775807", 5},
      {"message.timestamp.before.max.ms", "9223372036854775807", 5},
      {"message.timestamp.difference.max.ms", "9223372036854775807", 5},
      {"message.timestamp.type", "CreateTime", 2},
      {"min.cleanable.dirty.ratio", "0.5", 6},
      {"min.compaction.lag.ms", "0", 5},
      {"min.insync.replicas", "1", 3},
      {"preallocate", "false", 1},
      {"remote.storage.enable", "false", 1},
      {"retention.bytes", "-1", 5},
      {"retention.ms", "604800000", 5},
      {"schema.validation.warning.only", "true", 1},
      {"segment.bytes", "1073741824", 3},
      {"segment.index.bytes", "10485760", 3},
      {"segment.jitter.ms", "0", 5},
      {"segment.ms", "604800000", 5},
      {"unclean.leader.election.enable", "false", 1},
      {"value.schema.validation", "false", 1},
      {"value.subject.name.strategy", "TopicNameStrategy", 2},
  };
  return entries;
}

const TopicConfigEntry* FindTopicConfig(std::string_view name) {
  for (const auto& e : TopicConfigEntries()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Returns none when the value is accepted, otherwise the message of the first check that fails. A
// retention.ms of -2 parses as a 64-bit integer, then falls below its least value and gives "Value
// must be at least -1".
std::optional<std::string> ValidateTopicConfig(std::string_view name, std::string_view value) {
  const TopicConfigEntry* e = FindTopicConfig(name);
  if (!e) return "Unknown topic config name: " + std::string(name);
  const std::string invalid =
      "Invalid value " + std::string(value) + " for configuration " + std::string(name);
  if (e->type == 3 || e->type == 5) {
    int64_t n = 0;
    // Both integer types are parsed as 64 bits, so 3000000000 parses for min.insync.replicas and
    // it is the range test that refuses it.
    if (!ParseInt(value, n) || (e->type == 3 && (n < INT32_MIN || n > INT32_MAX))) return invalid;
    if (std::optional<int64_t> least = LeastValue(name); least && n < *least) {
      return invalid + ": Value must be at least " + std::to_string(*least);
    }
  }
  if (e->type == 6) {
    std::optional<double> d = ParseDouble(value);
    if (!d) return invalid;
    if (name == "min.cleanable.dirty.ratio" && (*d < 0 || *d > 1)) {
      return invalid + ": Value must be no more than 1";
    }
  }
  if (name == "cleanup.policy") {
    // Only this copy is normalised; the caller's text keeps its form, so CleanupPolicyHas and
    // ToStreamConfiguration apply Lower again when they read it.
    std::string p = Lower(value);
    if (p != "delete" && p != "compact" && p != "compact,delete" && p != "delete,compact") {
      return invalid;
    }
  }
  if (name.ends_with(".replication.throttled.replicas") && !IsThrottledReplicaList(value)) {
    return invalid +
           ": must be the literal '*' or a list of replicas in the following format: "
           "[partitionId]:[brokerId],[partitionId]:[brokerId],...";
  }
  if (e->type == 1 && !ParseBool(value)) {
    return invalid + ": Expected value to be either true or false";
  }
  if (name.ends_with(".subject.name.strategy") && StrategyNumber(value) == 0) {
    return invalid + ": Expected TopicNameStrategy, RecordNameStrategy or TopicRecordNameStrategy";
  }
  if (name == "message.timestamp.type" && value != "CreateTime" && value != "LogAppendTime") {
    return invalid;
  }
  if (name == "message.format.version" && !IsFormatVersion(value)) return invalid;
  if (name == "compression.type") {
    static const char* ok[] = {"producer", "uncompressed", "gzip", "snappy", "lz4", "zstd"};
    if (std::none_of(std::begin(ok), std::end(ok), [&](const char* s) { return value == s; })) {
      return invalid;
    }
  }
  return std::nullopt;
}

uint64_t RetentionNanos(const std::map<std::string, std::string>& c) {
  int64_t ms = 0;
  if (!ParseInt(Get(c, "retention.ms"), ms) || ms < 0) return 0;  // -1: kept for ever
  return static_cast<uint64_t>(MillisToNanos(ms));
}

// None means no limit, which keeps it apart from a retention of 0 ms, returned as 0.
// RetentionNanos gives 0 for both.
std::optional<uint64_t> RetentionLimitNanos(const std::map<std::string, std::string>& c) {
  int64_t ms = 0;
  if (!ParseInt(Get(c, "retention.ms"), ms) || ms < 0) return std::nullopt;
  return static_cast<uint64_t>(MillisToNanos(ms));
}

// Compares whole items of the list, so "compact" is not found inside a longer word. In
// "compact,delete" the items start at 0 and 8; start then becomes 15, past the size of 14, and the
// loop ends.
bool CleanupPolicyHas(const std::map<std::string, std::string>& c, std::string_view policy) {
  const std::string p = Lower(Get(c, "cleanup.policy"));
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(',', start);
    if (end == std::string::npos) end = p.size();
    if (std::string_view(p).substr(start, end - start) == policy) return true;
    start = end + 1;
  }
  return false;
}

int64_t DeleteRetentionNanos(const std::map<std::string, std::string>& c) {
  int64_t ms = 0;
  // The fallback equals the table's default of one day, so a negative or unreadable value acts
  // like an unset one.
  if (!ParseInt(Get(c, "delete.retention.ms"), ms) || ms < 0) ms = 86'400'000;
  return MillisToNanos(ms);
}

streampb::TimestampType TimestampTypeOf(const std::map<std::string, std::string>& c) {
  return Get(c, "message.timestamp.type") == "LogAppendTime" ? streampb::LOG_APPEND_TIME
                                                             : streampb::CREATE_TIME;
}

streampb::CompressionType CompressionOf(const std::map<std::string, std::string>& c) {
  std::string v = Get(c, "compression.type");
  if (v == "uncompressed") return streampb::NONE;
  if (v == "gzip") return streampb::GZIP;
  if (v == "snappy") return streampb::SNAPPY;
  if (v == "lz4") return streampb::LZ4;
  if (v == "zstd") return streampb::ZSTD;
  return streampb::NOT_SET;
}

// Settings absent from the map are left out, not written with their defaults. Booleans, strategies
// and delete.retention.ms are also left out when their text does not parse, while retention.ms and
// compression.type are written whenever present.
streampb::StreamConfiguration ToStreamConfiguration(const std::map<std::string, std::string>& c) {
  streampb::StreamConfiguration cfg;
  if (c.count("retention.ms"))
    SetInt(cfg, Key::RETENTION_PERIOD_NANOS, static_cast<int64_t>(RetentionNanos(c)));
  if (c.count("compression.type"))
    SetInt(cfg, Key::FETCH_RESPONSE_COMPRESSION_TYPE, CompressionOf(c));
  if (c.count("message.timestamp.type")) SetInt(cfg, Key::TIMESTAMP_TYPE, TimestampTypeOf(c));
  if (auto it = c.find("cleanup.policy"); it != c.end()) {
    auto& val = (*cfg.mutable_configuration())[Key::CLEANUP_POLICY];
    val.set_value_type(streampb::ConfigurationValue::STRING);
    val.set_string_value(Lower(it->second));
  }
  const std::pair<const char*, int> bools[] = {
      {"key.schema.validation", Key::KEY_SCHEMA_VALIDATION},
      {"value.schema.validation", Key::VALUE_SCHEMA_VALIDATION},
      {"schema.validation.warning.only", Key::SCHEMA_VALIDATION_WARNING_ONLY}};
  for (const auto& [name, key] : bools) {
    auto it = c.find(name);
    if (it == c.end()) continue;
    if (std::optional<bool> v = ParseBool(it->second)) SetBool(cfg, key, *v);
  }
  const std::pair<const char*, int> strategies[] = {
      {"key.subject.name.strategy", Key::KEY_SUBJECT_NAME_STRATEGY},
      {"value.subject.name.strategy", Key::VALUE_SUBJECT_NAME_STRATEGY}};
  for (const auto& [name, key] : strategies) {
    auto it = c.find(name);
    if (it == c.end()) continue;
    if (int n = StrategyNumber(it->second)) SetInt(cfg, key, n);
  }
  if (auto it = c.find("delete.retention.ms"); it != c.end()) {
    int64_t ms = 0;
    if (ParseInt(it->second, ms) && ms >= 0) {
      SetInt(cfg, Key::TOMBSTONE_RETENTION_PERIOD_NANOS, MillisToNanos(ms));
    }
  }
  return cfg;
}

std::optional<std::string> ValidateTopicName(std::string_view name) {
  if (name.empty()) return std::string("Topic name is illegal, it can't be empty");
  // Both consist of allowed characters, so the loop below would let them through.
  if (name == "." || name == "..") return std::string("Topic name cannot be \".\" or \"..\"");
  if (name.size() > 249) {
    return "Topic name is illegal, it can't be longer than 249 characters, topic name: " +
           std::string(name);
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) {
      return "Topic name " + std::string(name) +
             " is illegal, it contains a character other than ASCII alphanumerics, '.', '_' "
             "and '-'";
    }
  }
  return std::nullopt;
}

// Writes the stream id as decimal ASCII digits from the first byte on and leaves the rest zero: 42
// becomes '4', '2' and fourteen zero bytes. The largest id, 4294967295, has ten digits, so the
// copy stays within the 16 bytes.
std::array<uint8_t, 16> TopicIDForStream(uint32_t stream_id) {
  std::array<uint8_t, 16> id{};
  std::string digits = std::to_string(stream_id);
  std::copy(digits.begin(), digits.end(), id.begin());
  return id;
}

std::optional<uint32_t> StreamForTopicID(const std::array<uint8_t, 16>& id) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < id.size() && id[i] != 0; ++i) {
    // At most ten digits keep v below 10000000000, far from overflowing 64 bits, so the later
    // comparison with UINT32_MAX can catch values such as 4294967296.
    if (id[i] < '0' || id[i] > '9' || i >= 10) return std::nullopt;
    v = v * 10 + (id[i] - '0');
  }
  if (i == 0 || v > UINT32_MAX) return std::nullopt;
  // Nothing may follow the first zero byte: '4', 0, '2' is refused, not read as stream 4.
  for (; i < id.size(); ++i) {
    if (id[i] != 0) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace tavix::server
