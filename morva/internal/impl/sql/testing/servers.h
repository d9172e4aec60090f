#pragma once

// For tests: a PostgreSQL 15 and a MariaDB server, each in a temporary data directory on a free
// loopback port, started within a bounded time and stopped (and removed) when destroyed. Both
// refuse to run as root, so a root caller runs them as the postgres and mysql users.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/e2e/process.h"

namespace morva::impl::sql::testing_servers {

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  // Empty once started; else what went wrong, with the server's log.
  const std::string& Failure() const { return failure_; }
  int Port() const { return port_; }
  // postgres://test@127.0.0.1:PORT/postgres, with sslmode=disable unless told otherwise.
  std::string DSN(bool disable_tls = true) const;
  // What psql prints for the statement (unaligned, tuples only), and its status.
  std::string Psql(const std::string& sql, int* status = nullptr) const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<vt::e2e::Child> child_;
  std::string failure_;
};

class MariaDBServer {
 public:
  MariaDBServer();
  ~MariaDBServer();
  const std::string& Failure() const { return failure_; }
  int Port() const { return port_; }
  // root@tcp(127.0.0.1:PORT)/test
  std::string DSN() const;
  // What the mariadb client prints for the statement (batch mode, no column names).
  std::string Client(const std::string& sql, int* status = nullptr) const;
  // The same for a script of statements, which may change the delimiter.
  std::string Script(const std::string& text, int* status = nullptr) const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<vt::e2e::Child> child_;
  std::string failure_;
};

// A single-quoted shell word.
std::string ShellQuote(const std::string& s);

}  // namespace morva::impl::sql::testing_servers
