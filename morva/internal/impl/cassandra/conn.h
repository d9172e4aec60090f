#pragma once

// One connection to a node: the start-up exchange and login, then requests multiplexed over
// stream ids, written in order by one writer and answered by one reader. Frames are read as
// their bytes arrive, each at most the protocol's frame ceiling.

#include <memory>
#include <string>

#include "morva/internal/impl/cassandra/client.h"
#include "morva/internal/impl/cassandra/protocol.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::impl::cassandra {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  struct Impl;

  // Dials host:port, runs TLS when configured, STARTUP and the password login; bounded by the
  // configuration's connect time-out.
  static vt::core::Task<vt::core::Result<std::shared_ptr<Conn>>> Open(vt::core::Context ctx,
                                                                      std::string host,
                                                                      std::string port,
                                                                      const ClusterConfig& cfg);
  explicit Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Conn();

  // Sends one request and waits for its response, at most `timeout` on `clock`. An ERROR
  // response is returned as a frame like any other.
  vt::core::Task<vt::core::Result<Frame>> Request(vt::core::Context ctx, Opcode op,
                                                  std::string body, vt::core::Duration timeout,
                                                  vt::core::Clock& clock);
  // False once the connection has failed or been closed.
  bool Alive() const;
  void Close();
  const std::string& address() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morva::impl::cassandra
