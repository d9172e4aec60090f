#include "morva/internal/impl/aws/register.h"

#include "morva/internal/impl/aws/s3_cache.h"
#include "morva/internal/impl/aws/s3_input.h"
#include "morva/internal/impl/aws/s3_output.h"
#include "morva/internal/impl/aws/sns_output.h"
#include "morva/internal/impl/aws/sqs_input.h"
#include "morva/internal/impl/aws/sqs_output.h"

namespace morva::impl::aws {

vt::core::Error RegisterAWS(pub::service::Environment& env) {
  if (vt::core::Error err = RegisterS3Input(env)) return err;
  if (vt::core::Error err = RegisterS3Output(env)) return err;
  if (vt::core::Error err = RegisterS3Cache(env)) return err;
  if (vt::core::Error err = RegisterSQSOutput(env)) return err;
  if (vt::core::Error err = RegisterSNSOutput(env)) return err;
  if (vt::core::Error err = RegisterSQSInput(env)) return err;
  return vt::core::Error();
}

}  // namespace morva::impl::aws
