#pragma once

// Building and running streams: a host hands a StreamBuilder one YAML configuration, sets its
// logger and variable lookup, builds a Stream and runs and stops it itself.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"
#include "morva/public/tarquish/environment.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::pub::service {

class Stream;

// The value of a variable, or nothing when it is not set. Called from the task of SetYAML.
using EnvVarLookupFunc = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup over the process environment.
EnvVarLookupFunc ProcessEnvironmentLookup();

class StreamBuilder {
 public:
  explicit StreamBuilder(EnvironmentPtr env = GlobalEnvironment());
  ~StreamBuilder();
  StreamBuilder(const StreamBuilder&) = delete;
  StreamBuilder& operator=(const StreamBuilder&) = delete;

  // Where ${NAME} references of later SetYAML calls are looked up. The default is the process
  // environment; a host running configurations written by others passes a restricted lookup.
  void SetEnvVarLookupFunc(EnvVarLookupFunc fn);
  // The mapping environment the built streams' components parse their mappings in, in place of
  // the global one; a host running configurations written by others passes a restricted one.
  void SetTarquishEnvironment(morva::pub::tarquish::EnvironmentPtr env);
  // The built streams' HTTP clients (and the AWS and schema clients) refuse to connect to
  // loopback, link-local (cloud metadata), unspecified and multicast addresses, and to these
  // ports of any address; a host running configurations written by others turns it on.
  void SetAddressGuard(std::vector<uint16_t> refused_ports);
  // The logger of built streams, in place of the configuration's `logger` section.
  void SetLogger(Logger logger);
  // The engine version components are told.
  void SetEngineVersion(std::string version);

  // Replaces the builder's configuration with the text's: variables substituted (an unset one
  // without a default becomes empty text and is named in one warning when the stream is built),
  // then linted ("lint errors: (line,column) what", one line per lint) and parsed. A failing call
  // leaves the builder unchanged.
  vt::core::Error SetYAML(std::string_view text);

  // A stream of the configuration, nothing started. A failed build closes what it made.
  vt::core::Task<vt::core::Result<std::shared_ptr<Stream>>> Build();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class Stream {
 public:
  // A stream that was never run closes what its build made on a task of its own, within the
  // configuration's shutdown_timeout.
  ~Stream();
  // Starts the stream and waits until ctx ends (its error; the stream keeps running until Stop)
  // or the stream closes by itself (the result of Stop, whose waits are bounded by ctx and by the
  // configuration's shutdown_timeout). "stream has already been run" once a stream was started.
  vt::core::Task<vt::core::Error> Run(vt::core::Context ctx);
  // Stops the stream, its resources, metrics, tracer and HTTP API, each wait bounded by ctx.
  // One stop runs however many callers ask at once; later callers get its result. "stream has
  // not been run yet" before Run.
  vt::core::Task<vt::core::Error> Stop(vt::core::Context ctx);

  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morva::pub::service
