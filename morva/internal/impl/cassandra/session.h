#pragma once

// A CQL session: one multiplexed connection per node on Asio, requests retried by the
// configured policy with every wait a timer on the session's clock, prepared statements cached
// by their text, and paged queries.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/impl/cassandra/client.h"
#include "morva/internal/impl/cassandra/protocol.h"
#include "morva/internal/value/value.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::impl::cassandra {

class Conn;

// One page of a query: its rows as row objects, and the state that fetches the next page.
struct Page {
  std::vector<value::Value> rows;
  std::optional<std::string> paging_state;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Connects to every configured node (and, unless turned off, to the peers the first one
  // lists in system.peers); fails when none can be reached or a node refuses the login.
  static vt::core::Task<vt::core::Result<std::shared_ptr<Session>>> Open(vt::core::Context ctx,
                                                                         ClusterConfig cfg);
  ~Session();

  // One page of a query without bound values, from `paging_state` on.
  vt::core::Task<vt::core::Result<Page>> QueryPage(vt::core::Context ctx, std::string query,
                                                   std::optional<std::string> paging_state);
  // Runs a statement once; with values it is prepared (once per session) and executed with
  // each value converted to its marker's type.
  vt::core::Task<vt::core::Error> Exec(vt::core::Context ctx, std::string query,
                                       std::vector<value::Value> args, Consistency consistency);
  // One BATCH request of the statement with each list of values.
  vt::core::Task<vt::core::Error> Batch(vt::core::Context ctx, BatchType type, std::string query,
                                        std::vector<std::vector<value::Value>> args,
                                        Consistency consistency);
  // Closes every connection; requests in flight fail.
  void Close();

  const ClusterConfig& config() const { return cfg_; }
  // The nodes the session knows, "host:port".
  std::vector<std::string> Hosts() const;

  struct Host;
  struct Request;

 private:
  explicit Session(ClusterConfig cfg) : cfg_(std::move(cfg)) {}
  vt::core::Task<vt::core::Result<std::shared_ptr<Conn>>> connFor(vt::core::Context ctx,
                                                                  std::shared_ptr<Host> h);
  // Runs the request under the retry policy; an ERROR response comes back as its error.
  vt::core::Task<vt::core::Result<Frame>> run(vt::core::Context ctx, std::shared_ptr<Request> req);
  vt::core::Task<vt::core::Result<std::shared_ptr<const Prepared>>> prepare(vt::core::Context ctx,
                                                                            std::string query);
  vt::core::Task<vt::core::Error> lookupPeers(vt::core::Context ctx);
  std::optional<int64_t> timestamp() const;
  std::vector<std::shared_ptr<Host>> hosts() const;

  ClusterConfig cfg_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Host>> hosts_;
  size_t next_ = 0;
  std::map<std::string, std::shared_ptr<const Prepared>> prepared_;
  bool closed_ = false;
};

// The rows of one query, fetched a page at a time as they are consumed.
class Iter {
 public:
  Iter(std::shared_ptr<Session> s, std::string query)
      : s_(std::move(s)), query_(std::move(query)) {}
  // The next row; nothing once the rows are exhausted; the error of a failed page fetch, which
  // the next call tries again.
  vt::core::Task<vt::core::Result<std::optional<value::Value>>> Next(vt::core::Context ctx);

 private:
  std::shared_ptr<Session> s_;
  std::string query_;
  Page page_;
  size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace morva::impl::cassandra
