#pragma once

// The AWS components whose waits and times run on a clock, registered on one stepped clock
// beside the test plug-ins, and streams built over them.

#include <memory>
#include <string>

#include "morva/internal/impl/aws/cloudwatch_exporter.h"
#include "morva/internal/impl/aws/dynamodb_cache.h"
#include "morva/internal/impl/aws/dynamodb_output.h"
#include "morva/internal/impl/aws/dynamodb_partiql.h"
#include "morva/internal/impl/aws/firehose_output.h"
#include "morva/internal/impl/aws/lambda_processor.h"
#include "morva/internal/impl/aws/test_util.h"
#include "morva/internal/impl/io/register.h"
#include "pkg/core/clock.h"

namespace morva::impl::aws::testing {

inline vt::core::FakeClock& Clock() {
  static vt::core::FakeClock* c = new vt::core::FakeClock();
  return *c;
}

inline std::shared_ptr<pub::service::Environment> ClockedEnv() {
  static std::shared_ptr<pub::service::Environment> env = [] {
    (void)NewEnv();  // the mapping grammar and the process-wide registries
    static bundle::EnvironmentPtr reg = bundle::Environment::New();
    EXPECT_FALSE(impl::io::RegisterIO(*reg));  // the metric processor among them
    auto e = std::make_shared<pub::service::Environment>(pub::service::EnvironmentOver(*reg));
    EXPECT_FALSE(impl::pure::RegisterPure(*e));
    EXPECT_FALSE(pub::service::testplugins::RegisterAll(*e));
    EXPECT_FALSE(RegisterDynamoDBCache(*e, Clock()));
    EXPECT_FALSE(RegisterDynamoDBOutput(*e, Clock()));
    EXPECT_FALSE(RegisterDynamoDBPartiQL(*e));
    EXPECT_FALSE(RegisterFirehoseOutput(*e, Clock()));
    EXPECT_FALSE(RegisterLambdaProcessor(*e, Clock()));
    EXPECT_FALSE(RegisterCloudWatchExporter(*e, Clock()));
    return e;
  }();
  return env;
}

// Builds the stream over the clocked components; the build's error or the run's.
inline vt::core::Error RunClocked(const std::string& yaml) {
  pub::service::StreamBuilder b(ClockedEnv());
  if (vt::core::Error err = b.SetYAML(yaml)) return err;
  auto s = vt::core::RunSync(b.Build());
  if (!s.ok()) return s.error();
  return vt::core::RunSync((*s)->Run(vt::core::Context::Background()));
}

inline std::vector<std::string> Written(const std::string& record) {
  auto rec = pub::service::testplugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->written;
}

inline std::vector<std::string> Acks(const std::string& record) {
  auto rec = pub::service::testplugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->acks;
}

}  // namespace morva::impl::aws::testing
