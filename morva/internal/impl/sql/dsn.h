#pragma once

// Data source names: the rewrite of old-style ClickHouse names, the connection string libpq gets
// and the parts of a MySQL name.

#include <map>
#include <string>

#include "pkg/core/result.h"

namespace morva::impl::sql {

// The DSN to use for the driver: an old-style clickhouse name ("tcp://host:port?database=…&
// username=…&password=…") becomes a clickhouse:// URL; anything else is returned unchanged.
vt::core::Result<std::string> reworkDSN(const std::string& driver, const std::string& dsn);

// The DSN with the password of its user information and any `password` query parameter
// replaced by "xxxxx", for logs.
std::string MaskDSN(const std::string& dsn);

// text with every password that dsn may carry replaced by "xxxxx": the password of a URL's user
// information, also the parts of it a parser may take for host or port, and every `password`
// parameter, as written and percent-decoded. For driver errors, which may quote the name.
std::string HideDSNPasswords(std::string text, const std::string& dsn);

// The connection string for libpq: the DSN with sslmode=require added when it names no sslmode
// (TLS unless the user turns it off) and connect_timeout=10 when it names none.
std::string PostgresConnInfo(const std::string& dsn);

// [username[:password]@][protocol[(address)]]/dbname[?param1=value1&...]
struct MySQLDSN {
  std::string user, password;
  std::string protocol = "tcp";  // tcp or unix
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;
  std::string db;
  std::map<std::string, std::string> params;
};
// A parse failure never repeats the name, which may hold a password.
vt::core::Result<MySQLDSN> ParseMySQLDSN(const std::string& dsn);

}  // namespace morva::impl::sql
