#pragma once

// The records of hosted accounts kept beside the stream state: tenants that signed up, their
// agent pools, virtual clusters, API keys, browser sessions, the SASL credentials handed out for
// Kafka clients and each cluster's topic defaults. Secrets (API keys, agent keys, session keys)
// are kept only as hashes, the account password only as a salted slow hash.

#include <cstdint>
#include <optional>
#include <string>

namespace tavix::store {

// What a sign-up stores; the password arrives already hashed (HashAccountPassword).
struct SignupRecord {
  std::string tenant_name;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string password_hash;
  bool is_demo = false;
  int64_t now_nanos = 0;
  int64_t session_expires_nanos = 0;
};

// A new account; the three secrets are in clear text here and nowhere else.
struct SignupResult {
  std::string tenant_id;
  std::string api_key;
  std::string session_key;
  std::string agent_pool_id;
  std::string agent_pool_name;
  std::string virtual_cluster_id;
  std::string agent_key;
};

struct VirtualClusterRecord {
  std::string id;
  std::string tenant_id;
  std::string name;  // with its "vcn_" prefix
  std::string agent_pool_id;
  std::string agent_pool_name;
  int64_t created_nanos = 0;
};

// An account API key, or an agent key of one of the account's virtual clusters.
struct KeyRecord {
  enum class Kind { kAccount, kAgent };
  Kind kind = Kind::kAccount;
  std::string id;
  std::string name;
  // The first characters of the secret followed by "****": enough to tell keys apart.
  std::string hint;
  std::string virtual_cluster_id;  // agent keys only
  int64_t created_nanos = 0;
};

struct CredentialsRecord {
  std::string id;
  std::string virtual_cluster_id;
  std::string name;
  std::string username;
  std::string agent_pool_id;
  std::string agent_pool_name;
  bool is_superuser = false;
  int64_t created_nanos = 0;
  int64_t expires_nanos = 0;  // 0: never
};

// A cluster's own topic defaults; an absent value falls back to the process-wide default.
struct ClusterSettings {
  std::optional<bool> auto_create_topics;
  std::optional<uint32_t> default_partitions;
  std::optional<int64_t> default_retention_ms;
};

// The salted PBKDF2-HMAC-SHA-512 form of a password, as
// "pbkdf2-sha512$<iterations>$<salt hex>$<hash hex>".
std::string HashAccountPassword(const std::string& password);
// Whether a password matches a stored hash (constant time in the hash comparison).
bool CheckAccountPassword(const std::string& password, const std::string& stored);

}  // namespace tavix::store
