/*
 * Builds and verifies the header value that authenticates a peer call. Signing and verifying share
 * one MAC helper, so both ends hash the same byte layout. Verifying takes two steps that share no
 * state: CheckPeerAuthHeader compares cluster and clock, then CheckPeerAuthMAC parses the same
 * header again and judges the MAC alone, so a call is authentic only when both accept it.
 */
#include "ivro/virtual/peer_auth.h"

#include <openssl/crypto.h>

#include <charconv>

#include "pkg/blob/driver_util.h"

namespace vt::ivro::virtual_ {

namespace {

// The length prefix fixes where each part ends: without it "ab", "c" and "a", "bc" would both give
// "abc" and share one MAC.
void AppendPart(std::string& out, std::string_view part) {
  uint64_t n = part.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(part);
}

std::string Hex(std::string_view raw) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string MAC(const PeerAuthConfig& cfg, std::string_view ts, std::string_view route,
                std::string_view body) {
  std::string msg;
  AppendPart(msg, cfg.ClusterID);
  AppendPart(msg, ts);
  AppendPart(msg, route);
  AppendPart(msg, blob::SHA256Digest(body));
  return Hex(blob::HMACSHA256(cfg.Secret, msg));
}

int64_t Millis(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The views point into the header given to Parse and are valid only as long as its bytes are.
struct Parsed {
  std::string_view cluster, ts, mac;
};

// The cluster is everything before the last two colons, so a cluster ID may hold colons.
bool Parse(std::string_view h, Parsed* p) {
  size_t mac_at = h.rfind(':');
  if (mac_at == std::string_view::npos || mac_at == 0) return false;
  // mac_at is at least 1 here; with 0, mac_at - 1 would wrap around and the search would cover the
  // whole header again.
  size_t ts_at = h.rfind(':', mac_at - 1);
  if (ts_at == std::string_view::npos) return false;
  p->cluster = h.substr(0, ts_at);
  p->ts = h.substr(ts_at + 1, mac_at - ts_at - 1);
  p->mac = h.substr(mac_at + 1);
  // 64 is a 32-byte MAC in hex. CheckPeerAuthMAC compares that many bytes and relies on this
  // length check.
  return !p->ts.empty() && p->mac.size() == 64;
}

}  // namespace

std::string PeerSecretFromAgentKey(std::string_view agent_key) {
  return blob::HMACSHA256(agent_key, "vellumtide peer secret v1");
}

std::string SignPeerRequest(const PeerAuthConfig& cfg, std::string_view route,
                            std::string_view body, core::WallTime now) {
  std::string ts = std::to_string(Millis(now));
  return cfg.ClusterID + ":" + ts + ":" + MAC(cfg, ts, route, body);
}

PeerAuthResult CheckPeerAuthHeader(const PeerAuthConfig& cfg, std::string_view header,
                                   core::WallTime now) {
  Parsed p;
  if (header.empty()) return {401, "missing peer credentials"};
  if (!Parse(header, &p)) return {401, "malformed peer credentials"};
  if (p.cluster != cfg.ClusterID) return {403, "peer credentials of another cluster"};
  int64_t ms = 0;
  auto r = std::from_chars(p.ts.data(), p.ts.data() + p.ts.size(), ms);
  // from_chars stops at the first character that is no digit, so "12x" yields 12 without an error;
  // only the end pointer shows the leftover.
  if (r.ec != std::errc() || r.ptr != p.ts.data() + p.ts.size()) {
    return {401, "malformed peer credentials"};
  }
  // Taken apart in unsigned arithmetic: a timestamp far from now must not overflow the difference.
  const int64_t now_ms = Millis(now);
  const uint64_t skew = ms > now_ms ? static_cast<uint64_t>(ms) - static_cast<uint64_t>(now_ms)
                                    : static_cast<uint64_t>(now_ms) - static_cast<uint64_t>(ms);
  // Exactly 60,000 ms still passes; 60,001 does not.
  if (skew > static_cast<uint64_t>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(kPeerAuthMaxSkew).count())) {
    return {401, "peer credentials expired"};
  }
  return {};
}

PeerAuthResult CheckPeerAuthMAC(const PeerAuthConfig& cfg, std::string_view header,
                                std::string_view route, std::string_view body) {
  Parsed p;
  if (!Parse(header, &p)) return {401, "malformed peer credentials"};
  // The timestamp goes in as the text received, so another spelling of the same number gives
  // another MAC.
  std::string want = MAC(cfg, p.ts, route, body);
  if (CRYPTO_memcmp(want.data(), p.mac.data(), want.size()) != 0) {
    return {401, "invalid peer credentials"};
  }
  return {};
}

}  // namespace vt::ivro::virtual_
