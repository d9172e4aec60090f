/*
 * Builds one test environment with the Cassandra components registered on the first call and hands
 * later calls the same pointer.
 */
#include "morva/internal/impl/cassandra/testing/streams.h"

#include "morva/internal/impl/cassandra/register.h"

namespace morva::impl::cassandra::testing {

morva::pub::service::EnvironmentPtr TestEnv() {
  static const morva::pub::service::EnvironmentPtr env =
      morva::pub::service::teststreams::NewTestEnvironment(RegisterCassandra);
  return env;
}

}  // namespace morva::impl::cassandra::testing
