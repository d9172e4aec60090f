#pragma once

// Helpers of the generated round-trip tests: a seeded source of field values and the checks every
// message passes at every version.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "kafkaproto/message.h"
#include "kafkaproto/testing/alloc_tracker.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace kafkaproto::testing {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}

  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  bool OneIn(int n) { return Below(n) == 0; }

  template <class T>
  T Value() {
    if constexpr (std::is_same_v<T, bool>) {
      return OneIn(2);
    } else if constexpr (std::is_same_v<T, double>) {
      return static_cast<double>(static_cast<int64_t>(Next() % 2000001) - 1000000) / 8.0;
    } else if constexpr (std::is_same_v<T, Uuid>) {
      Uuid u;
      for (auto& b : u) b = static_cast<uint8_t>(Next());
      return u;
    } else {
      switch (Below(5)) {
        case 0:
          return std::numeric_limits<T>::min();
        case 1:
          return std::numeric_limits<T>::max();
        default:
          return static_cast<T>(Next());
      }
    }
  }
  std::string String() {
    std::string s;
    for (int n = Below(6); n > 0; --n) s.push_back(static_cast<char>('a' + Below(26)));
    return s;
  }
  ::kafkaproto::Bytes RandomBytes() {
    std::string s;
    for (int n = Below(7); n > 0; --n) s.push_back(static_cast<char>(Next()));
    return ::kafkaproto::Bytes(std::move(s));
  }
  void UnknownTag(UnknownTags& tags, uint32_t first_free) {
    tags.push_back({first_free + static_cast<uint32_t>(Below(3)), String()});
  }

 private:
  uint64_t s_;
};

// Encodes m, decodes it (copying and aliasing), and checks that every field came back, that the
// re-encoding is byte for byte the same, and that every truncation of the body is refused.
template <class T>
void CheckRoundTrip(const T& m) {
  std::string enc;
  vt::core::Error enc_err = m.AppendTo(enc);
  ASSERT_FALSE(enc_err) << enc_err.message();
  for (DecodeMode mode : {DecodeMode::kCopy, DecodeMode::kAlias}) {
    T got;
    got.SetVersion(m.GetVersion());
    vt::core::Error err = got.ReadFrom(enc, mode);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(got == m) << "decoded message differs";
    std::string again;
    ASSERT_FALSE(got.AppendTo(again));
    EXPECT_EQ(again, enc);
  }
  for (size_t n = 0; n < enc.size(); ++n) {
    T t;
    t.SetVersion(m.GetVersion());
    EXPECT_TRUE(t.ReadFrom(std::string_view(enc).substr(0, n))) << "prefix of " << n << " bytes";
  }
}

template <class T>
void CheckDataRoundTrip(const T& m, int16_t v) {
  std::string enc;
  vt::core::Error enc_err = m.AppendTo(enc, v);
  ASSERT_FALSE(enc_err) << enc_err.message();
  T got;
  zolvane::kbin::Reader r(enc);
  got.Read(r, v, DecodeMode::kCopy);
  ASSERT_TRUE(r.Ok());
  EXPECT_TRUE(r.Src.empty());
  EXPECT_TRUE(got == m) << "decoded record differs";
  for (size_t n = 0; n < enc.size(); ++n) {
    T t;
    zolvane::kbin::Reader tr(std::string_view(enc).substr(0, n));
    t.Read(tr, v, DecodeMode::kCopy);
    EXPECT_FALSE(tr.Ok()) << "prefix of " << n << " bytes";
  }
}

// Checks that an array count the bytes cannot back is refused before any element is built.
// `one` and `two` are one message with one and with two of the shortest elements in one of its
// arrays: their encodings show where the count sits and what an element takes. The body built
// from them carries 2 MiB of such elements behind a count one more than its bytes could hold.
template <class T>
void CheckCountBound(const T& one, const T& two, const char* field) {
  SCOPED_TRACE(::testing::Message() << field << " v" << one.GetVersion());
  std::string e1, e2;
  ASSERT_FALSE(one.AppendTo(e1));
  ASSERT_FALSE(two.AppendTo(e2));
  ASSERT_GE(e2.size(), e1.size());
  const size_t elem = e2.size() - e1.size();
  if (elem == 0) return;  // elements of no bytes: only the bytes left bound the count
  const size_t at =
      static_cast<size_t>(std::mismatch(e1.begin(), e1.end(), e2.begin()).first - e1.begin());
  ASSERT_LT(at, e1.size());
  size_t pos = at;
  size_t width = 1;
  const bool compact = e1[at] == 2 && e2[at] == 3;  // unsigned varints of count + 1
  if (!compact) {
    ASSERT_EQ(e1[at], 1);
    ASSERT_EQ(e2[at], 2);
    ASSERT_GE(at, 3u);
    pos = at - 3;
    width = 4;
  }
  const std::string element = e1.substr(pos + width, elem);
  const std::string_view trailer = std::string_view(e1).substr(pos + width + elem);
  std::string run = element;
  while (run.size() < (size_t{2} << 20)) run += run;
  const size_t count = (run.size() + trailer.size()) / elem + 1;
  std::string body = e1.substr(0, pos);
  if (compact) {
    zolvane::kbin::AppendUvarint(body, static_cast<uint32_t>(count + 1));
  } else {
    zolvane::kbin::AppendInt32(body, static_cast<int32_t>(count));
  }
  body += run;
  body += trailer;
  T t;
  t.SetVersion(one.GetVersion());
  vt::core::Error err;
  size_t total = 0;
  {
    Armed armed;
    err = t.ReadFrom(body);
    total = TotalAllocated();
  }
  EXPECT_TRUE(err) << "a count of " << count << " elements over " << body.size() - pos
                   << " bytes decoded";
  EXPECT_LT(total, size_t{64} << 10);
}

}  // namespace kafkaproto::testing
