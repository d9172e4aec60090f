#pragma once

// The Kafka client: built from options, it discovers brokers from its seeds, keeps pipelined
// connections (ApiVersions, TLS, SASL), sends any request at the best common version to any
// broker, the controller, a coordinator or the partition leaders with retries, splits and merges
// requests that name many partitions, groups or resources, and keeps topic metadata fresh in one
// background loop.
//
// Every operation is a coroutine on the process executor; the *Blocking forms serve callers
// outside it (the command-line tool) and refuse to run on an executor thread. A client must be
// closed: afterwards none of its tasks or timers is left.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zolvane/pkg/zir/records.h"

namespace zolvane::zir {

// A parsed seed address.
struct hostport {
  std::string host;
  int32_t port = 9092;
};
// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 address; the default port is 9092.
vt::core::Result<hostport> parseBrokerAddr(std::string_view addr);
vt::core::Result<std::vector<hostport>> parseSeeds(const std::vector<std::string>& addrs);

// Builds and starts a client.
vt::core::Result<std::shared_ptr<Client>> NewClient(std::vector<Opt> opts);

// Runs task to completion from a thread outside the executor; on an executor thread it returns
// errBlockingOnExecutor() instead of waiting for itself.
template <class T>
vt::core::Result<T> blockOn(Task<T> task);
vt::core::Error blockOn(Task<void> task);
vt::core::Error blockOn(Task<vt::core::Error> task);
const vt::core::Error& errBlockingOnExecutor();
bool onExecutorThread();

template <class T>
vt::core::Result<T> blockOn(Task<T> task) {
  if (onExecutorThread()) return errBlockingOnExecutor();
  return vt::core::RunSync(std::move(task));
}

}  // namespace zolvane::zir
