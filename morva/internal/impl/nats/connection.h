#pragma once

// The NATS connection every NATS component opens: the shared fields (`urls` first, `tls` and
// `auth` last), the connection details read from them once at construction, and the opening of
// a libnats connection from those details (servers, TLS, connection name, asynchronous error
// logging and authentication). Credentials read from files live only while one authentication
// step needs them.
//
// libnats calls block: components run them on pools of their own, never on the stream's
// executor.

#include <nats/nats.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/public/service/config.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/fs.h"
#include "morva/public/service/resources.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::nats {

namespace service = morva::pub::service;

struct AuthConfig {
  std::string NKeyFile;
  std::string UserCredentialsFile;
  std::string UserJWT;
  std::string UserNkeySeed;
};

struct ConnectionDetails {
  std::string label;
  service::Logger logger;
  service::TLSSettings tlsConf;  // null when TLS is off
  AuthConfig authConf;
  service::FS fs;
  std::string urls;
};

// An open connection; dropping the last handle closes and destroys it.
using ConnPtr = std::shared_ptr<natsConnection>;
// Extra options a caller adds after the shared ones; an error fails the connection attempt.
using ExtraOption = std::function<vt::core::Error(natsOptions*)>;

std::vector<service::ConfigField> ConnectionHeadFields();
std::vector<service::ConfigField> ConnectionTailFields();
service::ConfigField AuthFieldSpec();
// `urls`, `bucket`, the extra fields, `tls`, `auth`.
std::vector<service::ConfigField> KVDocs(const std::vector<service::ConfigField>& extra);
// The shared documentation sections of the components' descriptions.
extern const char kConnectionNameDescription[];
extern const char kAuthDescription[];

vt::core::Result<ConnectionDetails> ConnectionDetailsFromParsed(const service::ParsedConfig& conf,
                                                                const service::Resources& res);
vt::core::Result<AuthConfig> AuthFromParsedConfig(const service::ParsedConfig& auth);

// The options of a connection (the details' options, then the extra ones) and the state their
// callbacks use, which must outlive every connection made with them.
struct NatsOptions {
  std::shared_ptr<natsOptions> opts;
  std::shared_ptr<void> state;
};
vt::core::Result<NatsOptions> BuildOptions(const ConnectionDetails& d,
                                           const std::vector<ExtraOption>& extra = {});

// Opens a connection with the details' options, then the extra ones. Blocks.
vt::core::Result<ConnPtr> Connect(const ConnectionDetails& d,
                                  const std::vector<ExtraOption>& extra = {});

// Closes the connection now, on the calling thread (a pool thread), so that whichever holder
// drops the last handle later, on whatever thread, only frees it. Null does nothing.
void CloseNow(const ConnPtr& conn);

// The libnats status as the texts NATS users know ("nats: timeout", "nats: connection closed",
// "nats: no responders available for request", …); other statuses give "nats: " and the
// library's own text of the last error on this thread.
vt::core::Error StatusError(natsStatus s);

// Path helpers of the credentials files.
vt::core::Result<std::string> HomeDir();
vt::core::Result<std::string> ExpandPath(const std::string& path);
// The file's bytes, read through fs after expansion.
vt::core::Result<std::string> LoadFileContents(const std::string& path, const service::FS& fs);

// Header names must be tokens and values must hold no CR or LF, so that metadata cannot add
// headers of its own.
vt::core::Error CheckHeader(const std::string& name, const std::string& value);
// A subject travels in the protocol line of its publish: one computed from a message must hold
// no space or control character, or the rest of it would be read as further protocol.
vt::core::Error CheckSubject(std::string_view subject);

}  // namespace morva::impl::nats
