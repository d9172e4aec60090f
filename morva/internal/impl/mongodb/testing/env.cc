/*
 * Builds one shared test environment, with the MongoDB components and the scanners registered, and
 * runs YAML stream configurations in it.
 */
#include "morva/internal/impl/mongodb/testing/env.h"

#include "morva/internal/impl/mongodb/register.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/teststreams/streams.h"

namespace morva::impl::mongodb::testing {

namespace service = morva::pub::service;

service::EnvironmentPtr TestEnv() {
  // A function-local static: built on the first call, with concurrent first calls waiting, then
  // shared by later ones.
  static const service::EnvironmentPtr env =
      service::teststreams::NewTestEnvironment(RegisterMongoDB, [](service::Environment& e) {
        return impl::scanner::RegisterScanners(service::InternalRegistry(e));
      });
  return env;
}

vt::core::Error BuildAndRun(const std::string& yaml) {
  return service::teststreams::BuildAndRun(TestEnv(), yaml);
}

}  // namespace morva::impl::mongodb::testing
