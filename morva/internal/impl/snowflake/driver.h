#pragma once

// The Snowflake driver as the `snowflake_put` output uses it: a pool opened from the connection
// settings, which runs PUT statements whose source file is supplied from memory. No driver is
// built in here (no C or C++ driver of the service exists to build on): UnavailableDriver fills
// the slot and refuses to open.

#include <openssl/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::impl::snowflake {

enum class Authenticator { kPassword, kKeyPairJWT };

// What a driver connects with. Kept as fields rather than one connection string, so that the
// password and the key never travel inside a text that could be logged.
struct DriverConfig {
  std::string account;  // the account identifier: locator, region and cloud joined by dots
  std::string user;
  std::string password;  // password authentication only
  std::string database;
  std::string schema;
  std::string warehouse;
  std::string role;
  Authenticator authenticator = Authenticator::kPassword;
  std::shared_ptr<EVP_PKEY> privateKey;  // key-pair authentication only
  std::map<std::string, std::string> params;
};

// The connection pool, safe for concurrent use. The driver connects lazily.
class DB {
 public:
  virtual ~DB() = default;
  // Runs the statement. For a PUT, `file` holds the source file's bytes, streamed to the stage
  // in place of the local file its URI names (which is never opened), and a failed upload is
  // an error rather than a result row.
  virtual vt::core::Task<vt::core::Error> ExecContext(vt::core::Context ctx, std::string statement,
                                                      std::string_view file) = 0;
  virtual vt::core::Error Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual vt::core::Result<std::shared_ptr<DB>> Open(const DriverConfig& config) const = 0;
};

// The driver slot of this build: Open fails with "snowflake driver is not available in this
// build".
std::shared_ptr<const Driver> UnavailableDriver();

}  // namespace morva::impl::snowflake
