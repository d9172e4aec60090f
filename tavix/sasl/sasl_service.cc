/*
 * Keeps one SCRAM-SHA-512 credential per vci and user name in a SQL table and answers Kafka SASL
 * and credential-admin requests from it. A PLAIN login is checked against the same derived keys,
 * so no password is stored. SCRAM takes two calls to Authenticate, and nothing about a half-done
 * exchange is kept here: the first call returns the state in its response and the second gets it
 * back in its request. A refused login is an ordinary response with a Kafka error code inside,
 * while a failed Result means a malformed request or a store failure. Table access after Open goes
 * through Load, Save or a local statement, with mu_ held by the caller.
 */
#include "tavix/sasl/sasl_service.h"

#include <set>

#include "kafkaproto/generated/sasl_authenticate_request.h"
#include "kafkaproto/generated/sasl_authenticate_response.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace tavix::sasl {
namespace {

using vt::core::Errorf;
using vt::core::Sprintf;

// These values go out on the wire as Kafka protocol error codes, so clients depend on the numbers.
constexpr int16_t kUnsupportedSaslMechanism = 33;
constexpr int16_t kIllegalSaslState = 34;
constexpr int16_t kClusterAuthorizationFailed = 31;
constexpr int16_t kSaslAuthenticationFailed = 58;
constexpr int16_t kResourceNotFound = 91;
constexpr int16_t kDuplicateResource = 92;
constexpr int16_t kUnacceptableCredential = 93;

// 24 random bytes encode to exactly 32 Base64 characters with no padding, since 24 divides by 3.
constexpr int kServerNonceBytes = 24;
// Counted in bytes of the decoded name, not in characters. Logins, SetPassword and
// AlterUserScramCredentials share this limit, so a name that can be stored is also one that can
// log in.
constexpr size_t kMaxUserName = 1024;
constexpr size_t kMaxNonce = 1024;
// The client's first message travels back and forth as the exchange's state and stays with the
// agent's connection once authenticated, so it is bounded as a whole, extensions included: room
// for the largest encoded user name twice (as user and authorization ID) and the largest nonce.
constexpr size_t kMaxClientFirst = 8192;
constexpr const char* kClusterResource = "kafka-cluster";

// What one step tells the client and the agent.
struct Outcome {
  // Starts as false with error code 0, so a branch must either set success or go through Refuse.
  // In SCRAM's first step success means only that the step was accepted, not that the user is
  // authenticated.
  bool success = false;
  int16_t error_code = 0;
  std::string error_message;
  std::string auth_bytes;
};

// The version must be the one the request used, because the client decodes the answer by it. A
// zero error code sends a null message rather than an empty one.
Result<std::string> EncodeAuthenticateResponse(int16_t version, const Outcome& o) {
  kafkaproto::SaslAuthenticateResponse resp;
  resp.SetVersion(version);
  resp.ErrorCode = o.error_code;
  if (o.error_code != 0) {
    resp.ErrorMessage = o.error_message;
  } else {
    resp.ErrorMessage = std::nullopt;
  }
  resp.AuthBytes = o.auth_bytes;
  std::string out;
  if (Error err = resp.AppendTo(out)) return err;
  return out;
}

// Leaves success false and auth_bytes empty, so a refusal carries nothing but its code and
// message.
Outcome Refuse(int16_t code, std::string message) {
  Outcome o;
  o.error_code = code;
  o.error_message = std::move(message);
  return o;
}

// Builds, for a nonce abcXYZ and 4096 iterations, "r=abcXYZ,s=<salt in Base64>,i=4096".
// Authenticate builds this text again in the second step and compares it with the returned state,
// so the same nonce and keys must always give the same string.
std::string ServerFirst(const std::string& nonce, const ScramKeys& keys) {
  return "r=" + nonce + ",s=" + Base64Encode(keys.salt) + ",i=" + std::to_string(keys.iterations);
}

// Whether the channel binding of a final message is a GS2 header that the first message could
// have carried: no channel binding, and no authorization ID or one naming the user itself (in
// its encoded form, as the client wrote it).
bool SameGs2Header(const std::string& binding, const streampb::SaslScramResponse& state) {
  // Puts the decoded binding in front of the bare first message and parses the whole again. With
  // the binding "n,," and the bare message "n=alice,r=abc" this reads "n,,n=alice,r=abc".
  // Comparing gs2_header with the whole binding makes sure that the parser's split falls exactly
  // where the two were joined, so a binding cannot carry extra text into the message.
  auto first = ParseClientFirst(binding + state.client_first_msg_bare());
  return first.ok() && first->gs2_header == binding && first->username == state.username();
}

const char kScramFailed[] =
    "Authentication failed during authentication due to invalid credentials with SASL mechanism "
    "SCRAM-SHA-512";
const char kPlainFailed[] = "Authentication failed: Invalid username or password";

}  // namespace

// Can be run again on an existing database, since the table is created only if absent. The primary
// key joins vci and username, so the same name under two vcis is two separate credentials.
Result<std::unique_ptr<SaslService>> SaslService::Open(store::Database& db,
                                                       acls::Authorizer& authorizer) {
  std::unique_ptr<SaslService> s(new SaslService(db, authorizer));
  if (Error e = db.Exec("CREATE TABLE IF NOT EXISTS sasl_scram_credentials ("
                        " vci TEXT NOT NULL, username TEXT NOT NULL, iterations INTEGER NOT NULL,"
                        " salt BLOB NOT NULL, stored_key BLOB NOT NULL, server_key BLOB NOT NULL,"
                        " PRIMARY KEY (vci, username))")) {
    return Errorf("creating the SASL credential table: %w", e);
  }
  return s;
}

// Has three outcomes: an error if the store fails, an empty optional if the user has no
// credential, or the keys. Callers must keep the first two apart, because a store failure must not
// look like an unknown user. The caller holds mu_.
Result<std::optional<ScramKeys>> SaslService::Load(const std::string& vci,
                                                   const std::string& user) {
  store::Statement st(db_.raw(),
                      "SELECT iterations, salt, stored_key, server_key FROM sasl_scram_credentials"
                      " WHERE vci = ?1 AND username = ?2");
  st.Bind(1, vci).Bind(2, user);
  VT_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<ScramKeys>();
  ScramKeys k;
  k.iterations = static_cast<int32_t>(st.Int(0));
  k.salt = st.Blob(1);
  k.stored_key = st.Blob(2);
  k.server_key = st.Blob(3);
  return std::optional<ScramKeys>(std::move(k));
}

// Inserts or replaces: on an existing user all four key columns change in one statement, so a salt
// never stands beside keys derived from another one. The caller holds mu_, and
// AlterUserScramCredentials also calls this inside its transaction.
Error SaslService::Save(const std::string& vci, const std::string& user, const ScramKeys& keys) {
  store::Statement st(db_.raw(),
                      "INSERT INTO sasl_scram_credentials"
                      " (vci, username, iterations, salt, stored_key, server_key)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                      " ON CONFLICT (vci, username) DO UPDATE SET iterations = excluded.iterations,"
                      " salt = excluded.salt, stored_key = excluded.stored_key,"
                      " server_key = excluded.server_key");
  st.Bind(1, vci).Bind(2, user).Bind(3, int64_t{keys.iterations});
  st.BindBlob(4, keys.salt).BindBlob(5, keys.stored_key).BindBlob(6, keys.server_key);
  return st.Run();
}

Error SaslService::SetPassword(const std::string& vci, const std::string& user,
                               const std::string& password, int32_t iterations,
                               bool allow_reserved_prefix) {
  if (user.empty() || user.size() > kMaxUserName) return Error("invalid user name");
  // The prefix is closed to ordinary callers and open only to those passing allow_reserved_prefix.
  // AlterUserScramCredentials refuses it without exception, so a Kafka client can neither replace
  // nor delete such a user.
  if (!allow_reserved_prefix && user.starts_with(kPipelineUserPrefix)) {
    return Error(Sprintf("user names beginning with %q are reserved", kPipelineUserPrefix));
  }
  if (iterations < kMinIterations || iterations > kMaxIterations) {
    return Error(Sprintf("iterations must lie between %d and %d", kMinIterations, kMaxIterations));
  }
  // Each call draws a new salt, so setting the same password again still changes the stored keys
  // and ends any SCRAM exchange begun with the old ones. The derivation is slow by design and runs
  // before the lock is taken, so it does not hold up other requests.
  ScramKeys keys = KeysFromPassword(password, RandomBytes(32), iterations);
  std::lock_guard lock(mu_);
  return Save(vci, user, keys);
}

// A missing user is no error here, since a DELETE that matches no row succeeds.
// AlterUserScramCredentials looks first and reports it.
Error SaslService::DeleteUser(const std::string& vci, const std::string& user) {
  std::lock_guard lock(mu_);
  store::Statement st(db_.raw(),
                      "DELETE FROM sasl_scram_credentials WHERE vci = ?1 AND username = ?2");
  st.Bind(1, vci).Bind(2, user);
  return st.Run();
}

kafkaproto::SaslHandshakeResponse SaslService::Handshake(
    const kafkaproto::SaslHandshakeRequest& req) {
  kafkaproto::SaslHandshakeResponse resp;
  resp.SetVersion(req.GetVersion());
  // The list is filled in even when the mechanism is refused, so the client can see what it may
  // use instead. Nothing is remembered from the handshake: Authenticate takes the mechanism from
  // its own request.
  resp.Mechanisms = {"PLAIN", "SCRAM-SHA-512"};
  if (req.Mechanism != "PLAIN" && req.Mechanism != "SCRAM-SHA-512") {
    resp.ErrorCode = kUnsupportedSaslMechanism;
  }
  return resp;
}

Result<streampb::SaslAuthResponse> SaslService::Authenticate(const std::string& vci,
                                                             const streampb::SaslAuthRequest& req) {
  kafkaproto::SaslAuthenticateRequest decoded;
  // The default-constructed request supplies the expected key and version range. Both are checked
  // before req.version() is narrowed to int16_t, so a large value cannot wrap round into a
  // supported version.
  if (req.key() != decoded.ApiKey()) {
    return Error(Sprintf("a SASL step must carry SaslAuthenticate, not key %d", req.key()));
  }
  if (req.version() < decoded.MinVersion() || req.version() > decoded.MaxVersion()) {
    return Error(Sprintf("unsupported version %d of Kafka SaslAuthenticate", req.version()));
  }
  const int16_t version = static_cast<int16_t>(req.version());
  decoded.SetVersion(version);
  std::string_view body = req.encoded_request();
  // Flexible versions put tagged fields at the end of the request header, ahead of the body. They
  // are read past and dropped, and the body is whatever the reader has left; without this step the
  // tag bytes would be decoded as part of the message.
  if (decoded.IsFlexible()) {
    zolvane::kbin::Reader r(body);
    kafkaproto::UnknownTags ignored;
    kafkaproto::wire::ReadTags(
        r, [](uint32_t, zolvane::kbin::Reader&) { return false; }, ignored);
    if (!r.Ok()) return Error("malformed request header of Kafka SaslAuthenticate");
    body = r.Src;
  }
  if (Error e = decoded.ReadFrom(body)) return Errorf("Kafka SaslAuthenticate: %w", e);
  const std::string auth(decoded.AuthBytes.view());

  streampb::SaslAuthResponse resp;
  resp.set_mechanism(req.mechanism());
  Outcome outcome;

  if (req.mechanism() == streampb::PLAIN) {
    // [authzid] NUL authcid NUL passwd
    size_t a = auth.find('\0');
    // If the first NUL is missing, b becomes npos as well, so the one test below covers zero, one
    // and more than two NULs.
    size_t b = a == std::string::npos ? a : auth.find('\0', a + 1);
    if (b == std::string::npos || auth.find('\0', b + 1) != std::string::npos) {
      outcome = Refuse(kSaslAuthenticationFailed, "Invalid SASL/PLAIN message");
    } else {
      // For "\0alice\0pw", a is 0 and b is 6: authzid is empty, user is the 5 bytes from offset 1,
      // and the password is the rest from offset 7. An empty password passes this split and fails
      // only if the keys do not match.
      std::string authzid = auth.substr(0, a);
      std::string user = auth.substr(a + 1, b - a - 1);
      std::string password = auth.substr(b + 1);
      if (user.empty() || user.size() > kMaxUserName) {
        outcome =
            Refuse(kSaslAuthenticationFailed, "Authentication failed: username not specified");
      } else if (!authzid.empty() && authzid != user) {
        outcome = Refuse(kSaslAuthenticationFailed,
                         "Authentication failed: Client requested an authorization id that is "
                         "different from username");
      } else {
        std::optional<ScramKeys> keys;
        {
          // The lock covers only the lookup. The key derivation below works on the copied keys, so
          // one slow login does not block the others.
          std::lock_guard lock(mu_);
          VT_ASSIGN_OR_RETURN(keys, Load(vci, user));
        }
        bool ok = false;
        if (keys) {
          // Repeats the derivation with the stored salt and iteration count, then compares the
          // stored keys. Any other salt or count would give a different key for the right
          // password.
          ScramKeys given = KeysFromPassword(password, keys->salt, keys->iterations);
          ok = ConstantTimeEquals(given.stored_key, keys->stored_key);
        } else {
          // The same work for an unknown user, so that timing does not tell which users exist.
          (void)KeysFromPassword(password, "unknown-user-salt", kMinIterations);
        }
        if (ok) {
          outcome.success = true;
          resp.mutable_plainresponse()->set_username(user);
        } else {
          // An unknown user and a wrong password both end here, with the same code and text.
          outcome = Refuse(kSaslAuthenticationFailed, kPlainFailed);
        }
      }
    }
  } else if (req.mechanism() == streampb::SCRAM_512) {
    const streampb::SaslScramResponse& state = req.scramresponse();
    // The counter tells the steps apart: 0, also the value when no state was sent, is the client's
    // first message, 1 is its final message, and 2 marks a finished exchange.
    if (state.new_num_client_auth_requests() == 0) {
      auto cf = ParseClientFirst(auth);
      if (!cf.ok()) {
        outcome = Refuse(kSaslAuthenticationFailed, cf.error().message());
      } else if (auth.size() > kMaxClientFirst || cf->username.size() > kMaxUserName ||
                 cf->nonce.size() > kMaxNonce) {
        outcome = Refuse(kSaslAuthenticationFailed, kScramFailed);
      } else {
        std::optional<ScramKeys> keys;
        {
          std::lock_guard lock(mu_);
          VT_ASSIGN_OR_RETURN(keys, Load(vci, cf->username));
        }
        if (!keys) {
          outcome = Refuse(kSaslAuthenticationFailed, kScramFailed);
        } else {
          // The combined nonce is the client's own followed by the server's random part. The
          // second step relies on this order when it checks the prefix.
          const std::string nonce = cf->nonce + Base64Encode(RandomBytes(kServerNonceBytes));
          const std::string server_first = ServerFirst(nonce, *keys);
          outcome.success = true;
          outcome.auth_bytes = server_first;
          streampb::SaslScramResponse* next = resp.mutable_scramresponse();
          // The next call needs all of these fields: the nonce and server message to check the
          // state, and the two messages to rebuild the text that the client signs. The counter
          // becomes 1 here and reaches 2 only after the proof has been verified.
          next->set_new_num_client_auth_requests(1);
          next->set_nonce(nonce);
          next->set_username(cf->username);
          next->set_client_first_msg_bare(cf->bare);
          next->set_server_first_msg(server_first);
        }
      }
    } else if (state.new_num_client_auth_requests() == 1) {
      // The state comes back from the agent; it is checked against itself and the store
      // before anything in it is believed.
      auto first = ParseClientFirst("n,," + state.client_first_msg_bare());
      auto fin = ParseClientFinal(auth);
      // Stays empty if the state contradicts itself. That case is refused first below, so empty
      // keys at the later test mean that the user has no credential, perhaps because it was
      // deleted between the two steps.
      std::optional<ScramKeys> keys;
      if (first.ok() && first->username == state.username()) {
        std::lock_guard lock(mu_);
        VT_ASSIGN_OR_RETURN(keys, Load(vci, state.username()));
      }
      // The combined nonce must extend the client's: for a client nonce abc, abcXYZ passes, while
      // abc alone is refused because it has no server part.
      if (!first.ok() || first->username != state.username() ||
          !state.nonce().starts_with(first->nonce) || state.nonce().size() <= first->nonce.size()) {
        outcome = Refuse(kIllegalSaslState, "invalid SCRAM exchange state");
      } else if (!fin.ok()) {
        outcome = Refuse(kSaslAuthenticationFailed, fin.error().message());
      } else if (!keys || state.server_first_msg() != ServerFirst(state.nonce(), *keys)) {
        // Rebuilding the server's message from the keys stored now refuses an altered salt or
        // iteration count. It also refuses an exchange whose credential was replaced by one with
        // another salt since the first step.
        outcome = Refuse(kSaslAuthenticationFailed, kScramFailed);
      } else if (fin->nonce != state.nonce() && fin->nonce != first->nonce + state.nonce()) {
        // librdkafka writes its own nonce once more in front of the combined one; Kafka brokers
        // accept that, so the form is taken here too (the proof covers the message as sent).
        outcome = Refuse(kSaslAuthenticationFailed, "Invalid SCRAM client nonce");
      } else if (!SameGs2Header(fin->channel_binding, state)) {
        outcome = Refuse(kSaslAuthenticationFailed, "Invalid SCRAM channel binding");
      } else {
        // The signed text is the bare first message, the server's message and the final message
        // without its proof, joined by commas. Both sides must build it byte for byte, so the
        // parts are used as sent and not encoded anew.
        const std::string auth_message = state.client_first_msg_bare() + "," +
                                         state.server_first_msg() + "," + fin->without_proof;
        const std::string signature = HmacSha512(keys->stored_key, auth_message);
        std::string client_key(kSha512Size, '\0');
        // The proof is the client key XORed with the signature, so XORing it with the same
        // signature gives the client key back. Hashing that must give the stored key, which shows
        // that the client knows the key although the table holds only its hash.
        for (size_t i = 0; i < kSha512Size; ++i) client_key[i] = fin->proof[i] ^ signature[i];
        if (!ConstantTimeEquals(Sha512(client_key), keys->stored_key)) {
          outcome = Refuse(kSaslAuthenticationFailed, kScramFailed);
        } else {
          outcome.success = true;
          // The server's signature over the same text lets the client check in turn that the
          // server holds its credential.
          outcome.auth_bytes = "v=" + Base64Encode(HmacSha512(keys->server_key, auth_message));
          streampb::SaslScramResponse* next = resp.mutable_scramresponse();
          *next = state;
          // Marks the exchange as finished, so sending this state back for another step ends in
          // the "already complete" refusal.
          next->set_new_num_client_auth_requests(2);
        }
      }
    } else {
      outcome = Refuse(kIllegalSaslState, "the SCRAM exchange is already complete");
    }
  } else {
    outcome = Refuse(kIllegalSaslState,
                     Sprintf("unexpected SASL mechanism %d", static_cast<int>(req.mechanism())));
  }

  resp.set_auth_success(outcome.success);
  // The branches above fill these fields only together with success. Clearing them here keeps that
  // true for any branch added later, so a refusal never carries a user name or exchange state.
  if (!outcome.success) {
    resp.clear_plainresponse();
    resp.clear_scramresponse();
  }
  VT_ASSIGN_OR_RETURN(std::string encoded, EncodeAuthenticateResponse(version, outcome));
  resp.set_encoded_response(std::move(encoded));
  return resp;
}

Result<kafkaproto::DescribeUserScramCredentialsResponse> SaslService::DescribeUserScramCredentials(
    const std::string& vci, const acls::Caller& caller,
    const kafkaproto::DescribeUserScramCredentialsRequest& req) {
  kafkaproto::DescribeUserScramCredentialsResponse resp;
  resp.SetVersion(req.GetVersion());
  resp.ErrorMessage = std::nullopt;
  VT_ASSIGN_OR_RETURN(bool allowed,
                      authorizer_.Authorize(vci, caller, acls::ResourceType::kCluster,
                                            kClusterResource, acls::Operation::kDescribe));
  // A refusal is reported once for the whole response, without results, and before the table is
  // read.
  if (!allowed) {
    resp.ErrorCode = kClusterAuthorizationFailed;
    resp.ErrorMessage = "Cluster authorization failed.";
    return resp;
  }
  auto info = [](const ScramKeys& k) {
    kafkaproto::DescribeUserScramCredentialsResponse::CredentialInfo ci;
    ci.Mechanism = kScramSha512;
    ci.Iterations = k.iterations;
    return ci;
  };
  std::lock_guard lock(mu_);
  // A null list and an empty one both ask for all users of this vci.
  if (!req.Users.has_value() || req.Users->empty()) {
    store::Statement st(db_.raw(),
                        "SELECT username, iterations FROM sasl_scram_credentials WHERE vci = ?1"
                        " ORDER BY username");
    st.Bind(1, vci);
    for (;;) {
      VT_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      kafkaproto::DescribeUserScramCredentialsResponse::DescribeUserScramCredentialsResult r;
      r.User = st.Text(0);
      r.ErrorMessage = std::nullopt;
      // Only the iteration count is filled in, because info reads nothing else. Salt and keys are
      // not even selected.
      ScramKeys k;
      k.iterations = static_cast<int32_t>(st.Int(1));
      r.CredentialInfos.push_back(info(k));
      resp.Results.push_back(std::move(r));
    }
    return resp;
  }
  // Names are counted first, so that a repeated one is refused at its first appearance. For a, b,
  // a the results are a with the duplicate error and then b described; the second a adds nothing.
  std::map<std::string, int> count;
  for (const auto& u : *req.Users) ++count[u.Name];
  std::set<std::string> answered;
  for (const auto& u : *req.Users) {
    if (!answered.insert(u.Name).second) continue;
    kafkaproto::DescribeUserScramCredentialsResponse::DescribeUserScramCredentialsResult r;
    r.User = u.Name;
    r.ErrorMessage = std::nullopt;
    if (count[u.Name] > 1) {
      r.ErrorCode = kDuplicateResource;
      r.ErrorMessage =
          "Cannot describe SCRAM credentials for the same user twice in a single request";
    } else {
      VT_ASSIGN_OR_RETURN(auto keys, Load(vci, u.Name));
      if (!keys) {
        r.ErrorCode = kResourceNotFound;
        r.ErrorMessage = "Attempt to describe a user credential that does not exist";
      } else {
        r.CredentialInfos.push_back(info(*keys));
      }
    }
    resp.Results.push_back(std::move(r));
  }
  return resp;
}

Result<kafkaproto::AlterUserScramCredentialsResponse> SaslService::AlterUserScramCredentials(
    const std::string& vci, const acls::Caller& caller,
    const kafkaproto::AlterUserScramCredentialsRequest& req) {
  kafkaproto::AlterUserScramCredentialsResponse resp;
  resp.SetVersion(req.GetVersion());
  // One result per user, in the order in which the users first appear.
  std::vector<std::string> users;
  // Deletions and upsertions share one count, so deleting and upserting the same user in one
  // request is also a duplicate. Deleting bob and upserting alice and bob gives the order bob,
  // alice; bob fails and alice is still changed.
  std::map<std::string, int> count;
  for (const auto& d : req.Deletions) {
    if (count[d.Name]++ == 0) users.push_back(d.Name);
  }
  for (const auto& u : req.Upsertions) {
    if (count[u.Name]++ == 0) users.push_back(u.Name);
  }
  VT_ASSIGN_OR_RETURN(bool allowed,
                      authorizer_.Authorize(vci, caller, acls::ResourceType::kCluster,
                                            kClusterResource, acls::Operation::kAlter));
  std::map<std::string, std::pair<int16_t, std::string>> failed;
  // emplace does not overwrite, so the first failure recorded for a user is the one reported. The
  // order of the checks below therefore decides which error a client sees.
  auto fail = [&](const std::string& user, int16_t code, std::string msg) {
    failed.emplace(user, std::make_pair(code, std::move(msg)));
  };
  for (const auto& user : users) {
    // The answer is put on each user rather than on the response as a whole. With every user
    // marked as failed, both loops below skip all entries.
    if (!allowed) {
      fail(user, kClusterAuthorizationFailed, "Cluster authorization failed.");
    } else if (user.empty() || user.size() > kMaxUserName) {
      fail(user, kUnacceptableCredential, "Username must not be empty");
    } else if (user.starts_with(kPipelineUserPrefix)) {
      fail(user, kUnacceptableCredential,
           Sprintf("User names beginning with %q are reserved", kPipelineUserPrefix));
    } else if (count[user] > 1) {
      fail(user, kDuplicateResource,
           "A user credential cannot be altered twice in the same request");
    }
  }
  // Taken before the transaction is opened, so tx is destroyed first and is over by the time
  // another thread can get the lock. The macros that return early leave without reaching Commit.
  std::lock_guard lock(mu_);
  // All the changes land or none: a store failure part-way answers an error for the whole
  // request, so nothing of it may stay applied.
  store::Transaction tx(&db_);
  VT_RETURN_IF_ERROR(tx.begin_error());
  for (const auto& d : req.Deletions) {
    if (failed.count(d.Name)) continue;
    // A failure of this kind concerns one user only: it is recorded and the loop goes on, so the
    // valid changes to other users are still committed.
    if (d.Mechanism != kScramSha512) {
      fail(d.Name, kUnsupportedSaslMechanism, "Unknown SCRAM mechanism");
      continue;
    }
    // The lookup is needed to report a missing user, as the DELETE itself would succeed without
    // matching a row.
    VT_ASSIGN_OR_RETURN(auto keys, Load(vci, d.Name));
    if (!keys) {
      fail(d.Name, kResourceNotFound, "Attempt to delete a user credential that does not exist");
      continue;
    }
    store::Statement st(db_.raw(),
                        "DELETE FROM sasl_scram_credentials WHERE vci = ?1 AND username = ?2");
    st.Bind(1, vci).Bind(2, d.Name);
    VT_RETURN_IF_ERROR(st.Run());
  }
  for (const auto& u : req.Upsertions) {
    // Duplicates have already failed, so no user is changed by both loops and it does not matter
    // that deletions run first.
    if (failed.count(u.Name)) continue;
    if (u.Mechanism != kScramSha512) {
      fail(u.Name, kUnsupportedSaslMechanism, "Unknown SCRAM mechanism");
    } else if (u.Iterations < kMinIterations) {
      fail(u.Name, kUnacceptableCredential,
           Sprintf("Iterations %d is less than the minimum %d for SCRAM-SHA-512", u.Iterations,
                   kMinIterations));
    } else if (u.Iterations > kMaxIterations) {
      fail(u.Name, kUnacceptableCredential,
           Sprintf("Iterations %d is more than the maximum %d for SCRAM-SHA-512", u.Iterations,
                   kMaxIterations));
    } else if (u.Salt.empty() || u.SaltedPassword.size() != kSha512Size) {
      // The client sends the password already salted and hashed, which for SHA-512 is 64 bytes.
      // The password itself never arrives, so its quality cannot be judged here.
      fail(u.Name, kUnacceptableCredential, "Invalid salt or salted password");
    } else {
      ScramKeys keys = KeysFromSaltedPassword(u.SaltedPassword.view(), u.Salt.view(), u.Iterations);
      VT_RETURN_IF_ERROR(Save(vci, u.Name, keys));
    }
  }
  // Must come before the results are built: users without a recorded failure are reported as
  // changed, which holds only once the commit has succeeded.
  VT_RETURN_IF_ERROR(tx.Commit());
  for (const auto& user : users) {
    kafkaproto::AlterUserScramCredentialsResponse::AlterUserScramCredentialsResult r;
    r.User = user;
    r.ErrorMessage = std::nullopt;
    if (auto it = failed.find(user); it != failed.end()) {
      r.ErrorCode = it->second.first;
      r.ErrorMessage = it->second.second;
    }
    resp.Results.push_back(std::move(r));
  }
  return resp;
}

}  // namespace tavix::sasl
