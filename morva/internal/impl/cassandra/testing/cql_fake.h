#pragma once

// A CQL v4 server in memory on a free loopback port, for tests and benchmarks: tables with typed
// columns, SELECT of whole tables with paging, INSERT with bind markers (and INSERT ... JSON),
// PREPARE, EXECUTE, BATCH, the password login, the system tables drivers read at start-up, and
// errors injected ahead of the next data requests. Every request is recorded.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/impl/cassandra/protocol.h"

namespace morva::impl::cassandra::testing {

class CqlFake {
 public:
  struct Options {
    // A login is asked for when user is set.
    std::string user, password;
    // Addresses system.peers lists.
    std::vector<std::string> peers;
    // The address to listen on.
    std::string listen = "127.0.0.1";
    int port = 0;  // 0: a free one
    // PEM files: connections are TLS when both are set.
    std::string cert_file, key_file;
  };

  struct Recorded {
    Opcode op = Opcode::kQuery;
    std::string query;  // for EXECUTE the prepared text; for BATCH the first entry's
    Consistency consistency = Consistency::kAny;
    std::optional<BatchType> batch_type;
    bool prepared_entries = false;
    std::vector<std::vector<BoundValue>> values;  // one list per statement
    int32_t page_size = 0;
    bool paging_state = false;
    bool timestamp = false;
  };

  struct Column {
    std::string name;
    TypeInfo type;
  };

  CqlFake();
  explicit CqlFake(Options o);
  ~CqlFake();
  CqlFake(const CqlFake&) = delete;
  CqlFake& operator=(const CqlFake&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return listen_ + ":" + std::to_string(port_); }

  // "ks.table" with its columns; replaces a table of that name.
  void CreateTable(const std::string& name, std::vector<Column> columns);
  // Adds rows of encoded cells in column order.
  void AddRows(const std::string& name, std::vector<std::vector<BoundValue>> rows);
  std::vector<std::vector<BoundValue>> Rows(const std::string& name);
  std::vector<Column> Columns(const std::string& name);

  // The next data requests (QUERY of a user table, EXECUTE, BATCH) are answered with these
  // errors, one each, in order.
  void FailNext(std::vector<ServerError> errs);
  // Data requests are read and never answered while set.
  void SetSilent(bool silent);
  // The next data request is answered with the first half of its response frame; its
  // connection then reads on and sends nothing more. Other connections are served as before.
  void StallNext();

  std::vector<Recorded> Requests();
  // Data requests only: QUERY of user tables, EXECUTE of known statements and BATCH.
  std::vector<Recorded> DataRequests();
  size_t Connections();
  void ClearRequests();
  // Waits up to the limit until n data requests have been recorded.
  bool WaitForData(size_t n, std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::string listen_;
  int port_ = 0;
};

TypeInfo T(TypeID id);
TypeInfo ListOf(TypeInfo e);
TypeInfo MapOf(TypeInfo k, TypeInfo v);

}  // namespace morva::impl::cassandra::testing
