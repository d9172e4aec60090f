#pragma once

// Streams with the Cassandra components built from YAML through the public builder, run to
// their end or in the background, with their log lines kept.

#include <string>

#include "morva/public/service/environment.h"
#include "morva/public/service/teststreams/streams.h"

namespace morva::impl::cassandra::testing {

// The pure components, the test plug-ins and the Cassandra components.
morva::pub::service::EnvironmentPtr TestEnv();

// A stream of TestEnv() built from YAML and started in the background, its log kept.
class RunningStream : public morva::pub::service::teststreams::RunningStream {
 public:
  explicit RunningStream(const std::string& yaml)
      : morva::pub::service::teststreams::RunningStream(TestEnv(), yaml, Logs::kKept) {}
};

}  // namespace morva::impl::cassandra::testing
