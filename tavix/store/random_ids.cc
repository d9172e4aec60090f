/*
 * Makes secrets and prefixed identifiers from OpenSSL's random generator, ending the process if it
 * fails.
 */
#include "tavix/store/random_ids.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/xcrypto/digest.h"

namespace tavix::store {

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // A key drawn without entropy must never be handed out.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    std::fputs("tavix-local: the secure random generator failed\n", stderr);
    std::abort();
  }
  return vt::xcrypto::HexEncode(raw);
}

std::string NewTypedID(const char* prefix) {
  std::string h = RandomHex(16);
  // Sets the version and variant digits of a random UUID, written with underscores. A drawn 'f' is
  // 102, and 102 % 4 = 2 picks 'a'.
  h[12] = '4';
  h[16] = "89ab"[h[16] % 4];
  return std::string(prefix) + h.substr(0, 8) + "_" + h.substr(8, 4) + "_" + h.substr(12, 4) + "_" +
         h.substr(16, 4) + "_" + h.substr(20, 12);
}

}  // namespace tavix::store
