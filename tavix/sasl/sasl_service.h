#pragma once

// SASL authentication of Kafka clients (PLAIN and the server side of SCRAM-SHA-512) and the
// user-credential APIs. Credentials are kept per virtual cluster as salted SCRAM keys in SQLite;
// no password is ever stored.

#include <memory>
#include <mutex>
#include <string>

#include "kafkaproto/generated/alter_user_scram_credentials_request.h"
#include "kafkaproto/generated/alter_user_scram_credentials_response.h"
#include "kafkaproto/generated/describe_user_scram_credentials_request.h"
#include "kafkaproto/generated/describe_user_scram_credentials_response.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "pkg/core/result.h"
#include "pkg/stream/pb/stream.pb.h"
#include "tavix/acls/authorizer.h"
#include "tavix/sasl/scram.h"
#include "tavix/store/sqlite.h"

namespace tavix::sasl {

using vt::core::Error;
template <class T>
using Result = vt::core::Result<T>;

// The prefix of the user names that managed pipelines get; ordinary users may not take it.
inline constexpr std::string_view kPipelineUserPrefix = "pcun_";
// Kafka's code of SCRAM-SHA-512 in the credential APIs (1 is SCRAM-SHA-256).
inline constexpr int8_t kScramSha512 = 2;

class SaslService {
 public:
  // Creates its table in `db` when missing. `db` is used only under this object's lock, so it
  // must not be shared with other users without their own serialisation (open one Database per
  // service on the same file: SQLite's WAL mode lets them work side by side).
  static Result<std::unique_ptr<SaslService>> Open(store::Database& db,
                                                   acls::Authorizer& authorizer);

  // One SaslAuthenticate step (SASL_AUTH_REQUEST). A refused step is an answer with
  // auth_success false and the Kafka error inside encoded_response; an error means the request
  // could not be read as a SaslAuthenticate at all, or the store failed.
  Result<streampb::SaslAuthResponse> Authenticate(const std::string& vci,
                                                  const streampb::SaslAuthRequest& req);

  // The forwarded SaslHandshake: PLAIN and SCRAM-SHA-512 are enabled.
  kafkaproto::SaslHandshakeResponse Handshake(const kafkaproto::SaslHandshakeRequest& req);

  Result<kafkaproto::DescribeUserScramCredentialsResponse> DescribeUserScramCredentials(
      const std::string& vci, const acls::Caller& caller,
      const kafkaproto::DescribeUserScramCredentialsRequest& req);
  Result<kafkaproto::AlterUserScramCredentialsResponse> AlterUserScramCredentials(
      const std::string& vci, const acls::Caller& caller,
      const kafkaproto::AlterUserScramCredentialsRequest& req);

  // Sets a user's password (for the management API and managed pipelines, which may use the
  // reserved prefix). The password is turned into SCRAM keys with a fresh salt at once.
  Error SetPassword(const std::string& vci, const std::string& user, const std::string& password,
                    int32_t iterations = kMinIterations, bool allow_reserved_prefix = false);
  Error DeleteUser(const std::string& vci, const std::string& user);

 private:
  SaslService(store::Database& db, acls::Authorizer& authorizer)
      : db_(db), authorizer_(authorizer) {}
  Result<std::optional<ScramKeys>> Load(const std::string& vci, const std::string& user);
  Error Save(const std::string& vci, const std::string& user, const ScramKeys& keys);

  std::mutex mu_;
  store::Database& db_;
  acls::Authorizer& authorizer_;
};

}  // namespace tavix::sasl
