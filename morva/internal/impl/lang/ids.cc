/*
 * Makes snowflake numbers, ULIDs with two text forms, and random bytes from the kernel or from a
 * faster generator in the process. Snowflake nodes are shared by node number, and the fast
 * generator is one shared object that takes its seed from SecureBytes. Both lock around their
 * state. MakeUlid draws nothing itself: the caller passes the time and ten random bytes.
 */
#include "morva/internal/impl/lang/ids.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::lang {

using vt::core::Error;
using vt::core::Result;

SnowflakeNode::SnowflakeNode(int64_t node, const vt::core::Clock& clock)
    : node_(node), clock_(clock) {
  const auto since_epoch =
      clock_.WallNow().time_since_epoch() - std::chrono::milliseconds(kSnowflakeEpochMs);
  // Places the snowflake epoch on the scale of Now(), reading the wall clock just this once. If
  // the wall clock is 1000 ms past the epoch and Now() reads 50 ms, epoch_ is -950 ms.
  epoch_ = clock_.Now() - std::chrono::duration_cast<vt::core::TimePoint::duration>(since_epoch);
}

int64_t SnowflakeNode::Next() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - epoch_).count();
  // When the clock has not moved past the last id's millisecond, that millisecond is kept and the
  // sequence steps on, so ids still rise.
  if (ms <= last_ms_) {
    ms = last_ms_;
    seq_ = (seq_ + 1) & 4095;
    // After 4096 ids in one millisecond the next one is borrowed without waiting, so last_ms_ can
    // run ahead of the clock.
    if (seq_ == 0) ++ms;
  } else {
    seq_ = 0;
  }
  last_ms_ = ms;
  // Time sits above 10 node bits and 12 sequence bits: 1, 1 and 1 give 4194304 + 4096 + 1 =
  // 4198401.
  return (ms << 22) | (node_ << 12) | seq_;
}

Result<std::shared_ptr<SnowflakeNode>> SnowflakeNodeFor(int64_t node) {
  if (node < 0 || node > 1023)
    return vt::core::Errorf("Node number must be between 0 and %v", 1023);
  static std::mutex mu;
  static auto* nodes = new std::map<int64_t, std::shared_ptr<SnowflakeNode>>();
  std::lock_guard<std::mutex> lock(mu);
  // Two objects with the same number could repeat ids, so callers share one.
  std::shared_ptr<SnowflakeNode>& n = (*nodes)[node];
  if (n == nullptr) n = std::make_shared<SnowflakeNode>(node, tarquish::query::BuiltinClock());
  return n;
}

Result<Ulid> MakeUlid(int64_t unix_ms, const unsigned char random[10]) {
  if (unix_ms < 0 || unix_ms > (int64_t{1} << 48) - 1) {
    return vt::core::Errorf("ulid: timestamp %v does not fit in 48 bits", unix_ms);
  }
  Ulid u;
  // The highest byte goes first, so comparing bytes compares times.
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<unsigned char>(unix_ms >> (8 * (5 - i)));
  std::memcpy(u.bytes + 6, random, 10);
  return u;
}

std::string UlidCrockford(const Ulid& u) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // 128 bits as 26 five-bit digits, the first holding the top 3 bits.
  unsigned __int128 v = 0;
  for (unsigned char b : u.bytes) v = (v << 8) | b;
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[static_cast<int>(v & 31)];
    v >>= 5;
  }
  return out;
}

std::string UlidHex(const Ulid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : u.bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Error SecureBytes(unsigned char* out, size_t n) {
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the loop continues after them.
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("the secure random source failed: ") + std::strerror(errno));
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

namespace {

// PCG-XSL-RR 128/64, shared by the process under a lock.
class FastSource {
 public:
  FastSource() {
    unsigned char seed[32] = {};
    if (SecureBytes(seed, sizeof(seed))) {
      // Without a secure seed the generator still works, only predictably.
      const auto now = std::chrono::system_clock::now().time_since_epoch().count();
      std::memcpy(seed, &now, sizeof(now));
    }
    unsigned __int128 s = 0, inc = 0;
    std::memcpy(&s, seed, 16);
    std::memcpy(&inc, seed + 16, 16);
    // The increment must be odd for the generator to reach its full period.
    inc_ = inc | 1;
    state_ = 0;
    Step();
    state_ += s;
    Step();
  }
  void Fill(unsigned char* out, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    while (n > 0) {
      const uint64_t v = Step();
      // A remainder uses up a whole step: 10 bytes take two.
      const size_t k = std::min<size_t>(n, 8);
      std::memcpy(out, &v, k);
      out += k;
      n -= k;
    }
  }

 private:
  // Fill calls this with mu_ held; the constructor needs no lock, as the object is not shared yet.
  uint64_t Step() {
    const unsigned __int128 mult =
        (static_cast<unsigned __int128>(2549297995355413924ULL) << 64) | 4865540595714422341ULL;
    state_ = state_ * mult + inc_;
    const uint64_t x = static_cast<uint64_t>(state_ >> 64) ^ static_cast<uint64_t>(state_);
    const unsigned rot = static_cast<unsigned>(state_ >> 122);
    // The mask makes the left shift 0 when rot is 0, since shifting by 64 is undefined.
    return (x >> rot) | (x << ((64 - rot) & 63));
  }
  std::mutex mu_;
  unsigned __int128 state_ = 0;
  unsigned __int128 inc_ = 0;
};

FastSource& Fast() {
  static auto* s = new FastSource();
  return *s;
}

}  // namespace

Error FastBytes(unsigned char* out, size_t n) {
  Fast().Fill(out, n);
  return {};
}

// Seeds the generator ahead of the first draw; later calls change nothing.
void SeedFastSource() { (void)Fast(); }

}  // namespace morva::impl::lang
