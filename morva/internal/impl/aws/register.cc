/*
 * Registers the AWS inputs, outputs, caches, processors and exporter in one environment by calling
 * each component's own register function in turn. The first error ends the sequence and goes to
 * the caller; nothing here undoes the calls made before it.
 */
#include "morva/internal/impl/aws/register.h"

#include "morva/internal/impl/aws/cloudwatch_exporter.h"
#include "morva/internal/impl/aws/dynamodb_cache.h"
#include "morva/internal/impl/aws/dynamodb_output.h"
#include "morva/internal/impl/aws/dynamodb_partiql.h"
#include "morva/internal/impl/aws/firehose_output.h"
#include "morva/internal/impl/aws/lambda_processor.h"
#include "morva/internal/impl/aws/s3_cache.h"
#include "morva/internal/impl/aws/s3_input.h"
#include "morva/internal/impl/aws/s3_output.h"
#include "morva/internal/impl/aws/sns_output.h"
#include "morva/internal/impl/aws/sqs_input.h"
#include "morva/internal/impl/aws/sqs_output.h"

namespace morva::impl::aws {

// A new component takes effect only once its call is added to this list. RegisterKinesis is not
// among the calls.
vt::core::Error RegisterAWS(pub::service::Environment& env) {
  if (vt::core::Error err = RegisterS3Input(env)) return err;
  if (vt::core::Error err = RegisterS3Output(env)) return err;
  if (vt::core::Error err = RegisterS3Cache(env)) return err;
  if (vt::core::Error err = RegisterSQSOutput(env)) return err;
  if (vt::core::Error err = RegisterSNSOutput(env)) return err;
  if (vt::core::Error err = RegisterDynamoDBCache(env)) return err;
  if (vt::core::Error err = RegisterDynamoDBOutput(env)) return err;
  if (vt::core::Error err = RegisterDynamoDBPartiQL(env)) return err;
  if (vt::core::Error err = RegisterFirehoseOutput(env)) return err;
  // No clock is passed, so the processor's waits run on the default, the system clock.
  if (vt::core::Error err = RegisterLambdaProcessor(env)) return err;
  if (vt::core::Error err = RegisterCloudWatchExporter(env)) return err;
  if (vt::core::Error err = RegisterSQSInput(env)) return err;
  return vt::core::Error();
}

}  // namespace morva::impl::aws
