#include "morva/internal/impl/mongodb/testing/env.h"

#include <memory>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/impl/mongodb/register.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/executor.h"

namespace morva::impl::mongodb::testing {

namespace service = morva::pub::service;

service::EnvironmentPtr TestEnv() {
  (void)service::StartMappingOnce();
  static bundle::EnvironmentPtr reg = [] {
    bundle::EnvironmentPtr r = bundle::Environment::New();
    (void)impl::scanner::RegisterScanners(*r);
    return r;
  }();
  static service::EnvironmentPtr env = [] {
    auto e = std::make_shared<service::Environment>(service::EnvironmentOver(*reg));
    (void)impl::pure::RegisterPure(*e);
    (void)service::testplugins::RegisterAll(*e);
    (void)RegisterMongoDB(*e);
    return e;
  }();
  return env;
}

vt::core::Error BuildAndRun(const std::string& yaml) {
  service::StreamBuilder b(TestEnv());
  if (vt::core::Error err = b.SetYAML(yaml)) return err;
  vt::core::Result<std::shared_ptr<service::Stream>> s = vt::core::RunSync(b.Build());
  if (!s.ok()) return s.error();
  return vt::core::RunSync((*s)->Run(vt::core::Context::Background()));
}

}  // namespace morva::impl::mongodb::testing
