// The aws_kinesis output writing generated records through PutRecords:
//   kinesis_bench ENDPOINT STREAM COUNT SIZE IN_FLIGHT
// builds a stream (generate input, aws_kinesis output batching 500 records, IN_FLIGHT batches at
// once) from YAML the way `morva run` does, runs it to its end and prints records/s. run.sh runs
// it beside the npm @aws-sdk/client-kinesis making the same PutRecords calls.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/impl/aws/kinesis/register.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "pkg/core/executor.h"

namespace svc = morva::pub::service;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ENDPOINT STREAM COUNT SIZE IN_FLIGHT\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1], stream = argv[2], count = argv[3];
  const int size = std::atoi(argv[4]);
  const std::string inFlight = argv[5];
  if (vt::core::Error err = morva::tarquish::Start(morva::tarquish::DefaultSteps())) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  morva::bundle::EnvironmentPtr reg = morva::bundle::Environment::New();
  auto env = std::make_shared<svc::Environment>(svc::EnvironmentOver(*reg));
  for (vt::core::Error err :
       {morva::impl::scanner::RegisterScanners(*reg), morva::impl::pure::RegisterPure(*env),
        morva::impl::aws::kinesis::RegisterKinesis(*env)}) {
    if (err) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
  }
  const std::string yaml =
      "logger: {level: WARN}\n"
      "input:\n  generate: {count: " +
      count + ", interval: '', mapping: 'root = \"" + std::string(static_cast<size_t>(size), 'x') +
      "\"'}\n"
      "output:\n  aws_kinesis:\n    stream: " +
      stream + "\n    partition_key: '${! count(\"k\") }'\n    region: us-east-1\n    endpoint: '" +
      endpoint + "'\n    credentials: {id: bench, secret: bench}\n    max_in_flight: " + inFlight +
      "\n    batching: {count: 500}\n";
  svc::StreamBuilder b(env);
  if (vt::core::Error err = b.SetYAML(yaml)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  auto s = vt::core::RunSync(b.Build());
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  vt::core::Error err = vt::core::RunSync((*s)->Run(vt::core::Context::Background()));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf(
      "morva aws_kinesis: %s records of %d bytes, batches of 500, %s in flight: %.0f records/s\n",
      count.c_str(), size, inFlight.c_str(), std::atof(count.c_str()) / secs);
  return 0;
}
