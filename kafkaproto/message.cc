#include "kafkaproto/message.h"

#include <algorithm>
#include <bit>

#include "pkg/core/sprintf.h"

namespace kafkaproto {

namespace kbin = zolvane::kbin;

vt::core::Error Message::ReadFrom(std::string_view src, DecodeMode mode) {
  const char* kind = IsRequest() ? "request" : "response";
  if (version_ < MinVersion() || version_ > MaxVersion()) {
    return vt::core::Errorf("%s %s: unknown version %d (known %d to %d)", Name(), kind, version_,
                            MinVersion(), MaxVersion());
  }
  kbin::Reader r(src);
  ReadBody(r, mode);
  if (vt::core::Error err = r.Complete()) {
    return vt::core::Errorf("decoding %s %s v%d: %w", Name(), kind, version_, err);
  }
  return {};
}

namespace wire {

void PutFloat64(std::string& dst, double v) { kbin::appendUint64(dst, std::bit_cast<uint64_t>(v)); }

void PutUuid(std::string& dst, const Uuid& u) {
  dst.append(reinterpret_cast<const char*>(u.data()), u.size());
}

void PutString(std::string& dst, std::string_view s, bool flex) {
  if (flex) {
    kbin::AppendCompactString(dst, s);
  } else {
    kbin::AppendString(dst, s);
  }
}

void PutBytes(std::string& dst, const Bytes& b, bool flex) {
  if (flex) {
    kbin::AppendCompactBytes(dst, b.view());
  } else {
    kbin::AppendBytes(dst, b.view());
  }
}

void PutOptString(std::string& dst, const std::optional<std::string>& s, bool flex, bool nullable) {
  if (!s && nullable) {
    if (flex) {
      kbin::AppendCompactNullableString(dst, std::nullopt);
    } else {
      kbin::AppendNullableString(dst, std::nullopt);
    }
    return;
  }
  PutString(dst, s ? std::string_view(*s) : std::string_view(), flex);
}

void PutOptBytes(std::string& dst, const std::optional<Bytes>& b, bool flex, bool nullable) {
  if (!b && nullable) {
    if (flex) {
      kbin::AppendCompactNullableBytes(dst, std::nullopt);
    } else {
      kbin::AppendNullableBytes(dst, std::nullopt);
    }
    return;
  }
  PutBytes(dst, b ? *b : Bytes(), flex);
}

void PutArrayLen(std::string& dst, int32_t n, bool flex) {
  if (flex) {
    kbin::AppendCompactArrayLen(dst, n);
  } else {
    kbin::AppendArrayLen(dst, n);
  }
}

std::string GetString(kbin::Reader& r, bool flex) { return flex ? r.CompactString() : r.String(); }

static Bytes Keep(std::string_view v, DecodeMode mode) {
  return mode == DecodeMode::kAlias ? Bytes::View(v) : Bytes(std::string(v));
}

Bytes GetBytes(kbin::Reader& r, bool flex, DecodeMode mode) {
  auto v = flex ? r.CompactBytes() : r.Bytes();
  return Keep(v.value_or(std::string_view()), mode);
}

std::optional<std::string> GetOptString(kbin::Reader& r, bool flex, bool nullable) {
  if (!nullable) return GetString(r, flex);
  return flex ? r.CompactNullableString() : r.NullableString();
}

std::optional<Bytes> GetOptBytes(kbin::Reader& r, bool flex, bool nullable, DecodeMode mode) {
  if (!nullable) return GetBytes(r, flex, mode);
  auto v = flex ? r.CompactNullableBytes() : r.NullableBytes();
  if (!v) return std::nullopt;
  return Keep(*v, mode);
}

int32_t GetArrayLen(kbin::Reader& r, bool flex, bool nullable) {
  int32_t n = flex ? r.CompactArrayLen() : r.ArrayLen();
  if (n < 0) {
    if (n == -1 && nullable && r.Ok()) return -1;
    MarkBad(r);
    return 0;
  }
  return n;
}

void PutTags(std::string& dst, std::vector<TagOut>& known, const UnknownTags& unknown) {
  if (known.empty() && unknown.empty()) {
    dst.push_back(0);
    return;
  }
  for (const auto& u : unknown) known.push_back({u.tag, u.data});
  std::stable_sort(known.begin(), known.end(),
                   [](const TagOut& a, const TagOut& b) { return a.tag < b.tag; });
  kbin::AppendUvarint(dst, static_cast<uint32_t>(known.size()));
  for (const auto& t : known) {
    kbin::AppendUvarint(dst, t.tag);
    kbin::AppendUvarint(dst, static_cast<uint32_t>(t.data.size()));
    dst.append(t.data);
  }
}

}  // namespace wire
}  // namespace kafkaproto
