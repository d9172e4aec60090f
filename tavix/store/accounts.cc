/*
 * Keeps accounts in SQLite and answers lookups about them. Signup writes a tenant with its first
 * pool, cluster, keys and session in one transaction; later calls find a tenant by the hash of a
 * presented key or session, list or change what it owns, and DeleteTenant removes the rows again.
 * MigrateAccounts has to run first, because the other methods use tables it creates. Those methods
 * share one connection and hold mu_ for the whole call. Lookups tell a failed query, returned as
 * an Error, from a row that is not there, returned as an empty value, an empty list or false.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"
#include "tavix/store/random_ids.h"
#include "tavix/store/store.h"

namespace tavix::store {
namespace {

// IF NOT EXISTS makes the script repeatable, but it also means that a column added to this text
// does not reach a table that exists already. The tables tenants, virtual_clusters and agent_keys
// are used below and are not created here. There are no foreign keys, so DeleteTenant has to clear
// dependent rows itself.
constexpr const char* kAccountSchema = R"sql(
CREATE TABLE IF NOT EXISTS tenant_accounts(
  tenant_id TEXT PRIMARY KEY, name TEXT NOT NULL, first_name TEXT NOT NULL,
  last_name TEXT NOT NULL, email TEXT NOT NULL COLLATE NOCASE UNIQUE,
  password_hash TEXT NOT NULL, is_demo INTEGER NOT NULL, created_nanos INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS agent_pools(
  agent_pool_id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, name TEXT NOT NULL,
  created_nanos INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS virtual_cluster_details(
  vci TEXT PRIMARY KEY, name TEXT NOT NULL, agent_pool_id TEXT NOT NULL,
  created_nanos INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS account_api_keys(
  key_hash TEXT PRIMARY KEY, key_id TEXT NOT NULL UNIQUE, tenant_id TEXT NOT NULL,
  name TEXT NOT NULL, hint TEXT NOT NULL, created_nanos INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS agent_key_details(
  key_hash TEXT PRIMARY KEY, key_id TEXT NOT NULL UNIQUE, name TEXT NOT NULL, hint TEXT NOT NULL,
  created_nanos INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS account_sessions(
  session_hash TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, created_nanos INTEGER NOT NULL,
  expires_nanos INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS cluster_credentials(
  credentials_id TEXT PRIMARY KEY, vci TEXT NOT NULL, name TEXT NOT NULL, username TEXT NOT NULL,
  agent_pool_id TEXT NOT NULL, is_superuser INTEGER NOT NULL, created_nanos INTEGER NOT NULL,
  expires_nanos INTEGER NOT NULL, UNIQUE(vci, username));
CREATE TABLE IF NOT EXISTS cluster_settings(
  vci TEXT PRIMARY KEY, auto_create_topics INTEGER, default_partitions INTEGER,
  default_retention_ms INTEGER);
)sql";

constexpr const char* kDefaultAgentPoolName = "default-agent-pool";
constexpr const char* kDefaultVirtualClusterName = "vcn_default";
// Applies to new hashes only. CheckAccountPassword takes the count from the stored text, so
// changing this number leaves existing passwords usable.
constexpr int kPasswordIterations = 210000;

// For the keys made in Signup the eight characters are the four of the prefix and four random hex
// digits, such as "vtk_1a2b****".
std::string Hint(const std::string& secret) { return secret.substr(0, 8) + "****"; }

// Derives 64 bytes, the full output of SHA-512, and returns them as 128 hex digits. The salt goes
// in as the text it is stored as, not decoded from hex; hashing and checking must agree on this or
// no password would match.
std::string Pbkdf2(const std::string& password, const std::string& salt, int iterations) {
  unsigned char out[64];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha512(), sizeof out, out);
  return vt::xcrypto::HexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// ReadCredentials reads these columns by position, so the order here and the indices there must
// change together. The LEFT JOIN keeps credentials whose pool row is gone and gives them an empty
// pool name. Callers append their WHERE clause directly, which is why the text ends in a space.
constexpr const char* kCredentialColumns =
    "SELECT c.credentials_id, c.vci, c.name, c.username, c.agent_pool_id, "
    "COALESCE(p.name, ''), c.is_superuser, c.created_nanos, c.expires_nanos "
    "FROM cluster_credentials c LEFT JOIN agent_pools p ON p.agent_pool_id = c.agent_pool_id ";

CredentialsRecord ReadCredentials(const Statement& s) {
  CredentialsRecord c;
  c.id = s.Text(0);
  c.virtual_cluster_id = s.Text(1);
  c.name = s.Text(2);
  c.username = s.Text(3);
  c.agent_pool_id = s.Text(4);
  c.agent_pool_name = s.Text(5);
  c.is_superuser = s.Int(6) != 0;
  c.created_nanos = s.Int(7);
  c.expires_nanos = s.Int(8);
  return c;
}

// Expects a statement built on kCredentialColumns with its parameters bound, and the caller
// holding mu_. An error part way through discards the rows already read, so a caller never gets a
// partial list.
Result<std::vector<CredentialsRecord>> AllCredentials(Statement& s) {
  std::vector<CredentialsRecord> out;
  for (;;) {
    auto row = s.Step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    out.push_back(ReadCredentials(s));
  }
}

}  // namespace

// A fresh salt on each call gives equal passwords different hashes, so two results can't be
// compared with each other; use CheckAccountPassword.
std::string HashAccountPassword(const std::string& password) {
  const std::string salt = RandomHex(16);
  return vt::core::Sprintf("pbkdf2-sha512$%d$%s$%s", kPasswordIterations, salt,
                           Pbkdf2(password, salt, kPasswordIterations));
}

// Recomputes the hash with the salt and iteration count found in the stored text and compares the
// hex digits. Text that does not have the expected form gives false, the same answer as a wrong
// password.
bool CheckAccountPassword(const std::string& password, const std::string& stored) {
  // pbkdf2-sha512$<iterations>$<salt>$<hash>
  const size_t a = stored.find('$');
  // A missing separator is passed on as npos, so the single test of c below covers all three. With
  // 210000 iterations and a 32-digit salt, a is 13, b is 20 and c is 53.
  const size_t b = a == std::string::npos ? a : stored.find('$', a + 1);
  const size_t c = b == std::string::npos ? b : stored.find('$', b + 1);
  if (c == std::string::npos || stored.substr(0, a) != "pbkdf2-sha512") return false;
  int iterations = 0;
  for (char ch : stored.substr(a + 1, b - a - 1)) {
    // The bound is tested before the multiplication, so the largest value that can be reached is
    // 10,000,000 * 10 + 9 = 100,000,009, which fits an int. One more digit after that is refused.
    if (ch < '0' || ch > '9' || iterations > 10'000'000) return false;
    iterations = iterations * 10 + (ch - '0');
  }
  // An empty iteration field runs the loop zero times and ends here as 0, as does a field of
  // zeros.
  if (iterations <= 0) return false;
  const std::string want = stored.substr(c + 1);
  const std::string got = Pbkdf2(password, stored.substr(b + 1, c - b - 1), iterations);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be found equal
  // first. Its running time does not depend on where the first difference lies.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

Error Store::MigrateAccounts() { return db_->Exec(kAccountSchema); }

// Either the whole account is committed or an Error is returned. The clear keys go back to the
// caller in the result while the tables get only their hashes and hints, so they can't be read
// back later.
Result<SignupResult> Store::Signup(const SignupRecord& rec) {
  std::lock_guard lock(mu_);
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  // The column's NOCASE collation applies to this comparison, so addresses differing only in ASCII
  // letter case count as the same. Asking first lets the caller receive kAlreadyExists rather than
  // the plain constraint error of the UNIQUE column.
  Statement taken(db_->raw(), "SELECT 1 FROM tenant_accounts WHERE email = ?1");
  taken.Bind(1, rec.email);
  auto row = taken.Step();
  if (!row.ok()) return row.error();
  if (*row) {
    return Error("an account with this email exists already", vt::core::Kind::kAlreadyExists);
  }

  SignupResult out;
  out.tenant_id = NewTypedID("ti_");
  out.agent_pool_id = NewTypedID("api_");
  out.agent_pool_name = kDefaultAgentPoolName;
  out.virtual_cluster_id = NewTypedID("vci_");
  out.api_key = "vtk_" + RandomHex(20);
  out.agent_key = "vtk_" + RandomHex(20);
  out.session_key = "vts_" + RandomHex(24);
  // One time is used for all the rows, so everything made by a sign-up carries the same creation
  // time.
  const int64_t now = rec.now_nanos;

  Statement t(db_->raw(), "INSERT INTO tenants(tenant_id, created_nanos) VALUES(?1, ?2)");
  if (Error e = t.Bind(1, out.tenant_id).Bind(2, now).Run()) return e;
  Statement a(db_->raw(),
              "INSERT INTO tenant_accounts(tenant_id, name, first_name, last_name, email, "
              "password_hash, is_demo, created_nanos) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  a.Bind(1, out.tenant_id).Bind(2, rec.tenant_name).Bind(3, rec.first_name).Bind(4, rec.last_name);
  a.Bind(5, rec.email).Bind(6, rec.password_hash).Bind(7, int64_t{rec.is_demo}).Bind(8, now);
  if (Error e = a.Run()) return e;
  Statement p(db_->raw(),
              "INSERT INTO agent_pools(agent_pool_id, tenant_id, name, created_nanos) "
              "VALUES(?1, ?2, ?3, ?4)");
  p.Bind(1, out.agent_pool_id).Bind(2, out.tenant_id).Bind(3, out.agent_pool_name).Bind(4, now);
  if (Error e = p.Run()) return e;
  Statement v(db_->raw(),
              "INSERT INTO virtual_clusters(vci, tenant_id, is_default) VALUES(?1, ?2, 0)");
  if (Error e = v.Bind(1, out.virtual_cluster_id).Bind(2, out.tenant_id).Run()) return e;
  Statement vd(db_->raw(),
               "INSERT INTO virtual_cluster_details(vci, name, agent_pool_id, created_nanos) "
               "VALUES(?1, ?2, ?3, ?4)");
  vd.Bind(1, out.virtual_cluster_id).Bind(2, std::string_view(kDefaultVirtualClusterName));
  if (Error e = vd.Bind(3, out.agent_pool_id).Bind(4, now).Run()) return e;
  // The key gets a random ID of its own, so that KeysOf can name it without showing the secret or
  // its hash.
  Statement ak(db_->raw(),
               "INSERT INTO account_api_keys(key_hash, key_id, tenant_id, name, hint, "
               "created_nanos) VALUES(?1, ?2, ?3, 'default', ?4, ?5)");
  ak.Bind(1, HashAgentKey(out.api_key)).Bind(2, NewTypedID("aki_")).Bind(3, out.tenant_id);
  if (Error e = ak.Bind(4, Hint(out.api_key)).Bind(5, now).Run()) return e;
  // An agent key is tied to a cluster, not directly to the tenant; KeysOf and DeleteTenant reach
  // the tenant through virtual_clusters. Its name and hint go to agent_key_details under the same
  // hash.
  Statement gk(db_->raw(), "INSERT INTO agent_keys(key_hash, vci) VALUES(?1, ?2)");
  if (Error e = gk.Bind(1, HashAgentKey(out.agent_key)).Bind(2, out.virtual_cluster_id).Run()) {
    return e;
  }
  Statement gd(db_->raw(),
               "INSERT INTO agent_key_details(key_hash, key_id, name, hint, created_nanos) "
               "VALUES(?1, ?2, 'default', ?3, ?4)");
  gd.Bind(1, HashAgentKey(out.agent_key)).Bind(2, NewTypedID("aki_"));
  if (Error e = gd.Bind(3, Hint(out.agent_key)).Bind(4, now).Run()) return e;
  Statement s(db_->raw(),
              "INSERT INTO account_sessions(session_hash, tenant_id, created_nanos, "
              "expires_nanos) VALUES(?1, ?2, ?3, ?4)");
  s.Bind(1, HashAgentKey(out.session_key)).Bind(2, out.tenant_id).Bind(3, now);
  if (Error e = s.Bind(4, rec.session_expires_nanos).Run()) return e;
  // Nothing above is permanent until this succeeds, and the secrets are returned only afterwards,
  // so a caller never holds keys of an account that was not stored.
  if (Error e = tx.Commit()) return e;
  return out;
}

// Hashes the presented key as Signup did and looks for that hash. An unknown key is an empty
// optional, not an Error.
Result<std::optional<std::string>> Store::TenantForAPIKey(const std::string& key) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(), "SELECT tenant_id FROM account_api_keys WHERE key_hash = ?1");
  s.Bind(1, HashAgentKey(key));
  auto row = s.Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(s.Text(0));
}

// A session ends at its expiry time exactly: with an expiry of 100 it is found at 99 and no longer
// at 100. Expired rows are filtered here, so the answer does not depend on DeleteExpiredSessions
// having run.
Result<std::optional<std::string>> Store::TenantForSession(const std::string& session,
                                                           int64_t now_nanos) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(),
              "SELECT tenant_id FROM account_sessions WHERE session_hash = ?1 AND "
              "expires_nanos > ?2");
  s.Bind(1, HashAgentKey(session)).Bind(2, now_nanos);
  auto row = s.Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(s.Text(0));
}

Result<bool> Store::EndSession(const std::string& session) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(), "DELETE FROM account_sessions WHERE session_hash = ?1");
  if (Error e = s.Bind(1, HashAgentKey(session)).Run()) return e;
  // sqlite3_changes reports on the latest change made through the connection, so it must be read
  // before mu_ is released. False means that there was no such session.
  return sqlite3_changes(db_->raw()) > 0;
}

// The condition is the exact opposite of the one in TenantForSession, so a session that is still
// accepted is not deleted. An expiry of 0 does not mean "never" here, unlike for cluster
// credentials.
Error Store::DeleteExpiredSessions(int64_t now_nanos) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(), "DELETE FROM account_sessions WHERE expires_nanos <= ?1");
  return s.Bind(1, now_nanos).Run();
}

// Empty when the tenant has no account row, which differs from false for an account that is not a
// demo.
Result<std::optional<bool>> Store::TenantIsDemo(const std::string& tenant) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(), "SELECT is_demo FROM tenant_accounts WHERE tenant_id = ?1");
  s.Bind(1, tenant);
  auto row = s.Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<bool>();
  return std::optional<bool>(s.Int(0) != 0);
}

// Lists demo tenants without a live session, oldest first. A tenant whose session rows have been
// deleted counts just like one whose rows have merely expired, so the order of cleaning up
// sessions and calling this does not matter.
Result<std::vector<std::string>> Store::AbandonedDemoTenants(int64_t now_nanos) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(),
              "SELECT t.tenant_id FROM tenant_accounts t WHERE t.is_demo != 0 AND NOT EXISTS("
              "SELECT 1 FROM account_sessions a WHERE a.tenant_id = t.tenant_id AND "
              "a.expires_nanos > ?1) ORDER BY t.created_nanos");
  s.Bind(1, now_nanos);
  std::vector<std::string> out;
  for (;;) {
    auto row = s.Step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    out.push_back(s.Text(0));
  }
}

// Removes all the rows listed below or, when a step fails, returns before the commit. A tenant
// that does not exist matches no rows and is not an error.
Error Store::DeleteTenant(const std::string& tenant) {
  std::lock_guard lock(mu_);
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  // The order matters: the first steps find their rows through agent_keys and virtual_clusters, so
  // these must still be filled. Deleting virtual_clusters earlier would make the subselects empty
  // and leave keys, settings and credentials behind. A new table keyed by vci needs its step
  // before that one.
  constexpr const char* kSteps[] = {
      "DELETE FROM agent_key_details WHERE key_hash IN (SELECT k.key_hash FROM agent_keys k "
      "JOIN virtual_clusters v ON v.vci = k.vci WHERE v.tenant_id = ?1)",
      "DELETE FROM agent_keys WHERE vci IN (SELECT vci FROM virtual_clusters WHERE tenant_id = ?1)",
      "DELETE FROM cluster_settings WHERE vci IN "
      "(SELECT vci FROM virtual_clusters WHERE tenant_id = ?1)",
      "DELETE FROM cluster_credentials WHERE vci IN "
      "(SELECT vci FROM virtual_clusters WHERE tenant_id = ?1)",
      "DELETE FROM virtual_cluster_details WHERE vci IN "
      "(SELECT vci FROM virtual_clusters WHERE tenant_id = ?1)",
      "DELETE FROM virtual_clusters WHERE tenant_id = ?1",
      "DELETE FROM agent_pools WHERE tenant_id = ?1",
      "DELETE FROM account_api_keys WHERE tenant_id = ?1",
      "DELETE FROM account_sessions WHERE tenant_id = ?1",
      "DELETE FROM tenant_accounts WHERE tenant_id = ?1",
      "DELETE FROM tenants WHERE tenant_id = ?1",
  };
  for (const char* sql : kSteps) {
    Statement s(db_->raw(), sql);
    if (Error e = s.Bind(1, tenant).Run()) return e;
  }
  return tx.Commit();
}

// A cluster without a row in virtual_cluster_details is left out by the inner join, while one
// whose pool is gone stays, with an empty pool name. The rowid settles the order of clusters
// created at the same time.
Result<std::vector<VirtualClusterRecord>> Store::VirtualClustersOf(const std::string& tenant) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(),
              "SELECT v.vci, v.tenant_id, d.name, d.agent_pool_id, COALESCE(p.name, ''), "
              "d.created_nanos FROM virtual_clusters v "
              "JOIN virtual_cluster_details d ON d.vci = v.vci "
              "LEFT JOIN agent_pools p ON p.agent_pool_id = d.agent_pool_id "
              "WHERE v.tenant_id = ?1 ORDER BY d.created_nanos, d.rowid");
  s.Bind(1, tenant);
  std::vector<VirtualClusterRecord> out;
  for (;;) {
    auto row = s.Step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    out.push_back(
        VirtualClusterRecord{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Int(5)});
  }
}

// Account keys come first and agent keys after them, each group by creation time; the two are not
// merged into one order. Agent keys without a details row do not appear.
Result<std::vector<KeyRecord>> Store::KeysOf(const std::string& tenant) {
  std::lock_guard lock(mu_);
  std::vector<KeyRecord> out;
  Statement a(db_->raw(),
              "SELECT key_id, name, hint, created_nanos FROM account_api_keys "
              "WHERE tenant_id = ?1 ORDER BY created_nanos, rowid");
  a.Bind(1, tenant);
  for (;;) {
    auto row = a.Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    out.push_back(
        KeyRecord{KeyRecord::Kind::kAccount, a.Text(0), a.Text(1), a.Text(2), "", a.Int(3)});
  }
  Statement g(db_->raw(),
              "SELECT d.key_id, d.name, d.hint, k.vci, d.created_nanos FROM agent_key_details d "
              "JOIN agent_keys k ON k.key_hash = d.key_hash "
              "JOIN virtual_clusters v ON v.vci = k.vci "
              "WHERE v.tenant_id = ?1 ORDER BY d.created_nanos, d.rowid");
  g.Bind(1, tenant);
  for (;;) {
    auto row = g.Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    out.push_back(
        KeyRecord{KeyRecord::Kind::kAgent, g.Text(0), g.Text(1), g.Text(2), g.Text(3), g.Int(4)});
  }
  return out;
}

// The table's UNIQUE(vci, username) makes this fail for a username already taken in the same
// cluster, even by expired credentials whose row is still there. Another cluster may use the same
// name.
Error Store::AddClusterCredentials(const CredentialsRecord& c) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(),
              "INSERT INTO cluster_credentials(credentials_id, vci, name, username, agent_pool_id, "
              "is_superuser, created_nanos, expires_nanos) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  s.Bind(1, c.id).Bind(2, c.virtual_cluster_id).Bind(3, c.name).Bind(4, c.username);
  s.Bind(5, c.agent_pool_id).Bind(6, int64_t{c.is_superuser}).Bind(7, c.created_nanos);
  return s.Bind(8, c.expires_nanos).Run();
}

// Together with ExpiredClusterCredentials this splits on the expiry time: at 100, credentials
// expiring at 100 are expired, those expiring at 101 are listed here, and those with 0 are listed
// here at any time.
Result<std::vector<CredentialsRecord>> Store::ClusterCredentialsOf(const std::string& vci,
                                                                   int64_t now_nanos) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(), std::string(kCredentialColumns) +
                              "WHERE c.vci = ?1 AND (c.expires_nanos = 0 OR c.expires_nanos > ?2) "
                              "ORDER BY c.created_nanos, c.rowid");
  s.Bind(1, vci).Bind(2, now_nanos);
  return AllCredentials(s);
}

// The cluster must match as well as the ID, so an ID from another cluster gives an empty optional.
// Expiry is not looked at, so expired credentials are found until their row is deleted.
Result<std::optional<CredentialsRecord>> Store::ClusterCredentialsByID(const std::string& vci,
                                                                       const std::string& id) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(),
              std::string(kCredentialColumns) + "WHERE c.vci = ?1 AND c.credentials_id = ?2");
  s.Bind(1, vci).Bind(2, id);
  auto row = s.Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<CredentialsRecord>();
  return std::optional<CredentialsRecord>(ReadCredentials(s));
}

Result<bool> Store::DeleteClusterCredentials(const std::string& vci, const std::string& id) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(), "DELETE FROM cluster_credentials WHERE vci = ?1 AND credentials_id = ?2");
  if (Error e = s.Bind(1, vci).Bind(2, id).Run()) return e;
  return sqlite3_changes(db_->raw()) > 0;
}

// Covers all clusters, the longest expired first. The test for more than 0 keeps out credentials
// that never expire, which would otherwise satisfy the second comparison.
Result<std::vector<CredentialsRecord>> Store::ExpiredClusterCredentials(int64_t now_nanos) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(), std::string(kCredentialColumns) +
                              "WHERE c.expires_nanos > 0 AND c.expires_nanos <= ?1 "
                              "ORDER BY c.expires_nanos");
  s.Bind(1, now_nanos);
  return AllCredentials(s);
}

// A cluster without a row and a column that is null both leave the field absent, so a cluster that
// never changed its settings is not an error.
Result<ClusterSettings> Store::ClusterSettingsOf(const std::string& vci) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(),
              "SELECT auto_create_topics, default_partitions, default_retention_ms "
              "FROM cluster_settings WHERE vci = ?1");
  s.Bind(1, vci);
  auto row = s.Step();
  if (!row.ok()) return row.error();
  ClusterSettings out;
  if (!*row) return out;
  if (!s.IsNull(0)) out.auto_create_topics = s.Int(0) != 0;
  if (!s.IsNull(1)) out.default_partitions = static_cast<uint32_t>(s.Int(1));
  if (!s.IsNull(2)) out.default_retention_ms = s.Int(2);
  return out;
}

// Merges the patch into the cluster's row, creating it if needed. With 6 partitions stored and a
// patch holding only a retention, the partitions stay 6 and the retention changes. As absent means
// "keep", a stored value can be replaced but not cleared through this method.
Error Store::UpdateClusterSettings(const std::string& vci, const ClusterSettings& patch) {
  std::lock_guard lock(mu_);
  // A null parameter keeps the stored value.
  Statement s(db_->raw(),
              "INSERT INTO cluster_settings(vci, auto_create_topics, default_partitions, "
              "default_retention_ms) VALUES(?1, ?2, ?3, ?4) ON CONFLICT(vci) DO UPDATE SET "
              "auto_create_topics = COALESCE(excluded.auto_create_topics, auto_create_topics), "
              "default_partitions = COALESCE(excluded.default_partitions, default_partitions), "
              "default_retention_ms = COALESCE(excluded.default_retention_ms, "
              "default_retention_ms)");
  s.Bind(1, vci);
  // Tests whether a value is present, not what it is: an explicit false is bound as 0, which
  // COALESCE accepts as a value, and so turns the setting off.
  if (patch.auto_create_topics) {
    s.Bind(2, int64_t{*patch.auto_create_topics});
  } else {
    s.BindNull(2);
  }
  if (patch.default_partitions) {
    s.Bind(3, int64_t{*patch.default_partitions});
  } else {
    s.BindNull(3);
  }
  if (patch.default_retention_ms) {
    s.Bind(4, *patch.default_retention_ms);
  } else {
    s.BindNull(4);
  }
  return s.Run();
}

}  // namespace tavix::store
