/*
 * Writes and reads the primitive fields of Kafka messages, and gives the Message base class its
 * version check and error reporting. On the way out, the writers append to one string and note the
 * first value that does not fit in an EncodeStatus without stopping the encoding; FinishAppend
 * then turns that note into an error and cuts the string back. On the way in, a bad count marks
 * the reader bad, and ReadFrom reports it once the body has been read. While a SpliceScope is
 * active on the thread, PutBytes can record the position of a view instead of copying its bytes.
 */
#include "kafkaproto/message.h"

#include <algorithm>
#include <bit>

#include "kafkaproto/splice.h"
#include "pkg/core/sprintf.h"

namespace kafkaproto {

namespace kbin = zolvane::kbin;

namespace {

// The widths of the length forms.
constexpr uint64_t kInt16Max = 32767;
constexpr uint64_t kInt32Max = 2147483647;
constexpr uint64_t kCompactMax = 4294967294;  // an unsigned varint of length + 1

}  // namespace

vt::core::Error Message::CheckVersion(const char* doing) const {
  if (version_ >= MinVersion() && version_ <= MaxVersion()) return {};
  return wire::UnknownVersion(
      vt::core::Sprintf("%s %s", Name(), IsRequest() ? "request" : "response"), doing, version_,
      MinVersion(), MaxVersion());
}

vt::core::Error Message::FinishAppend(std::string& dst, size_t start,
                                      const wire::EncodeStatus& st) const {
  if (st.ok()) return {};
  return wire::FinishAppend(
      vt::core::Sprintf("%s %s", Name(), IsRequest() ? "request" : "response"), version_, dst,
      start, st);
}

vt::core::Error Message::ReadFrom(std::string_view src, const DecodeMode& mode) {
  const char* kind = IsRequest() ? "request" : "response";
  if (vt::core::Error err = CheckVersion("decoding")) return err;
  kbin::Reader r(src);
  // ReadBody returns no error of its own: a failed read leaves the reader bad, and Complete turns
  // that state into the error returned here.
  ReadBody(r, mode);
  if (vt::core::Error err = r.Complete()) {
    return vt::core::Errorf("decoding %s %s v%d: %w", Name(), kind, version_, err);
  }
  return {};
}

namespace wire {

vt::core::Error UnknownVersion(std::string_view name, const char* doing, int16_t v, int16_t min,
                               int16_t max) {
  return vt::core::Errorf("%s %s: unknown version %d (known %d to %d)", doing, name, v, min, max);
}

vt::core::Error FinishAppend(std::string_view name, int16_t v, std::string& dst, size_t start,
                             const EncodeStatus& st) {
  if (st.ok()) return {};
  // Drops everything written since start, also the fields that did fit, while bytes the caller had
  // in dst before start stay.
  dst.resize(start);
  return vt::core::Errorf("encoding %s v%d: %s holds %d, more than the %d its version can carry",
                          name, v, st.field, st.size, st.limit);
}

void PutFloat64(std::string& dst, double v) { kbin::appendUint64(dst, std::bit_cast<uint64_t>(v)); }

void PutUuid(std::string& dst, const Uuid& u) {
  dst.append(reinterpret_cast<const char*>(u.data()), u.size());
}

void PutString(std::string& dst, std::string_view s, bool flex, EncodeStatus& st,
               const char* what) {
  // A text that does not fit writes nothing, not even its length, so dst is no valid message from
  // here on and must go through FinishAppend.
  if (!st.Fits(s.size(), flex ? kCompactMax : kInt16Max, what)) return;
  if (flex) {
    kbin::AppendCompactString(dst, s);
  } else {
    kbin::AppendString(dst, s);
  }
}

namespace {
thread_local SpliceScope* active_splices = nullptr;
}  // namespace

// Scopes nest: each one remembers the scope that was active before it, and the destructor makes
// that one active again. They must therefore end in reverse order of creation, on the thread that
// created them.
SpliceScope::SpliceScope(const std::string* dst, size_t min_bytes)
    : dst_(dst), min_bytes_(min_bytes), outer_(active_splices) {
  active_splices = this;
}

SpliceScope::~SpliceScope() { active_splices = outer_; }

void PutBytes(std::string& dst, const Bytes& b, bool flex, EncodeStatus& st, const char* what) {
  if (!st.Fits(b.size(), flex ? kCompactMax : kInt32Max, what)) return;
  SpliceScope* splices = active_splices;
  // Only aliased bytes qualify, since the splice keeps a view and no copy; the buffer behind it
  // must stay alive until the splices are used.
  if (splices != nullptr && b.aliased() && splices->Takes(dst, b.size())) {
    if (flex) {
      kbin::AppendUvarint(dst, static_cast<uint32_t>(b.size() + 1));
    } else {
      kbin::AppendInt32(dst, static_cast<int32_t>(b.size()));
    }
    // The length prefix is already in dst, so the recorded position is where the payload belongs.
    // The payload itself is missing from dst, and later fields follow the prefix directly.
    splices->Add(Splice{dst.size(), b.view()});
    return;
  }
  if (flex) {
    kbin::AppendCompactBytes(dst, b.view());
  } else {
    kbin::AppendBytes(dst, b.view());
  }
}

void PutOptString(std::string& dst, const std::optional<std::string>& s, bool flex, bool nullable,
                  EncodeStatus& st, const char* what) {
  if (!s && nullable) {
    if (flex) {
      kbin::AppendCompactNullableString(dst, std::nullopt);
    } else {
      kbin::AppendNullableString(dst, std::nullopt);
    }
    return;
  }
  // Reached with a value, or with an absent one where null is not allowed; the latter is written
  // as an empty text.
  PutString(dst, s ? std::string_view(*s) : std::string_view(), flex, st, what);
}

void PutOptBytes(std::string& dst, const std::optional<Bytes>& b, bool flex, bool nullable,
                 EncodeStatus& st, const char* what) {
  if (!b && nullable) {
    if (flex) {
      kbin::AppendCompactNullableBytes(dst, std::nullopt);
    } else {
      kbin::AppendNullableBytes(dst, std::nullopt);
    }
    return;
  }
  PutBytes(dst, b ? *b : Bytes(), flex, st, what);
}

void PutArrayLen(std::string& dst, size_t n, bool flex, EncodeStatus& st, const char* what) {
  // The compact form stores n + 1, so its limit is one lower. The check also keeps the casts to
  // int32_t below in range.
  if (!st.Fits(n, kInt32Max - (flex ? 1 : 0), what)) return;
  if (flex) {
    kbin::AppendCompactArrayLen(dst, static_cast<int32_t>(n));
  } else {
    kbin::AppendArrayLen(dst, static_cast<int32_t>(n));
  }
}

void PutNullArray(std::string& dst, bool nullable, bool flex) {
  if (flex) {
    kbin::AppendCompactArrayLen(dst, nullable ? -1 : 0);
  } else {
    kbin::AppendArrayLen(dst, nullable ? -1 : 0);
  }
}

std::string GetString(kbin::Reader& r, bool flex) { return flex ? r.CompactString() : r.String(); }

static Bytes Keep(std::string_view v, const DecodeMode& mode) {
  return mode == DecodeMode::kAlias ? Bytes::View(v, mode.owner()) : Bytes(std::string(v));
}

Bytes GetBytes(kbin::Reader& r, bool flex, const DecodeMode& mode) {
  auto v = flex ? r.CompactBytes() : r.Bytes();
  // A null that arrives for a field that cannot be null is read as empty bytes, not as an error.
  return Keep(v.value_or(std::string_view()), mode);
}

std::optional<std::string> GetOptString(kbin::Reader& r, bool flex, bool nullable) {
  if (!nullable) return GetString(r, flex);
  return flex ? r.CompactNullableString() : r.NullableString();
}

std::optional<Bytes> GetOptBytes(kbin::Reader& r, bool flex, bool nullable,
                                 const DecodeMode& mode) {
  if (!nullable) return GetBytes(r, flex, mode);
  auto v = flex ? r.CompactNullableBytes() : r.NullableBytes();
  if (!v) return std::nullopt;
  return Keep(*v, mode);
}

int32_t GetArrayLen(kbin::Reader& r, bool flex, bool nullable, size_t min_elem_size) {
  int32_t n = flex ? r.CompactArrayLen() : r.ArrayLen();
  if (n < 0) {
    // Checking r.Ok() keeps the result of a failed read from passing as a null array.
    if (n == -1 && nullable && r.Ok()) return -1;
    MarkBad(r);
    return 0;
  }
  // Dividing the bytes left avoids the overflow that multiplying the count could bring. With 10
  // bytes left and elements of at least 4, 10 / 4 gives 2, so a count of 3 is refused before
  // anything is built.
  if (min_elem_size > 1 && static_cast<size_t>(n) > r.Src.size() / min_elem_size) {
    MarkBad(r);
    return 0;
  }
  return n;
}

void PutTags(std::string& dst, std::vector<TagOut>& known, const UnknownTags& unknown,
             EncodeStatus& st) {
  if (known.empty() && unknown.empty()) {
    dst.push_back(0);
    return;
  }
  // The unknown tags are added to the caller's own vector, which is left merged and sorted and so
  // cannot serve for a second call.
  for (const auto& u : unknown) known.push_back({u.tag, u.data});
  // The section must list its tags in ascending order. Being stable, the sort keeps a known field
  // ahead of an unknown one with the same tag.
  std::stable_sort(known.begin(), known.end(),
                   [](const TagOut& a, const TagOut& b) { return a.tag < b.tag; });
  kbin::AppendUvarint(dst, static_cast<uint32_t>(known.size()));
  for (const auto& t : known) {
    // The count is already written at this point, so stopping leaves a broken section in dst; the
    // failure noted in st makes FinishAppend remove it.
    if (!st.Fits(t.data.size(), UINT32_MAX, "tagged field")) return;
    kbin::AppendUvarint(dst, t.tag);
    kbin::AppendUvarint(dst, static_cast<uint32_t>(t.data.size()));
    dst.append(t.data);
  }
}

}  // namespace wire
}  // namespace kafkaproto
