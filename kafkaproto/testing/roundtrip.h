#pragma once

// Helpers of the generated round-trip tests: a seeded source of field values and the checks every
// message passes at every version.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "kafkaproto/message.h"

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

}  // namespace kafkaproto::testing
