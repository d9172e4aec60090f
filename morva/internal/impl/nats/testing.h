#pragma once

// Test helpers: a nats-server of the test's own on free loopback ports (with JetStream and its
// monitoring endpoint), a plain libnats client, and streams of the NATS components built and run
// in the background.

#include <nats/nats.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/public/service/environment.h"
#include "morva/public/service/teststreams/streams.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::impl::nats::testing {

class NatsServer {
 public:
  // extra_conf is appended to the server's configuration file.
  explicit NatsServer(const std::string& extra_conf = "", bool jetstream = true);
  ~NatsServer();
  bool Started() const { return started_; }
  int Port() const { return port_; }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // GET of a monitoring path ("/connz?subs=1"); empty on failure.
  std::string Monitor(const std::string& path) const;
  const std::filesystem::path& Dir() const { return dir_; }
  std::string Log() const;
  // Kills the server (SIGKILL) and waits until it has gone; true once it has.
  bool Kill();
  // Starts it again on the same ports with the same configuration and JetStream store; true
  // once it accepts connections.
  bool Restart();

 private:
  bool Launch();

  const vt::core::testing::TempDir tmp_{"nats_test"};
  const std::filesystem::path dir_ = tmp_.path();
  int port_ = 0;
  int http_ = 0;
  bool started_ = false;
  std::unique_ptr<vt::e2e::Child> child_;
};

// A plain client connection (nullptr on failure), closed and destroyed by the deleter.
std::shared_ptr<natsConnection> Client(const std::string& url);

// The names of the connections /connz lists, and whether one named `name` holds a subscription
// on `subject`.
std::vector<std::string> ConnectionNames(const NatsServer& s);
bool Subscribed(const NatsServer& s, const std::string& name, const std::string& subject);

// An environment with the pure components, the test plug-ins and the NATS components.
morva::pub::service::EnvironmentPtr TestEnv();

// A stream running in the background until Stop.
class RunningStream : public morva::pub::service::teststreams::RunningStream {
 public:
  explicit RunningStream(const std::string& yaml,
                         morva::pub::service::EnvironmentPtr env = TestEnv())
      : morva::pub::service::teststreams::RunningStream(std::move(env), yaml) {}
};

// Runs node with the script (under tests/peers so that its packages resolve); its stdout, or
// empty on failure.
std::string Node(const std::string& script);

}  // namespace morva::impl::nats::testing
