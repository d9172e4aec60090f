/*
 * Turns the text entries of a topic list into whole topic names and a map from partitions to start
 * offsets. Strings are cut at commas, and each trimmed piece at colons; the number of colon parts
 * picks the path. One part is a whole topic, while two or three pass through parsePartitions and
 * then AddPartitions. The first bad piece ends the parse with its error.
 */
#include "morva/internal/impl/kafka/topics.h"

#include <limits>
#include <utility>

#include "morva/internal/value/numbers.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::kafka {
namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// Empty parts are kept, so "foo:" gives "foo" and "", and an empty string gives one empty part.
// The parts are views into s and must not outlive its characters.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

Result<int32_t> ParsePartitionNumber(std::string_view text) {
  Result<int64_t> n = value::ParseIntDecimal(text);
  if (!n.ok()) return n.error();
  // The check comes before the cast, which would otherwise turn 2147483648 into a negative
  // partition.
  if (*n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
    return Errorf("parsing %q as an integer: value out of range", text);
  }
  return static_cast<int32_t>(*n);
}

// Stores the partitions of one entry; a partition already listed keeps its offset against a
// default one, so an explicit offset wins whichever entry comes first.
void AddPartitions(PartitionOffsets& into, const std::string& topic,
                   const std::vector<int32_t>& partitions, int64_t offset, bool is_default) {
  // Looking the topic up before the loop creates its entry even when partitions is empty, which is
  // how "foo:3-1" still shows up in the map.
  std::map<int32_t, int64_t>& offsets = into[topic];
  for (int32_t p : partitions) {
    if (is_default) {
      offsets.emplace(p, offset);
    } else {
      offsets.insert_or_assign(p, offset);
    }
  }
}

}  // namespace

Error parseTopics(const std::vector<std::string>& list, int64_t default_offset,
                  bool allow_explicit_offsets, TopicList* out) {
  *out = TopicList{};
  for (const std::string& item : list) {
    for (std::string_view piece : Split(item, ',')) {
      piece = TrimSpace(piece);
      // Blank pieces are skipped without an error, so " , ," adds nothing.
      if (piece.empty()) continue;
      const std::vector<std::string_view> parts = Split(piece, ':');
      if (parts.size() == 1) {
        out->topics.emplace_back(piece);
        continue;
      }
      if (parts.size() > 3) {
        return Errorf(
            "topic '%v' is invalid, only one partition and an optional offset should be "
            "specified",
            piece);
      }
      if (parts.size() == 3 && !allow_explicit_offsets) {
        return Errorf("topic '%v' is invalid, explicit offsets are not supported by this input",
                      piece);
      }
      const std::string topic(TrimSpace(parts[0]));
      Result<std::vector<int32_t>> partitions = parsePartitions(parts[1]);
      if (!partitions.ok()) return partitions.error();
      int64_t offset = default_offset;
      if (parts.size() == 3) {
        Result<int64_t> explicit_offset = value::ParseIntDecimal(parts[2]);
        if (!explicit_offset.ok()) return explicit_offset.error();
        offset = *explicit_offset;
      }
      // The map is created after the piece has parsed in full, so a list whose sole entry is
      // "foo:" fails with no map present.
      if (!out->partitions) out->partitions.emplace();
      AddPartitions(*out->partitions, topic, *partitions, offset, parts.size() < 3);
    }
  }
  return {};
}

Result<std::vector<int32_t>> parsePartitions(std::string_view expr) {
  if (expr.empty()) return Error("empty partition expression");
  // A minus sign counts as a separator here: "-1" splits into "" and "1" and fails on its start,
  // and "-3--1" gives four parts and is refused below.
  const std::vector<std::string_view> bounds = Split(expr, '-');
  if (bounds.size() > 2) {
    return Errorf("partition '%v' is invalid, only one range can be specified", expr);
  }
  if (bounds.size() == 1) {
    Result<int32_t> p = ParsePartitionNumber(expr);
    if (!p.ok()) return Errorf("failed to parse partition number: %w", p.error());
    return std::vector<int32_t>{*p};
  }
  Result<int32_t> start = ParsePartitionNumber(bounds[0]);
  if (!start.ok()) {
    return Errorf("failed to parse start of range: %w", start.error());
  }
  Result<int32_t> end = ParsePartitionNumber(bounds[1]);
  if (!end.ok()) {
    return Errorf("failed to parse end of range: %w", end.error());
  }
  std::vector<int32_t> partitions;
  if (*start > *end) return partitions;
  // Widened to 64 bits before subtracting, since 0-2147483647 counts 2147483648 partitions, one
  // more than int32_t holds. The limit is checked before memory is reserved.
  const int64_t count = int64_t{*end} - *start + 1;
  if (count > kMaxPartitionRange) {
    return Errorf("partition '%v' is invalid, a range may name at most %d partitions", expr,
                  kMaxPartitionRange);
  }
  partitions.reserve(static_cast<size_t>(count));
  // The counter is 64-bit so that the loop can end when the range stops at 2147483647.
  for (int64_t p = *start; p <= *end; ++p) partitions.push_back(static_cast<int32_t>(p));
  return partitions;
}

}  // namespace morva::impl::kafka
